// The channel table's forwarding of PassThru calls and channel IOCTLs to the
// channels, the repeat-message IOCTLs, and the routing of received frames.
#include <algorithm>
#include <mutex>
#include <string>

#include "passthru0500/channels/ChannelClassIoctls.h"
#include "passthru0500/channels/EthernetChannels.h"
#include "passthru0500/base/BoxFrameCodec.h"
#include "passthru0500/device/DeviceChannelAPIFunc.h"
#include "passthru0500/device/GenericDevice.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

// Handlers return this through a cast to int32_t, so the caller sees -1. It has the same bits as
// kAnyChannel, but it is a result and is not compared with channel ids.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kAnyChannel = 0xFFFFFFFF;
constexpr int32_t kErrListenOnly = 0x10004;
// Compared after the routing bytes are cut, so the limit covers the payload as the channel
// receives it, including the five bytes that name the channel.
constexpr uint32_t kMaxRoutedPayload = 8192;
// Payload byte 0 is therefore frame byte 7. The byte offsets in RouteReplyFrame count from there,
// not from the start of the frame.
constexpr uint32_t kFrameHeaderBytes = 7;
constexpr uint32_t kRoutingHeaderBytes = 5;
// Added in ReadMsgs to a non-zero timeout when the device is in remote mode.
constexpr uint32_t kRemoteReadExtraMs = 100;

// True only when the reference resolves to the listed physical channel itself. For a logical
// child, Channel points at the child, as RouteReplyFrame sets it, so the comparison fails and the
// listen-only state is not consulted.
bool ListenOnlyPhysical(const ChannelRef& ref) {
    return ref.Channel == ref.Listed.get() && ref.Listed->IsListenOnly();
}

// Every message's data must lie in its buffer: a DataLength beyond 16 bits
// gives 10, a missing buffer that claims a size 4. Checked for all messages
// before any is handed on, so a refused call sends nothing.
int32_t CheckMessages(const PASSTHRU_MSG* msgs, unsigned long count) {
    // A count of 0 passes without touching msgs. The first bad message decides the result, and
    // within one message the length test comes before the buffer test.
    for (unsigned long n = 0; n < count; ++n) {
        // 0xFFFF itself is accepted; 0x10000 is the first length refused.
        if (msgs[n].DataLength > 0xFFFF)
            return ERR_INVALID_MSG;
        if (msgs[n].DataBuffer == nullptr && msgs[n].DataBufferSize != 0)
            return ERR_NULL_PARAMETER;
    }
    return STATUS_NOERROR;
}

ByteBuffer MessageData(const PASSTHRU_MSG& msg) {
    // Takes the smaller of the two sizes, so a DataLength of 12 with a DataBufferSize of 8 yields
    // 8 bytes and the read stays inside the stated buffer.
    return ByteBuffer(msg.DataBuffer, static_cast<int32_t>(std::min(msg.DataLength, msg.DataBufferSize)));
}

}  // namespace

// ---- PassThru forwarders ----

int32_t DeviceChannelAPIFunc::StartMsgFilter(uint32_t channelId, uint32_t filterType,
                                             const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                                             unsigned long* pFilterID) {
    if (mask == nullptr || pattern == nullptr || pFilterID == nullptr)
        return ERR_NULL_PARAMETER;
    // The length comparison applies to the two accepted filter types; a different type is refused
    // by the next test with the same code, whatever its lengths.
    if ((filterType == PASS_FILTER || filterType == BLOCK_FILTER) && mask->DataLength != pattern->DataLength)
        return ERR_INVALID_MSG;
    if (filterType != PASS_FILTER && filterType != BLOCK_FILTER)
        return ERR_INVALID_MSG;
    // Accepts 1 to 12 bytes. The lengths are known to be equal by now, so testing the mask bounds
    // the pattern too.
    if (mask->DataLength == 0 || mask->DataLength > 12)
        return ERR_INVALID_MSG;
    // The local ChannelRef carries shared pointers beside the raw Channel pointer. It has to stay
    // in scope until the forwarded call returns, here and in the other forwarders.
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return ERR_NULL_PARAMETER;
    return channel.Channel->StartMsgFilter(channelId, filterType, mask, pattern, pFilterID);
}

