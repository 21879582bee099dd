#include "passthru0500/channels/BaseProtocolChannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "common/DeliveryWakes.h"
#include "common/FrameCodec.h"
#include "common/UsbFinder.h"
#include "passthru0500/base/BoxFrameCodec.h"
#include "passthru0500/base/LogWrite.h"
#include "passthru0500/base/StartupSettings.h"
#include "passthru0500/base/Utilities.h"

namespace pelloran50 {
namespace {

// Longest wait between two looks at the device's running flag: a reply wait
// ends within this much of the device stopping.
constexpr int64_t kWaitStepMs = 50;

// Chunk sizes of one transmit payload; the larger one when the message asks
// for frame padding (TxFlags 0x80), as the box expects.
constexpr uint32_t kChunkBytes = 4099;
constexpr uint32_t kChunkBytesPadded = 4100;

// Receive limits that report an overflow to the application.
constexpr uint32_t kMaxMessageBytes = 4128;
constexpr uint32_t kMaxQueuedMessages = 1024;

// Read time-outs below this get the transport's compensation.
constexpr uint32_t kCompensatedBelowMs = 100;

// Box time stamps count 100 us; wrapped so that the microsecond value fits 32 bits.
constexpr uint32_t kTimestampWrap = 42949672;

constexpr uint32_t kFlagStartOfMessage = 0x02000000;  // box flag word bit 25
constexpr uint32_t kFlagRxBreak = 0x04000000;         // bit 26
constexpr uint32_t kFlagTxReport = 0x08000000;        // bit 27: echo / transmit indication

constexpr uint8_t kReplyBit = 0x40;

bool MatchesRequest(const ByteBuffer& item, const uint8_t* request, uint32_t requestSize, bool twoByteMatch) {
    const uint32_t n = twoByteMatch ? 2 : 3;
    if (requestSize < n || item.Size() < n)
        return false;
    if (item.At(0) != static_cast<uint8_t>(request[0] + kReplyBit))
        return false;
    for (uint32_t i = 1; i < n; ++i) {
        if (item.At(i) != request[i])
            return false;
    }
    return true;
}

// Whether the box acknowledges the payload with a frame of a reply's shape
// (80 09 and the same operation byte): every channel operation but a
// message (40 09 08), such as a TP 2.0 box command (40 09 06).
bool AcknowledgedAsARequest(const ByteBuffer& payload) {
    return payload.Size() > 2 && payload.At(0) == 0x40 && payload.At(1) == 0x09 && payload.At(2) != 0x08;
}

// What the acknowledgement of such a payload repeats.
common::RequestHead AcknowledgedHead(const ByteBuffer& payload) {
    common::RequestHead head;
    head.Command = payload.At(0);
    head.SubCommand = payload.At(1);
    head.Operation = payload.At(2);
    head.Confirmation = common::ConfirmationRule::None;
    return head;
}

// Frames the payload in item.Frame for the box (the system side, with a
// random sequence byte, for the alternate path). A payload that the box
// acknowledges as it answers a request takes its byte from the request
// numbering of `device`, held until the acknowledgement comes, so that the
// acknowledgement never answers a waiting request; a message takes the
// codec's running count. 10 for an empty payload or one too long to frame;
// 17 (buffer full) when the numbering has no byte for an acknowledgement
// to come back on within `waitMs`: so many are still to come that the
// frame must wait until the box has sent some.
int32_t FrameForBox(SendFrameItem& item, INioCallback* device, uint32_t waitMs = 0) {
    if (item.Frame.Size() == 0)
        return ERR_INVALID_MSG;
    BoxFrameCodec& codec = GetBoxFrameCodec();
    if (item.UseAltTransport != 0) {
        item.Frame = codec.BuildFrameRandomSeq(item.Frame);
    } else if (device != nullptr && AcknowledgedAsARequest(item.Frame)) {
        const std::optional<uint8_t> sequence =
            device->MainUnitRequests().NextHeld(AcknowledgedHead(item.Frame), waitMs);
        if (!sequence)
            return ERR_BUFFER_FULL;
        item.Frame = BoxFrameCodec::BuildRequestFrame(item.Frame, *sequence, false);
    } else {
        item.Frame = codec.BuildFrame(item.Frame);
    }
    // The builder refuses a payload its length field cannot hold.
    return item.Frame.Size() == 0 ? ERR_INVALID_MSG : STATUS_NOERROR;
}

// A frame framed for the box that does not go after all: where it held its
// byte for an acknowledgement (FrameForBox), none comes.
void ForgoFrame(const SendFrameItem& item, INioCallback* device) {
    const uint32_t payloadAt = static_cast<uint32_t>(common::kFrameCommandAt);
    const ByteBuffer payload = item.Frame.Size() > payloadAt ? item.Frame.Tail(payloadAt) : ByteBuffer();
    if (device == nullptr || item.UseAltTransport != 0 || !AcknowledgedAsARequest(payload))
        return;
    common::RequestHead held = AcknowledgedHead(payload);
    held.Sequence = item.Frame.At(static_cast<uint32_t>(common::kFrameSequenceAt));
    device->MainUnitRequests().Release(held);
}

// The frames of one QueueMsgs call, handed to the device together so that
// they may leave in one write: before anything that may wait for the box,
// and at the latest when the call returns.
class FrameBatch {
public:
    explicit FrameBatch(INioCallback* device) : m_Device(device) {}
    ~FrameBatch() { HandOver(); }
    FrameBatch(const FrameBatch&) = delete;
    FrameBatch& operator=(const FrameBatch&) = delete;

