/*
 * Answers the channel operations of request 40 09 and keeps a log and a filter table that tests
 * can read back. Answer passes messages (08) to AnswerMessage, which records them and lets the
 * vehicle model produce the frames; for the other operations it builds at most one reply, starting
 * from the echoed operation, channel and code. The protocol code decides whether routing bytes are
 * present, which shifts the offsets in requests and replies alike. Copies share one state behind a
 * mutex that is released before the vehicle is called.
 */
#include "tools/boxsim/Channel0500Model.h"

#include <algorithm>
#include <mutex>

namespace boxsim {

struct Channel0500Model::State {
    mutable std::mutex mutex;
    std::vector<uint8_t> operations;
    std::vector<Sent> messages;
    std::vector<std::chrono::steady_clock::time_point> messageTimes;
    bool recording = true;
    // One counter serves all channels, and stops give no id back: if a start on channel 1 gets id
    // 1, the next start on channel 2 gets 2.
    uint8_t nextFilterId = 1;
    // Box channel -> filter id -> pattern.
    std::map<uint8_t, std::map<uint8_t, std::vector<uint8_t>>> filters;
    bool lineInitSilent = false;
    uint8_t keyBytes[2] = {0x08, 0x08};
};

namespace {

constexpr uint8_t kChannelCommand = 0x40;
constexpr uint8_t kChannelSub = 0x09;
constexpr uint8_t kReplyCommand = 0x80;
constexpr uint16_t kTargetCell = 0x1111;

bool IsCanGroup(uint8_t code) {
    return code == 4 || code == 14 || code == 17 || code == 43;
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    out.insert(out.end(), bytes, bytes + 4);
}

uint32_t Get32(const std::vector<uint8_t>& data, size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
           uint32_t{data[at + 3]};
}

std::vector<Frame> ChannelReply(const Frame& request, std::vector<uint8_t> data) {
    std::vector<Frame> frames;
    frames.push_back(BoxFrame(request.seq, kReplyCommand, kChannelSub, std::move(data)));
    return frames;
}

}  // namespace

Channel0500Model::Channel0500Model(VehicleModel vehicle)
    : m_State(std::make_shared<State>()), m_Vehicle(std::move(vehicle)) {}

void Channel0500Model::Install(BoxSimulator& simulator) const {
    Channel0500Model model = *this;  // shares the state
    simulator.SetHandler(kChannelCommand, kChannelSub,
                         [model](const Frame& request) { return model.Answer(request); });
}

std::vector<Frame> Channel0500Model::Answer(const Frame& request) const {
    const std::vector<uint8_t>& d = request.data;
    if (request.cmd != kChannelCommand || request.sub != kChannelSub || d.size() < 3)
        return BoxSimulator::DefaultReply(request);
    const uint8_t op = d[0];
    const uint8_t ch = d[1];
    const uint8_t code = d[2];
    const bool routed = IsCanGroup(code);
    // Leaves before the logging below because AnswerMessage logs 08 itself; otherwise a message
    // would be counted twice.
    if (op == 0x08)
        return AnswerMessage(request, routed);
    {
        // The inner scope releases the mutex before the switch, where several cases lock it again;
        // std::mutex is not recursive.
        std::lock_guard lock(m_State->mutex);
        m_State->operations.push_back(op);
    }
    // Room for the longest reply: the five-baud one.
    std::vector<uint8_t> out;
    out.reserve(24);
    out.insert(out.end(), {op, ch, code});
    switch (op) {
        case 0x06: {
            // Ten bytes cover op, ch, code, n, id16 and value32, so Get32 at 6 stays in range. 06
            // 05 04 01 11 11 00 00 00 02 is answered 06 05 04 00 11 11 00 00 00 02 plus the
            // status. A target cell later in the list is not looked for.
            if (routed && d.size() >= 10 && ((d[4] << 8) | d[5]) == kTargetCell) {
                out.insert(out.end(), {0x00, 0x11, 0x11});
                Put32(out, Get32(d, 6));
            } else if (routed) {
                out.push_back(0x00);
            }
            break;
        }
        case 0x03: {
            // Both forms carry the child before 01: 00 for the physical
            // channel, the logical id for a child.
            if (routed)
                out.push_back(d.size() > 3 ? d[3] : 0);
            // 01 flags n mask m pattern.
            const size_t maskAt = routed ? 6 : 5;
            const size_t maskLength = d.size() > maskAt ? d[maskAt] : 0;
            // For a routed request with a 4-byte mask, n is at 6, the mask at 7 to 10, m at 11 and
            // the pattern from 12 on.
            const size_t patternAt = maskAt + 1 + maskLength;
            std::vector<uint8_t> pattern;
            if (d.size() > patternAt) {
                // A pattern length that runs past the request is cut to the bytes present. With no
                // length byte at all the pattern stays empty, and the filter still gets an id.
                const size_t end = std::min(d.size(), patternAt + 1 + d[patternAt]);
                pattern.assign(d.begin() + static_cast<std::ptrdiff_t>(patternAt + 1),
                               d.begin() + static_cast<std::ptrdiff_t>(end));
            }
            std::lock_guard lock(m_State->mutex);
            const uint8_t id = m_State->nextFilterId++;
            m_State->filters[ch][id] = std::move(pattern);
            out.push_back(0x01);
            out.push_back(id);
            break;
        }
        case 0x0C: {
            // 0C ch code mode length16 bytes: five-baud (mode 1) answers the
            // two key bytes, fast initialisation (mode 2) the ECU's positive
            // answer to StartCommunication (ISO 14230-2).
            uint8_t key1 = 0, key2 = 0;
            {
                std::lock_guard lock(m_State->mutex);
                if (m_State->lineInitSilent)
                    return {};
                key1 = m_State->keyBytes[0];
                key2 = m_State->keyBytes[1];
            }
            const uint8_t mode = d.size() > 3 ? d[3] : 0;
            // The status goes before the payload here, so this case returns by itself and skips
            // the status appended after the switch.
            Put32(out, 0);
            Put32(out, 0);
            out.push_back(mode);
            if (mode == 1) {
                out.insert(out.end(), {0, 0, 0, 0, 0, 0, key1, key2});
            } else {
                // The request's bytes start at d[6], so d[7] and d[8] are the target and tester
                // addresses, which swap places in the answer. For 81 10 F1 81 the answer is 83 F1
                // 10 C1 EF 8F with sum C3, the low byte of the total 3C3, and its length is 00 07.
                const uint8_t target = d.size() > 7 ? d[7] : 0x10;
                const uint8_t tester = d.size() > 8 ? d[8] : 0xF1;
                std::vector<uint8_t> answer = {0x83, tester, target, 0xC1, 0xEF, 0x8F};
                uint8_t sum = 0;
                for (uint8_t b : answer)
                    sum = static_cast<uint8_t>(sum + b);
                answer.push_back(sum);
                out.push_back(0x00);
                out.push_back(static_cast<uint8_t>(answer.size()));
                out.insert(out.end(), answer.begin(), answer.end());
            }
            return ChannelReply(request, std::move(out));
        }
        case 0x04: {
            // 04 ch code 01 id stops a filter of the physical channel; a
            // child's request names the child first: 04 ch code child 01 id.
            if (routed)
                out.push_back(d.size() >= 6 ? d[3] : 0);
            std::lock_guard lock(m_State->mutex);
            // The id is the last byte in both forms. Erasing an unknown id changes nothing and is
            // still answered with status 0.
            m_State->filters[ch].erase(d.back());
            break;
        }
        case 0x05: {
            if (routed)
                out.push_back(0x00);
            std::lock_guard lock(m_State->mutex);
            m_State->filters[ch].clear();
            break;
        }
        case 0x0B:
            if (routed)
                out.push_back(d.size() > 3 ? d[3] : 0);
            break;
        default:
            if (routed)
                out.push_back(0x00);  // the physical channel's own
            break;
    }
    Put32(out, 0);
    return ChannelReply(request, std::move(out));
}

std::vector<Frame> Channel0500Model::AnswerMessage(const Frame& request, bool routed) const {
    // CAN group: 08 ch code child handle32 flag32 length16 bytes;
    // serial lines: 08 ch code flag32 length16 bytes.
    const std::vector<uint8_t>& d = request.data;
    const uint8_t ch = d[1];
    const uint8_t code = d[2];
    const size_t head = routed ? 14 : 9;
    // The length is the last field of either head. It is taken as 0 when the head itself is cut,
    // so the next test catches both a cut head and cut bytes: a routed message of 5 bytes needs 14
    // + 5 = 19.
    const size_t length = d.size() < head ? 0 : (size_t{d[head - 2]} << 8) | d[head - 1];
    if (d.size() < head + length) {
        std::lock_guard lock(m_State->mutex);
        // A cut message counts as an operation but not as a message, so Operations may hold more
        // 08 entries than Messages has items.
        if (m_State->recording)
            m_State->operations.push_back(0x08);
        return {};
    }
    const auto bytes = std::span(d).subspan(head, length);
    const uint8_t child = routed ? d[3] : 0;
    const uint32_t handle = routed ? Get32(d, 4) : 0;
    const uint32_t flags = routed ? Get32(d, 8) : Get32(d, 3);
    {
        std::lock_guard lock(m_State->mutex);
        if (m_State->recording) {
            m_State->operations.push_back(0x08);
            m_State->messages.push_back(
                {ch, code, child, handle, flags, std::vector<uint8_t>(bytes.begin(), bytes.end())});
            m_State->messageTimes.push_back(std::chrono::steady_clock::now());
        }
    }
    // The vehicle answers the message as it does any other; the routing
    // bytes go in after channel and code.
    return m_Vehicle.AnswerMessage(
        request.seq, ch, code, flags, bytes,
        routed ? std::optional(VehicleModel::Routing{child, handle}) : std::nullopt);
}

void Channel0500Model::SetRecording(bool on) {
    {
        // Affects 08 only: the other operations are logged regardless, and records already made
        // stay.
        std::lock_guard lock(m_State->mutex);
        m_State->recording = on;
    }
    m_Vehicle.SetRecording(on);
}

void Channel0500Model::SetLineInitSilent(bool silent) {
    std::lock_guard lock(m_State->mutex);
    m_State->lineInitSilent = silent;
}

void Channel0500Model::SetKeyBytes(uint8_t key1, uint8_t key2) {
    std::lock_guard lock(m_State->mutex);
    m_State->keyBytes[0] = key1;
    m_State->keyBytes[1] = key2;
}

std::map<uint8_t, std::vector<uint8_t>> Channel0500Model::Filters(uint8_t channel) const {
    std::lock_guard lock(m_State->mutex);
    const auto found = m_State->filters.find(channel);
    return found == m_State->filters.end() ? std::map<uint8_t, std::vector<uint8_t>>{} : found->second;
}

std::vector<uint8_t> Channel0500Model::Operations() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->operations;
}

std::vector<Channel0500Model::Sent> Channel0500Model::Messages() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->messages;
}

}  // namespace boxsim

namespace boxsim {

// Entry i belongs to item i of Messages, but the two calls lock separately: a message arriving in
// between makes the later result longer.
std::vector<std::chrono::steady_clock::time_point> Channel0500Model::MessageTimes() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->messageTimes;
}

}  // namespace boxsim
