#pragma once

#include <cstdint>
#include <vector>

#include "passthru0500/channels/BasePhysicalProtocolChannel.h"

namespace pelloran50 {

// Parameter ids of the K-line tables that the J2534 header does not name.
inline constexpr uint32_t kParamKLLineInit = 0x89;
inline constexpr uint32_t kParamHeaderFormatKW = 0x5A;

// ---- Operations every serial-line physical channel shares ----

// 40 09 01 with the pin word and the rate; on 0 the channel is connected
// and its DATA_RATE entry holds the rate. The box's verdict (20 refused, 9
// silent).
int32_t OpenSerialChannel(BasePhysicalProtocolChannel& channel);
// The transmit payload without message handle: 40 09 08 ch code flag-word
// length data.
ByteBuffer BuildSerialTxFrame(BasePhysicalProtocolChannel& channel, uint32_t flagWord,
                              const ByteBuffer& data);
// SET_CONFIG of the serial lines. For each SCONFIG with a table entry: a
// rate through the rate check, any other value through its entry (5 for a
// refusal, nothing sent or stored then); then 40 09 06 with the cells of the
// accepted values (when there were any), then 40 09 01 with the new rate
// (when there was one); then every value goes into the table. With
// `klineForm` the rate is checked against the K-line list on a copy and the
// caller's value is kept, and the cells are the K-line cells; otherwise the
// class's own rate check snaps the caller's value in place and the class's
// BuildBoxConfig makes the cells. 4 null list; 20 or 9 from the box.
int32_t SetSerialLineConfig(BasePhysicalProtocolChannel& channel, SCONFIG_LIST* list, bool klineForm);
// Snaps *rate to the first listed rate within 2 %; false (unchanged) when
// none is.
bool SnapToRate(uint32_t* rate, const std::vector<uint32_t>& rates);
// The byte that makes all bytes of `data` sum to 0 modulo 256.
uint8_t NegatedSum8(const uint8_t* data, uint32_t length);
// The receive check of the lines whose last byte is the negated sum (GM
// UART, J1708): 10 for no message; a break loses its data; with checksums
// off, for echoes and indications and for empty messages 0; else 10 (the
// message is dropped) for a wrong sum, and a good sum leaves DataLength.
int32_t CheckNegatedChecksumRx(PASSTHRU_MSG* msg, uint32_t flagWord, bool checksumDisabled);

// The base of the K-line channels (ISO 9141, ISO 14230, their pin-selectable
// form, GM UART, Honda DIAG-H, UART echo byte): the K-line parameter table
// and its box cells, rates, connect rules, checksums, SET_CONFIG, and the
// two line initialisations the box performs on the K line.
class KwpGeneralParameConfig : public BasePhysicalProtocolChannel {
public:
    explicit KwpGeneralParameConfig(INioCallback* device);

    void BuildKLineParamTable();
    // The box cells (microseconds) of the (id, value) pairs in order; true
    // when there were pairs.
    static bool BuildKLineConfigCells(const std::vector<ParameterEntry>& pairs, ConfigCellList* cells);
    // 4800 .. 115200 bit/s, within 2 %; snaps the rate.
    static bool CheckKLineBaudRate(uint32_t* rate);
    // 6 for Flags beyond no-checksum, K-line-only and listen-only; 4 unless
    // J1962 with the K pin (K line only) or the K pin and 15.
    int32_t CheckKLineConnectParams(uint32_t flags, uint32_t connector, uint32_t numOfResources,
                                    const unsigned long* resourceList);
    // 4 null; 10 for TxFlags other than ISO9141_NO_CHECKSUM; the flag word
    // carries that bit.
    int32_t MapKLineTxFlags(const PASSTHRU_MSG* msg, uint32_t* flagWord);
    // Appends the 8-bit sum unless the application checks sums itself. 0.
    int32_t AppendKLineChecksum(ByteBuffer* data);
    // 10 (dropped) for a message whose last byte is not the sum of the others;
    // a good one loses its checksum from DataLength. Echoes and indications,
    // empty messages and channels without checksums pass.
    int32_t VerifyKLineChecksum(PASSTHRU_MSG* msg, uint32_t flagWord);
    int32_t SetKLineConfig(SCONFIG_LIST* list);
    // The ISO 14230 header's length rule over data with its checksum.
    static bool CheckKwpHeaderLength(const ByteBuffer& data);
    static uint8_t KLineChecksum(const ByteBuffer& data);
    static bool HasValidKLineChecksum(const ByteBuffer& data);

    // FIVE_BAUD_INIT: sends the address (first input byte), waits up to
    // 7500 ms, writes the two key bytes. 4 for a null array or byte pointer, 5
    // for an empty input (nothing sent); 9 silent; 33 for an unusable reply.
    int32_t FiveBaudInit(const SBYTE_ARRAY* input, SBYTE_ARRAY* output);
    // FAST_INIT: sends the wake-up message (with its checksum), waits up to
    // 6000 ms, writes the ECU's response. 4 for a null message or buffer, 5
    // for an empty input (nothing sent); 10 for a bad ISO 14230 header; 0xF002
    // for an oversized request; 9 silent; 33 unusable reply; 0xF000 + s for a
    // box status; 35 when the response did not fit.
    int32_t FastInit(const PASSTHRU_MSG* input, PASSTHRU_MSG* output);

    ByteBuffer BuildTxFrame(uint32_t flagWord, ByteBuffer data, uint32_t msgHandle) override;
    int32_t OpenChannel() override;
    int32_t ReleaseChannel(uint32_t channelId) override;

    bool IsChecksumDisabled() const { return m_ChecksumDisabled; }

protected:
    bool m_ChecksumDisabled = false;
};

}  // namespace pelloran50