    void Add(SendFrameItem item) { m_Frames.push_back(std::move(item)); }
    void HandOver() {
        if (!m_Frames.empty() && m_Device != nullptr)
            m_Device->QueueSendFrames(std::move(m_Frames));
        m_Frames.clear();
    }

private:
    INioCallback* const m_Device;
    std::vector<SendFrameItem> m_Frames;
};

// The first entry with `id` in `table`; none when there is none.
template <typename Table>
auto* FirstEntry(Table& table, uint32_t id) {
    const auto entry =
        std::find_if(table.begin(), table.end(), [id](const ParameterEntry& e) { return e.Id == id; });
    return entry == table.end() ? nullptr : &*entry;
}

}  // namespace

bool IsCanGroupBoxCode(uint32_t boxProtocolCode) {
    return boxProtocolCode == 4 || boxProtocolCode == 14 || boxProtocolCode == 17 || boxProtocolCode == 43;
}

BaseProtocolChannel::BaseProtocolChannel(INioCallback* device, bool isLogical)
    : m_Device(device), m_IsLogical(isLogical) {
    if (m_Device != nullptr && m_Device->IsRemoteMode())
        m_ReplyTimeoutMs = 2500;
}

BaseProtocolChannel::~BaseProtocolChannel() {
    {
        std::lock_guard<std::mutex> lock(m_RxLock);
        m_RxQueue.clear();
    }
    if (m_Device != nullptr)
        m_Device->RemovePeriodicMsgsOf(m_ChannelId, this);
    ClearRepeatMsgs();
}

// ---- Defaults of the virtual operations ----

int32_t BaseProtocolChannel::Disconnect(uint32_t) {
    return STATUS_NOERROR;
}

int32_t BaseProtocolChannel::CheckTxMsg(PASSTHRU_MSG, int) {
    return STATUS_NOERROR;
}

int32_t BaseProtocolChannel::GetTxFlags(const PASSTHRU_MSG*, uint32_t*) {
    return STATUS_NOERROR;
}

ByteBuffer BaseProtocolChannel::BuildTxFrame(uint32_t, ByteBuffer, uint32_t) {
    return ByteBuffer();
}

int32_t BaseProtocolChannel::PrepareTxData(ByteBuffer*) {
    return STATUS_NOERROR;
}

int32_t BaseProtocolChannel::StartMsgFilter(uint32_t, uint32_t, const PASSTHRU_MSG*, const PASSTHRU_MSG*,
                                            unsigned long*) {
    return ERR_NOT_SUPPORTED;
}

int32_t BaseProtocolChannel::StopMsgFilter(uint32_t, uint32_t) {
    return ERR_NOT_SUPPORTED;
}

int32_t BaseProtocolChannel::OnMsgSent(ByteBuffer) {
    return STATUS_NOERROR;
}

int32_t BaseProtocolChannel::ParseRxFrame(ByteBuffer, ChannelRxEntry*) {
    return STATUS_NOERROR;
}

int32_t BaseProtocolChannel::GetRxStatus(uint32_t, uint32_t*, uint32_t) {
    return STATUS_NOERROR;
}

int32_t BaseProtocolChannel::CheckRxMsg(PASSTHRU_MSG*, uint32_t) {
    return STATUS_NOERROR;
}

int32_t BaseProtocolChannel::LogicalConnect(uint32_t, uint32_t, void*, unsigned long*) {
    return ERR_NOT_SUPPORTED;
}

int32_t BaseProtocolChannel::LogicalDisconnect(uint32_t) {
    return ERR_INVALID_CHANNEL_ID;
}

int32_t BaseProtocolChannel::SetConfig(SCONFIG_LIST*, void*) {
    return STATUS_NOERROR;
}

bool BaseProtocolChannel::CheckBaudRate(uint32_t*) {
    return false;
}

void BaseProtocolChannel::OnRecvFrame(ByteBuffer*) {}

int32_t BaseProtocolChannel::ClearRxBuffer() {
    std::lock_guard<std::mutex> lock(m_RxLock);
    m_RxQueue.clear();
    return STATUS_NOERROR;
}

int32_t BaseProtocolChannel::GetConfig(SCONFIG_LIST* list, void*) {
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    const std::vector<ParameterEntry> table = CopyParamTable();
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SCONFIG& config = list->ConfigPtr[i];
        const ParameterEntry* const entry = FirstEntry(table, static_cast<uint32_t>(config.Parameter));
        // A value the channel does not have is never reported as read: the
        // caller would take its own number for the channel's setting.
        if (entry == nullptr)
            return ERR_IOCTL_PARAM_ID_NOT_SUPPORTED;
        config.Value = entry->Value;
        LOG_WRITE(1, "Parameter (0x%08x) : %s,Value : 0x%08x", entry->Id, entry->Name.c_str(), entry->Value);
    }
    return STATUS_NOERROR;
}

// ---- Periodic messages ----

