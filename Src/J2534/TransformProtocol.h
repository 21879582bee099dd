#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Src/DiagPlatform/DiagPlatformFrame.h"
#include "Src/J2534/BoxExchange.h"
#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/ModuleCodec.h"
#include "Src/J2534/ProtocolModule.h"

struct PASSTHRU_MSG_V0404;

namespace pelloran32 {

struct PinSlotRecord;

// One TP2.0 connection of a TP2.0 channel.
struct TpConnection {
    uint32_t CanId = 0;
    uint32_t BoxFilterId = 0;
    uint16_t Key = 0;
};

// The library-wide TP2.0 connections, in the order they were made. Hold
// TpConnectionMutex() for each access.
std::mutex& TpConnectionMutex();
std::vector<TpConnection>& TpConnectionList();

// Forgets every library-wide record that the channels of an ended session
// (PassThruClose, or a scan that deleted the open device object) left: the
// channel slots and the Ethernet channel, the pin-use flags, the CAN
// controller slots and saved connect requests, the TP2.0 connections and the
// J1850 functional message lookup table. Nothing is sent to the box. The
// channel records themselves leave the channel map with the device object
// that made them. Takes each table's lock itself: the caller holds none.
void ForgetSessionChannels();

// The J2534-to-box translator of one device object. Owns the device's queue
// engine (whose threads call SendFrame, OnPeriodCallback and
// OnRepeatCallback), the 16 built-in module records and OtherModule, the
// record of box-level requests. Channel records live in the library-wide
// channel map; the ones this object's connects made leave it with this object.
class TransformProtocol : public IDiagPlatformQueueCallback {
public:
    // `callback` (the device object) is not owned; it must outlive this
    // object. Starts the queue engine's threads.
    explicit TransformProtocol(ITransformProtocolCallback* callback);
    // Stops the queue engine (joining its threads) and deletes it, which
    // removes the channel records this object made from the channel map.
    virtual ~TransformProtocol();

    TransformProtocol(const TransformProtocol&) = delete;
    TransformProtocol& operator=(const TransformProtocol&) = delete;

    // Clears the queues of the channel map's records and restarts the
    // periodic and repeat ids (device open and close).
    void ResetQueues();
    // Module table (0: no module for the ProtocolID).
    static uint8_t ProtocolIdToModuleCode(uint32_t protocolId);
    // A new record; null for codes 0 and 31-250; OtherModule for 255.
    ProtocolModule* CreateModule(uint8_t moduleCode);
    // A new record with queue limits, module code and physical code set;
    // null when the ProtocolID has no module.
    ProtocolModule* CreateModuleForProtocol(uint32_t protocolId);
    // The same settings on an existing record; false when the ProtocolID has
    // no module (the record is then unchanged).
    bool InitModule(uint32_t protocolId, ProtocolModule* module);
    // The channel's record from the channel map, held by the caller; empty
    // when the channel has none.
    ChannelRecordRef GetModuleByChannel(uint8_t channel);
    // Stores the module code in SubCmd and installs its codec entries.
    void BindModuleCodec(uint8_t moduleCode, ProtocolModule* module);
    // Replaces the record's configuration by the module code's defaults.
    void SetDefaultConfig(uint8_t moduleCode, ProtocolModule* module);
    static int32_t DefaultJ1962Pins(uint8_t moduleCode);
    // Checksum on/off from the connect flags (0x200 turns it off; module
    // codes 15, 16, 21, 22, 26 turn it on; others leave it).
    void SetChecksumState(uint8_t channel, uint8_t moduleCode, uint32_t connectFlags);

    // The record a connect of `channel` uses: the map's record, reset and
    // re-initialised, or a new one, inserted into the map once filled. The
    // record then holds ProtocolID, flags, channel number, the codec of its
    // module, the default configuration followed by DATA_RATE = baudRate, and
    // baudRate. Returns 0 with *module set, or 0xF001 when the ProtocolID has
    // no module.
    int32_t PrepareConnectModule(uint8_t channel, uint32_t protocolId, uint32_t flags, uint32_t baudRate,
                                 ChannelRecordRef* module);

    // Queue engine callbacks (the engine's threads). SendFrame keeps the
    // connect bookkeeping (KeepConnectBookkeeping) before the device object
    // frames the request.
    bool SendFrame(DiagPlatformFrame* frame) override;
    bool ReadyToSendAtOnce() override;
    SentAtOnce SendFrameAtOnce(DiagPlatformFrame* frame) override;
    bool FinishKeptBytes() override;
    bool WaitForRoom() override;
    void OnPeriodCallback(PeriodicEntry* entry) override;
    void OnRepeatCallback(RepeatEntry* entry) override;

