// What the library notes about channel-connect requests as they leave: the
// pins in use, a flagged copy for a later single-wire CAN connect, and the
// last request of each CAN controller slot's holder.
#include "Src/J2534/ConnectBookkeeping.h"

#include <cstring>
#include <mutex>

#include "Src/DiagPlatform/DiagPlatformStack.h"
#include "Src/DiagPlatform/RingBuffer.h"
#include "Src/J2534/ProtocolFamilies.h"
#include "Src/J2534/ProtocolModule.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {

// Freed at the end of the unload hook, which runs after the process's static destructors
// and still empties them.
std::map<uint8_t, PinSlotRecord>& PinSlotTable =
    *common::FreeAtUnload(new std::map<uint8_t, PinSlotRecord>());
std::map<uint8_t, SavedConnectFrame>& SavedConnectFrames =
    *common::FreeAtUnload(new std::map<uint8_t, SavedConnectFrame>());
std::atomic<bool> Pins6And14InUse{false};
std::atomic<bool> Pin1InUse{false};

void ClearConnectTables() {
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    PinSlotTable.clear();
    SavedConnectFrames.clear();
}

namespace {

// A channel-connect request: 40 09 [01, channel, physical layer, pin word (2),
// baud (4), flag] (the FD protocols append a 4-byte data-phase rate).
// Offsets are those of the framed request.
constexpr uint8_t kConnectSubCommand = 0x09;
constexpr uint8_t kConnectKind = 0x01;
constexpr std::size_t kDataStart = 9;
constexpr std::size_t kConnectChannel = 10;
constexpr std::size_t kConnectFlag = 18;
// Flag byte value that tells the box a single-wire CAN channel shares the
// connector with the pins 6/14 channel.
constexpr uint8_t kSharedPinsFlag = 0x10;

bool IsConnectRequest(const DiagPlatformFrame& request) {
    return request.Cmd == kCmdOperation && request.SubCmd == kConnectSubCommand && request.Length >= 1 &&
           request.Data != nullptr && request.Data[0] == kConnectKind;
}

// Copies the `written` bytes of `frame` (all but its XOR) into `copy` and
// completes it with the XOR; false when the whole frame does not fit.
bool CopyAsCompleteFrame(const uint8_t* frame, std::size_t written, uint8_t (&copy)[kSavedFrameSize],
                         uint16_t& length, bool setFlag) {
    if (written + 1 > kSavedFrameSize)
        return false;
    std::memset(copy, 0, sizeof copy);
    std::memcpy(copy, frame, written);
    if (setFlag)
        copy[kConnectFlag] = kSharedPinsFlag;
    copy[written] = DiagPlatformStack::CheckSum(copy + 2, static_cast<uint16_t>(written - 2));
    length = static_cast<uint16_t>(written + 1);
    return true;
}

// The bookkeeping proper, on `frame`, the encoded request: its `written`
// bytes followed by their XOR, which is kept right when the flag byte is set
// here. True when the flag byte was set.
bool KeepBookkeeping(uint8_t* frame, std::size_t written) {
    // The flag byte only exists in a request that reaches it; shorter ones
    // are neither changed nor kept with the flag.
    const bool hasFlag = written > kConnectFlag;
    bool flagged = false;

    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    const auto& channels = ChannelMap();

    if (!(Pins6And14InUse.load() && Pin1InUse.load())) {
        for (const auto& [channel, module] : channels) {
            if (module == nullptr)
                continue;
            if (module->Pins == kPins6And14) {
                Pins6And14InUse.store(true);
                if (Pin1InUse.load()) {
                    if (hasFlag) {
                        frame[written] ^= static_cast<uint8_t>(frame[kConnectFlag] ^ kSharedPinsFlag);
                        frame[kConnectFlag] = kSharedPinsFlag;
                        flagged = true;
                    }
                } else if (hasFlag && SavedConnectFrames.find(channel) == SavedConnectFrames.end()) {
                    SavedConnectFrame saved;
                    if (CopyAsCompleteFrame(frame, written, saved.Frame, saved.Length, true)) {
                        SavedConnectFrames.emplace(channel, saved);
                    }
                }
            } else if (module->Pins == kPin1Alone) {
                Pin1InUse.store(true);
            }
        }
    }

    // The slot record of the request's channel keeps the request as sent,
    // while the lowest channel of the map is a CAN-type one.
    if (written <= kConnectChannel)
        return flagged;
    bool lowestIsCanType = false;
    for (const auto& [channel, module] : channels) {
        if (module == nullptr)
            continue;
        lowestIsCanType = IsCanTypeProtocol(module->ProtocolID);
        break;
    }
    if (!lowestIsCanType)
        return flagged;
    const uint8_t requestChannel = frame[kConnectChannel];
    for (auto& [slot, record] : PinSlotTable) {
        if (record.Channel != requestChannel)
            continue;
        uint16_t length = 0;
        uint8_t copy[kSavedFrameSize];
        if (CopyAsCompleteFrame(frame, written, copy, length, false)) {
            std::memcpy(record.SavedFrame, copy, sizeof copy);
            record.SavedLength = length;
        }
        break;
    }
    return flagged;
}

}  // namespace

std::optional<FlaggedConnectRequest> KeepConnectBookkeeping(const DiagPlatformFrame& request) {
    if (!IsConnectRequest(request))
        return std::nullopt;
    // The copies are kept as the codec frames the request; a request the
    // codec would not frame is not sent, and nothing is noted of it.
    DiagPlatformFrame header;
    if (!DiagPlatformStack::RequestHeader(request, header))
        return std::nullopt;
    RingBuffer* ring = RingBufferCreate(kFrameRingSize, 1);
    if (ring == nullptr)
        return std::nullopt;
    std::optional<FlaggedConnectRequest> send;
    if (DiagPlatformStack::EncodeFrame(ring, &header)) {
        uint8_t* frame = RingBufferAt(ring, 0);
        const std::size_t written = static_cast<std::size_t>(RingBufferCount(ring)) - 1;  // without the XOR
        if (KeepBookkeeping(frame, written)) {
            send.emplace();
            send->Header = request;
            send->Data.assign(frame + kDataStart, frame + written);
        }
    }
    RingBufferFree(ring);
    return send;
}

}  // namespace pelloran32