int32_t BaseProtocolChannel::StartPeriodicMsg(uint32_t, const PASSTHRU_MSG* msg, uint32_t* msgIdCounter,
                                              uint32_t intervalMs) {
    if (msg == nullptr || msgIdCounter == nullptr)
        return ERR_NULL_PARAMETER;
    uint32_t flagWord = 0;
    int32_t status = CheckOutgoingMsg(*msg, 1, &flagWord);
    if (status != STATUS_NOERROR)
        return status;
    const uint32_t msgId = ++*msgIdCounter;
    if (msg->DataBuffer == nullptr)
        return ERR_NULL_PARAMETER;
    // A length the box's 16-bit field cannot carry is refused, not cut.
    if (msg->DataLength > 0xFFFF)
        return ERR_INVALID_MSG;
    const uint32_t length = static_cast<uint32_t>(msg->DataLength);
    // The application's buffer holds DataBufferSize bytes; nothing past them is read.
    if (length > msg->DataBufferSize)
        return ERR_INVALID_MSG;
    ByteBuffer data(msg->DataBuffer, static_cast<int32_t>(length));
    ByteBuffer payload;
    if (data.Size() != 0) {
        status = PrepareTxData(&data);
        if (status != STATUS_NOERROR)
            return status;
        payload = BuildTxFrame(flagWord, data, static_cast<uint32_t>(msg->MsgHandle));
    }
    PeriodicMsgRequest request;
    request.ChannelId = m_ChannelId;
    request.Item.Frame = GetBoxFrameCodec().BuildFrame(payload);
    request.Item.LastSentMs = 0;
    request.Item.IntervalMs = intervalMs;
    request.Item.MsgHandle = static_cast<uint32_t>(msg->MsgHandle);
    request.Item.MsgId = msgId;
    request.Item.Owner = this;
    if (m_Device != nullptr)
        m_Device->AddPeriodicMsg(request);
    return STATUS_NOERROR;
}

int32_t BaseProtocolChannel::StopPeriodicMsg(uint32_t channelId, uint32_t msgId) {
    if (msgId == 0)
        return ERR_INVALID_MSG_ID;
    if (m_Device != nullptr && !m_Device->RemovePeriodicMsg(channelId, msgId, true))
        return ERR_INVALID_MSG_ID;
    return STATUS_NOERROR;
}

// ---- Writing ----

int32_t BaseProtocolChannel::CheckOutgoingMsg(const PASSTHRU_MSG& msg, int mode, uint32_t* flagWord) {
    const int32_t status = CheckTxMsg(msg, mode);
    return status != STATUS_NOERROR ? status : GetTxFlags(&msg, flagWord);
}

int32_t BaseProtocolChannel::QueueMsgs(uint32_t, PASSTHRU_MSG* msgs, unsigned long* numMsgs) {
    if (msgs == nullptr || numMsgs == nullptr)
        return ERR_INVALID_MSG;
    const unsigned long count = *numMsgs;
    FrameBatch batch(m_Device);
    std::vector<SendFrameItem> frames;
    for (unsigned long index = 0; index < count; ++index) {
        PASSTHRU_MSG& msg = msgs[index];
        uint32_t flagWord = 0;
        int32_t status = CheckOutgoingMsg(msg, 0, &flagWord);
        if (status != STATUS_NOERROR)
            return status;
        m_LastTxFlags = static_cast<uint32_t>(msg.TxFlags);
        if (msg.DataBuffer == nullptr)
            return ERR_NULL_PARAMETER;
        // A length the box's 16-bit field cannot carry is refused, not cut.
        if (msg.DataLength > 0xFFFF)
            return ERR_INVALID_MSG;
        const uint32_t length = static_cast<uint32_t>(msg.DataLength);
        // The application's buffer holds DataBufferSize bytes; nothing past them is read.
        if (length > msg.DataBufferSize)
            return ERR_INVALID_MSG;
        ByteBuffer data(msg.DataBuffer, static_cast<int32_t>(length));
        if (data.Size() != 0) {
            status = PrepareTxData(&data);
            if (status != STATUS_NOERROR)
                return status;
        }

        // The serial-line protocols (J1850 VPW, ISO 9141, J2610) go in one
        // payload; the others in chunks the box can take.
        const uint32_t protocol = static_cast<uint32_t>(msg.ProtocolID);
        const bool whole = protocol == J1850VPW || protocol == ISO9141 || protocol == J2610;
        const uint32_t chunkBytes = (msg.TxFlags & 0x80) != 0 ? kChunkBytesPadded : kChunkBytes;
        uint32_t offset = 0;
        frames.clear();
        do {
            const uint32_t take = whole ? data.Size() : std::min(chunkBytes, data.Size() - offset);
            ByteBuffer chunk(data.Data() + offset, static_cast<int32_t>(take));
            offset += take;
            SendFrameItem item;
            item.Frame = BuildTxFrame(flagWord, std::move(chunk), static_cast<uint32_t>(msg.MsgHandle));
            if (FrameForBox(item, m_Device) != STATUS_NOERROR) {
                for (const SendFrameItem& framed : frames)
                    ForgoFrame(framed, m_Device);
                *numMsgs = index;
                return ERR_BUFFER_FULL;
            }
            item.Bounded = true;
            item.ContinuesMessage = !frames.empty();
            frames.push_back(std::move(item));
        } while (offset < data.Size());
        // A message goes whole or not at all; the messages before it stay
        // queued, and the application learns how many they are.
        if (m_Device != nullptr && !m_Device->TakeSendRoom(frames.size())) {
            for (const SendFrameItem& item : frames)
                ForgoFrame(item, m_Device);
            *numMsgs = index;
            return ERR_BUFFER_FULL;
        }
        for (SendFrameItem& item : frames)
            batch.Add(std::move(item));

        status = OnMsgSent(std::move(data));
        if (status != STATUS_NOERROR)
            return status;
        if (MakesTxDoneMsg(static_cast<uint32_t>(msg.MsgHandle))) {
            // Its box clock request follows the message on the wire.
            batch.HandOver();
            PushTxDoneMsg(static_cast<uint32_t>(msg.MsgHandle));
        }
    }
    return STATUS_NOERROR;
}