    // ---- channel connect and disconnect, CAN controller slots (caller's thread) ----

    // Opens `channel` on the box: its record (PrepareConnectModule), the
    // connect command, the module's configuration cells and, for
    // ProtocolIDs below 0x8000, the default J1962 pins with the baud rate
    // (with a CAN controller slot first while FirmwareAtLeastV2312 is set).
    // The caller holds ChannelSlotMutex. Blocks for up to three exchanges of
    // ExchangeTimeoutMs() each (slot pushes: 5000/6500 ms). Returns 0;
    // 0xF001 no module for the ProtocolID; 0xF002 an encoding too long;
    // 0xF003 a short reply; 0xF000 + s a box status s (the record then
    // stays connected when the pins command was the one refused); 20 the
    // default pins clash with a channel of the map; 19/20 or a push status
    // from AssignCanSlot; the status of a failed exchange (9: no reply). A
    // failed connect gives back the CAN controller slot it was assigned.
    int32_t PassThruConnect(uint32_t protocolId, uint32_t flags, uint32_t baudRate, uint8_t channel);
    // Closes the channel (when its pins reached the box) and releases it,
    // then gives its number back to ChannelSlots and resets its record.
    // Takes ChannelSlotMutex itself. TP2.0 channels first remove the box
    // filter of every TP2.0 connection and empty the connection list; J1939
    // channels forget their address table. A zero result clears the pin-use
    // flags of the channel's pins. Returns 0, 0xF001, 0xF003, 0xF000 + s of
    // the release, or a failed exchange's status.
    int32_t PassThruDisconnect(uint32_t protocolId, uint8_t channel);
    // The close path of PassThruClose: closes (pins at the box) and
    // releases (while ChannelSlots is not empty) without examining box
    // statuses, resetting the record or touching pin flags. Takes
    // ChannelSlotMutex itself. Returns the last exchange's status, 0xF001 or
    // 0xF002.
    int32_t DisconnectBySubCmd(uint8_t moduleCode, uint8_t channel);

    // Chooses the CAN controller slot (1, 2, 4, 5 of PinSlotTable) of a
    // CAN-type channel about to send its pins, moving a connected channel
    // to another slot when the box allows it. Returns 0 (slot taken, or none
    // needed), 19 pins collide with a slot holder, 20 no slot can be freed,
    // or the result of a slot push. Blocks for the pushes.
    int32_t AssignCanSlot(ProtocolModule* module);
    // Tells the box that the record's channel uses slot `slot` and, when
    // `resend` is set, re-sends the channel's saved pins-and-baud request.
    // Blocks up to 5000 ms (6500 with RemoteDiagnosis) per request. Returns
    // 0, 1 no record for the channel, 2 encoding too long, else the low byte
    // of the failed request's status (9: no reply).
    uint8_t PushCanSlot(const PinSlotRecord& record, uint8_t slot, bool resend);
    // Removes the PinSlotTable record that `channel` holds, if any (channel
    // disconnect, failed connect). Takes the channel-map lock.
    static void ReleaseCanSlot(uint8_t channel);

    // ---- version (ReadVersion.cpp) ----

    // 40 01 on OtherModule: the box's firmware version text (5 or 6
    // characters and a NUL) into `firmwareVersion`, which holds at least 80
    // bytes; written only with box status 0. 4 for a null pointer, 0xF000 + s
    // for a box status s, 0xF003 for a short reply, 9 without a reply.
    int32_t PassThruReadVersion(char* firmwareVersion);
    // Whether the box sends the newer models' 6-character version text: the
    // box-model flag, or the registered device name VRMX4 (read from the
    // settings file).
    static bool BoxHasLongVersionText();

    // ---- periodic messages, message filters, programming voltage (PeriodicFilters.cpp) ----
    //
    // On the caller's thread. `channel` is the channel slot, `protocolId` the
    // ProtocolID of the ChannelID. Box exchanges are one attempt of
    // ExchangeTimeoutMs(). Besides the results named below: 0xF001 no record
    // for the channel, 0xF002 an encoding too long, 0xF003 a short reply,
    // 0xF000 + s a box status s, the status of a failed exchange (9: no
    // reply). Refusals of the message checks are also recorded as the last
    // status.

