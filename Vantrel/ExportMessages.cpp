// PassThruReadMsgs, PassThruWriteMsgs and PassThruQueueMsgs: the gates in
// front of the protocol layer's message operations.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/ProtocolFamilies.h"
#include "Src/J2534/TransformProtocol.h"
#include "Vantrel/ChannelConnect.h"
#include "Vantrel/DeviceTable.h"
#include "Vantrel/ExportGuard.h"
#include "Vantrel/ExportLog.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "include/j2534/j2534_v0404.h"

using namespace pelloran32;

namespace {

// Logged by PassThruReadMsgs when the ChannelID names no connected channel.
constexpr const char* kInvalidChannelLine =
    "------------------------------   J2534_ERR_INVALID_CHANNEL_ID  --------------------------------";
// Time the box is given on top of the caller's time-out: a remote box's
// confirmation, a remote or newer box's received messages.
constexpr uint32_t kRemoteWriteExtraMs = 1500;
// Can be added twice to one read, once for each of the two conditions there.
constexpr uint32_t kReadExtraMs = 100;

ErrorMessage& Status() {
    return ErrorMessage::GetInstance();
}

// Adds in 64 bits and stops at the largest 32-bit value instead of wrapping: 4294967290 plus 100
// gives 4294967295, where a 32-bit sum would give 94.
uint32_t AddMs(uint64_t timeoutMs, uint32_t extraMs) {
    return static_cast<uint32_t>(
        std::min<uint64_t>(timeoutMs + extraMs, std::numeric_limits<uint32_t>::max()));
}

// Where unsigned long has 64 bits, a plain cast would turn 0x100000000 into 0, a wait into no
// wait; this gives the largest 32-bit value.
uint32_t ClampMs(unsigned long timeoutMs) {
    return AddMs(timeoutMs, 0);
}

// The top four bits of the id, so 0x21000006 gives slot 2.
uint8_t SlotOf(unsigned long channelId) {
    return static_cast<uint8_t>(ChannelIdSlot(static_cast<uint32_t>(channelId)));
}

uint32_t ProtocolOf(unsigned long channelId) {
    return ChannelIdProtocol(static_cast<uint32_t>(channelId));
}

// A failure that came with the loss of the transport is reported as such.
// While a close is under way (GlobalStop) the device may be going away under
// a call that the close has just woken: it is not touched then.
long Finish(const DeviceRef& device, int32_t status) {
    // The order matters: GlobalStop is read before the device, so that during a close the status
    // is returned without asking it.
    if (status != 0 && !GlobalStop.load() && !device->IsConnected()) {
        LOG_PRINT("%s", kNotConnectedLine);
        return ERR_DEVICE_NOT_CONNECTED;
    }
    return status;
}

long NotOpen() {
    LOG_PRINT("%s", kNotOpenLine);
    return Status().SetStatus(ERR_DEVICE_NOT_OPEN);
}

}  // namespace

// Tests channel and connection before the pointers, so a bad id with a null pMsg is reported as a
// bad channel. PassThruWriteMsgs tests its pointers first.
PELLORAN_EXPORT long PTAPI PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                            unsigned long* pNumMsgs, unsigned long Timeout) try {
    if (!LibraryOpen.load())
        return NotOpen();
    DeviceRef device = DeviceOfOpenChannel(ChannelID);
    // The count is set to 0 so that the caller does not take its request for a number of received
    // messages. It may be null here, as the pointer check comes later.
    if (device == nullptr) {
        if (pNumMsgs != nullptr)
            *pNumMsgs = 0;
        LOG_PRINT("%s", kInvalidChannelLine);
        return Status().SetStatus(ERR_INVALID_CHANNEL_ID);
    }
    if (!device->IsConnected()) {
        LOG_PRINT("%s", kNotConnectedLine);
        return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);
    }
    if (pMsg == nullptr || pNumMsgs == nullptr) {
        LOG_PRINT("pMsg == NULL || pNumMsgs == NULL");
        return Status().SetStatus(ERR_NULL_PARAMETER);
    }
    // With a Timeout of 50 and both flags set the box gets 250 ms. A Timeout of 0 stays 0 under
    // remote diagnosis, which keeps a poll from waiting.
    uint32_t timeoutMs = ClampMs(Timeout);
    if (RemoteDiagnosis.load() && timeoutMs > 0)
        timeoutMs = AddMs(timeoutMs, kReadExtraMs);
    // Unlike the remote case this also applies to a Timeout of 0, which becomes 100 ms.
    if (BoxModelFlag.load())
        timeoutMs = AddMs(timeoutMs, kReadExtraMs);
    const int32_t status = Status().SetStatus(device->Protocol()->PassThruReadMsgs(
        SlotOf(ChannelID), ProtocolOf(ChannelID), pMsg, pNumMsgs, timeoutMs));
    return Finish(device, status);
} catch (...) {
    return ExportFailed("PassThruReadMsgs");
}