int32_t BaseProtocolChannel::SendFrame(SendFrameItem item) {
    const int32_t status = FrameForBox(item, m_Device, m_ReplyTimeoutMs);
    if (status == STATUS_NOERROR && m_Device != nullptr)
        m_Device->QueueSendFrame(std::move(item));
    return status;
}

int32_t BaseProtocolChannel::SendMessageFrame(SendFrameItem item) {
    const int32_t status = FrameForBox(item, m_Device);
    if (status != STATUS_NOERROR || m_Device == nullptr)
        return status;
    if (!m_Device->TakeSendRoom(1))
        return ERR_BUFFER_FULL;
    item.Bounded = true;
    m_Device->QueueSendFrame(std::move(item));
    return STATUS_NOERROR;
}

int32_t BaseProtocolChannel::SendCommandAndWait(ByteBuffer& payload, uint32_t timeoutMs, bool twoByteMatch) {
    RequestCall call(m_Device, *this, RequestCall::Target::kMainUnit, !twoByteMatch,
                     common::ConfirmationRule::None);
    return call.Try(payload, timeoutMs) ? STATUS_NOERROR : ERR_TIMEOUT;
}

int32_t BaseProtocolChannel::SendAltCommandAndWait(ByteBuffer& payload, uint32_t timeoutMs) {
    RequestCall call = AltRequestCall();
    return call.Try(payload, timeoutMs) ? STATUS_NOERROR : ERR_TIMEOUT;
}

RequestCall BaseProtocolChannel::AltRequestCall() {
    return RequestCall(m_Device, *this, RequestCall::Target::kSystemSide, false,
                       common::ConfirmationRule::None);
}

// ---- Waiting for replies and messages ----

bool BaseProtocolChannel::DeviceRunning() const {
    return m_Device != nullptr && m_Device->IsRunning();
}

template <typename Look>
bool BaseProtocolChannel::WaitOnQueue(std::chrono::steady_clock::time_point deadline, bool once,
                                      Look&& look) {
    std::unique_lock<std::mutex> lock(m_RxLock);
    for (;;) {
        if (!DeviceRunning())
            return false;
        if (look())
            return true;
        if (once)
            return false;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        const common::PushSpin::Mark mark = m_RxSpin.Begin();
        const uint32_t signalMark = m_RxSignal->Mark();
        lock.unlock();
        // The step bounds how late a stop of the device is noticed.
        const auto step =
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(kWaitStepMs));
        // Best, the waiter reads from the box itself, as a plain client of a
        // socket does: it sleeps where the box's answer wakes it, with no
        // other thread in between.
        if (m_Device == nullptr || !m_Device->ReadWhileWaiting(std::chrono::steady_clock::now() + step, [&] {
                return m_RxSpin.PushedSince(mark) || !DeviceRunning();
            })) {
            // Otherwise the receive thread reads. Over a fast link its next
            // push comes sooner than a sleeping waiter is woken: watch for it
            // a little while, without the lock, first, until the receive
            // thread has routed the whole chunk the push came in (its next
            // push would meet this waiter at the lock).
            m_RxSpin.Spin(
                mark, [] { return false; }, [this] { return m_Device == nullptr || !m_Device->IsRouting(); });
            // Woken by every push after the mark.
            if (!m_RxSpin.PushedSince(mark))
                m_RxSignal->WaitFor(signalMark, step);
        }
        lock.lock();
    }
}

bool BaseProtocolChannel::WaitForMatch(const ReplyPattern& request, ByteBuffer& out, uint32_t timeoutMs,
                                       uint32_t* msgHandle, bool twoByteMatch, uint32_t* localRxStatus) {
    // Deadlines on the clock itself, not on whole milliseconds: a start
    // truncated to its millisecond would end the wait up to 1 ms early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return WaitOnQueue(deadline, timeoutMs == 0, [&] {
        // The match is taken and removed in the same hold of the lock, so two
        // waiters for the same command can never both take one item.
        const auto match = std::find_if(m_RxQueue.begin(), m_RxQueue.end(), [&](const RxQueueItem& item) {
            return MatchesRequest(item.Frame, request.Bytes, request.Size, twoByteMatch);
        });
        if (match == m_RxQueue.end())
            return false;
        out = std::move(match->Frame);
        if (msgHandle != nullptr)
            *msgHandle = match->MsgHandle;
        if (localRxStatus != nullptr)
            *localRxStatus = match->LocalRxStatus;
        // Only the item taken: frames alike in every byte (the same answer
        // twice within one tick of the box clock) are messages of their own.
        m_RxQueue.erase(match);
        return true;
    });
}