    // Encodes `message` as a message request that the queue engine sends
    // every intervalMs from one interval after the call on; *msgId gets its
    // id. Sends nothing itself. The message is changed in place as a write
    // changes it (checksum, J1850 CRC, J1939 prefix). 4 null pointer, 11
    // interval outside 5..65535, 19 no pins, 0xF019 the channel holds 64
    // periodic messages, 1 UART echo-byte channel, 10 invalid message,
    // 0x10000 J1939 address not claimed, 13 refused by the queue.
    int32_t PassThruStartPeriodicMsg(uint8_t channel, uint32_t protocolId, PASSTHRU_MSG_V0404* message,
                                     unsigned long* msgId, unsigned long intervalMs);
    // Removes the periodic message. 13 for MsgID 0 and for an id the
    // channel does not hold.
    int32_t PassThruStopPeriodicMsg(uint8_t channel, uint32_t protocolId, unsigned long msgId);
    // Starts a pass (1), block (2) or flow-control (3) filter at the box.
    // *filterId gets the box's filter id, or on ISO 15765-type channels the
    // channel's own number (1, 2, ...). A flow-control filter on another
    // channel sends nothing and gives 0 with *filterId unchanged. 4 null
    // pointer (mask, pattern, filterId, or the flow-control message of type
    // 3), 0xF005 type 0, 0xF00A lengths differ, 6 the identifiers do not
    // match the channel's identifier length. Another type records 29 and is
    // sent as a pass filter.
    int32_t PassThruStartMsgFilter(uint8_t channel, uint32_t protocolId, unsigned long filterType,
                                   const PASSTHRU_MSG_V0404* mask, const PASSTHRU_MSG_V0404* pattern,
                                   const PASSTHRU_MSG_V0404* flowControl, unsigned long* filterId);
    // Removes the filter at the box. On ISO 15765-type channels 22 for a
    // FilterID the channel never gave (nothing is sent); removing a
    // flow-control filter empties the box's flow-control list and sends the
    // remaining flow-control filters again as one list.
    int32_t PassThruStopMsgFilter(uint8_t channel, uint32_t protocolId, unsigned long filterId);
    // 40 03 on OtherModule, which remembers the pin. 19 pin not 0, 6, 9,
    // 11-15; 0xF00A voltage outside 5000..20000 mV and not 0xFFFFFFFE
    // (short to ground) or 0xFFFFFFFF (off).
    int32_t PassThruSetProgrammingVoltage(unsigned long pinNumber, unsigned long voltage);

    // ---- writing and reading messages (Messages.cpp) ----
    //
    // On the caller's thread. `channel` is the channel slot, `protocolId` the
    // ProtocolID of the ChannelID; the settings are read anew at each call for
    // the time-out compensations.

    // Sends the *numMsgs messages one after another as message requests
    // (40 09 08, no reply awaited). Unless the effective time-out (timeoutMs
    // + commTxTimeoutComp) is 0, blocks after each message up to that time-out
    // for the box's transmit-done indication; GlobalStop ends the wait. The
    // caller's messages are never changed: the checksum, the J1850 CRC and
    // the J1939 address prefix go into a copy. Returns 0 (count unchanged);
    // 4 null pointer; 0xF001 no record; 2 channel not connected; 19 no pins;
    // 12 more than one message on a UART echo-byte channel; 10 an invalid
    // message (recorded, count unchanged); 0x10000 J1939 address not claimed
    // (recorded); 0xF002 an encoding too long; 0xF011 the send queue refused
    // message n, 9 message n was not confirmed in time (count n for both).
    int32_t PassThruWriteMsgs(uint8_t channel, uint32_t protocolId, PASSTHRU_MSG_V0404* messages,
                              unsigned long* numMsgs, uint32_t timeoutMs);
    // Fills up to *numMsgs messages from the channel's received messages and
    // indications, blocking up to timeoutMs in all (below 100 ms lengthened
    // by the transport's receive compensation); *numMsgs becomes the number
    // read. A received frame too long for a message is cut to the message's
    // buffer and records 18. Returns 0; 16 nothing read; 9 fewer than asked
    // within a non-zero time-out; 4 null pointer; 0xF001 no record; 2 not
    // connected; 19 no pins (count 0).
    int32_t PassThruReadMsgs(uint8_t channel, uint32_t protocolId, PASSTHRU_MSG_V0404* messages,
                             unsigned long* numMsgs, uint32_t timeoutMs);
    // Wakes every write that waits for a transmit-done indication so that it
    // sees GlobalStop; called wherever GlobalStop is set.
    static void WakeTransmitWaiters();

