#include "tools/boxsim/LogicalLinkModel.h"

#include <algorithm>
#include <mutex>

#include "tools/boxsim/VehicleModel.h"

namespace boxsim {

struct LogicalLinkModel::State {
    mutable std::mutex mutex;
    std::vector<uint8_t> heldAddresses;
    std::vector<uint8_t> claims;
};

namespace {

constexpr uint8_t kChannelCommand = 0x40;
constexpr uint8_t kChannelSub = 0x09;
constexpr uint8_t kMessage = 0x08;
constexpr size_t kRoutedHeader = 14;  // 08 ch code child handle32 flag32 length16
// The NAME of the node that holds an address: arbitrary address capable,
// lower (so stronger) than any a test claims with.
const std::vector<uint8_t> kHolderName{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

bool IsCanGroup(uint8_t code) {
    return code == 4 || code == 14 || code == 17 || code == 43;
}

}  // namespace

LogicalLinkModel::LogicalLinkModel(Channel0500Model channels)
    : m_State(std::make_shared<State>()), m_Channels(std::move(channels)) {}

void LogicalLinkModel::Install(BoxSimulator& simulator) const {
    LogicalLinkModel model = *this;  // shares the state
    simulator.SetHandler(kChannelCommand, kChannelSub, [model](const Frame& request) { return model.Answer(request); });
}

std::vector<Frame> LogicalLinkModel::Answer(const Frame& request) const {
    std::vector<Frame> frames = m_Channels.Answer(request);
    const std::vector<uint8_t>& d = request.data;
    if (request.cmd != kChannelCommand || request.sub != kChannelSub || d.size() < kRoutedHeader ||
        d[0] != kMessage || !IsCanGroup(d[2]))
        return frames;
    const size_t length = (size_t{d[12]} << 8) | d[13];
    if (length < 4 || d.size() < kRoutedHeader + length)
        return frames;
    const uint8_t* bytes = d.data() + kRoutedHeader;
    if (bytes[1] != 0xEE || bytes[2] != 0xFF)
        return frames;
    const uint8_t address = bytes[3];
    bool held = false;
    {
        std::lock_guard lock(m_State->mutex);
        m_State->claims.push_back(address);
        held = std::find(m_State->heldAddresses.begin(), m_State->heldAddresses.end(), address) !=
               m_State->heldAddresses.end();
    }
    if (!held)
        return frames;
    std::vector<uint8_t> refusal{0x18, 0xEE, 0xFF, 0xFE};
    refusal.insert(refusal.end(), kHolderName.begin(), kHolderName.end());
    Frame frame = VehicleModel::MessageFrame(d[1], d[2], VehicleModel::kRx29BitId, 0, refusal);
    const std::vector<uint8_t> routing{d[3], 0x00, 0x00, 0x00, 0x00};
    frame.data.insert(frame.data.begin() + 3, routing.begin(), routing.end());
    frames.push_back(std::move(frame));
    return frames;
}

void LogicalLinkModel::HoldAddress(uint8_t address) {
    std::lock_guard lock(m_State->mutex);
    m_State->heldAddresses.push_back(address);
}

std::vector<uint8_t> LogicalLinkModel::Claims() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->claims;
}

}  // namespace boxsim
