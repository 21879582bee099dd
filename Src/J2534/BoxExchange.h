#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "Src/DiagPlatform/DiagPlatformFrame.h"
#include "Src/J2534/ModuleCodec.h"
#include "common/RequestSequence.h"

namespace pelloran32 {

class DiagPlatformQueue;
struct ProtocolModule;

// A box request built by a payload encoder: Buffer byte 0 is the
// sub-command, the rest the data. After a successful exchange Frame holds
// the reply, whose data lies in Buffer from byte 1 on (never more than
// kReplyCapacity bytes).
struct BoxRequest {
    static constexpr std::size_t kReplyCapacity = kRequestBufferSize - 1;
    uint8_t Buffer[kRequestBufferSize] = {};
    DiagPlatformFrame Frame;
};

// A request that waits for its reply, registered library-wide from before
// it can leave until its wait has ended. While it is registered, the receive
// path stores the replies that answer it (IsReplyTo: command, sub-command,
// sequence byte, confirmation rule) in its record's response queue; a reply
// that answers no registered request is dropped on arrival, above all the
// late reply to a request that gave up, which would otherwise answer the
// next request of its kind.
class ReplyWait {
public:
    // `module` is not owned and outlives the registration. Of the request
    // only its header is kept, since a request record is overwritten by its
    // reply.
    ReplyWait(ProtocolModule* module, const DiagPlatformFrame& request);
    // Ends the registration if End has not.
    ~ReplyWait();
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;

    // Ends the registration with the replies to the request still stored,
    // under the lock of the arrival check, so that a reply that comes
    // between the end of the wait and this goes as well. True when such a
    // reply was freed: the reply came, late. Later calls give false.
    bool End();

    ProtocolModule* Module() const { return m_Module; }
    const DiagPlatformFrame& Request() const { return m_Request; }

private:
    ProtocolModule* m_Module;
    DiagPlatformFrame m_Request;
    bool m_Registered = false;
};

// The request exchange of one device object: numbers the box requests,
// hands them to the device's queue engine, waits for their replies, and
// routes the replies the transport's receive thread delivers to the record
// that waits for them. A reply answers only its own request: the requests in
// flight are registered library-wide (ReplyWait; a request may leave through
// any device's send thread) until they are answered or given up, a reply
// that no registered request waits for is dropped, and no request goes out
// with the sequence byte of a request that still waits, nor with that of a
// request that gave up while its reply may still come (RequestSequence).
// Replies of module-style requests (command 0x2B, the module code as
// sub-command) carry no channel number: they go to the record whose request
// waits for them.
class BoxExchange {
public:
    // `queue` (the device's queue engine, whose clock times the holds of
    // sequence bytes) and `otherModule` (the record of box-level requests)
    // are not owned; both outlive this object.
    BoxExchange(DiagPlatformQueue& queue, ProtocolModule& otherModule);

    BoxExchange(const BoxExchange&) = delete;
    BoxExchange& operator=(const BoxExchange&) = delete;

    // The wait of one request for its reply, as the exchange runs it: from
    // before the request can leave until End, its sequence byte is in use
    // (no other request is numbered with it) and the request is registered
    // (ReplyWait). A request that gave up holds its byte back until its
    // reply can no longer come (RequestSequence).
    // How the wait of a request ended.
    enum class WaitEnd {
        kAnswered,   // its reply came
        kGaveUp,     // it went to the box, or may still go, and no reply came
        kNeverLeft,  // the send queue refused it, the transport did not take
                     // it, or it was taken back out of the send queue: no
                     // reply can come
    };

    class RequestWait {
    public:
        // `request` takes the next free sequence byte when `number` is set,
        // else keeps its own. `module` is not owned and outlives the wait.
        RequestWait(BoxExchange& exchange, ProtocolModule* module, DiagPlatformFrame& request, bool number);
        // Gives up if End has not been called.
        ~RequestWait();
        RequestWait(const RequestWait&) = delete;
        RequestWait& operator=(const RequestWait&) = delete;

        // Ends the wait. A request that gave up holds its byte back; one
        // that never left does not. True when replies to the request were
        // still stored and have been freed (ReplyWait::End); a request that
        // gave up then holds its byte no longer. Later calls do nothing and
        // give false.
        bool End(WaitEnd how);

        // The request's header as it was registered (with its byte).
        const DiagPlatformFrame& Request() const { return m_Registration.Request(); }

    private:
        BoxExchange& m_Exchange;
        uint64_t m_Order;
        ReplyWait m_Registration;
        bool m_Ended = false;
    };

    // The next request sequence: 1, 2, ..., 255, 0, 1, ..., passing over
    // the bytes of requests that wait or that gave up while their reply may
    // still come (RequestSequence). For a frame that no reply is awaited
    // for; a request that waits is numbered by its RequestWait.
    uint8_t NextSequence();

    // ---- requests (caller's thread) ----