// Pointers and the first message's ProtocolID are checked before the channel is looked up, so
// those errors win over a bad id.
PELLORAN_EXPORT long PTAPI PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                             unsigned long* pNumMsgs, unsigned long Timeout) try {
    if (!LibraryOpen.load())
        return NotOpen();
    const uint32_t protocolId = ProtocolOf(ChannelID);
    // Everything below reads *pNumMsgs, the log lines included, so this has to stay in front.
    if (pMsg == nullptr || pNumMsgs == nullptr) {
        LOG_PRINT(
            "----- PassThruWriteMsgs() ERR_NULL_PARAMETER: pMsg == NULL|| pNumMsgs == NULL, "
            "ChannelID=0x%08x, "
            "ProtocolID=0x%08x, *pNumMsgs = %d",
            static_cast<unsigned>(ChannelID), static_cast<unsigned>(protocolId),
            pNumMsgs != nullptr ? static_cast<int>(*pNumMsgs) : 0);
        return Status().SetStatus(ERR_NULL_PARAMETER);
    }
    // Only the first message is tested; a write of none has none to test.
    if (*pNumMsgs != 0 && pMsg->ProtocolID != protocolId &&
        !(IsIso15765Protocol(protocolId) && IsRawCanProtocol(pMsg->ProtocolID))) {
        // Reached when the first message names another protocol; the one exception is a raw CAN
        // message on an ISO 15765 channel, which passes. The reverse is refused.
        LOG_PRINT(
            "----- PassThruWriteMsgs() ERR_MSG_PROTOCOL_ID: pMsgProtocolID=0x%08x,ChannelID=0x%08x, "
            "ProtocolID=0x%08x",
            static_cast<unsigned>(pMsg->ProtocolID), static_cast<unsigned>(ChannelID),
            static_cast<unsigned>(protocolId));
        return Status().SetStatus(ERR_MSG_PROTOCOL_ID);
    }
    LOG_PRINT(
        "----- PassThruWriteMsgs() ----- %s ChannelID=0x%08x, ProtocolID=0x%08x, *pNumMsgs = %d, Need "
        "Timeout = %d",
        kApiBeginMarker, static_cast<unsigned>(ChannelID), static_cast<unsigned>(protocolId),
        static_cast<int>(*pNumMsgs), static_cast<int>(Timeout));
    DeviceRef device = DeviceOfOpenChannel(ChannelID);
    if (device == nullptr) {
        *pNumMsgs = 0;
        return Status().SetStatus(ERR_INVALID_CHANNEL_ID);
    }
    if (!device->IsConnected())
        return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);
    // The remote extra is added even to 0, so a remote write with a Timeout of 0 gets 1500 ms.
    uint32_t timeoutMs = ClampMs(Timeout);
    if (RemoteDiagnosis.load())
        timeoutMs = AddMs(timeoutMs, kRemoteWriteExtraMs);
    // pNumMsgs goes on to the protocol layer as the request count.
    const int32_t status = Status().SetStatus(
        device->Protocol()->PassThruWriteMsgs(SlotOf(ChannelID), protocolId, pMsg, pNumMsgs, timeoutMs));
    LOG_PRINT("----- PassThruWriteMsgs() ----- <<<<<<<<<<<<<<<<<api_end<<<<<<<<<<<<<<<<  Status %08x\r\n",
              static_cast<unsigned>(status));
    return Finish(device, status);
} catch (...) {
    return ExportFailed("PassThruWriteMsgs");
}

// Uses the same protocol-layer write as PassThruWriteMsgs, but with a time-out of 0 and no remote
// extra.
PELLORAN_EXPORT long PTAPI PassThruQueueMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                             unsigned long* pNumMsgs) try {
    if (!LibraryOpen.load())
        return NotOpen();
    LOG_PRINT("----- PassThruQueueMsgs ----- %s", kApiBeginMarker);
    DeviceRef device = DeviceOfOpenChannel(ChannelID);
    // As in a read, a bad id sets the count to 0 when there is one.
    if (device == nullptr) {
        if (pNumMsgs != nullptr)
            *pNumMsgs = 0;
        return Status().SetStatus(ERR_INVALID_CHANNEL_ID);
    }
    if (!device->IsConnected())
        return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);
    // The protocol layer still adds its transmit compensation to this 0.
    const int32_t status = Status().SetStatus(
        device->Protocol()->PassThruWriteMsgs(SlotOf(ChannelID), ProtocolOf(ChannelID), pMsg, pNumMsgs, 0));
    LOG_PRINT("----- PassThruQueueMsgs ----- %s", kApiEndMarker);
    return Finish(device, status);
} catch (...) {
    return ExportFailed("PassThruQueueMsgs");
}

// A signature that no longer matches its function pointer type fails the build here.
static_assert(std::is_same_v<decltype(&PassThruReadMsgs), PTREADMSGS>);
static_assert(std::is_same_v<decltype(&PassThruWriteMsgs), PTWRITEMSGS>);
static_assert(std::is_same_v<decltype(&PassThruQueueMsgs), PTQUEUEMSGS>);