void BaseProtocolChannel::Register(PendingReply& wait) {
    std::lock_guard<std::mutex> lock(m_RxLock);
    m_ReplyWaits.Add(wait);
}

size_t BaseProtocolChannel::Unregister(PendingReply& wait) {
    std::lock_guard<std::mutex> lock(m_RxLock);
    return m_ReplyWaits.Remove(wait);
}

bool BaseProtocolChannel::TakeReply(PendingReply& wait, ByteBuffer& out,
                                    std::chrono::steady_clock::time_point deadline) {
    return WaitOnQueue(deadline, false, [&] { return PendingReplies::Take(wait, out); });
}

int32_t BaseProtocolChannel::ReceiveOne(ByteBuffer& out, uint32_t timeoutMs, uint32_t* msgHandle,
                                        bool zeroWait, bool ipFrames, uint32_t* localRxStatus) {
    if (timeoutMs == 0 && !zeroWait)
        return ERR_TIMEOUT;
    const ReplyPattern& pattern = ipFrames ? kIpPattern : kMessagePattern;
    if (!WaitForMatch(pattern, out, timeoutMs, msgHandle, ipFrames, localRxStatus)) {
        out.Assign(pattern.Bytes, pattern.Size);
        return ERR_TIMEOUT;
    }
    if (out.Size() == 0)
        return ERR_TIMEOUT;
    return STATUS_NOERROR;
}

// ---- Reading ----

uint32_t BaseProtocolChannel::CompensateReadTimeout(uint32_t timeoutMs) {
    if (timeoutMs < kCompensatedBelowMs) {
        if (common::IsKnownUsbBoxPresent()) {
            timeoutMs += static_cast<uint32_t>(GetUsbRxTimeoutComp());
        } else if (GetTransferType() == kTransferBluetooth) {
            timeoutMs += static_cast<uint32_t>(GetBtRxTimeoutComp());
        } else if (GetTransferType() == kTransferTcp) {
            timeoutMs += static_cast<uint32_t>(GetWifiRxTimeoutComp());
        }
    }
    return timeoutMs;
}

int32_t BaseProtocolChannel::ReadMsgs(uint32_t, PASSTHRU_MSG* msgs, unsigned long* numMsgs,
                                      uint32_t timeoutMs) {
    if (msgs == nullptr || numMsgs == nullptr)
        return ERR_INVALID_MSG;
    const auto start = std::chrono::steady_clock::now();
    timeoutMs = CompensateReadTimeout(timeoutMs);
    const bool zeroWait = timeoutMs == 0;

    const unsigned long wanted = *numMsgs;
    unsigned long read = 0;
    int32_t status = STATUS_NOERROR;
    while (read < wanted) {
        PASSTHRU_MSG& msg = msgs[read];
        msg.RxStatus = 0;
        msg.DataLength = 0;
        msg.ExtraDataIndex = 0;
        msg.Timestamp = 0;

        uint32_t wait = 0;
        if (!zeroWait) {
            // Rounded up: what is left of the time-out is waited in full.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                start + std::chrono::milliseconds(timeoutMs) - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            wait = static_cast<uint32_t>(left.count());
        }
        ByteBuffer frame;
        uint32_t msgHandle = 0;
        uint32_t localRxStatus = 0;
        if (ReceiveOne(frame, wait, &msgHandle, zeroWait, false, &localRxStatus) != STATUS_NOERROR)
            break;

        msg.ProtocolID = m_ProtocolId;
        ChannelRxEntry entry;
        if (ParseRxFrame(std::move(frame), &entry) != STATUS_NOERROR)
            break;
        msg.MsgHandle = msgHandle;
        msg.RxStatus = 0;
        const uint32_t flagWord = entry.Flags;
        const uint32_t dataBytes = entry.Data.Size();

        const int32_t converted = ConvertRxMsg(std::move(entry), &msg);
        msg.RxStatus |= localRxStatus;
        if (converted == ERR_BUFFER_TOO_SMALL) {
            ++read;
            status = ERR_BUFFER_TOO_SMALL;
            break;
        }
        if (converted != STATUS_NOERROR) {
            *numMsgs = read;
            return converted;
        }
        if (CheckRxMsg(&msg, flagWord) != STATUS_NOERROR) {
            msg.RxStatus = 0;
            msg.DataLength = 0;
            msg.ExtraDataIndex = 0;
            msg.Timestamp = 0;
            continue;
        }
        ++read;
        if (dataBytes > kMaxMessageBytes || CountRxMsgs() > kMaxQueuedMessages) {
            msg.RxStatus |= BUFFER_OVERFLOW;
            status = ERR_BUFFER_OVERFLOW;
            break;
        }
    }
    *numMsgs = read;
    return read == 0 ? ERR_BUFFER_EMPTY : status;
}

int32_t BaseProtocolChannel::ParseBoxRxFrame(const ByteBuffer& frame, ChannelRxEntry* entry) {
    return ParseBoxRxFrame(ByteBuffer(frame), entry);
}