int32_t DeviceChannelAPIFunc::StopMsgFilter(uint32_t channelId, uint32_t filterId) {
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return ERR_INVALID_CHANNEL_ID;
    return channel.Channel->StopMsgFilter(channelId, filterId);
}

int32_t DeviceChannelAPIFunc::QueueMsgs(uint32_t channelId, PASSTHRU_MSG* msgs, unsigned long* pNumMsgs) {
    if (msgs == nullptr || pNumMsgs == nullptr)
        return ERR_NULL_PARAMETER;
    const ChannelRef channel = FindChannel(channelId, false);
    // The count is both input and output. Zeroing it keeps the caller from taking its own request
    // count for messages that were queued.
    if (!channel) {
        *pNumMsgs = 0;
        return ERR_INVALID_CHANNEL_ID;
    }
    // Decided before the messages are looked at, so a listen-only channel gives this code even for
    // a malformed batch.
    if (ListenOnlyPhysical(channel))
        return kErrListenOnly;
    const int32_t checked = CheckMessages(msgs, *pNumMsgs);
    if (checked != STATUS_NOERROR)
        return checked;
    return channel.Channel->QueueMsgs(channelId, msgs, pNumMsgs);
}

int32_t DeviceChannelAPIFunc::ReadMsgs(uint32_t channelId, PASSTHRU_MSG* msgs, unsigned long* pNumMsgs,
                                       uint32_t timeoutMs) {
    if (msgs == nullptr || pNumMsgs == nullptr)
        return ERR_NULL_PARAMETER;
    // Asking for no messages succeeds before the lookup, so it does so even with an unknown
    // channel id.
    if (*pNumMsgs == 0)
        return STATUS_NOERROR;
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel) {
        *pNumMsgs = 0;
        return ERR_INVALID_CHANNEL_ID;
    }
    // A timeout of 0 stays 0, so a poll does not turn into a wait in remote mode. A timeout of 50
    // becomes 150 there.
    if (timeoutMs != 0 && m_Device != nullptr && m_Device->IsRemoteMode())
        timeoutMs += kRemoteReadExtraMs;
    return channel.Channel->ReadMsgs(channelId, msgs, pNumMsgs, timeoutMs);
}

int32_t DeviceChannelAPIFunc::StartPeriodicMsg(uint32_t channelId, const PASSTHRU_MSG* msg,
                                               unsigned long* pMsgID, uint32_t intervalMs) {
    // Both 5 and 65535 are accepted. The interval is tested before the lookup, so an interval of 4
    // on an unknown channel reports the interval and not the channel.
    if (intervalMs < 5 || intervalMs > 65535)
        return ERR_TIME_INTERVAL_NOT_SUPPORTED;
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return ERR_INVALID_CHANNEL_ID;
    const uint32_t protocolId = channel.Channel->ProtocolId();
    // These are protocol ids. ChannelIoctl uses the same two numbers as IOCTL ids, with no
    // connection between them.
    if (protocolId == 0x8009 || protocolId == 0x800A)
        return ERR_NOT_SUPPORTED;
    if (ListenOnlyPhysical(channel))
        return kErrListenOnly;
    if (msg == nullptr || pMsgID == nullptr)
        return ERR_NULL_PARAMETER;
    // Dereferences msg, so it must stay after the null test above.
    const int32_t checked = CheckMessages(msg, 1);
    if (checked != STATUS_NOERROR)
        return checked;
    // The channel receives the address of its own counter, and the caller's id is read back from
    // that counter. *pMsgID is written on success only, so a failed start leaves the caller's
    // variable as it was.
    uint32_t& counter = channel.Channel->MsgIdCounter();
    const int32_t status = channel.Channel->StartPeriodicMsg(channelId, msg, &counter, intervalMs);
    if (status == STATUS_NOERROR)
        *pMsgID = counter;
    return status;
}

