#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Src/J2534/DiagPlatformFrame.h"
#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/ModuleCodec.h"
#include "Src/J2534/ProtocolModule.h"

namespace pelloran32 {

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
