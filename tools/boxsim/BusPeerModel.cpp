/*
 * Adds to the box's own answer to a 40 09 message request the frame that another bus node would
 * cause. The installed handler runs the box handler, then hands the same request to BusAnswer,
 * which parses it, consults the state and returns at most one frame. The result depends on earlier
 * calls: Contest must come before the claim it is to defeat, and a set-up before its teardown.
 * Copies of the model share one mutex-guarded state, so a test thread can prepare and query it
 * while the handler runs on the simulator's I/O thread.
 */
#include "tools/boxsim/BusPeerModel.h"

#include <iterator>
#include <mutex>
#include <set>

namespace boxsim {

struct BusPeerModel::State {
    mutable std::mutex mutex;
    std::set<uint8_t> contested;
    std::map<uint8_t, std::vector<uint16_t>> connections;  // channel -> keys, oldest first
};

namespace {

constexpr uint8_t kRequest = 0x40;
constexpr uint8_t kChannelSub = 0x09;
constexpr uint8_t kMessage = 0x08;
// Message bytes start after 08 ch phys flag32 length16.
constexpr size_t kMessageStart = 9;

// The defender's NAME in its competing claim.
constexpr uint8_t kDefenderName[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x80};

// The caller must make sure that data holds at + 4 bytes; nothing is checked here. Each byte is
// widened before its shift, so a top byte of 0x80 or more does not land in the sign bit of an int.
uint32_t Get32(const std::vector<uint8_t>& data, size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
           uint32_t{data[at + 3]};
}

// A received frame of the channel: 08 ch phys, status 0, stamp 0, the flag
// word, then `tail` (length and bytes as the layer has them).
Frame Received(uint8_t channel, uint8_t phys, uint32_t flagWord, const std::vector<uint8_t>& tail) {
    std::vector<uint8_t> data{0x08,
                              channel,
                              phys,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(flagWord >> 24),
                              static_cast<uint8_t>(flagWord >> 16),
                              static_cast<uint8_t>(flagWord >> 8),
                              static_cast<uint8_t>(flagWord)};
    data.insert(data.end(), tail.begin(), tail.end());
    // Sequence 0 instead of the request's, because the frame reports bus traffic and does not
    // answer the request.
    return BoxFrame(0, 0x80, kChannelSub, std::move(data));
}

}  // namespace

BusPeerModel::BusPeerModel() : m_State(std::make_shared<State>()) {}

void BusPeerModel::Install(BoxSimulator& simulator, BoxSimulator::Handler box) const {
    BusPeerModel model = *this;  // shares the state
    simulator.SetHandler(kRequest, kChannelSub, [model, box](const Frame& request) {
        // The box's frames come first, so its reply stays the answer's first frame, the one that
        // the staleReply and duplicateReply faults act on.
        std::vector<Frame> frames = box ? box(request) : BoxSimulator::DefaultReply(request);
        for (Frame& frame : model.BusAnswer(request))
            frames.push_back(std::move(frame));
        return frames;
    });
}

std::vector<Frame> BusPeerModel::BusAnswer(const Frame& request) const {
    const std::vector<uint8_t>& data = request.data;
    if (request.cmd != kRequest || request.sub != kChannelSub || data.size() < kMessageStart ||
        data[0] != kMessage)
        return {};
    const uint8_t channel = data[1];
    const uint8_t phys = data[2];
    const uint32_t flagWord = Get32(data, 3);
    const size_t length = (size_t{data[7]} << 8) | data[8];
    // The index tests below trust length, so it is checked against the real data first: an 18-byte
    // claim needs 27 bytes of request data. Surplus bytes are ignored.
    if (data.size() < kMessageStart + length)
        return {};
    const uint8_t* bytes = data.data() + kMessageStart;

    std::lock_guard lock(m_State->mutex);
    if (phys == kPhysJ1939 && flagWord == kClaimFlagWord && length >= 18 && bytes[6] == 0xEE &&
        m_State->contested.count(bytes[8]) != 0) {
        std::vector<uint8_t> tail{0x00, 0x00, 0x0C, 0x18, 0xEE, 0xFF, 0xFE};
        tail.insert(tail.end(), std::begin(kDefenderName), std::end(kDefenderName));
        return {Received(channel, kPhysJ1939, 0x00010000, tail)};
    }
    if (phys == kPhysTp20 && flagWord == kSetupFlagWord && length >= 11) {
        // Low byte first: bytes 40 07 give key 0x0740, which the teardown reports as 07 40.
        m_State->connections[channel].push_back(static_cast<uint16_t>(bytes[8] | (bytes[9] << 8)));
        return {};
    }
    if (phys == kPhysTp20 && flagWord == kTeardownFlagWord) {
        std::vector<uint16_t>& open = m_State->connections[channel];
        if (open.empty())
            return {};
        const uint16_t key = open.back();
        open.pop_back();
        return {
            Received(channel, kPhysTp20, 0x00000030,
                     {0x00, 0x04, 0x00, 0x00, static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)})};
    }
    return {};
}

void BusPeerModel::Contest(uint8_t address) {
    std::lock_guard lock(m_State->mutex);
    m_State->contested.insert(address);
}

std::vector<uint16_t> BusPeerModel::Connections(uint8_t channel) const {
    std::lock_guard lock(m_State->mutex);
    const auto found = m_State->connections.find(channel);
    return found == m_State->connections.end() ? std::vector<uint16_t>{} : found->second;
}

}  // namespace boxsim