int32_t DeviceChannelAPIFunc::StopPeriodicMsg(uint32_t channelId, uint32_t msgId) {
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return ERR_INVALID_CHANNEL_ID;
    return channel.Channel->StopPeriodicMsg(channelId, msgId);
}

// ---- Channel IOCTLs ----

int32_t DeviceChannelAPIFunc::ChannelIoctl(uint32_t channelId, uint32_t ioctlId, void* input, void* output) {
    // Only dispatches. Each handler does its own pointer checks and channel lookup, and their
    // order differs, so the error for a call with several faults depends on the IOCTL.
    switch (ioctlId) {
        case GET_CONFIG:
            return IoctlGetConfig(channelId, input, output);
        case SET_CONFIG:
            return IoctlSetConfig(channelId, input, output);
        case FIVE_BAUD_INIT:
        case FAST_INIT:
        case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
        case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
        case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
        case 0x8009:  // PROTECT_J1939_ADDR
        case 0x800A:  // REQUEST_CONNECTION
        case 0x800B:  // TEARDOWN_CONNECTION
        case 0x8011:  // NS_AUTO_CHANGE_MSG
        case 0x8012:  // HS_AUTO_CHANGE_MSG
            return IoctlChannelClass(channelId, ioctlId, input, output);
        case CLEAR_RX_BUFFER:
            return IoctlClearRxBuffer(channelId, input, output);
        case CLEAR_PERIODIC_MSGS:
            return IoctlClearPeriodicMsgs(channelId, input, output);
        case CLEAR_MSG_FILTERS:
            return IoctlClearMsgFilters(channelId, input, output);
        case BUS_ON:
            return IoctlBusOn(channelId);
        case 0x8004:
            return IoctlStartRepeatMessage(channelId, input, output);
        case 0x8005:
            return IoctlQueryRepeatMessage(channelId, input, output);
        case 0x8006:
            return IoctlStopRepeatMessage(channelId, input, output);
        case 0x800F:  // GET_NDIS_ADAPTER_INFO: an NDIS Ethernet channel's
        case 0x8020:  // SET_MAC_ADDRESS and GET_MAC_ADDRESS: an Ethernet channel's
        case 0x8021:
        case 0x8025:  // IP4_GET_ADDRESS_INFO: an IPv4 channel's
        case 0x8023:  // socket state, first data length: TCP and UDP channels
        case 0x8024: {
            const ChannelRef channel = FindChannel(channelId, false);
            // Stays false both when no channel has the id and when the channel does not take this
            // IOCTL; the two cases give ERR_INVALID_CHANNEL_ID. The STATUS_NOERROR used for a
            // missing channel therefore never reaches the caller.
            bool handled = false;
            const int32_t status = channel
                                       ? RunIpChannelIoctl(channel.Channel, ioctlId, input, output, &handled)
                                       : STATUS_NOERROR;
            return handled ? status : ERR_INVALID_CHANNEL_ID;
        }
        default:
            return ERR_IOCTL_VALUE_NOT_SUPPORTED;
    }
}

int32_t DeviceChannelAPIFunc::IoctlGetConfig(uint32_t channelId, void* input, void* output) {
    // The any-channel id is refused before the lookup, because a configuration belongs to one
    // channel. The other handlers that make this test also refuse the id without searching.
    if (channelId == kAnyChannel)
        return ERR_INVALID_CHANNEL_ID;
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return ERR_INVALID_CHANNEL_ID;
    LOG_WRITE(1, "ProtocolID :0x%08x,IoctlID :0x01(GetConfig)", channel.Channel->ProtocolId());
    return channel.Channel->GetConfig(static_cast<SCONFIG_LIST*>(input), output);
}

