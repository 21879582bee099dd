/*
 * Adds a line's answer to what the channel model replies, so that a sent message can be followed
 * by a received one. Answer passes each request to the channel model first, because it then reads
 * the sent message back from that model's record. Set-rate requests leave their rates in the
 * shared State, where a later message with the bit-rate-switch flag needs them. Replies are
 * configured per physical-layer code, and the mutex guards both maps.
 */
#include "tools/boxsim/LineAnswerModel.h"

#include <map>
#include <mutex>
#include <optional>

#include "tools/boxsim/VehicleModel.h"

namespace boxsim {

struct LineAnswerModel::State {
    struct Reply {
        uint32_t flags = 0;
        std::vector<uint8_t> bytes;
    };
    mutable std::mutex mutex;
    std::map<uint8_t, Reply> replies;
    std::map<uint8_t, Rates> rates;
};

namespace {

constexpr uint8_t kChannelCommand = 0x40;
constexpr uint8_t kChannelSub = 0x09;
constexpr uint8_t kSetRate = 0x01;
constexpr uint8_t kMessage = 0x08;
constexpr uint8_t kPwm = 1;
constexpr uint8_t kVpw = 2;
constexpr uint8_t kJ1708 = 25;
constexpr uint32_t kTxBitRateSwitch = 1u << 20;

bool IsCanGroup(uint8_t code) {
    return code == 4 || code == 14 || code == 17 || code == 43;
}

// Does not check bounds: the caller must make sure that at + 3 is inside data.
uint32_t Get32(const std::vector<uint8_t>& data, size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
           uint32_t{data[at + 3]};
}

// The check byte a line adds to a frame; nullopt for lines without one.
std::optional<uint8_t> CheckByte(uint8_t code, const std::vector<uint8_t>& bytes) {
    if (code == kPwm || code == kVpw)
        return LineAnswerModel::J1850Crc(bytes);
    if (code == kJ1708)
        return LineAnswerModel::J1708Checksum(bytes);
    return std::nullopt;
}

}  // namespace

LineAnswerModel::LineAnswerModel(Channel0500Model channels)
    : m_State(std::make_shared<State>()), m_Channels(std::move(channels)) {}

void LineAnswerModel::Install(BoxSimulator& simulator) const {
    LineAnswerModel model = *this;  // shares the state
    simulator.SetHandler(kChannelCommand, kChannelSub,
                         [model](const Frame& request) { return model.Answer(request); });
}

// Works from the high bit down, starting at FF and inverting the result. No bytes give 00, and the
// single byte 00 gives 3B.
uint8_t LineAnswerModel::J1850Crc(const std::vector<uint8_t>& bytes) {
    uint8_t crc = 0xFF;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ 0x1D) : static_cast<uint8_t>(crc << 1);
    }
    return static_cast<uint8_t>(~crc);
}

// The negated sum makes the message and its check add up to 0 modulo 256: 80 01 sums to 81, so the
// check is 7F.
uint8_t LineAnswerModel::J1708Checksum(const std::vector<uint8_t>& bytes) {
    uint8_t sum = 0;
    for (uint8_t byte : bytes)
        sum = static_cast<uint8_t>(sum + byte);
    return static_cast<uint8_t>(-sum);
}

std::vector<Frame> LineAnswerModel::Answer(const Frame& request) const {
    std::vector<Frame> frames = m_Channels.Answer(request);
    const std::vector<uint8_t>& d = request.data;
    if (request.cmd != kChannelCommand || request.sub != kChannelSub || d.size() < 3)
        return frames;
    const uint8_t ch = d[1];
    const uint8_t code = d[2];
    // Nine bytes cover the first rate at 5 to 8. The second, at 10 to 13, needs fourteen and is
    // otherwise recorded as 0.
    if (d[0] == kSetRate && d.size() >= 9) {
        Rates rates{Get32(d, 5), d.size() >= 14 ? Get32(d, 10) : 0};
        std::lock_guard lock(m_State->mutex);
        m_State->rates[ch] = rates;
        return frames;
    }
    if (d[0] != kMessage)
        return frames;

    // The message as Channel0500Model recorded it (the newest one).
    const std::vector<Channel0500Model::Sent> sent = m_Channels.Messages();
    // Without this match the newest record belongs to some other message, and nothing is added.
    if (sent.empty() || sent.back().channel != ch || sent.back().code != code)
        return frames;
    const Channel0500Model::Sent& message = sent.back();
    std::vector<uint8_t> bytes = message.bytes;
    // The empty call only asks whether this line uses a check byte; its value is not used.
    const bool lineHasCheck = CheckByte(code, {}).has_value();
    if (lineHasCheck) {
        if (bytes.empty())
            return frames;
        const uint8_t check = bytes.back();
        bytes.pop_back();
        // The check is computed over the bytes before it, and a message whose last byte differs
        // gets no answer.
        if (check != *CheckByte(code, bytes))
            return frames;
    }
    State::Reply reply;
    {
        // The reply is copied out within this block, so the mutex is free again before the other
        // models are called.
        std::lock_guard lock(m_State->mutex);
        const auto found = m_State->replies.find(code);
        if (found == m_State->replies.end())
            return frames;
        // A bit-rate switch goes unanswered while the channel's data-phase rate is 0. The lookup
        // may add a default entry, which RatesOf reports just like a missing one.
        if ((message.flags & kTxBitRateSwitch) != 0 && m_State->rates[ch].dataPhase == 0)
            return frames;
        reply = found->second;
    }
    // SetAnswer therefore takes the bytes without a check. An empty reply stays empty.
    if (lineHasCheck && !reply.bytes.empty())
        reply.bytes.push_back(*CheckByte(code, reply.bytes));
    Channel0500Model channels = m_Channels;  // shares the state and the box clock
    Frame answer = VehicleModel::MessageFrame(
        ch, code, reply.flags, channels.Vehicle().Now() + VehicleModel::kEcuDelayUnits, reply.bytes);
    // These codes carry five more bytes after the first three: the child of the sent message, then
    // four zeros.
    if (IsCanGroup(code))
        answer.data.insert(answer.data.begin() + 3, {message.child, 0, 0, 0, 0});
    frames.push_back(std::move(answer));
    return frames;
}

void LineAnswerModel::SetAnswer(uint8_t code, uint32_t flags, std::vector<uint8_t> bytes) {
    std::lock_guard lock(m_State->mutex);
    // Replaces the earlier reply for the code, which serves all channels of that code.
    m_State->replies[code] = State::Reply{flags, std::move(bytes)};
}

LineAnswerModel::Rates LineAnswerModel::RatesOf(uint8_t channel) const {
    std::lock_guard lock(m_State->mutex);
    const auto found = m_State->rates.find(channel);
    return found == m_State->rates.end() ? Rates{} : found->second;
}

}  // namespace boxsim