    // ---- box mode, identity and version (BoxIdentity.cpp) ----
    //
    // Box-level requests on OtherModule, made on the caller's thread with one
    // exchange each (no retries: the open sequence retries). Each blocks
    // until the reply or its time-out: ExchangeTimeoutMs() unless said
    // otherwise. Outputs are written only on status 0. Texts taken from
    // replies end at their first zero byte and are cut to the length given.
    // The library-wide identity state they fill is in Src/Library/LibraryState.h.

    // 21 14, sent with sequence byte 0: the box mode (0, 1 or 2). A 61 14
    // reply without data, or a 61 1F, means mode 1. 0, or 9 without a reply.
    int32_t ReadBootStatus(uint8_t& mode);
    // 25 05: resets the box. 0, or 9 without a reply.
    int32_t ResetBoxM7();
    // 25 05 [01]: self reset of a box in mode 2. 0, or 9 without a reply.
    int32_t SelfResetM7();
    // 21 05: the firmware version text, the fifth entry of the reply (at most
    // 23 characters; empty when the reply has fewer entries). 0; 7 unless the
    // reply is 61 05 (also without a reply).
    int32_t BootStatusReadFirmwareInfo(std::string& version);
    // 40 01, the box's J2534 identity: stores the serial (data 45-56) in
    // BoxSerialText and, when all twelve characters are digits, in
    // SerialHighPart/SerialLowPart; the family (1 older, 0 newer) decides
    // BoxModelText unless the registered device name carries a model code.
    // `version` gets data 11-16, or stays empty with a model code. 0; 7
    // unless the reply is 80 01 (also without a reply); 0xF003 when it holds
    // fewer than 57 data bytes.
    int32_t ReadJ2534StatusSNInfo(uint8_t& family, std::string& version);
    // 21 33: the box's alphanumeric serial (at most 23 characters), also
    // stored in BoxSerialText. 0 or 9; `text` and the state change only on a
    // 61 33 reply.
    int32_t ReadSNInfo(std::string& text);
    // 21 03: the serial (the reply's second entry, at most 23 characters)
    // into BoxSerialText, its leading digits into SerialHighPart (characters
    // 1-5) and SerialLowPart (6-12), 0 where a part begins with no digit; the
    // family and the model text as for 40 01 (model code R8105 accepted too).
    // 0; 7 unless the reply is 61 03 with more than 69 data bytes.
    int32_t ReadIdentitySNInfo(uint8_t& family);
    // Brings the box into J2534 service. flag 0: reads the firmware version
    // (21 05), then sends 21 16, or 21 1F when the number after the last 'V'
    // of the reply is 23.1 or more; any other flag sends 2C 16. Waits 5000 ms
    // for the version reply, for the mode reply and for the box's further
    // 61 1F (ReqDataAwaitConfirm). 0, or 0xF002 when any of them fails.
    // `boxFamily` and `firmwareFlag` are not used.
    int32_t OperationM7Command(uint8_t flag, uint8_t boxFamily, uint8_t firmwareFlag);
    // DoIP switch of the Ethernet channel's connect: connect-flag bit 17
    // alone turns DoIP on (40 0B [01 01]), bit 16 alone off ([01 00]); both
    // or neither ask the box first ([02]) and keep its state (data byte 8).
    // Sets DoipMode. Empties OtherModule's queues before each request. 0 when
    // the switch is answered by 80 0B, else 7; 0xF003 for a query reply of
    // fewer than 9 data bytes.
    int32_t EthernetConnect(uint32_t connectFlags);
    // 40 0B [00, DoipMode] at the Ethernet channel's disconnect (2000 ms):
    // logs the box family of the serial at data 29-33; stores nothing. 0; 7
    // unless the reply is 80 0B; 0xF003 when it holds fewer than 34 data
    // bytes.
    int32_t BoxType();
    // Re-sends a stored channel-connect frame (`length` frame bytes without
    // its XOR, at least 19): command byte 7, sub-command byte 8 and the ten
    // data bytes from byte 9. The reply is awaited on the record of the
    // frame's channel (byte 10) when the channel map holds one, else on
    // OtherModule. 0 or 9; 4 for a null frame, 0xF00A for a shorter one.
    int32_t ResendStoredFrame(const uint8_t* frame, std::size_t length);
    // ---- IOCTLs (IoctlDispatch.cpp; the handlers are in IoctlHandlers.h) ----

    // Routes the IoctlID to its handler in the IOCTL table and returns the
    // handler's status unchanged; 5 for an IoctlID it does not serve
    // (nothing is sent).
    int32_t PassThruIoctl(uint8_t channel, uint32_t protocolId, uint32_t ioctlId, void* input, void* output);