int32_t DeviceChannelAPIFunc::IoctlSetConfig(uint32_t channelId, void* input, void* output) {
    if (channelId == kAnyChannel)
        return ERR_INVALID_CHANNEL_ID;
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return ERR_INVALID_CHANNEL_ID;
    // Needs the channel's protocol, so it follows the lookup: an unknown id gives
    // ERR_INVALID_CHANNEL_ID, and a known channel of this protocol is refused before its turn lock
    // is taken.
    if (channel.Channel->ProtocolId() == 0x8206)
        return ERR_IOCTL_ID_NOT_SUPPORTED;
    LOG_WRITE(1, "ProtocolID :0x%08x,IoctlID :0x02(SetConfig)", channel.Channel->ProtocolId());
    // The channel's SET_CONFIG calls one after another, each with its own
    // values and the box's verdict on them.
    const std::lock_guard<std::mutex> turn(channel.Channel->ConfigTurn());
    // The lock is held for the whole call. Locals are destroyed in reverse order, so the mutex is
    // released before the ChannelRef lets go of the channel it was obtained from.
    return channel.Channel->SetConfig(static_cast<SCONFIG_LIST*>(input), output);
}

int32_t DeviceChannelAPIFunc::IoctlChannelClass(uint32_t channelId, uint32_t ioctlId, void* input,
                                                void* output) {
    const ChannelRef channel = FindChannel(channelId, false);
    // With a channel, all pointer and class checks are left to RunChannelClassIoctl. The switch
    // below must give the same order of errors when there is none.
    if (channel)
        return RunChannelClassIoctl(*channel.Channel, ioctlId, input, output);
    // No channel has the id: the checks made before the lookup still come
    // first, and a row refusing channels of another class refuses this too.
    switch (ioctlId) {
        case FIVE_BAUD_INIT:
        case FAST_INIT:
            return input == nullptr || output == nullptr ? ERR_NULL_PARAMETER : ERR_INVALID_CHANNEL_ID;
        case 0x8009:
        case 0x800B:
            return input == nullptr ? ERR_NULL_PARAMETER : ERR_DEVICE_NOT_CONNECTED;
        case 0x800A: {
            const auto* bytes = static_cast<const SBYTE_ARRAY*>(input);
            if (bytes == nullptr)
                return ERR_NULL_PARAMETER;
            // The null test on bytes has to come first, since this reads the structure. With no
            // channel, 10 bytes give ERR_IOCTL_VALUE_NOT_SUPPORTED, while 11 bytes with a data
            // pointer give ERR_DEVICE_NOT_CONNECTED.
            return bytes->NumOfBytes != 11 || bytes->BytePtr == nullptr ? ERR_IOCTL_VALUE_NOT_SUPPORTED
                                                                        : ERR_DEVICE_NOT_CONNECTED;
        }
        case 0x8011:
        case 0x8012:
            return ERR_INVALID_CHANNEL_ID;
        default:  // the lookup-table rows
            return ERR_DEVICE_NOT_CONNECTED;
    }
}

int32_t DeviceChannelAPIFunc::IoctlClearRxBuffer(uint32_t channelId, void*, void*) {
    // Both pointers are ignored here, unlike the two clearing handlers below, which refuse a call
    // that passes either one.
    if (channelId == kAnyChannel)
        return ERR_INVALID_CHANNEL_ID;
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return ERR_INVALID_CHANNEL_ID;
    return channel.Channel->ClearRxBuffer();
}

int32_t DeviceChannelAPIFunc::IoctlClearPeriodicMsgs(uint32_t channelId, void* input, void* output) {
    // This IOCTL takes no arguments, and a stray pointer is reported ahead of a bad channel id.
    if (input != nullptr || output != nullptr)
        return ERR_NULL_REQUIRED;
    if (channelId == kAnyChannel)
        return ERR_INVALID_CHANNEL_ID;
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return ERR_INVALID_CHANNEL_ID;
    channel.Channel->ClearPeriodicMsgs();
    return STATUS_NOERROR;
}

