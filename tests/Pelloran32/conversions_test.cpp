// Conversions of the protocol layer: configuration cells, pin plausibility,
// protocol checksums, flag bytes and words, received box frames to
// PASSTHRU_MSG and the log dumps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Src/J2534/Conversions.h"
#include "Src/DiagPlatform/DiagPlatformFrame.h"
#include "Src/J2534/ModuleCodec.h"
#include "Src/J2534/ProtocolModule.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"

namespace {

using namespace pelloran32;

// Builds a message as an application would hand it over. Zeroing the whole struct gives the unset
// flags, the time stamp and the tail of Data a known value, which later tests rely on. The length
// is not checked, so bytes must fit into Data.
std::unique_ptr<PASSTHRU_MSG> MessageOf(unsigned long protocolId, const std::vector<uint8_t>& bytes) {
    auto message = std::make_unique<PASSTHRU_MSG>();
    std::memset(message.get(), 0, sizeof(PASSTHRU_MSG));
    message->ProtocolID = protocolId;
    // An empty vector may return a null data(), and memcpy must not get a null pointer even for a
    // length of 0.
    if (!bytes.empty())
        std::memcpy(message->Data, bytes.data(), bytes.size());
    message->DataSize = bytes.size();
    message->ExtraDataIndex = bytes.size();
    return message;
}

// Copies the valid part of Data for comparison. The clamp to the 4128 bytes of the J2534 buffer
// keeps a wrong DataSize from reading past the array; such a length then shows up as a failed
// comparison instead.
std::vector<uint8_t> DataOf(const PASSTHRU_MSG& message) {
    return std::vector<uint8_t>(message.Data, message.Data + std::min<unsigned long>(message.DataSize, 4128));
}

// ---- SCONFIG -> box configuration cell ----

struct CellCase {
    unsigned long parameter;
    unsigned long value;
    // Part of the lookup, not just a label: a box id has its meaning within a module. Id 17 is
    // NETWORK_LINE on module 1 but SAMPLE_RATE on module 5.
    uint8_t moduleCode;
    uint16_t boxId;
    // The value after the unit change. Rows show plain copies (DATA_RATE), milliseconds times 1000
    // (W1_MAX 300 gives 300000), half milliseconds times 500 (P2_MAX 100 gives 50000) and a switch
    // reduced to 0 or 1 (HS_CAN_TERMINATION 5 gives 1).
    uint32_t boxValue;
};

TEST(ConfigCell, EveryParameterOfTheTableMapsToItsBoxIdAndUnit) {
    const CellCase cases[] = {
        {DATA_RATE, 10400, 15, 0, 10400},
        {LOOPBACK, 1, 6, 148, 1},
        {NODE_ADDRESS, 0xF1, 2, 0x9000, 0xF1},
        {NETWORK_LINE, 2, 1, 17, 2},
        // P1..P4 count half milliseconds: 500 µs per step.
        {P1_MIN, 0, 15, 97, 0},
        {P1_MAX, 40, 15, 96, 20000},
        {P2_MIN, 50, 15, 10, 25000},
        {P2_MAX, 100, 15, 8, 50000},
        {P3_MIN, 110, 15, 15, 55000},
        {P3_MAX, 10000, 15, 21, 5000000},
        {P4_MIN, 10, 15, 99, 5000},
        {P4_MAX, 40, 15, 98, 20000},
        {W1_MAX, 300, 15, 233, 300000},
        {W2_MAX, 20, 15, 234, 20000},
        {W3_MAX, 20, 15, 235, 20000},
        {W4_MIN, 25, 15, 236, 25000},
        {W5_MIN, 300, 16, 232, 300000},
        {TIDLE, 300, 16, 238, 300000},
        {TINIL, 25, 16, 118, 25000},
        {TWUP, 50, 16, 119, 50000},
        {PARITY, 2, 15, 239, 2},
        {BIT_SAMPLE_POINT, 80, 6, 129, 80},
        {SYNC_JUMP_WIDTH, 15, 6, 143, 15},
        {W0_MIN, 300, 15, 232, 300000},
        {T1_MAX, 20, 17, 450, 20000},
        {T2_MAX, 100, 17, 452, 100000},
        {T4_MAX, 20, 17, 456, 20000},
        {T5_MAX, 100, 17, 458, 100000},
        {T3_MAX, 50, 17, 454, 50000},
        {ISO15765_BS, 8, 6, 52, 8},
        {BS_TX, 0xFFFF, 6, 54, 0xFFFF},
        {ISO15765_STMIN, 20, 6, 108, 20000},
        {STMIN_TX, 0xF3, 6, 110, 300},
        {DATA_BITS, 1, 15, 241, 1},
        {FIVE_BAUD_MOD, 2, 15, 35, 2},
        {ISO15765_WFT_MAX, 3, 6, 69, 3},
        {W1_MIN, 7, 15, 38, 7},
        {W2_MIN, 8, 15, 39, 8},
        {W3_MIN, 9, 15, 40, 9},
        {W4_MAX, 50, 15, 239, 50000},
        {N_BR_MIN, 0, 6, 55, 0},
        {N_AS_MAX, 1000, 6, 50, 1000000},
        {N_AR_MAX, 1000, 6, 48, 1000000},
        {N_BS_MAX, 1000, 6, 57, 1000000},
        {N_CR_MAX, 1000, 6, 79, 1000000},
        {N_CS_MIN, 5, 6, 81, 5000},
        {ISO15765_PAD_VALUE, 0xCC, 6, 63, 0xCC},
        {ISO15765_PAD_VALUE_2, 0xAA, 254, 63, 0xAA},
        {ECHO_PHYSICAL_CHANNEL_TX, 1, 6, 51, 1},
        {FUNC_MSG_TABLE, 0x6A, 2, 18, 0x6A},
        {CAN_MIXED_FORMAT, 1, 4, 300, 1},
        {J1962_PINS, 0x060E, 6, 2, 0x060E},
        {SW_CAN_HS_DATA_RATE, 83333, 11, 24, 83333},
        {SW_CAN_SPEEDCHANGE_ENABLE, 1, 11, 25, 1},
        {SW_CAN_RES_SWITCH, 2, 11, 26, 2},
        {ACTIVE_CHANNELS, 3, 5, 16, 3},
        {SAMPLE_RATE, 4, 5, 17, 4},
        {INPUT_RANGE_HIGH, 5, 5, 23, 5},
        // The UEB times keep their J2534 ids as box ids.
        {UEB_T0_MIN, 10, 25, 0x8028, 10000},
        {UEB_T5_MAX, 1000, 25, 0x802D, 1000000},
        {UEB_T9_MIN, 1, 25, 0x8031, 1000},
        {J1939_PINS, 0x060E, 24, 16, 0x060E},
        {J1708_PINS, 0x0C0D, 22, 16, 0x0C0D},
        {J1939_T1, 750, 24, 55, 750000},
        {J1939_T2, 1250, 24, 57, 1250000},
        {J1939_T3, 1250, 24, 69, 1250000},
        {J1939_T4, 1050, 24, 79, 1050000},
        {J1939_BRDCST_MIN_DELAY, 50, 24, 50, 50000},
        {TP2_0_T_BR_INT, 20, 27, 27, 20},
        {TP2_0_T_E, 100, 27, 28, 100},
        {TP2_0_RXIDPASSIVE, 0x300, 27, 38, 0x300},
        {0x8050, 9, 24, 54, 9},
        {FD_CAN_DATA_PHASE_RATE, 2000000, 254, 229, 2000000},
        {FD_CAN_DATA_PHASE_RATE_GM, 5000000, 252, 229, 5000000},
        {HS_CAN_TERMINATION, 5, 254, 145, 1},
        {HS_CAN_TERMINATION, 0, 254, 145, 0},
        {HS_CAN_TERMINATION_GM, 0x100, 252, 145, 1},
        {FD_ISO15765_N_CR_MAX, 1000, 254, 79, 1000000},
        {FD_ISO15765_N_CR_MAX_GM, 150, 252, 79, 150000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "parameter 0x" << std::hex << c.parameter);
        SCONFIG config{c.parameter, c.value};
        // The cell starts with a pattern that no row expects, so a conversion that returns true
        // but leaves one of the fields unwritten fails the comparison.
        ConfigCell cell{0xEEEE, 0xEEEEEEEE};
        // A failed conversion ends the whole test here, because the cell would then hold nothing
        // worth comparing. A wrong id or value lets the loop go on to the next row.
        ASSERT_TRUE(SCONFIGToConfigCell(c.moduleCode, &config, &cell));
        EXPECT_EQ(cell.Id, c.boxId);
        EXPECT_EQ(cell.Value, c.boxValue);
    }
}

TEST(ConfigCell, HalfMillisecondStepsKeepTheOddHalf) {
    // 5 steps of 0.5 ms are 2.5 ms: halving before scaling would lose 500 µs.
    SCONFIG config{P2_MIN, 5};
    ConfigCell cell;
    ASSERT_TRUE(SCONFIGToConfigCell(15, &config, &cell));
    EXPECT_EQ(cell.Value, 2500u);
}

// 0x00 to 0x7F are milliseconds, so 0x7F = 127 becomes 127000 µs. 0xF1 to 0xF9 count steps of 100
// µs, so 0xF5 becomes 500. The rows between and above these ranges (0x80, 0xF0, 0xFA, 0xFF) expect
// the raw number back, without scaling.
TEST(ConfigCell, SeparationTimeFollowsIso15765Ranges) {
    const struct {
        unsigned long value;
        uint32_t micros;
    } cases[] = {
        {0x00, 0},   {0x7F, 127000}, {0x80, 0x80}, {0xF0, 0xF0}, {0xF1, 100},
        {0xF5, 500}, {0xF9, 900},    {0xFA, 0xFA}, {0xFF, 0xFF},
    };
    for (const auto& c : cases) {
        // The casts give both list elements one type, which a braced list in a range-for needs.
        // Both the receive and the transmit parameter must follow the same rule.
        for (unsigned long parameter :
             {static_cast<unsigned long>(ISO15765_STMIN), static_cast<unsigned long>(STMIN_TX)}) {
            SCOPED_TRACE(testing::Message() << "STmin 0x" << std::hex << c.value);
            SCONFIG config{parameter, c.value};
            ConfigCell cell;
            ASSERT_TRUE(SCONFIGToConfigCell(6, &config, &cell));
            EXPECT_EQ(cell.Value, c.micros);
        }
    }
}

// The byte count is rounded down to the nearest CAN FD payload size and replaced by its length
// code: 19 falls back to 16 bytes, code 10, and 47 to 32 bytes, code 13. Counts below 8 or above
// 64 pass unchanged. The module decides, not the parameter: 254 and 252 encode, with the GM
// parameter on 254 as well, while 253 and 251 keep the byte count.
TEST(ConfigCell, FdTransmitLengthBecomesLengthCodeOnlyOnFdIso15765Channels) {
    const struct {
        unsigned long parameter;
        uint8_t moduleCode;
        unsigned long bytes;
        uint32_t value;
    } cases[] = {
        {FD_ISO15765_TX_DATA_LENGTH, 254, 20, 11},    {FD_ISO15765_TX_DATA_LENGTH, 253, 20, 20},
        {FD_ISO15765_TX_DATA_LENGTH, 254, 8, 8},      {FD_ISO15765_TX_DATA_LENGTH, 254, 11, 8},
        {FD_ISO15765_TX_DATA_LENGTH, 254, 12, 9},     {FD_ISO15765_TX_DATA_LENGTH, 254, 19, 10},
        {FD_ISO15765_TX_DATA_LENGTH, 254, 24, 12},    {FD_ISO15765_TX_DATA_LENGTH, 254, 47, 13},
        {FD_ISO15765_TX_DATA_LENGTH, 254, 48, 14},    {FD_ISO15765_TX_DATA_LENGTH, 254, 64, 15},
        {FD_ISO15765_TX_DATA_LENGTH, 254, 7, 7},      {FD_ISO15765_TX_DATA_LENGTH, 254, 65, 65},
        {FD_ISO15765_TX_DATA_LENGTH_GM, 252, 32, 13}, {FD_ISO15765_TX_DATA_LENGTH_GM, 251, 32, 32},
        {FD_ISO15765_TX_DATA_LENGTH_GM, 254, 64, 15}, {FD_ISO15765_TX_DATA_LENGTH, 252, 16, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "module " << int(c.moduleCode) << " bytes " << c.bytes);
        SCONFIG config{c.parameter, c.bytes};
        ConfigCell cell;
        ASSERT_TRUE(SCONFIGToConfigCell(c.moduleCode, &config, &cell));
        EXPECT_EQ(cell.Id, 228);
        EXPECT_EQ(cell.Value, c.value);
    }
}

TEST(ConfigCell, UnknownParameterGivesFalseAndAnEmptyCell) {
    // The last value equals 0x0F in its low 32 bits, so a lookup that cut the parameter to 32 bits
    // would search for 0x0F instead of failing. The literal needs a 64-bit unsigned long; with a
    // narrower one the list would mix types and not compile.
    for (unsigned long parameter :
         {static_cast<unsigned long>(CAN_FD_TYPE), static_cast<unsigned long>(K_L_LINE_INIT_ADDR), 0x02ul,
          0x8013ul, 0x0Ful + 0x100000000ul}) {
        SCOPED_TRACE(testing::Message() << "parameter 0x" << std::hex << parameter);
        SCONFIG config{parameter, 77};
        // Starting from 5 and 5 proves that a refusal clears the cell; a caller that ignores the
        // result then sees id 0 and value 0, not the remains of an earlier conversion.
        ConfigCell cell{5, 5};
        EXPECT_FALSE(SCONFIGToConfigCell(254, &config, &cell));
        EXPECT_EQ(cell.Id, 0);
        EXPECT_EQ(cell.Value, 0u);
    }
    ConfigCell cell;
    EXPECT_FALSE(SCONFIGToConfigCell(6, nullptr, &cell));
}

// 5000000 ms times 1000 is 5000000000, above the 32-bit limit of 4294967295. Wrapping would leave
// 705032704 µs, about 12 minutes instead of 83, so the conversion must stop at the largest value.
TEST(ConfigCell, ScaledTimesSaturateInsteadOfWrapping) {
    SCONFIG config{W1_MAX, 5000000};  // 5000 s: more than 32 bits of microseconds
    ConfigCell cell;
    ASSERT_TRUE(SCONFIGToConfigCell(15, &config, &cell));
    EXPECT_EQ(cell.Value, 0xFFFFFFFFu);
}

// ---- Pin plausibility ----

TEST(PinPlausibility, RestrictedChannelsAcceptOnlyTheirPinPairs) {
    // Modules 22, 24 and 25 have lists of pin pairs, while the rows for 6 and 15 pass whatever the
    // pair is, even 0x0000. The three pin parameters are interchangeable: module 22 takes 0x0E06
    // through J1962_PINS. 0x10304 is refused although its low 16 bits, 0x0304, are a valid pair
    // for module 24, so the full value must be compared. A parameter that is not about pins is
    // refused whatever its value.
    const struct {
        uint8_t moduleCode;
        unsigned long parameter;
        unsigned long pins;
        bool accepted;
    } cases[] = {
        {22, J1962_PINS, 0x0E06, true},  {22, J1708_PINS, 0x0607, true}, {22, J1939_PINS, 0x0102, true},
        {22, J1708_PINS, 0x0C0D, false}, {24, J1962_PINS, 0x0102, true}, {24, J1939_PINS, 0x0304, true},
        {24, J1939_PINS, 0x0809, true},  {24, J1708_PINS, 0x0607, true}, {24, J1939_PINS, 0x060E, false},
        {25, J1962_PINS, 0x0700, true},  {25, J1939_PINS, 0x0700, true}, {25, J1962_PINS, 0x070F, false},
        {6, J1962_PINS, 0x1234, true},   {15, J1939_PINS, 0x0000, true}, {24, J1939_PINS, 0x10304, false},
        {6, DATA_RATE, 0x060E, false},   {25, LOOPBACK, 0x0700, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "module " << int(c.moduleCode) << " parameter 0x" << std::hex
                                        << c.parameter << " pins 0x" << c.pins);
        SCONFIG config{c.parameter, c.pins};
        EXPECT_EQ(IsSetJ1962PinsReasonable(c.moduleCode, &config), c.accepted);
    }
    EXPECT_FALSE(IsSetJ1962PinsReasonable(6, nullptr));
}

// ---- Checksums ----

TEST(Checksum, J1850CrcMatchesKnownVectors) {
    // This string is the customary check input of CRC catalogues, and 0x4B is the published result
    // for the SAE J1850 CRC. It tests polynomial, start value and final inversion together.
    const std::string check = "123456789";
    EXPECT_EQ(CrcJ1850(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x4B);
    const uint8_t obdRequest[] = {0x68, 0x6A, 0xF1, 0x01, 0x00};
    EXPECT_EQ(CrcJ1850(obdRequest, sizeof obdRequest), 0x17);
}

TEST(Checksum, AppendJ1850CrcGrowsTheMessageByTheCrc) {
    auto message = MessageOf(J1850VPW, {0x68, 0x6A, 0xF1, 0x01, 0x00});
    // The index is set to 0 so that the 6 expected below can come only from setting it to the new
    // length. Merely adding one to it would give 1.
    message->ExtraDataIndex = 0;
    ASSERT_TRUE(AppendJ1850Crc(message.get()));
    EXPECT_EQ(DataOf(*message), (std::vector<uint8_t>{0x68, 0x6A, 0xF1, 0x01, 0x00, 0x17}));
    EXPECT_EQ(message->ExtraDataIndex, 6u);
}

TEST(Checksum, J1850CrcCoversMessagesLongerThan255Bytes) {
    std::vector<uint8_t> bytes(300);
    // The bytes vary so that the CRC over the full 300 bytes and the CRC over a shorter part give
    // different results, which the last check needs.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    auto message = MessageOf(J1850VPW_PS, bytes);
    ASSERT_TRUE(AppendJ1850Crc(message.get()));
    ASSERT_EQ(message->DataSize, 301u);
    EXPECT_EQ(message->Data[300], CrcJ1850(bytes.data(), 300));
    // 300 & 0xFF is 44. A length kept in 8 bits would cover just the first 44 bytes, and this line
    // would catch it.
    EXPECT_NE(message->Data[300], CrcJ1850(bytes.data(), 300 & 0xFF));
}

TEST(Checksum, AppendingToAFullMessageIsRefused) {
    auto message = MessageOf(ISO9141, {});
    // The size is raised by hand; the buffer behind it is already full-sized and zeroed. With no
    // room left, each of the append functions must refuse and leave DataSize alone rather than
    // write behind Data.
    message->DataSize = PASSTHRU_MSG_DATA_SIZE;
    message->ExtraDataIndex = PASSTHRU_MSG_DATA_SIZE;
    EXPECT_FALSE(AppendJ1850Crc(message.get()));
    EXPECT_FALSE(AppendIsoChecksum(message.get()));
    // J1708_SumCheck_Add refuses other protocols before anything else matters, so without this
    // change the refusal would say nothing about the full buffer.
    message->ProtocolID = J1708_PS;
    EXPECT_FALSE(J1708_SumCheck_Add(message.get()));
    EXPECT_EQ(message->DataSize, static_cast<unsigned long>(PASSTHRU_MSG_DATA_SIZE));
}

// The checksum is the plain byte sum modulo 256. C1 + 33 + F1 + 81 is 0x266, so 0x66 is appended;
// 68 + 6A + F1 + 01 + 00 is 0x1C4, which leaves C4.
TEST(Checksum, IsoSumOfKnownRequests) {
    // ISO 9141-2 mode 01 PID 00 request, and the ISO 14230 StartCommunication request.
    const uint8_t iso9141[] = {0x68, 0x6A, 0xF1, 0x01, 0x00};
    EXPECT_EQ(SumBytes(iso9141, sizeof iso9141), 0xC4);
    auto message = MessageOf(ISO14230, {0xC1, 0x33, 0xF1, 0x81});
    ASSERT_TRUE(AppendIsoChecksum(message.get()));
    EXPECT_EQ(DataOf(*message), (std::vector<uint8_t>{0xC1, 0x33, 0xF1, 0x81, 0x66}));
    EXPECT_EQ(message->ExtraDataIndex, 5u);
}

TEST(Checksum, SumCheckDelRemovesOnlyACorrectSum) {
    // The ISO 9141-2 answer to mode 01 PID 00, ending with its sum A9.
    auto good = MessageOf(ISO9141, {0x48, 0x6B, 0x10, 0x41, 0x00, 0xBE, 0x1F, 0xB8, 0x10, 0xA9});
    ASSERT_TRUE(ISO9141_ISO14230_SumCheck_Del(good.get()));
    EXPECT_EQ(DataOf(*good), (std::vector<uint8_t>{0x48, 0x6B, 0x10, 0x41, 0x00, 0xBE, 0x1F, 0xB8, 0x10}));
    // The removed sum must be cleared in the buffer as well as cut off by DataSize, so that code
    // reading past the length does not find the old checksum.
    EXPECT_EQ(good->Data[9], 0);
    EXPECT_EQ(good->ExtraDataIndex, 9u);

    // The sum is one too high. The message must stay as received, with its ten bytes and the wrong
    // sum still in place.
    auto wrong = MessageOf(ISO9141, {0x48, 0x6B, 0x10, 0x41, 0x00, 0xBE, 0x1F, 0xB8, 0x10, 0xAA});
    EXPECT_FALSE(ISO9141_ISO14230_SumCheck_Del(wrong.get()));
    EXPECT_EQ(wrong->DataSize, 10u);
    EXPECT_EQ(wrong->Data[9], 0xAA);

    auto empty = MessageOf(ISO9141, {});
    EXPECT_FALSE(ISO9141_ISO14230_SumCheck_Del(empty.get()));
    auto huge = MessageOf(ISO9141, {});
    // Data is all zero here, so the sum 0 would match a last byte of 0. The refusal can therefore
    // come from the length alone, even though 4097 bytes still fit into the buffer.
    huge->DataSize = 4097;
    EXPECT_FALSE(ISO9141_ISO14230_SumCheck_Del(huge.get()));
}

// Byte 1 minus 0x52 is the total length including the checksum: 0x57 gives 5. One byte short of
// that means the checksum is missing and is appended; exactly that length means it is verified; a
// longer message passes unchanged. The checksum brings the sum to 0 modulo 256: F4 + 57 + 01 + 00
// is 0x14C, and B4 makes it 0x200.
TEST(Checksum, GmUartLengthByteDecidesAppendCheckOrPass) {
    // The ALDL mode 1 request F4 57 01 00 B4: byte 1 is 0x52 + 5 bytes.
    auto four = MessageOf(GM_UART_PS, {0xF4, 0x57, 0x01, 0x00});
    ASSERT_TRUE(GmUartChecksum(21, four.get()));
    EXPECT_EQ(DataOf(*four), (std::vector<uint8_t>{0xF4, 0x57, 0x01, 0x00, 0xB4}));

    auto five = MessageOf(GM_UART_PS, {0xF4, 0x57, 0x01, 0x00, 0xB4});
    EXPECT_TRUE(GmUartChecksum(21, five.get()));
    EXPECT_EQ(five->DataSize, 5u);
    auto badFive = MessageOf(GM_UART_PS, {0xF4, 0x57, 0x01, 0x00, 0xB5});
    EXPECT_FALSE(GmUartChecksum(21, badFive.get()));

    auto six = MessageOf(GM_UART_PS, {0xF4, 0x57, 0x01, 0x00, 0xB4, 0x99});
    EXPECT_TRUE(GmUartChecksum(21, six.get()));
    EXPECT_EQ(DataOf(*six), (std::vector<uint8_t>{0xF4, 0x57, 0x01, 0x00, 0xB4, 0x99}));

    // The subtraction wraps in 8 bits to 174. Three bytes are far more than one short of that, so
    // there is neither a place for a checksum nor one to verify.
    auto tooLong = MessageOf(GM_UART_PS, {0xF4, 0x00, 0x01});  // 0x00 - 0x52 = 174
    EXPECT_FALSE(GmUartChecksum(21, tooLong.get()));
    // The same bytes on another module are refused and left at four bytes, because the length rule
    // belongs to module 21.
    auto other = MessageOf(GM_UART_PS, {0xF4, 0x57, 0x01, 0x00});
    EXPECT_FALSE(GmUartChecksum(15, other.get()));
    EXPECT_EQ(other->DataSize, 4u);
    // Without byte 1 there is no announced length to compare with, so a one-byte message must be
    // refused before that byte is used.
    auto noLength = MessageOf(GM_UART_PS, {0xF4});
    EXPECT_FALSE(GmUartChecksum(21, noLength.get()));
}

TEST(Checksum, J1708AppendsTwosComplementOnlyOnJ1708) {
    // 80 + 54 + FF = 0x1D3; the checksum 2D brings the total to 0 modulo 256.
    auto message = MessageOf(J1708_PS, {0x80, 0x54, 0xFF});
    ASSERT_TRUE(J1708_SumCheck_Add(message.get()));
    EXPECT_EQ(DataOf(*message), (std::vector<uint8_t>{0x80, 0x54, 0xFF, 0x2D}));
    // The protocol id of the message decides here, as the function gets no module code. The same
    // three bytes under J1939_PS must come back without a checksum.
    auto other = MessageOf(J1939_PS, {0x80, 0x54, 0xFF});
    EXPECT_FALSE(J1708_SumCheck_Add(other.get()));
    EXPECT_EQ(other->DataSize, 3u);
}

// Channel records for the checksum switches: inserted into the library-wide
// channel map for the test, removed afterwards.
class ChannelChecksum : public testing::Test {
protected:
    // Enters a record for the functions that look a channel up by number. The map is shared by the
    // whole library, so it is changed under its mutex. The map keeps a shared pointer, and the
    // record lives on after this method returns.
    void AddChannel(uint8_t channel, uint8_t moduleCode) {
        auto record = std::make_shared<ProtocolModule>();
        record->SubCmd = moduleCode;
        record->ChannelNumber = channel;
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        ChannelMap()[channel] = record;
    }
    // Runs after a failed assertion too, so no record leaks into the next test. It empties the
    // whole map, not just the channels added here.
    void TearDown() override {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        ChannelMap().clear();
    }
};

// One entry point chooses the algorithm by module: 16 appends the ISO sum, 21 the GM UART
// checksum, 22 the J1708 checksum. Module 6 has none to add, so the result is false and the CAN
// message keeps its five bytes.
TEST_F(ChannelChecksum, ProtocolChecksumFollowsTheModuleCode) {
    AddChannel(1, 16);
    AddChannel(2, 21);
    AddChannel(3, 22);
    AddChannel(4, 6);

    auto kline = MessageOf(ISO14230, {0xC1, 0x33, 0xF1, 0x81});
    EXPECT_TRUE(AppendProtocolChecksum(1, 16, kline.get()));
    EXPECT_EQ(kline->Data[4], 0x66);

    auto gm = MessageOf(GM_UART_PS, {0xF4, 0x57, 0x01, 0x00});
    EXPECT_TRUE(AppendProtocolChecksum(2, 21, gm.get()));
    EXPECT_EQ(gm->Data[4], 0xB4);

    auto j1708 = MessageOf(J1708_PS, {0x80, 0x54, 0xFF});
    EXPECT_TRUE(AppendProtocolChecksum(3, 22, j1708.get()));
    EXPECT_EQ(j1708->Data[3], 0x2D);

    auto can = MessageOf(CAN, {0, 0, 7, 0xE0, 1});
    EXPECT_FALSE(AppendProtocolChecksum(4, 6, can.get()));
    EXPECT_EQ(can->DataSize, 5u);

    // Module 15 belongs to a protocol with a checksum, but channel 6 was not added to the map.
    // Without a record the message must stay untouched.
    auto orphan = MessageOf(ISO9141, {1, 2});
    EXPECT_FALSE(AppendProtocolChecksum(6, 15, orphan.get()));
    EXPECT_EQ(orphan->DataSize, 2u);
}

// The switch lives in the channel record, which starts at 0. Setting it on a channel without a
// record must not create one, so reading channel 5 back still gives 0.
TEST_F(ChannelChecksum, ChecksumOnIsKeptPerChannel) {
    AddChannel(2, 15);
    EXPECT_EQ(ChecksumOn(2, 15), 0);
    SetChecksumOn(2, 15, 1);
    EXPECT_EQ(ChecksumOn(2, 15), 1);
    SetChecksumOn(5, 15, 1);  // no record: nothing happens
    EXPECT_EQ(ChecksumOn(5, 15), 0);
}

// ---- Flags ----

TEST(Flags, FilterAndConnectFlagBytes) {
    EXPECT_EQ(FilterFlagsByte(0), 0);
    EXPECT_EQ(FilterFlagsByte(CAN_29BIT_ID), 0x01);
    EXPECT_EQ(FilterFlagsByte(ISO15765_ADDR_TYPE), 0x02);
    EXPECT_EQ(FilterFlagsByte(ISO15765_FRAME_PAD), 0x10);
    // The high bits set here have no counterpart in the filter byte and must be dropped: 0x01,
    // 0x02 and 0x10 together give 0x13.
    EXPECT_EQ(FilterFlagsByte(CAN_29BIT_ID | ISO15765_ADDR_TYPE | ISO15765_FRAME_PAD | 0xFFFF0000ul), 0x13);

    // The two low bits change meaning with the module family. On K-line modules 15, 16 and 26 they
    // stand for K line only and no checksum, on CAN modules for 29-bit ids and both id lengths. A
    // flag of the other family must give 0, as in the rows for 15 with CAN_29BIT_ID and 3 with
    // ISO9141_NO_CHECKSUM.
    const struct {
        uint8_t moduleCode;
        unsigned long flags;
        uint8_t byte;
    } cases[] = {
        {15, ISO9141_K_LINE_ONLY, 0x01},
        {16, ISO9141_NO_CHECKSUM, 0x02},
        {26, ISO9141_K_LINE_ONLY | ISO9141_NO_CHECKSUM, 0x03},
        {15, CAN_29BIT_ID, 0x00},
        {6, CAN_29BIT_ID, 0x01},
        {27, CAN_ID_BOTH, 0x02},
        {254, CAN_29BIT_ID | CAN_ID_BOTH, 0x03},
        {251, CAN_ID_BOTH, 0x02},
        {3, ISO9141_NO_CHECKSUM, 0x00},
        {2, CAN_29BIT_ID, 0x00},
        {21, ISO9141_NO_CHECKSUM, 0x00},
        {250, CAN_29BIT_ID, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "module " << int(c.moduleCode));
        EXPECT_EQ(ConnectFlagByte(c.moduleCode, c.flags), c.byte);
    }
}

TEST(Flags, TxFlagsBecomeBoxFlagByteAndWordPerFamily) {
    const struct {
        const char* name;
        uint8_t moduleCode;
        unsigned long protocolId;
        unsigned long txFlags;
        // The word is an in-out argument. CAN modules OR their bits into it, so 0x1 survives in
        // the row that tests this, whereas the SCI row starts with 0xFFFF and expects it to be
        // replaced by the TxFlags.
        uint32_t wordBefore;
        uint8_t byte;
        // The ISO 15765 row adds up from single bits: 0x80000000 for the extended address,
        // 0x40000000 for padding, 0x20000000 for a message in the channel's own protocol and
        // 0x00040000 for a 29-bit id give 0xE0040000. A CAN frame on such a channel lacks
        // 0x20000000 and has 0x02 in the byte instead.
        uint32_t word;
    } cases[] = {
        {"SCI word is the TxFlags", 17, SCI_A_ENGINE, SCI_MODE | SCI_TX_VOLTAGE | 0x3, 0xFFFF, 0x30,
         SCI_MODE | SCI_TX_VOLTAGE | 0x3},
        {"SCI without SCI bits", 20, SCI_B_TRANS, 0x40, 0, 0x00, 0x40},
        {"ISO 14230 wait P3 min", 16, ISO14230, WAIT_P3_MIN_ONLY | CAN_29BIT_ID, 0, 0x10, 0x200},
        {"ISO 9141 has no box flags", 15, ISO9141, WAIT_P3_MIN_ONLY, 0, 0x00, 0},
        {"ISO 15765 message", 6, ISO15765, ISO15765_FRAME_PAD | CAN_29BIT_ID | ISO15765_ADDR_TYPE, 0, 0x70,
         0xE0040000},
        {"CAN frame on ISO 15765 channel", 6, CAN, CAN_29BIT_ID, 0, 0x12, 0x00040000},
        {"CAN frame on ISO15765_PS channel", 4, CAN_PS, 0, 0, 0x02, 0},
        {"ISO15765_PS own protocol", 4, ISO15765_PS, 0, 0, 0x00, 0x20000000},
        {"SW CAN high voltage", 11, SW_CAN_PS, SW_CAN_HV_TX, 0, 0x80, 0x10000000},
        {"SW ISO 15765", 12, SW_ISO15765_PS, 0, 0, 0x00, 0x20000000},
        {"TP2.0 broadcast", 27, TP2_0_PS, TP2_0_BROADCAST_MSG, 0, 0x04, 0x20000000},
        {"CAN word is ORed", 5, CAN, CAN_29BIT_ID, 0x1, 0x10, 0x00040001},
        {"FD BRS on 254", 254, FD_ISO15765_PS, FD_CAN_BRS, 0, 0x00, 0x20100000},
        {"FD format on 253", 253, FD_CAN_PS, FD_CAN_FORMAT, 0, 0x00, 0x00080000},
        {"FD CAN frame on 254", 254, FD_CAN_PS, FD_CAN_BRS | FD_CAN_FORMAT, 0, 0x02, 0x00180000},
        {"GM FD bits on 252", 252, FD_ISO15765_PS_GM, 1ul << 24, 0, 0x00, 0x20100000},
        {"GM FD bits on 251", 251, FD_CAN_PS_GM, 1ul << 25, 0, 0x00, 0x00080000},
        {"GM CAN twin on 252", 252, FD_CAN_PS_GM, 0, 0, 0x02, 0},
        {"J1939 29-bit", 24, J1939_PS, CAN_29BIT_ID, 0, 0x10, 0x00040000},
        {"GM UART", 21, GM_UART_PS, ISO15765_FRAME_PAD, 0, 0x40, 0x40000000},
        {"J1850 has no box flags", 2, J1850VPW, 0xFFFFFFFF, 0, 0x00, 0},
        {"J1708 has no box flags", 22, J1708_PS, 0xFFFFFFFF, 0, 0x00, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = MessageOf(c.protocolId, {});
        // No row expects 0xEE, so the byte must be written in each case, also where the protocol
        // has no box flags and 0 is the answer.
        uint8_t byte = 0xEE;
        uint32_t word = c.wordBefore;
        TxFlagsToBox(c.moduleCode, message.get(), c.txFlags, byte, word);
        EXPECT_EQ(byte, c.byte);
        EXPECT_EQ(word, c.word);
    }
}

// Which bits count depends on the module. Bits 13 to 15 matter on FD modules only, and the GM
// modules report them five positions higher: bit 14 becomes bit 19 on 253 but bit 24 on 251. On 24
// and 27, bit 6 with bit 4 outranks bit 5, so 0x70 means established. On SW CAN, 0x20 and 0x40 are
// compared as whole values, since 0x60 gives neither speed.
TEST(Flags, BoxFlagWordBecomesRxStatus) {
    const struct {
        const char* name;
        uint8_t moduleCode;
        uint32_t word;
        unsigned long rxStatus;
    } cases[] = {
        {"echo", 2, 1u << 24, TX_MSG_TYPE},
        {"J1850 ignores CAN bits", 1, (1u << 16) | (1u << 31), 0},
        {"CAN bits", 6, (1u << 16) | (1u << 31) | (1u << 20),
         CAN_29BIT_ID | ISO15765_ADDR_TYPE | ISO15765_PADDING_ERROR},
        {"K-line takes CAN bit positions too", 15, 1u << 16, CAN_29BIT_ID},
        {"FD status on 254", 254, (1u << 13) | (1u << 14) | (1u << 15),
         (1ul << 20) | (1ul << 19) | (1ul << 21)},
        {"FD BRS only on 253", 253, 1u << 14, 1ul << 19},
        {"GM FD status on 252", 252, (1u << 13) | (1u << 15), (1ul << 25) | (1ul << 26)},
        {"GM FD status on 251", 251, 1u << 14, 1ul << 24},
        {"FD bits ignored on 6", 6, 1u << 13, 0},
        {"J1939 claimed", 24, 0x50, J1939_ADDRESS_CLAIMED},
        {"J1939 lost", 24, 0x40, J1939_ADDRESS_LOST},
        {"TP2.0 lost by bit 5", 27, 0x20, CONNECTION_LOST},
        {"bit 5 with bit 6 and 4", 27, 0x70, CONNECTION_ESTABLISHED},
        {"event bits ignored on CAN", 5, 0x50, 0},
        {"SW CAN high speed", 11, 0x20, SW_CAN_HS_RX},
        {"SW CAN normal speed", 12, 0x40, SW_CAN_NS_RX},
        {"SW CAN other word", 11, 0x60, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = MessageOf(CAN, {});
        // The old content must be overwritten, not ORed into; otherwise status bits of an earlier
        // message would remain in RxStatus.
        unsigned long rxStatus = 0xDEAD;
        BoxFlagsToRxStatus(c.moduleCode, message.get(), rxStatus, c.word, 0);
        EXPECT_EQ(rxStatus, c.rxStatus);
        EXPECT_EQ(message->ProtocolID, static_cast<unsigned long>(CAN));
    }
}

// The last argument is the box flag byte of a transmission, where TxFlagsToBox sets 0x02 for a CAN
// frame on an ISO 15765 channel. With that bit the received message takes the CAN protocol id of
// the same family, so the application can tell raw frames from assembled messages.
TEST(Flags, MixedFormatTransmitMakesReceivedMessagesCanTwins) {
    const struct {
        uint8_t moduleCode;
        unsigned long own;
        unsigned long twin;
    } cases[] = {
        {6, ISO15765, CAN},
        {4, ISO15765_PS, CAN_PS},
        {12, SW_ISO15765_PS, SW_CAN_PS},
        {14, FT_ISO15765_PS, FT_CAN_PS},
        {254, FD_ISO15765_PS, FD_CAN_PS},
        {252, FD_ISO15765_PS_GM, FD_CAN_PS_GM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "module " << int(c.moduleCode));
        auto message = MessageOf(c.own, {});
        unsigned long rxStatus = 0;
        // This call must come first: the same message is used twice, and the call with 0x02
        // changes its ProtocolID.
        BoxFlagsToRxStatus(c.moduleCode, message.get(), rxStatus, 0, 0x00);
        EXPECT_EQ(message->ProtocolID, c.own);
        BoxFlagsToRxStatus(c.moduleCode, message.get(), rxStatus, 0, 0x02);
        EXPECT_EQ(message->ProtocolID, c.twin);
    }
    auto plain = MessageOf(CAN_PS, {});
    unsigned long rxStatus = 0;
    BoxFlagsToRxStatus(3, plain.get(), rxStatus, 0, 0x02);  // no twin on a plain CAN channel
    EXPECT_EQ(plain->ProtocolID, static_cast<unsigned long>(CAN_PS));
}

// Bit 27 reports a finished transmission, bit 26 a break and bit 25 the start of a message. Bit 27
// wins when 25 is set as well. Other status bits, such as the 29-bit id or the FD bits, are still
// added to RxStatus.
TEST(Flags, IndicationKindsBecomeRxStatusAndFlagCharacters) {
    const uint8_t bytes[] = {0x00, 0x00, 0x07, 0xE0};
    const struct {
        const char* name;
        uint8_t moduleCode;
        uint32_t word;
        unsigned long rxStatus;
        uint32_t kind;
    } cases[] = {
        {"transmit done", 6, 1u << 27, TX_MSG_TYPE | TX_INDICATION, kIndicationTxDone},
        {"transmit done wins", 6, (1u << 27) | (1u << 25), TX_MSG_TYPE | TX_INDICATION, kIndicationTxDone},
        {"break", 2, 1u << 26, RX_BREAK, kIndicationBreak},
        {"start of message with 29-bit id", 4, (1u << 25) | (1u << 16), START_OF_MESSAGE | CAN_29BIT_ID,
         kIndicationStartOfMessage},
        {"FD status with transmit done", 254, (1u << 27) | (1u << 14),
         TX_MSG_TYPE | TX_INDICATION | (1ul << 19), kIndicationTxDone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message starts with six bytes of 9 so that leftovers show: the indication has to
        // replace both the bytes and the length with its own four.
        auto message = MessageOf(ISO15765, {9, 9, 9, 9, 9, 9});
        // The function takes the word by reference and replaces it with the indication kind on
        // success, so it needs a copy that can be written.
        uint32_t word = c.word;
        ASSERT_TRUE(StatusDiagPlatformFrameToPassthruMsgIndication(0, c.moduleCode, word, sizeof bytes, bytes,
                                                                   message.get()));
        EXPECT_EQ(message->RxStatus, c.rxStatus);
        EXPECT_EQ(word, c.kind);
        EXPECT_EQ(DataOf(*message), std::vector<uint8_t>(bytes, bytes + sizeof bytes));
        EXPECT_EQ(message->ExtraDataIndex, 0u);
    }

    auto message = MessageOf(ISO15765, {});
    uint32_t none = 1u << 16;
    EXPECT_FALSE(StatusDiagPlatformFrameToPassthruMsgIndication(0, 6, none, 0, bytes, message.get()));
    // Without an indication bit the word stays as it was, so the caller can go on and treat the
    // same flags as those of an ordinary message.
    EXPECT_EQ(none, 1u << 16);
    uint32_t onJ1708 = 1u << 27;
    EXPECT_FALSE(StatusDiagPlatformFrameToPassthruMsgIndication(0, 22, onJ1708, 0, bytes, message.get()));
    uint32_t onJ1939 = 1u << 27;
    EXPECT_FALSE(StatusDiagPlatformFrameToPassthruMsgIndication(0, 24, onJ1939, 0, bytes, message.get()));
}

// ---- Box frames to PASSTHRU_MSG ----

// The data of an 0x80 frame carrying a message or an indication: 08, channel,
// physical code, status, time stamp, flag word, length, bytes.
std::vector<uint8_t> MessageFrameData(uint8_t channel, uint8_t phys, uint32_t stamp, uint32_t flags,
                                      const std::vector<uint8_t>& bytes, uint16_t announced) {
    // The header takes 17 bytes: the stamp starts at offset 7, the flag word at 11, the length at
    // 15 and the message bytes at 17. Tests that cut a frame short depend on these offsets.
    std::vector<uint8_t> data = {0x08, channel, phys, 0, 0, 0, 0};
    // Numbers go out with the high byte first, so a stamp of 12345 (0x3039) becomes 00 00 30 39.
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<uint8_t>(stamp >> shift));
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<uint8_t>(flags >> shift));
    // The announced length is separate from the real number of bytes, so that a test can build a
    // frame which promises more than it holds.
    data.push_back(static_cast<uint8_t>(announced >> 8));
    data.push_back(static_cast<uint8_t>(announced));
    data.insert(data.end(), bytes.begin(), bytes.end());
    return data;
}

std::vector<uint8_t> MessageFrameData(uint8_t channel, uint8_t phys, uint32_t stamp, uint32_t flags,
                                      const std::vector<uint8_t>& bytes) {
    return MessageFrameData(channel, phys, stamp, flags, bytes, static_cast<uint16_t>(bytes.size()));
}

class FrameConversion : public testing::Test {
protected:
    // Sets up the record as for an open channel and starts with a fresh message, so a test can
    // call it again for the next case. The record itself is not reset: fields not named here, such
    // as LastTxFlagByte, keep their values.
    void Bind(uint8_t moduleCode, uint8_t phys, unsigned long protocolId) {
        record.SubCmd = moduleCode;
        record.ModuleCode = moduleCode;
        record.PhysicalCode = phys;
        record.ProtocolID = protocolId;
        record.ChannelNumber = 1;
        BindModuleCodec(record.Codec, moduleCode);
        message = MessageOf(protocolId, {});
    }
    bool Convert(std::vector<uint8_t>& data, uint8_t cmd = 0x80) {
        DiagPlatformFrame frame;
        frame.Cmd = cmd;
        frame.SubCmd = 0x09;
        // The frame borrows the buffer and copies nothing. This is why the method takes a named
        // vector that outlives the call.
        frame.Data = data.data();
        frame.Length = static_cast<uint16_t>(data.size());
        // No protocol layer is passed, so these tests cover the conversion alone. The break
        // handling that sends a request has its own tests with a device.
        return DiagPlatformFrameToPassthruMsg(&record, message.get(), &frame, nullptr);
    }
    ProtocolModule record;
    std::unique_ptr<PASSTHRU_MSG> message;
};

TEST_F(FrameConversion, ReceivedMessageGetsBytesStatusAndMicroseconds) {
    Bind(6, 4, ISO15765);
    // The box counts in steps of 100 µs, so 12345 becomes 1234500 µs. Bit 16 of the flag word is
    // the 29-bit id.
    auto data = MessageFrameData(1, 4, 12345, 1u << 16, {0x18, 0xDA, 0xF1, 0x10, 0x62, 0xF1, 0x90});
    // Set beforehand to show that a received message does not keep the TxFlags of whatever the
    // application had in the struct.
    message->TxFlags = 0xFF;
    ASSERT_TRUE(Convert(data));
    EXPECT_EQ(message->Timestamp, 1234500u);
    EXPECT_EQ(DataOf(*message), (std::vector<uint8_t>{0x18, 0xDA, 0xF1, 0x10, 0x62, 0xF1, 0x90}));
    EXPECT_EQ(message->ExtraDataIndex, 7u);
    EXPECT_EQ(message->RxStatus, static_cast<unsigned long>(CAN_29BIT_ID));
    EXPECT_EQ(message->TxFlags, 0u);
    EXPECT_EQ(message->ProtocolID, static_cast<unsigned long>(ISO15765));
}

TEST_F(FrameConversion, TimeStampWrapsWithinThirtyTwoBitsOfMicroseconds) {
    const struct {
        uint32_t box;
        // The wrap is not a cut of the product to 32 bits: 42949673 times 100 would then leave 4,
        // but 100 is expected. The values match a remainder by 42949672 for stamps above that
        // number: 42949673 leaves 1, hence 100 µs, and 0xFFFFFFFF leaves 95, hence 9500. 42949672
        // itself still fits and is kept.
        unsigned long micros;
    } cases[] = {{0, 0}, {42949672, 4294967200ul}, {42949673, 100}, {0xFFFFFFFF, 9500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        Bind(5, 4, CAN);
        auto data = MessageFrameData(1, 4, c.box, 0, {0, 0, 7, 0xE8});
        ASSERT_TRUE(Convert(data));
        EXPECT_EQ(message->Timestamp, c.micros);
    }
}

// Bit 24 marks an echo of the channel's own transmission. On J1939 its first five bytes are
// dropped, so nine bytes become four, and ExtraDataIndex must follow the shortened length.
TEST_F(FrameConversion, J1939EchoLosesTheAddressPrefix) {
    Bind(24, 14, J1939_PS);
    auto data = MessageFrameData(1, 14, 1, 1u << 24, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00, 0xEA, 0x00, 0xF9});
    message->TxFlags = 0x40;
    ASSERT_TRUE(Convert(data));
    EXPECT_EQ(DataOf(*message), (std::vector<uint8_t>{0x00, 0xEA, 0x00, 0xF9}));
    EXPECT_EQ(message->ExtraDataIndex, 4u);
    EXPECT_EQ(message->RxStatus, static_cast<unsigned long>(TX_MSG_TYPE));
    EXPECT_EQ(message->TxFlags, 0u);
}

TEST_F(FrameConversion, MessageLongerThanTheFrameIsDropped) {
    Bind(6, 4, ISO15765);
    // The frame announces ten bytes but holds three. Believing the length would copy seven bytes
    // from behind the frame data, so the conversion must fail.
    auto data = MessageFrameData(1, 4, 1, 0, {1, 2, 3}, 10);
    EXPECT_FALSE(Convert(data));
}

// The announced length is honest here, 4428 bytes in a frame that really holds them, so the frame
// is accepted and the copy is shortened instead of being refused.
TEST_F(FrameConversion, CopiesAreBoundedByTheMessageBuffer) {
    Bind(6, 4, ISO15765);
    std::vector<uint8_t> bytes(PASSTHRU_MSG_DATA_SIZE + 300, 0x5A);
    auto data = MessageFrameData(1, 4, 1, 0, bytes);
    ASSERT_TRUE(Convert(data));
    EXPECT_LE(message->DataSize, static_cast<unsigned long>(PASSTHRU_MSG_DATA_SIZE));

    Bind(6, 4, ISO15765);
    // The same bytes with bit 27 set take the indication path, which fills the message separately
    // and therefore needs its own limit.
    auto indication = MessageFrameData(1, 4, 1, 1u << 27, bytes);
    ASSERT_TRUE(Convert(indication));
    EXPECT_LE(message->DataSize, static_cast<unsigned long>(PASSTHRU_MSG_DATA_SIZE));
}

TEST_F(FrameConversion, FramesOtherThan0x80CarryNoMessage) {
    Bind(6, 4, ISO15765);
    // Eleven bytes are just enough for the stamp at offsets 7 to 10. Its value of 10 gives the
    // 1000 µs checked below, although the frame yields no message.
    std::vector<uint8_t> status = {0x07, 1, 4, 0, 0, 0, 0, 0, 0, 0, 10};
    EXPECT_FALSE(Convert(status, 0x21));
    EXPECT_EQ(message->Timestamp, 1000u);  // the stamp is still taken
    EXPECT_EQ(message->DataSize, 0u);
    // Three bytes are too few for a stamp or a flag word. The result is true all the same, so with
    // commands other than 0x80 a caller has to look at DataSize to know whether there is data.
    std::vector<uint8_t> event = {0x08, 1, 4};
    EXPECT_TRUE(Convert(event, 0x21));
    EXPECT_EQ(message->DataSize, 0u);
    std::vector<uint8_t> empty;
    EXPECT_TRUE(Convert(empty, 0x2B));
}

TEST_F(FrameConversion, TransmitDoneIndicationCarriesTheLastTransmitFlags) {
    Bind(6, 4, ISO15765);
    // The confirmation from the box does not say how the message was sent, so the flag byte kept
    // in the record is reported. It appears in TxFlags as the box byte 0x50, not translated back
    // into J2534 flags.
    record.LastTxFlagByte = 0x50;
    auto data = MessageFrameData(1, 4, 20, 1u << 27, {0x00, 0x00, 0x07, 0xE0});
    ASSERT_TRUE(Convert(data));
    EXPECT_EQ(message->RxStatus, static_cast<unsigned long>(TX_MSG_TYPE | TX_INDICATION));
    EXPECT_EQ(message->TxFlags, 0x50u);
    EXPECT_EQ(DataOf(*message), (std::vector<uint8_t>{0x00, 0x00, 0x07, 0xE0}));
    EXPECT_EQ(message->ExtraDataIndex, 0u);
    EXPECT_EQ(message->Timestamp, 2000u);
}

// The start indication tells the application who is sending, so the ISO 15765 modules shorten it:
// eight bytes lose the last four and leave the id. The nine-byte FD frame also loses four and
// keeps five. A start of just four bytes is not shortened, as nothing would be left, plain CAN
// keeps its data, and the K-line start is reported without bytes.
TEST_F(FrameConversion, StartOfMessageIndicationLength) {
    const struct {
        const char* name;
        uint8_t moduleCode;
        uint8_t phys;
        unsigned long protocolId;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> kept;
    } cases[] = {
        {"ISO 15765 first frame loses four",
         6,
         4,
         ISO15765,
         {0, 0, 7, 0xE8, 0x10, 0x14, 0x62, 0xF1},
         {0, 0, 7, 0xE8}},
        {"FD first frame loses four",
         254,
         4,
         FD_ISO15765_PS,
         {0, 0, 7, 0xE8, 0x10, 0x14, 0x62, 0xF1, 0x90},
         {0, 0, 7, 0xE8, 0x10}},
        {"short start keeps its bytes", 4, 4, ISO15765_PS, {0, 0, 7, 0xE8}, {0, 0, 7, 0xE8}},
        {"plain CAN keeps its bytes", 5, 4, CAN, {0, 0, 7, 0xE8, 1, 2, 3, 4}, {0, 0, 7, 0xE8, 1, 2, 3, 4}},
        {"K-line start carries nothing", 16, 6, ISO14230, {0x83, 0xF1, 0x10}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bind(c.moduleCode, c.phys, c.protocolId);
        auto data = MessageFrameData(1, c.phys, 1, 1u << 25, c.bytes);
        ASSERT_TRUE(Convert(data));
        // Masked because this test is about the length; other status bits may be set next to
        // START_OF_MESSAGE.
        EXPECT_EQ(message->RxStatus & START_OF_MESSAGE, static_cast<unsigned long>(START_OF_MESSAGE));
        EXPECT_EQ(DataOf(*message), c.kept);
    }
}

TEST_F(FrameConversion, IndicationsThatCannotBeDecodedAreDropped) {
    Bind(6, 4, ISO15765);
    auto full = MessageFrameData(1, 4, 1, 1u << 27, {});
    // The flag word covers offsets 11 to 14, so 13 bytes contain half of it. The kind of frame
    // cannot be known, and the conversion has to give up.
    std::vector<uint8_t> thirteen(full.begin(), full.begin() + 13);  // the flag word is cut
    EXPECT_FALSE(Convert(thirteen));

    Bind(22, 25, J1708_PS);  // J1708 channels have no indications
    auto j1708 = MessageFrameData(1, 25, 1, 1u << 27, {1});
    EXPECT_FALSE(Convert(j1708));
}

// The device side of a protocol layer: records the requests it is asked to
// send.
class RecordingDevice : public ITransformProtocolCallback {
public:
    // May be called from another thread than the one that waits, so the list is guarded by the
    // mutex. The data is copied because the frame and its buffer belong to the sender and need not
    // outlive this call.
    void SendRequest(DiagPlatformFrame* request) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Sent sent{request->Cmd, request->SubCmd, request->Counter,
                  std::vector<uint8_t>(request->Data, request->Data + request->Length)};
        m_Sent.push_back(std::move(sent));
        m_Changed.notify_all();
    }
    int32_t ProtocolEvent() override { return 0; }
    int32_t GetDeviceID() override { return 0; }
    int32_t GetSerialLow() override { return 0; }
    int32_t GetSerialHigh() override { return 0; }

    struct Sent {
        uint8_t Cmd;
        uint8_t SubCmd;
        uint8_t Counter;
        std::vector<uint8_t> Data;
    };
    // Waits for the first request and copies it out. The condition is checked before sleeping, so
    // a request that came earlier is not missed. The entry stays in the list: a second call
    // returns the same one, and SentCount still counts it. On a timeout sent is left as it was.
    bool WaitForRequest(Sent& sent, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!m_Changed.wait_for(lock, timeout, [this] { return !m_Sent.empty(); }))
            return false;
        sent = m_Sent.front();
        return true;
    }
    std::size_t SentCount() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sent.size();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Sent> m_Sent;
};

TEST(VpwBreak, BreakIndicationReturnsTheChannelToNormalSpeed) {
    RecordingDevice device;
    // Declared after the device whose address it holds, so it is destroyed first and its pointer
    // stays valid for its whole life.
    auto protocol = std::make_unique<TransformProtocol>(&device);
    ChannelRecordRef record;
    ASSERT_EQ(protocol->PrepareConnectModule(3, J1850VPW, 0, 41600, &record), 0);
    ASSERT_NE(record, nullptr);

    auto message = MessageOf(J1850VPW, {});
    auto data = MessageFrameData(3, 2, 1, 1u << 26, {});
    DiagPlatformFrame frame;
    frame.Cmd = 0x80;
    frame.SubCmd = 0x09;
    frame.Data = data.data();
    frame.Length = static_cast<uint16_t>(data.size());
    // Runs on a second thread because the break makes the conversion send a request, and this
    // thread has to supply the answer. The future is declared after the objects the lambda refers
    // to; its destructor waits for the task, so they still exist if an assertion leaves the test
    // early.
    auto converted = std::async(std::launch::async, [&] {
        return DiagPlatformFrameToPassthruMsg(record, message.get(), &frame, protocol.get());
    });

    RecordingDevice::Sent sent;
    ASSERT_TRUE(device.WaitForRequest(sent, std::chrono::seconds(5)));
    EXPECT_EQ(sent.Cmd, 0x40);
    EXPECT_EQ(sent.SubCmd, 0x09);
    // The request sets the data rate: 0x28A0 is 10400, the normal VPW speed, whereas the channel
    // was opened with 41600.
    EXPECT_EQ(sent.Data, (std::vector<uint8_t>{0x01, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x28, 0xA0, 0x00}));

    std::vector<uint8_t> replyData = {0x01, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00};
    DiagPlatformFrame reply;
    reply.Cmd = 0x80;
    reply.SubCmd = 0x09;
    // The protocol layer chose the counter when it sent the request, so the reply has to repeat
    // the recorded one to be matched with it.
    reply.Counter = sent.Counter;
    reply.Data = replyData.data();
    reply.Length = static_cast<uint16_t>(replyData.size());
    protocol->RecvRespData0x2B(&reply);

    ASSERT_EQ(converted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(converted.get());
    EXPECT_EQ(message->RxStatus, static_cast<unsigned long>(RX_BREAK));
    // One break must lead to one request; a repeated speed change would show up here.
    EXPECT_EQ(device.SentCount(), 1u);
}

TEST(VpwBreak, OnlyJ1850VpwBreaksSendAnything) {
    RecordingDevice device;
    auto protocol = std::make_unique<TransformProtocol>(&device);
    ChannelRecordRef record;
    ASSERT_EQ(protocol->PrepareConnectModule(2, J1850VPW, 0, 10400, &record), 0);

    auto message = MessageOf(J1850VPW, {});
    // The other two indication kinds on a VPW channel: transmit done and start of message. Both
    // convert, but neither may touch the data rate.
    for (uint32_t kind : {1u << 27, 1u << 25}) {
        auto data = MessageFrameData(2, 2, 1, kind, {0x68});
        DiagPlatformFrame frame;
        frame.Cmd = 0x80;
        frame.SubCmd = 0x09;
        frame.Data = data.data();
        frame.Length = static_cast<uint16_t>(data.size());
        EXPECT_TRUE(DiagPlatformFrameToPassthruMsg(record, message.get(), &frame, protocol.get()));
    }
    ChannelRecordRef pwm;
    ASSERT_EQ(protocol->PrepareConnectModule(4, J1850PWM, 0, 41600, &pwm), 0);
    // A real break, but on a J1850 PWM channel. What counts is that no request follows, so the
    // result of the conversion is not checked.
    auto data = MessageFrameData(4, 1, 1, 1u << 26, {});
    DiagPlatformFrame frame;
    frame.Cmd = 0x80;
    frame.SubCmd = 0x09;
    frame.Data = data.data();
    frame.Length = static_cast<uint16_t>(data.size());
    DiagPlatformFrameToPassthruMsg(pwm, message.get(), &frame, protocol.get());

    RecordingDevice::Sent sent;
    // Proving that nothing was sent takes the full 200 ms. The wait covers the three conversions
    // above, since the device keeps what it has recorded.
    EXPECT_FALSE(device.WaitForRequest(sent, std::chrono::milliseconds(200)));
}

// ---- Log dumps ----

TEST(LogDump, HexBufferIsBoundedAndTerminated) {
    const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
    char text[32];
    std::memset(text, 'x', sizeof text);
    BytesToHexBuffer(text, sizeof text, bytes, sizeof bytes);
    EXPECT_STREQ(text, "01 ab ff ");

    // Each byte takes three characters, two digits and a space. Seven characters hold two bytes
    // and the terminator; the third byte is left out whole instead of being cut in the middle.
    char small[7];
    std::memset(small, 'x', sizeof small);
    BytesToHexBuffer(small, sizeof small, bytes, sizeof bytes);
    EXPECT_STREQ(small, "01 ab ");

    char untouched[4] = {'a', 'b', 'c', 0};
    // A null source must leave the buffer alone, even with a length of 3, so the caller's text
    // survives.
    BytesToHexBuffer(untouched, sizeof untouched, nullptr, 3);
    EXPECT_STREQ(untouched, "abc");
}

TEST(LogDump, MessageDumpFollowsTheLogFileFlag) {
    // The flags are shared by the whole library. The console output has to be on because the test
    // reads the dump from stderr.
    ConsoleOutput.store(true);
    auto message = MessageOf(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x3E});
    message->Timestamp = 123;

    LogToFile.store(true);
    // Capturing has to begin before the dump and end before the next capture starts, as the test
    // framework allows one capture of a stream at a time.
    testing::internal::CaptureStderr();
    PRINTF_MESSAGE_STRUCTURE(message.get());
    const std::string on = testing::internal::GetCapturedStderr();
    EXPECT_NE(on.find("-- PRINTF_MESSAGE_STRUCTURE() --"), std::string::npos);
    EXPECT_NE(on.find("-- PASSTHRU_MSG pMsg->ProtocolID 0x00000006 --"), std::string::npos);
    EXPECT_NE(on.find("-- PASSTHRU_MSG pMsg->Timestamp  000000000123 --"), std::string::npos);
    EXPECT_NE(on.find("-- PASSTHRU_MSG pMsg->DataSize   00000005 --"), std::string::npos);
    // The dump puts a space after each byte, the last included, which together with the space of
    // the closing text makes two.
    EXPECT_NE(on.find("-- PASSTHRU_MSG pMsg->Data       00 00 07 e0 3e  --"), std::string::npos);
    EXPECT_EQ(TracePassThruMsg(message.get(), 0), 1);
    EXPECT_EQ(TracePassThruMsg(nullptr, 0), 0);

    LogToFile.store(false);
    testing::internal::CaptureStderr();
    PRINTF_MESSAGE_STRUCTURE(message.get());
    // The note about a null message is printed even while LogToFile is off; just the dump of a
    // real message depends on that flag.
    PRINTF_MESSAGE_STRUCTURE(nullptr);
    const std::string off = testing::internal::GetCapturedStderr();
    EXPECT_EQ(off.find("PRINTF_MESSAGE_STRUCTURE"), std::string::npos);
    EXPECT_NE(off.find("-- MESSAGE_MSG NULL --"), std::string::npos);
    EXPECT_EQ(TracePassThruMsg(message.get(), 0), 0);
}

}  // namespace