    // ---- helpers of the IOCTL handlers ----

    // Log name of a configuration parameter, "null" for an unknown id.
    static const char* ConfigParameterName(uint32_t parameter);
    // 40 09 01 with the pins cell and the baud cell of `cells` (two cells;
    // FD channels append their data-phase rate). Blocks ExchangeTimeoutMs().
    int32_t SendPinsAndBaud(ProtocolModule* module, const ConfigCell* cells);
    // 40 09 01 (kind 0: pins and baud from cells[0] and cells[1]) or 40 09 06
    // (kind 1: `count` cells). Blocks up to 3000 ms.
    int32_t SendConfigRequest(ProtocolModule* module, uint16_t count, const ConfigCell* cells, uint8_t kind);

    // Sends the J1939 slot counter (cell 0x1111) and the channel's J1939
    // configuration cells as one 40 09 06, up to 5000 ms. 0, 1 no record, 2
    // encoding too long, 3 short reply, else the low byte of the failed
    // request's status or of 0xF000 + box status.
    uint8_t ProtectJ1939AddrConfig(uint8_t channel);
    // The configuration cells a connect sends for a module's configuration
    // entries (ConnectDisconnect.cpp); `kLineOnly` is the K-line-only flag
    // of K-line channels.
    static std::vector<ConfigCell> ConnectConfigCells(uint8_t moduleCode,
                                                      const std::vector<ConfigItem>& config,
                                                      uint8_t kLineOnly);
    // The box cell of one TP2.0 timing parameter (TP2_0_T_BR_INT to
    // TP2_0_T3), as connect and SET_CONFIG send it; false for any other
    // parameter.
    static bool Tp20TimingCell(uint32_t parameter, uint32_t value, ConfigCell& cell);

    // The size of the GET_VCI_SERIAL_NO and GET_VCI_TYPE output texts.
    static constexpr std::size_t kVciTextSize = 80;

    // A pass filter for exactly `canId` (40 09 03); with storeFlag 0 the
    // box's filter id goes into entry.BoxFilterId. Blocks up to 3000 ms (4500
    // with RemoteDiagnosis).
    int32_t TP20_SetFilter(uint8_t channel, uint32_t canId, TpConnection& entry, uint8_t storeFlag);
    // Sends the 11 set-up bytes as a message (40 09 08, flag word
    // 0x20001000) without awaiting a reply. 19 the channel's pins word is 0.
    int32_t TP20_Channel_Setup(uint8_t channel, const uint8_t* bytes);
    // Removes a connection's box filter (40 09 04). Blocks up to 3000 ms
    // (4500 with RemoteDiagnosis).
    int32_t TP20_StopMsgFilter(uint8_t channel, uint32_t filterId);
    // Removes the channel's periodic message `messageId` (an unknown id
    // changes nothing). 13 for id 0.
    int32_t StopPeriodicMessage(uint8_t channel, uint32_t messageId);

    // ---- receive dispatch (the transport's receive thread) ----

    // Vehicle messages and indications (0x2B, 0x40, and 0x80 with data
    // byte 0 = 08).
    void RecvData0x2B(DiagPlatformFrame* frame);
    // Replies 0x6B and 0x80 (BoxExchange::RecvRespData0x2B).
    void RecvRespData0x2B(DiagPlatformFrame* frame);
    // Box-initiated frames 0x21.
    void RecvData0x2X(DiagPlatformFrame* frame);
    // Replies 0x61 and 0x65 (BoxExchange::RecvRespData0x2X).
    void RecvRespData0x2X(DiagPlatformFrame* frame);

    DiagPlatformQueue& Queue() { return *m_Queue; }
    // The device object; null once this object is being taken apart.
    ITransformProtocolCallback* Device() const { return m_Callback.load(); }
    // The device's request exchange: every box request of this object goes
    // through it.
    BoxExchange& Exchange() { return *m_Exchange; }

    // Box-level requests (module code 255) and the replies of sub-commands
    // that belong to no channel.
    ProtocolModule OtherModule;

private:
    void AppendReceivedWithRetry(ProtocolModule* module, DiagPlatformFrame* frame, bool wakeReaders);

    std::atomic<ITransformProtocolCallback*> m_Callback;
    ProtocolModule m_Modules[DiagPlatformQueue::kModuleCount];
    std::unique_ptr<DiagPlatformQueue> m_Queue;  // its threads use the records above
    std::unique_ptr<BoxExchange> m_Exchange;     // uses m_Queue and OtherModule
};

}  // namespace pelloran32