    // 2000 ms, or 3500 ms while RemoteDiagnosis is set.
    static uint32_t ExchangeTimeoutMs();
    // Numbers the request, queues it and blocks up to timeoutMs for its
    // reply, which then replaces the request (data into request->Data, which
    // holds dataCapacity bytes). 0, or 9 when no reply came in time, the
    // queue refused the request or the reply did not fit; 0xF001 for a null
    // module or request.
    int32_t ReqData0x2B(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                        std::size_t dataCapacity);
    // The same, keeping the request's own sequence number.
    int32_t ReqData0x2BKeepCounter(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                                   std::size_t dataCapacity);
    // Numbers the request and queues it without waiting: 0, or 9 when the
    // send queue refused it.
    int32_t ReqMessageData0x2B(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs);
    // ReqData0x2B, then up to timeoutMs for a further reply to the request
    // and, once there is one, up to timeoutMs for the box's 61 1F
    // confirmation of it; the request keeps the first reply. 0 when both
    // came, else 9; GlobalStop ends the waits.
    int32_t ReqDataAwaitConfirm(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                                std::size_t dataCapacity);

    // Turns an encoder's result in request.Buffer into the request (command
    // `cmd`, sub-command Buffer[0], data from Buffer[1]) and exchanges it with
    // ReqData0x2B. 0xF002 when the encoded length is 0 or above 5120 (nothing
    // is sent), else the exchange's status.
    int32_t ExchangeEncoded(ProtocolModule* module, BoxRequest& request, uint16_t encodedLength,
                            uint32_t timeoutMs, uint8_t cmd = kCmdOperation);
    // The same, sent with ReqMessageData0x2B (no reply awaited). A vehicle
    // message goes with its box flag byte, which its loopback echo keeps.
    int32_t SendEncodedMessage(ProtocolModule* module, BoxRequest& request, uint16_t encodedLength,
                               uint32_t timeoutMs, std::optional<uint8_t> txFlagByte = std::nullopt,
                               uint8_t cmd = kCmdOperation);
    // 0xF003 when a decoder needed more bytes than the reply holds, else 0.
    static int32_t CheckReplyLength(const DiagPlatformFrame& reply, uint16_t consumed);
    // 0 for box status 0, else 0xF000 + status.
    static int32_t BoxStatusResult(uint32_t boxStatus);
    // Decodes a status reply: 0xF003 without a decoder or when the decoder
    // needed more bytes than the reply holds, else 0. boxStatus and consumed
    // are what the decoder gave (0 without one).
    static int32_t DecodeStatus(StatusDecoder decoder, const DiagPlatformFrame& reply, uint32_t& boxStatus,
                                uint16_t& consumed);
    // Encodes a configuration request (40 09) for `channel` with the record's
    // configuration encoder; 0 (nothing to send) when the record has none.
    static uint16_t EncodeConfigRequest(const ProtocolModule& module, BoxRequest& request, uint8_t channel,
                                        uint8_t phys, uint16_t n, const ConfigCell* cells, uint16_t cellCount,
                                        uint8_t kind);
    // Exchanges an encoded configuration request and decodes the box's
    // configuration status (DecodeStatus) into boxStatus and consumed. A
    // failed exchange is logged and its status returned; else DecodeStatus's.
    int32_t ExchangeConfigRequest(ProtocolModule* module, BoxRequest& request, uint16_t encodedLength,
                                  uint32_t timeoutMs, uint32_t& boxStatus, uint16_t& consumed);

    // ---- replies (the transport's receive thread) ----

    // Replies 0x6B and 0x80: those of box-level sub-commands to
    // OtherModule, channel replies (09) to the channel's record, module-style
    // replies to the record whose request waits for them. The box's answer
    // to a written message is checked with the record's decoder first.
    void RecvRespData0x2B(DiagPlatformFrame* frame);
    // Replies 0x61 and 0x65, all to OtherModule.
    void RecvRespData0x2X(DiagPlatformFrame* frame);

private:
    // Numbers the request (when `number` is set) or keeps its byte, and
    // exchanges it.
    int32_t Exchange(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                     std::size_t dataCapacity, bool number);
    // Queues a registered request and waits for its reply. A request still
    // in the send queue when the wait gives up is taken back out: a caller
    // told that it timed out must not find it carried out later.
    WaitEnd PushAndWait(ProtocolModule* module, DiagPlatformFrame* request, uint32_t timeoutMs,
                        std::size_t dataCapacity);
    // Numbers `request` (when `number` is set) and puts its byte in use for
    // its wait, under one lock, so that no other request takes the byte in
    // between; gives the wait's place in the order (RequestSequence).
    uint64_t BeginWait(DiagPlatformFrame& request, bool number);
    // A reply arrived: the sequence byte it carries is free again when it
    // answers the request that held it.
    void NoteReplyArrived(const DiagPlatformFrame& reply);

    DiagPlatformQueue& m_Queue;
    ProtocolModule& m_OtherModule;
    common::RequestBook m_Sequence;
};

}  // namespace pelloran32