int32_t DeviceChannelAPIFunc::IoctlClearMsgFilters(uint32_t channelId, void* input, void* output) {
    if (input != nullptr || output != nullptr)
        return ERR_NULL_REQUIRED;
    if (channelId == kAnyChannel)
        return ERR_INVALID_CHANNEL_ID;
    // Searches the listed physical channels instead of using FindChannel, because ClearBoxFilters
    // is called on the physical channel type. An id that is not listed gets
    // ERR_IOCTL_ID_NOT_SUPPORTED.
    const std::shared_ptr<BasePhysicalProtocolChannel> channel = FindListedChannel(channelId);
    if (!channel)
        return ERR_IOCTL_ID_NOT_SUPPORTED;
    return channel->ClearBoxFilters(0, true);
}

int32_t DeviceChannelAPIFunc::IoctlBusOn(uint32_t channelId) {
    if (channelId == kAnyChannel)
        return ERR_INVALID_CHANNEL_ID;
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return ERR_INVALID_CHANNEL_ID;
    const uint32_t protocolId = channel.Channel->ProtocolId();
    // The protocol alone decides the answer. Nothing is called on the channel, so success leaves
    // its state unchanged.
    if (protocolId != 5 && protocolId != 0x800F && protocolId != 0x8011)
        return ERR_IOCTL_ID_NOT_SUPPORTED;
    return STATUS_NOERROR;
}

// ---- Repeat messages ----