int32_t BaseProtocolChannel::ParseBoxRxFrame(ByteBuffer&& frame, ChannelRxEntry* entry) {
    if (entry == nullptr)
        return -1;
    if (frame.At(0) != 0x80 && frame.At(2) != 8)
        return -1;
    if (frame.Size() < 17)
        return -1;
    entry->Timestamp = ReadValueBE(frame, 9, 4).value_or(0);
    entry->Flags = ReadValueBE(frame, 13, 4).value_or(0);
    entry->Length = ReadValueBE(frame, 17, 2).value_or(0);
    if (entry->Length != 0 && frame.Size() > 19) {
        // The data keeps the frame's storage.
        frame.Erase(0, 19);
        entry->Data = std::move(frame);
    } else {
        entry->Data.Clear();
    }
    return 0;
}

int32_t BaseProtocolChannel::ConvertRxMsg(ChannelRxEntry entry, PASSTHRU_MSG* msg) {
    if (msg == nullptr)
        return ERR_NULL_PARAMETER;
    const uint32_t f = entry.Flags;
    // The length field never makes the copy read past the bytes that came.
    uint32_t n = std::min(entry.Length, entry.Data.Size());
    const uint32_t t = entry.Timestamp;
    msg->Timestamp = (t <= kTimestampWrap ? t : t % kTimestampWrap) * 100;
    const uint32_t lastTxFlags = m_LastTxFlags.load();
    msg->TxFlags = lastTxFlags;

    uint32_t rxStatus = static_cast<uint32_t>(msg->RxStatus);
    const RxForm form = Facts().Receive;
    const bool special = (f & (kFlagStartOfMessage | kFlagRxBreak | kFlagTxReport)) != 0 ||
                         (form == RxForm::Tp20 && (f & 0x60) != 0);
    // A null DataBuffer holds nothing: only a message without data fits it.
    const uint32_t capacity = msg->DataBuffer == nullptr ? 0 : static_cast<uint32_t>(msg->DataBufferSize);
    if (special) {
        const uint32_t code = m_BoxProtocolCode;
        if (code == 5 || code == 6 || (code == 16 && (f & kFlagStartOfMessage) != 0)) {
            n = 0;
        } else if ((code == 4 || code == 17) && (f & kFlagStartOfMessage) != 0 && n > 7) {
            n -= 4;
        }
        GetRxStatus(lastTxFlags, &rxStatus, f);
        if ((f & kFlagTxReport) != 0 && form == RxForm::Tp20 && (f & 0xF0) == 0x70) {
            rxStatus |= TX_FAILED;
        } else if ((f & kFlagTxReport) != 0) {
            rxStatus |= TX_INDICATION_SUCCESS;
        } else if ((f & kFlagRxBreak) != 0) {
            rxStatus |= RX_BREAK;
        } else if ((f & kFlagStartOfMessage) != 0) {
            rxStatus |= START_OF_MESSAGE;
        }
        msg->ExtraDataIndex = 0;
        if ((f & kFlagTxReport) != 0) {
            n = 0;  // a transmit indication carries no data
        } else {
            msg->MsgHandle = 0;
        }
    } else {
        msg->ExtraDataIndex = std::min(capacity, n);
        GetRxStatus(lastTxFlags, &rxStatus, f);
    }
    msg->RxStatus = rxStatus;

    if (form == RxForm::J1939 && n != 0 && (rxStatus & 0x04) != 0) {
        n = 5;
        entry.Data[2] = entry.Data.At(4);
    }

    int32_t result = STATUS_NOERROR;
    if (n > capacity) {
        n = capacity;
        result = ERR_BUFFER_TOO_SMALL;
    }
    // Bytes beyond those that came read as 0.
    const uint32_t present = std::min(n, entry.Data.Size());
    if (present != 0)
        std::memcpy(msg->DataBuffer, entry.Data.Data(), present);
    if (n > present)
        std::memset(msg->DataBuffer + present, 0, n - present);
    msg->DataLength = n;
    return result;
}

// ---- Receive path ----

void BaseProtocolChannel::PushRecvFrame(ByteBuffer frame, uint32_t msgHandle, uint8_t sequence,
                                        uint32_t localRxStatus) {
    const bool messageKind = frame.At(2) == 8;
    uint32_t complete = 0;
    if (messageKind && frame.Size() > 13) {
        complete = 1;
        const bool echo = (frame.At(13) & 0x08) != 0;
        // Only the CAN group's echoes, reported by the box with the handle of
        // the sent message, reach the application; the other channels make
        // their own transmit indications.
        if (echo && (!IsCanGroupBoxCode(frame.At(4)) || msgHandle == 0))
            return;
    }
    if (messageKind)
        MatchRepeatMsgs(frame);
    if (frame.Size() == 0)
        return;
    if (messageKind && Facts().Receive == RxForm::Tp20)
        OnRecvFrame(&frame);

    DeliverRxItem(RxQueueItem{msgHandle, std::move(frame), complete, localRxStatus}, sequence);
}

