#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Src/J2534/DiagPlatformFrame.h"
#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/ModuleCodec.h"
#include "Src/J2534/ProtocolModule.h"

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

// A box request built by a payload encoder: Buffer byte 0 is the
// sub-command, the rest the data. After a successful exchange Frame holds
// the reply, whose data lies in Buffer from byte 1 on (never more than
// kReplyCapacity bytes).
struct BoxRequest {
    static constexpr std::size_t kReplyCapacity = kRequestBufferSize - 1;
    uint8_t Buffer[kRequestBufferSize] = {};
    DiagPlatformFrame Frame;
};

// The J2534-to-box translator of one device object. Owns the device's queue
// engine (whose threads call SendFrame, OnPeriodCallback and
// OnRepeatCallback), the 16 built-in module records and OtherModule, the
// record of box-level requests. Channel records live in the library-wide
// channel map.
class TransformProtocol : public IDiagPlatformQueueCallback {
public:
    // `callback` (the device object) is not owned; it must outlive this
    // object. Starts the queue engine's threads.
    explicit TransformProtocol(ITransformProtocolCallback* callback);
    // Stops the queue engine (joining its threads) and deletes it, which
    // deletes every record of the channel map.
    virtual ~TransformProtocol();

    TransformProtocol(const TransformProtocol&) = delete;
    TransformProtocol& operator=(const TransformProtocol&) = delete;

    // Clears the queues of the channel map's records and restarts the
    // periodic and repeat ids (device open and close).
    void ResetQueues();
    // The next request sequence: 1, 2, ..., 255, 0, 1, ...
    uint8_t NextSequence();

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
    // The channel's record from the channel map, or null.
    ProtocolModule* GetModuleByChannel(uint8_t channel);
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
                                 ProtocolModule** module);

    // Queue engine callbacks (the engine's threads).
    void SendFrame(DiagPlatformFrame* frame) override;
    void OnPeriodCallback(PeriodicEntry* entry) override;
    void OnRepeatCallback(RepeatEntry* entry) override;

    // ---- request exchange (caller's thread) ----

    // 2000 ms, or 3500 ms while RemoteDiagnosis is set.
    static uint32_t ExchangeTimeoutMs();
    // Numbers the request, queues it and blocks up to timeoutMs for its
    // reply, which then replaces the request (data into request->Data, which
    // holds dataCapacity bytes). 0, or 9 when no reply came in time, the
    // queue refused the request or the reply did not fit.
    int32_t ReqData0x2B(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                        std::size_t dataCapacity);
    // The same, keeping the request's own sequence number.
    int32_t ReqData0x2BKeepCounter(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                                   std::size_t dataCapacity);
    // Numbers the request and queues it without waiting: 0, or 9 when the
    // send queue refused it.
    int32_t ReqMessageData0x2B(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs);

    // Turns an encoder's result in request.Buffer into the request (command
    // `cmd`, sub-command Buffer[0], data from Buffer[1]) and exchanges it with
    // ReqData0x2B. 0xF002 when the encoded length is 0 or above 5120 (nothing
    // is sent), else the exchange's status.
    int32_t ExchangeEncoded(ProtocolModule* module, BoxRequest& request, uint16_t encodedLength,
                            uint32_t timeoutMs, uint8_t cmd = 0x40);
    // The same, sent with ReqMessageData0x2B (no reply awaited).
    int32_t SendEncodedMessage(ProtocolModule* module, BoxRequest& request, uint16_t encodedLength,
                               uint32_t timeoutMs, uint8_t cmd = 0x40);
    // 0xF003 when a decoder needed more bytes than the reply holds, else 0.
    static int32_t CheckReplyLength(const DiagPlatformFrame& reply, uint16_t consumed);
    // 0 for box status 0, else 0xF000 + status.
    static int32_t BoxStatusResult(uint32_t boxStatus);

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

    // ---- box mode, identity and version (BoxIdentity.cpp) ----
    //
    // Box-level requests on OtherModule, made on the caller's thread with one
    // exchange each (no retries: the open sequence retries). Each blocks
    // until the reply or its time-out: ExchangeTimeoutMs() unless said
    // otherwise. Outputs are written only on status 0. Texts taken from
    // replies end at their first zero byte and are cut to the length given.
    // The library-wide identity state they fill is in Vantrel/LibraryState.h.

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
    // ReqData0x2BKeepCounter, then up to timeoutMs for a further reply on the
    // module and, once there is one, up to timeoutMs for the box's 61 1F
    // confirmation; the request keeps the first reply. 0 when both came,
    // else 9; GlobalStop ends the waits.
    int32_t ReqDataAwaitConfirm(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                                std::size_t dataCapacity);

    // ---- receive dispatch (the transport's receive thread) ----

    // Vehicle messages and indications (0x2B, 0x40, and 0x80 with data
    // byte 0 = 08).
    void RecvData0x2B(DiagPlatformFrame* frame);
    // Replies 0x6B and 0x80.
    void RecvRespData0x2B(DiagPlatformFrame* frame);
    // Box-initiated frames 0x21.
    void RecvData0x2X(DiagPlatformFrame* frame);
    // Replies 0x61 and 0x65.
    void RecvRespData0x2X(DiagPlatformFrame* frame);

    DiagPlatformQueue& Queue() { return *m_Queue; }

    // Box-level requests (module code 255) and the replies of sub-commands
    // that belong to no channel.
    ProtocolModule OtherModule;

private:
    int32_t Exchange(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                     std::size_t dataCapacity);
    void AppendReceivedWithRetry(ProtocolModule* module, DiagPlatformFrame* frame, bool wakeReaders);

    std::atomic<ITransformProtocolCallback*> m_Callback;
    ProtocolModule m_Modules[DiagPlatformQueue::kModuleCount];
    std::mutex m_SequenceMutex;
    uint8_t m_Sequence = 0;
    std::unique_ptr<DiagPlatformQueue> m_Queue;  // last: its threads use the records above
};

}  // namespace pelloran32