int32_t DeviceChannelAPIFunc::IoctlStartRepeatMessage(uint32_t channelId, void* input, void* output) {
    // The setup holds three messages: 0 is the one to repeat, 1 the mask and 2 the pattern. They
    // are checked, the box frame is built once, a pass filter is started from mask and pattern,
    // and the finished item goes to the channel last.
    if (input == nullptr || output == nullptr)
        return ERR_NULL_PARAMETER;
    if (channelId == kAnyChannel)
        return ERR_INVALID_CHANNEL_ID;
    const ChannelRef channel = FindChannel(channelId, false);
    if (!channel)
        return static_cast<int32_t>(kNone);
    const auto* setup = static_cast<const REPEAT_MSG_SETUP*>(input);
    LOG_WRITE(1, "=======REPEAT_MSG_SETUP======= ");
    LOG_WRITE(1, "TimeInterval :0x%08x,Condition:0x%08x", static_cast<unsigned>(setup->TimeInterval),
              static_cast<unsigned>(setup->Condition));
    const char* titles[3] = {
        "=======Repeat Message======= ", "=======Mask Message======= ", "=======pattern message======= "};
    // Logged ahead of the interval and message checks, so a setup that is refused by them still
    // appears in the log.
    for (int n = 0; n < 3; ++n) {
        LOG_WRITE(1, "%s", titles[n]);
        LogPassThruMsg(&setup->RepeatMsgData[n]);
    }
    if (setup->TimeInterval < 5 || setup->TimeInterval > 65535)
        return ERR_TIME_INTERVAL_NOT_SUPPORTED;
    const PASSTHRU_MSG& message = setup->RepeatMsgData[0];
    const PASSTHRU_MSG& mask = setup->RepeatMsgData[1];
    const PASSTHRU_MSG& pattern = setup->RepeatMsgData[2];
    // Mask and pattern are paired byte by byte in a filter, so they need equal lengths. The
    // repeated message may have a different one.
    if (mask.DataLength != pattern.DataLength)
        return ERR_INVALID_MSG;
    uint32_t flagWord = 0;
    // Runs before any id or filter is taken, so flags the channel refuses end the call with
    // nothing to undo. The resulting flagWord goes into BuildTxFrame below.
    const int32_t flags = channel.Channel->GetTxFlags(&message, &flagWord);
    if (flags != STATUS_NOERROR)
        return flags;
    if (message.DataBuffer == nullptr || mask.DataBuffer == nullptr || pattern.DataBuffer == nullptr)
        return ERR_INVALID_MSG;
    // A length beyond its buffer is refused here, for instance 12 bytes claimed in a buffer of 8.
    // MessageData would otherwise shorten it silently, and the message sent would not be the one
    // asked for.
    for (const PASSTHRU_MSG* msg : {&message, &mask, &pattern}) {
        if (msg->DataLength > msg->DataBufferSize)
            return ERR_INVALID_MSG;
    }
    RepeatMsgItem item;
    item.Mask = MessageData(mask);
    item.Pattern = MessageData(pattern);
    ByteBuffer data = MessageData(message);
    // Works on the local copy through a pointer, so the caller's message is not altered. It must
    // come before BuildTxFrame, which takes the prepared data.
    const int32_t prepared = channel.Channel->PrepareTxData(&data);
    if (prepared != STATUS_NOERROR)
        return prepared;
    // The channel builds the inner frame from flags, data and handle, and the codec wraps it for
    // the box. The result is stored in the item, so later use does not depend on the caller's
    // buffers.
    item.Frame = GetBoxFrameCodec().BuildFrame(
        channel.Channel->BuildTxFrame(flagWord, data, static_cast<uint32_t>(message.MsgHandle)));
    if (item.Frame.Size() == 0)
        return ERR_INVALID_MSG;
    item.MsgHandle = static_cast<uint32_t>(message.MsgHandle);
    item.IntervalMs = static_cast<uint32_t>(setup->TimeInterval);
    // Only the low byte is kept: a Condition of 0x101 is stored as 1.
    item.Condition = static_cast<uint8_t>(setup->Condition & 0xFF);
    // Incremented first, so a counter at 4 gives id 5 and the counter holds the last id given out.
    item.MsgId = ++channel.Channel->RepeatIdCounter();
    item.Active = 1;
    // FindRepeatChannel looks in this set before anything else; without the entry, a query or stop
    // for this channel is answered with kNone.
    if (m_Device != nullptr)
        m_Device->RepeatChannels().Add(channelId);
    unsigned long filterId = 0;
    // Goes straight to the channel, not through this class's StartMsgFilter, so the limit of 1 to
    // 12 bytes is not applied here.
    const int32_t filtered =
        channel.Channel->StartMsgFilter(channelId, PASS_FILTER, &mask, &pattern, &filterId);
    if (filtered != STATUS_NOERROR)
        return filtered;
    item.FilterId = static_cast<uint32_t>(filterId);
    // Copied out because the next statement moves the item away, and the id is still needed for
    // the log and the caller.
    const uint32_t id = item.MsgId;
    // Added only once the filter runs and FilterId is filled in, so the channel does not hold an
    // item without its filter.
    channel.Channel->AddRepeatMsg(std::move(item));
    LOG_WRITE(1, "MsgID :0x%08x", id);
    *static_cast<unsigned long*>(output) = id;
    return STATUS_NOERROR;
}

// The checks QUERY and STOP_REPEAT_MESSAGE share: 4 for a null id, 2 for
// the any-channel id, 0xFFFFFFFF for a channel without repeat messages or
// gone. On 0 *channel and *msgId are set (and the id is logged).
int32_t DeviceChannelAPIFunc::FindRepeatChannel(uint32_t channelId, const void* input, ChannelRef* channel,
                                                uint32_t* msgId) {
    if (input == nullptr)
        return ERR_NULL_PARAMETER;
    if (channelId == kAnyChannel)
        return ERR_INVALID_CHANNEL_ID;
    // Membership is tested before the lookup, so a channel on which no repeat message was set up
    // is turned away without a search.
    if (m_Device == nullptr || !m_Device->RepeatChannels().Contains(channelId))
        return static_cast<int32_t>(kNone);
    *channel = FindChannel(channelId, false);
    if (!*channel)
        return static_cast<int32_t>(kNone);
    *msgId = static_cast<uint32_t>(*static_cast<const unsigned long*>(input));
    LOG_WRITE(1, "MsgID :0x%08x", *msgId);
    return STATUS_NOERROR;
}