void BaseProtocolChannel::DeliverRxItem(RxQueueItem item, uint8_t sequence) {
    const ByteBuffer& frame = item.Frame;
    const bool message = MatchesRequest(frame, kMessagePattern.Bytes, kMessagePattern.Size, false) ||
                         MatchesRequest(frame, kIpPattern.Bytes, kIpPattern.Size, true);
    if (message) {
        PushRxQueue(std::move(item));
        return;
    }
    common::ReplyHead head;
    head.Command = frame.At(0);
    head.SubCommand = frame.At(1);
    head.Sequence = sequence;
    if (frame.Size() > 2)
        head.Operation = frame.At(2);
    bool claimed = false;
    {
        std::lock_guard<std::mutex> lock(m_RxLock);
        claimed = m_ReplyWaits.Claim(head, std::move(item.Frame), m_Device);
        if (claimed)
            m_RxSpin.Pushed();
    }
    if (!claimed) {
        PendingReplies::LogUnclaimed(head);
        return;
    }
    if (m_Device != nullptr && m_Device->IsRoutingThread())
        common::DeliveryWakes::Notify(m_RxSignal, *m_RxSignal);
    else
        m_RxSignal->NotifyAll();
}

void BaseProtocolChannel::PushRxQueue(RxQueueItem item) {
    {
        std::lock_guard<std::mutex> lock(m_RxLock);
        if (IsLogOn()) {
            std::string text;
            AppendHexText(item.Frame.Data(), item.Frame.Size(), text);
            LOG_WRITE(1, "push back msg : %s", text.c_str());
        }
        m_RxQueue.push_back(std::move(item));
        m_RxSpin.Pushed();
    }
    // Woken after the lock is let go, so that a reader does not wake only to
    // wait for it; on the routing thread once its whole chunk is routed. A
    // kept wake-up touches the shared condition alone: a reader that
    // disconnects this channel meanwhile cannot leave it dangling.
    if (m_Device != nullptr && m_Device->IsRoutingThread())
        common::DeliveryWakes::Notify(m_RxSignal, *m_RxSignal);
    else
        m_RxSignal->NotifyAll();
}

bool BaseProtocolChannel::MakesTxDoneMsg(uint32_t msgHandle) const {
    return msgHandle != 0 && !IsCanGroupBoxCode(m_BoxProtocolCode);
}

int32_t BaseProtocolChannel::PushTxDoneMsg(uint32_t msgHandle) {
    if (!MakesTxDoneMsg(msgHandle))
        return STATUS_NOERROR;
    const uint32_t timestamp = m_Device != nullptr ? m_Device->ReadBoxTimestamp() : 0;
    if (timestamp == 0)
        return ERR_TIMEOUT;
    RxQueueItem item;
    item.MsgHandle = msgHandle;
    item.Complete = 1;
    ByteBuffer& p = item.Frame;
    p.AppendByte(0x80);
    p.AppendByte(0x09);
    p.AppendByte(0x08);
    p.AppendByte(static_cast<uint8_t>(m_BoxChannel));
    p.AppendByte(static_cast<uint8_t>(m_BoxProtocolCode));
    p.AppendUInt32BE(0);
    p.AppendUInt32BE(timestamp);
    p.AppendUInt32BE(kFlagTxReport);
    p.AppendByte(0x00);  // length 0
    p.AppendByte(0x00);
    PushRxQueue(std::move(item));
    return STATUS_NOERROR;
}

uint32_t BaseProtocolChannel::CountRxMsgs() {
    std::lock_guard<std::mutex> lock(m_RxLock);
    return static_cast<uint32_t>(std::count_if(m_RxQueue.begin(), m_RxQueue.end(),
                                               [](const RxQueueItem& i) { return i.Complete != 0; }));
}

// ---- Repeat messages ----

void BaseProtocolChannel::AddRepeatMsg(RepeatMsgItem item) {
    std::lock_guard<std::mutex> lock(m_RepeatLock);
    m_RepeatList.push_back(std::move(item));
}

bool BaseProtocolChannel::MatchRepeatMsgs(const ByteBuffer& frame) {
    {
        std::lock_guard<std::mutex> lock(m_RepeatLock);
        if (m_RepeatList.empty())
            return false;
    }
    ChannelRxEntry entry;
    if (ParseRxFrame(frame, &entry) != STATUS_NOERROR || entry.Flags != 0)
        return false;
    std::lock_guard<std::mutex> lock(m_RepeatLock);
    for (RepeatMsgItem& record : m_RepeatList) {
        const uint32_t maskBytes = record.Mask.Size();
        // A message shorter than the mask cannot show the masked bytes.
        if (record.Active == 0 || maskBytes == 0 || entry.Data.Size() < maskBytes)
            continue;
        bool match = true;
        for (uint32_t i = 0; i < maskBytes && match; ++i) {
            const uint8_t mask = record.Mask.At(i);
            match = (entry.Data.At(i) & mask) == (mask & record.Pattern.At(i));
        }
        if (match) {
            record.Matched = 1;
            return true;
        }
    }
    return false;
}

void BaseProtocolChannel::ClearRepeatMsgs() {
    std::lock_guard<std::mutex> lock(m_RepeatLock);
    m_RepeatList.clear();
}

// ---- Helpers ----

std::optional<uint32_t> BaseProtocolChannel::ReadValueBE(const ByteBuffer& reply, uint32_t offset,
                                                         uint32_t size) {
    if (size != 1 && size != 2 && size != 4)
        return std::nullopt;
    if (offset > reply.Size() || reply.Size() - offset < size)
        return std::nullopt;
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i)
        value = (value << 8) | reply.At(offset + i);
    return value;
}

uint8_t BaseProtocolChannel::J1850Crc(const ByteBuffer& data) {
    uint8_t crc = 0xFF;
    for (uint32_t i = 0; i < data.Size(); ++i) {
        crc ^= data.At(i);
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ 0x1D) : static_cast<uint8_t>(crc << 1);
    }
    return static_cast<uint8_t>(~crc);
}

