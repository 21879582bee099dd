/*
 * Answers a 40 09 request in two stages: a configured non-zero status is returned at once,
 * otherwise Apply checks the request and edits the channel map, and StatusReply builds the frame
 * from the outcome. Copies of a model and its installed handler hold the same State through a
 * shared pointer, so a status set on one copy governs the answers of another. The methods that
 * read or change the maps take State's mutex, while the helpers in the unnamed namespace take no
 * lock and rely on the caller's.
 */
#include "tools/boxsim/ChannelModel.h"

#include <mutex>

namespace boxsim {

struct ChannelModel::State {
    mutable std::mutex mutex;
    std::map<uint8_t, uint32_t> statuses;  // by operation; absent: 0
    std::map<uint8_t, Channel> channels;
};

namespace {

constexpr uint8_t kChannelCommand = 0x40;
constexpr uint8_t kChannelSub = 0x09;

// Big-endian and without a bounds check: the caller makes sure that at + 1 lies inside the data.
uint16_t Get16(const std::vector<uint8_t>& data, size_t at) {
    return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

uint32_t Get32(const std::vector<uint8_t>& data, size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
           uint32_t{data[at + 3]};
}

// Needs three data bytes, which Answer() has checked. Status 0x22 for a request that starts 06 05
// 01 gives the data 06 05 01 00 00 00 22.
Frame StatusReply(const Frame& request, uint32_t status) {
    return Reply(request, {request.data[0], request.data[1], request.data[2],
                           static_cast<uint8_t>(status >> 24), static_cast<uint8_t>(status >> 16),
                           static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)});
}

bool IsModelled(uint8_t op) {
    return op == ChannelModel::kPinsAndBaud || op == ChannelModel::kClose || op == ChannelModel::kCells ||
           op == ChannelModel::kConnect || op == ChannelModel::kRelease;
}

// Applies an accepted operation; false when the request is too short for
// it or configures a channel that is not open (nothing changes then).
bool Apply(std::map<uint8_t, ChannelModel::Channel>& channels, const std::vector<uint8_t>& data) {
    const uint8_t op = data[0];
    const uint8_t number = data[1];
    const uint8_t phys = data[2];
    switch (op) {
        case ChannelModel::kConnect: {
            // A fresh Channel replaces one already held under this number, so a repeated connect
            // drops its cells, pins and slot.
            ChannelModel::Channel channel;
            channel.phys = phys;
            channel.kind = data.size() > 3 ? data[3] : 0;
            channels[number] = channel;
            return true;
        }
        case ChannelModel::kCells: {
            if (data.size() < 4)
                return false;
            const size_t count = data[3];
            // Two cells need 4 + 6 * 2 = 16 bytes. Both tests come before the first push_back, so
            // a refused request leaves no partial list, and count() keeps operator[] below from
            // creating a channel.
            if (data.size() < 4 + 6 * count || channels.count(number) == 0)
                return false;
            ChannelModel::Channel& channel = channels[number];
            for (size_t i = 0; i < count; ++i) {
                // For i = 1 the id is in data bytes 10 and 11 and the value in bytes 12 to 15.
                const ChannelModel::Cell cell{Get16(data, 4 + 6 * i), Get32(data, 6 + 6 * i)};
                channel.cells.push_back(cell);
                // A later slot cell overrides an earlier one. Only the low byte is kept, so the
                // value 0x0102 gives slot 2.
                if (cell.id == ChannelModel::kControllerSlotCell)
                    channel.controllerSlot = static_cast<uint8_t>(cell.value);
            }
            return true;
        }
        case ChannelModel::kPinsAndBaud: {
            if (data.size() < 10 || channels.count(number) == 0)
                return false;
            ChannelModel::Channel& channel = channels[number];
            channel.pinsSet = true;
            channel.pins = Get16(data, 3);
            channel.baud = Get32(data, 5);
            channel.pinsFlag = data[9];
            // Reset first, so that a request of 10 to 13 bytes, which carries no rate, does not
            // leave an earlier request's rate in place.
            channel.fdDataPhaseRate.reset();
            if (data.size() >= 14)
                channel.fdDataPhaseRate = Get32(data, 10);
            return true;
        }
        case ChannelModel::kClose: {
            // The channel stays in the map with its cells and last pin values. Closing a number
            // that is not open is accepted too.
            auto found = channels.find(number);
            if (found != channels.end())
                found->second.pinsSet = false;
            return true;
        }
        case ChannelModel::kRelease:
            channels.erase(number);
            return true;
        default:
            return false;
    }
}

}  // namespace

ChannelModel::ChannelModel() : m_State(std::make_shared<State>()) {}

void ChannelModel::Install(BoxSimulator& simulator) const {
    ChannelModel model = *this;  // shares the state
    simulator.SetHandler(kChannelCommand, kChannelSub,
                         [model](const Frame& request) { return model.Answer(request); });
}

std::vector<Frame> ChannelModel::Answer(const Frame& request) const {
    // Comes before the status lookup, so a status set for an operation outside IsModelled() has no
    // effect. The size test guards the three bytes that StatusReply() and Apply() read unchecked.
    if (request.cmd != kChannelCommand || request.sub != kChannelSub || request.data.size() < 3 ||
        !IsModelled(request.data[0])) {
        return BoxSimulator::DefaultReply(request);
    }
    // Held over the lookup and Apply(), so a reader on another thread never sees a half-applied
    // request.
    std::lock_guard lock(m_State->mutex);
    const auto configured = m_State->statuses.find(request.data[0]);
    const uint32_t status = configured == m_State->statuses.end() ? 0 : configured->second;
    if (status != 0)
        return {StatusReply(request, status)};
    if (!Apply(m_State->channels, request.data))
        return {StatusReply(request, kBadRequestStatus)};
    return {StatusReply(request, 0)};
}

void ChannelModel::SetStatus(uint8_t op, uint32_t status) {
    std::lock_guard lock(m_State->mutex);
    m_State->statuses[op] = status;
}

void ChannelModel::ClearStatuses() {
    std::lock_guard lock(m_State->mutex);
    m_State->statuses.clear();
}

std::optional<ChannelModel::Channel> ChannelModel::Get(uint8_t channel) const {
    std::lock_guard lock(m_State->mutex);
    const auto found = m_State->channels.find(channel);
    if (found == m_State->channels.end())
        return std::nullopt;
    // A copy made under the lock: later requests do not change what the caller holds.
    return found->second;
}

std::map<uint8_t, ChannelModel::Channel> ChannelModel::Channels() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->channels;
}

}  // namespace boxsim