int32_t DeviceChannelAPIFunc::IoctlQueryRepeatMessage(uint32_t channelId, void* input, void* output) {
    // The shared checks cover only the input, so the output pointer is tested here.
    // STOP_REPEAT_MESSAGE returns nothing through its output and has no such test.
    if (output == nullptr)
        return ERR_NULL_PARAMETER;
    ChannelRef channel;
    uint32_t id = 0;
    const int32_t found = FindRepeatChannel(channelId, input, &channel, &id);
    if (found != STATUS_NOERROR)
        return found;
    uint32_t status = 0;
    const int32_t result = channel.Channel->QueryRepeatMsg(id, &status);
    // The caller's output is written on success only; an error from the channel is passed on and
    // leaves it untouched.
    if (result == STATUS_NOERROR) {
        *static_cast<unsigned long*>(output) = status;
        LOG_WRITE(1, "Status :0x%08x", status);
    }
    return result;
}

int32_t DeviceChannelAPIFunc::IoctlStopRepeatMessage(uint32_t channelId, void* input, void*) {
    ChannelRef channel;
    uint32_t id = 0;
    const int32_t found = FindRepeatChannel(channelId, input, &channel, &id);
    if (found != STATUS_NOERROR)
        return found;
    return channel.Channel->StopRepeatMsg(id);
}

// ---- Receive routing ----

uint32_t DeviceChannelAPIFunc::ClassifyReplyFrame(uint32_t boxProtocol, uint32_t statusWord) {
    // Replies of other box protocols have no routing bytes to cut, so they stay whole and go to
    // the physical channel.
    if (boxProtocol != 4 && boxProtocol != 14 && boxProtocol != 17 && boxProtocol != 43)
        return 0;
    // The box puts its routing bytes into the reply of every channel command
    // of the CAN group, so that the offsets of each reply hold whatever the
    // protocol code.
    switch (statusWord) {
        case 0x0901:
        case 0x0902:
        case 0x0903:
        case 0x0904:
        case 0x0905:
        case 0x0909:
        case 0x090A:
        case 0x090B:
            // Kind 1: one byte with the child index follows the five naming bytes.
            return 1;
        case 0x0906:
            // Kind 2: a configuration reply, with either the long target cell or the single index
            // byte. RouteReplyFrame tells the two apart by the bytes themselves.
            return 2;
        case 0x0908:
            // Kind 3: the child index byte is followed by a four-byte message handle.
            return 3;
        default:
            return 0;
    }
}