uint32_t BaseProtocolChannel::GetBoxProtocolCode(uint32_t protocolId) {
    if (m_ProtocolId == 0)
        m_ProtocolId = protocolId;
    if (const std::optional<uint8_t> code = Facts().BoxProtocolCode)
        m_BoxProtocolCode = *code;
    return m_BoxProtocolCode;
}

// ---- The class's facts ----

std::span<const ChannelFacts> BaseProtocolChannel::ClassFacts() const {
    return {};
}

const ChannelFacts& BaseProtocolChannel::Facts() const {
    static constexpr ChannelFacts kNoFacts;
    const ChannelFacts* row = FindChannelFacts(ClassFacts(), m_ProtocolId);
    return row != nullptr ? *row : kNoFacts;
}

// ---- Parameter table ----

bool BaseProtocolChannel::AcceptConfigCell(ParameterEntry entry, uint32_t value, ConfigCellList& cells) {
    if (!entry.Accepts(value))
        return false;
    cells.emplace_back(entry.Id, value);
    return true;
}

ConfigCellList BaseProtocolChannel::StoreConfigCells(const ConfigCellList& cells) {
    ConfigCellList replaced;
    std::lock_guard<std::mutex> lock(m_ParamLock);
    for (const ParameterEntry& cell : cells) {
        ParameterEntry* const entry = FirstEntry(m_ParamTable, cell.Id);
        if (entry == nullptr)
            continue;
        if (FirstEntry(replaced, cell.Id) == nullptr)
            replaced.emplace_back(cell.Id, entry->Value);
        entry->Value = cell.Value;
    }
    return replaced;
}

void BaseProtocolChannel::RestoreConfigCells(const ConfigCellList& replaced, const ConfigCellList& cells) {
    std::lock_guard<std::mutex> lock(m_ParamLock);
    for (const ParameterEntry& before : replaced) {
        // The value the cells left in the entry: their last one for its id.
        const auto written = std::find_if(cells.rbegin(), cells.rend(),
                                          [&](const ParameterEntry& cell) { return cell.Id == before.Id; });
        ParameterEntry* const entry = FirstEntry(m_ParamTable, before.Id);
        if (entry != nullptr && written != cells.rend() && entry->Value == written->Value)
            entry->Value = before.Value;
    }
}

std::optional<ParameterEntry> BaseProtocolChannel::CopyParamEntry(uint32_t id) const {
    std::lock_guard<std::mutex> lock(m_ParamLock);
    const ParameterEntry* const entry = FirstEntry(m_ParamTable, id);
    return entry != nullptr ? std::optional<ParameterEntry>(*entry) : std::nullopt;
}

bool BaseProtocolChannel::HasParamEntry(uint32_t id) const {
    std::lock_guard<std::mutex> lock(m_ParamLock);
    return FirstEntry(m_ParamTable, id) != nullptr;
}

std::vector<ParameterEntry> BaseProtocolChannel::CopyParamTable() const {
    std::lock_guard<std::mutex> lock(m_ParamLock);
    return m_ParamTable;
}

void BaseProtocolChannel::SetParamTable(std::vector<ParameterEntry> table) {
    std::lock_guard<std::mutex> lock(m_ParamLock);
    m_ParamTable = std::move(table);
}

void BaseProtocolChannel::AddParamEntry(ParameterEntry entry) {
    std::lock_guard<std::mutex> lock(m_ParamLock);
    m_ParamTable.push_back(std::move(entry));
}

uint8_t BaseProtocolChannel::MsgDataByte(const PASSTHRU_MSG& msg, uint32_t i) {
    if (msg.DataBuffer == nullptr || i >= msg.DataLength || i >= msg.DataBufferSize)
        return 0;
    return msg.DataBuffer[i];
}

uint8_t BaseProtocolChannel::AddressTypeOf(uint32_t txFlags) {
    uint8_t kind = 0;
    if ((txFlags & CAN_29BIT_ID) != 0)
        kind |= 0x01;
    if ((txFlags & ISO15765_ADDR_TYPE) != 0)
        kind |= 0x02;
    if ((txFlags & ISO15765_FRAME_PAD) != 0)
        kind |= 0x10;
    return kind;
}

uint32_t BaseProtocolChannel::GetParamValue(uint32_t id) const {
    std::lock_guard<std::mutex> lock(m_ParamLock);
    const ParameterEntry* const entry = FirstEntry(m_ParamTable, id);
    return entry != nullptr ? entry->Value : 0xFFFFFFFF;
}

bool BaseProtocolChannel::SetParamValue(uint32_t id, uint32_t value) {
    std::lock_guard<std::mutex> lock(m_ParamLock);
    ParameterEntry* const entry = FirstEntry(m_ParamTable, id);
    if (entry == nullptr)
        return false;
    entry->Value = value;
    return true;
}

bool BaseProtocolChannel::IsWithinTolerance(uint32_t actual, uint32_t nominal, double percent) {
    const double d = static_cast<double>(nominal) * percent / 100.0;
    const double a = actual;
    return static_cast<double>(nominal) - d <= a && a <= static_cast<double>(nominal) + d;
}

}  // namespace pelloran50