ChannelRef DeviceChannelAPIFunc::RouteReplyFrame(ByteBuffer& frame, uint32_t* msgHandle) {
    ChannelRef none;
    // Guarantees that both cuts below stay within the frame. The smallest frame that can be routed
    // has 13 bytes: 7 of header, 5 of payload and the checksum.
    if (frame.Size() <= kFrameHeaderBytes)
        return none;
    // The frame becomes its payload in place, without the header and the
    // checksum, and later loses the routing bytes the same way: this runs
    // for every frame the box sends.
    frame.Erase(frame.Size() - 1, 1);
    frame.Erase(0, kFrameHeaderBytes);
    // An alias and not a copy, so its indexes shift with each Erase. Everything read through p has
    // to be read before the routing bytes are cut.
    const ByteBuffer& p = frame;
    // Command, sub-command, operation, slot and box protocol code name the
    // channel; the box's short replies (a status word after them) are as
    // much the channel's as its long ones.
    if (p.Size() < kRoutingHeaderBytes)
        return none;
    // Payload bytes 1 and 2 form the word, high byte first: 09 and 08 give 0x0908, which is kind 3
    // for a box protocol of the CAN group.
    const uint32_t kind = ClassifyReplyFrame(p.At(4), (uint32_t(p.At(1)) << 8) | p.At(2));
    const std::shared_ptr<BasePhysicalProtocolChannel> physical = PhysicalChannelAt(p.At(3));
    if (!physical)
        return none;
    ChannelRef found;
    found.Listed = physical;
    found.Channel = physical.get();
    uint32_t child = 0;
    uint32_t keepFrom = 0;  // 0: the payload stays as it is
    // The long form is marked by 11 11 at bytes 6 and 7 and carries the child as four bytes, high
    // byte first. Bytes 00 00 00 02 give child 2. The size test comes first because bytes up to 11
    // are read.
    if (kind == 2 && p.Size() >= 12 && p.At(6) == 0x11 && p.At(7) == 0x11) {
        child = (uint32_t(p.At(8)) << 24) | (uint32_t(p.At(9)) << 16) | (uint32_t(p.At(10)) << 8) | p.At(11);
        keepFrom = 12;
    } else if (kind == 1 || kind == 2) {
        // A configuration reply without the target cell carries the child
        // index alone, as the other commands' replies do.
        if (p.Size() < 6)
            return none;
        child = p.At(5);
        keepFrom = 6;
    } else if (kind == 3) {
        if (p.Size() < 10)
            return none;
        // The handle follows the index: bytes 00 00 01 02 give 0x102. It is the only kind that
        // sets *msgHandle, so the caller's starting value stands for the others.
        child = p.At(5);
        if (msgHandle != nullptr)
            *msgHandle =
                (uint32_t(p.At(6)) << 24) | (uint32_t(p.At(7)) << 16) | (uint32_t(p.At(8)) << 8) | p.At(9);
        keepFrom = 10;
    }
    // The five bytes that name the channel stay; the routing bytes after
    // them go.
    if (keepFrom != 0)
        frame.Erase(5, keepFrom - 5);
    if (frame.Size() > kMaxRoutedPayload)
        return none;
    // Child 0 means the physical channel itself, already set in found. Another index must resolve
    // to a logical channel.
    if (child != 0) {
        // Only the long form can exceed this, as the other kinds carry the index in one byte.
        if (child > 0xFFFF)
            return none;
        // The shared pointer is stored in the reference so the child outlives the lookup. A reply
        // for a child that is gone is dropped and does not fall back to the physical channel.
        found.Child = physical->GetLogicalChannelShared(child);
        if (!found.Child)
            return none;
        found.Channel = found.Child.get();
    }
    return found;
}

void DeviceChannelAPIFunc::DeliverReplyFrame(ByteBuffer frame) {
    // The reference holds the physical channel and the logical child for the
    // whole push, so a LogicalDisconnect on another thread cannot delete the
    // child while it still signals its reader.
    uint32_t msgHandle = 0;
    // Taken before the routing cuts the header off: a reply carries its
    // request's.
    const uint8_t sequence = frame.At(common::kFrameSequenceAt);
    const ChannelRef channel = RouteReplyFrame(frame, &msgHandle);
    // A frame that could not be routed is dropped silently. The frame was taken by value and
    // trimmed in place, so it can be moved to the channel without another copy.
    if (channel)
        channel.Channel->PushRecvFrame(std::move(frame), msgHandle, sequence);
}

void DeviceChannelAPIFunc::DeliverDataFrame(const ByteBuffer& frame) {
    // Box data frames (7E) serve the Ethernet channel, its IPv4 channel and
    // their sockets; the Ethernet channel routes them in its tree.
    std::shared_ptr<BasePhysicalProtocolChannel> ethernet;
    {
        // Held only while the shared pointer is copied. Delivery runs outside the lock, so it does
        // not block the channel lists, and the copy keeps the channel alive meanwhile.
        std::lock_guard<std::mutex> lock(m_ListLock);
        if (!m_Ethernet.empty())
            ethernet = m_Ethernet.front();
    }
    // The cast gives null for an empty pointer as well as for another channel type, so without an
    // Ethernet channel the frame is simply dropped.
    if (auto* channel = dynamic_cast<EthernetProtocolChannel*>(ethernet.get()))
        channel->DeliverIpFrame(frame);
}

}  // namespace pelloran50
