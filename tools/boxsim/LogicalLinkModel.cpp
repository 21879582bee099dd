/*
 * Builds the reply to a channel request in two stages: the wrapped channel model answers first,
 * then its frames are passed on, kept back or followed by one more frame from the simulated bus.
 * Answer sorts a request by layout, protocol code and flag word, and hands connection traffic to
 * two helpers once it has checked the lengths they rely on. Claims, connection requests and test
 * settings live in one shared state, so copies of a model act as one. A set-up has to come before
 * connection data, which otherwise draws nothing beyond the wrapped model's frames.
 */
#include "tools/boxsim/LogicalLinkModel.h"

#include <algorithm>
#include <mutex>

#include "tools/boxsim/VehicleModel.h"

namespace boxsim {

// Shared by the copies of a model, including the one inside the installed handler. The mutex is
// taken for each access, as tests and the handler may run on different threads.
struct LogicalLinkModel::State {
    mutable std::mutex mutex;
    std::vector<uint8_t> heldAddresses;
    std::vector<uint8_t> claims;
    bool refuseConnections = false;
    std::vector<std::vector<uint8_t>> connectionRequests;
    // The identifier bytes the ECU answers on while a connection is open.
    std::vector<uint8_t> openConnection;
    bool holdBackAcknowledgements = false;
    std::vector<Frame> heldBackAcknowledgements;
};

namespace {

constexpr uint8_t kChannelCommand = 0x40;
constexpr uint8_t kChannelSub = 0x09;
constexpr uint8_t kMessage = 0x08;
constexpr uint8_t kCells = 0x06;
// Offsets in such a request: code at 2, child at 3, flag word at 8..11, length at 12..13, payload
// from 14.
constexpr size_t kRoutedHeader = 14;  // 08 ch code child handle32 flag32 length16
constexpr uint32_t kSetupRequest = 0x1000;
constexpr uint32_t kDisconnectRequest = 0x2000;
constexpr uint8_t kEstablished = 0x50;
constexpr uint8_t kSetupFailed = 0x40;
constexpr uint8_t kClosed = 0x30;
constexpr uint8_t kNoEvent = 0x70;
constexpr uint8_t kTp20Code = 17;
constexpr uint32_t kTp20Message = 1u << 29;
// The NAME of the node that holds an address: arbitrary address capable,
// lower (so stronger) than any a test claims with.
const std::vector<uint8_t> kHolderName{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The ECU's answer to a set-up: the CAN identifier the tester sends on for
// the connection (0x740), then the answer's opcode and application type.
const std::vector<uint8_t> kEcuSetupAnswer{0x00, 0x00, 0x07, 0x40, 0xD0, 0x01};

bool IsCanGroup(uint8_t code) {
    return code == 4 || code == 14 || code == 17 || code == 43;
}

// A received message routed to the child of the requesting channel.
Frame RoutedMessage(const std::vector<uint8_t>& request, uint32_t flags, const std::vector<uint8_t>& bytes) {
    // Reads request[1] to request[3], so the caller must have checked the header size.
    return LogicalLinkModel::ChildMessage(request[1], request[2], request[3], flags, 0, bytes);
}

// 06 ch 17 n 11 11 child32 80 60 ...: the cells of a TP 2.0 box command,
// the target cell first.
bool IsTp20BoxCommand(const std::vector<uint8_t>& d) {
    // The size test comes first so that d[11] can be read. The child at 6..9 and anything after 11
    // are not looked at.
    return d.size() >= 12 && d[0] == kCells && d[2] == kTp20Code && d[4] == 0x11 && d[5] == 0x11 &&
           d[10] == 0x80 && d[11] == 0x60;
}

uint32_t Get32(const std::vector<uint8_t>& data, size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
           uint32_t{data[at + 3]};
}

}  // namespace

Frame LogicalLinkModel::ChildMessage(uint8_t channel, uint8_t code, uint8_t child, uint32_t flags,
                                     uint32_t stamp, const std::vector<uint8_t>& bytes) {
    Frame frame = VehicleModel::MessageFrame(channel, code, flags, stamp, bytes);
    const std::vector<uint8_t> routing{child, 0x00, 0x00, 0x00, 0x00};
    // Goes in after 08, channel and code and moves the rest back by 5 bytes: 08 ch code status32
    // becomes 08 ch code child 00 00 00 00 status32.
    frame.data.insert(frame.data.begin() + 3, routing.begin(), routing.end());
    return frame;
}

LogicalLinkModel::LogicalLinkModel(Channel0500Model channels)
    : m_State(std::make_shared<State>()), m_Channels(std::move(channels)) {}

void LogicalLinkModel::Install(BoxSimulator& simulator) const {
    // The handler keeps its own copy, so it stays usable after this object is gone, while
    // addresses held or refusals set later still reach it.
    LogicalLinkModel model = *this;  // shares the state
    simulator.SetHandler(kChannelCommand, kChannelSub,
                         [model](const Frame& request) { return model.Answer(request); });
}

std::vector<Frame> LogicalLinkModel::Answer(const Frame& request) const {
    // Called for every request and outside the lock, even when its frames are then kept back.
    std::vector<Frame> frames = m_Channels.Answer(request);
    const std::vector<uint8_t>& d = request.data;
    if (request.cmd == kChannelCommand && request.sub == kChannelSub && IsTp20BoxCommand(d)) {
        std::lock_guard lock(m_State->mutex);
        if (m_State->holdBackAcknowledgements) {
            m_State->heldBackAcknowledgements.insert(m_State->heldBackAcknowledgements.end(), frames.begin(),
                                                     frames.end());
            return {};
        }
    }
    if (request.cmd != kChannelCommand || request.sub != kChannelSub || d.size() < kRoutedHeader ||
        d[0] != kMessage || !IsCanGroup(d[2]))
        return frames;
    const size_t length = (size_t{d[12]} << 8) | d[13];
    // bytes[3] is read below, so 4 bytes is the least that will do; surplus bytes after the
    // payload are tolerated.
    if (length < 4 || d.size() < kRoutedHeader + length)
        return frames;
    const uint8_t* bytes = d.data() + kRoutedHeader;
    const uint32_t flags = Get32(d, 8);
    // Tested before bit 29, so a message with bit 12 or 13 set is not taken for connection data.
    if ((flags & (kSetupRequest | kDisconnectRequest)) != 0)
        return AnswerConnection(d, flags, std::move(frames));
    if (d[2] == kTp20Code && (flags & kTp20Message) != 0)
        return AnswerConnectionData(d, std::move(frames));
    if (bytes[1] != 0xEE || bytes[2] != 0xFF)
        return frames;
    const uint8_t address = bytes[3];
    bool held = false;
    {
        std::lock_guard lock(m_State->mutex);
        // A claim is logged whether it is won or lost, and a repeated one is logged again.
        m_State->claims.push_back(address);
        held = std::find(m_State->heldAddresses.begin(), m_State->heldAddresses.end(), address) !=
               m_State->heldAddresses.end();
    }
    if (!held)
        return frames;
    std::vector<uint8_t> refusal{0x18, 0xEE, 0xFF, 0xFE};
    refusal.insert(refusal.end(), kHolderName.begin(), kHolderName.end());
    frames.push_back(RoutedMessage(d, VehicleModel::kRx29BitId, refusal));
    return frames;
}

std::vector<Frame> LogicalLinkModel::AnswerConnection(const std::vector<uint8_t>& d, uint32_t flags,
                                                      std::vector<Frame> frames) const {
    const size_t length = (size_t{d[12]} << 8) | d[13];
    const std::vector<uint8_t> bytes(d.begin() + kRoutedHeader,
                                     d.begin() + static_cast<std::ptrdiff_t>(kRoutedHeader + length));
    const bool disconnect = (flags & kDisconnectRequest) != 0;
    bool refuse = false;
    // The request carries the identifier low byte first: b8 = 00 and b9 = 03 give 00 00 03 00,
    // which is 0x300.
    const uint8_t low = bytes.size() == 11 ? bytes[8] : 0;
    const uint8_t high = bytes.size() == 11 ? bytes[9] : 0;
    {
        std::lock_guard lock(m_State->mutex);
        m_State->connectionRequests.push_back(bytes);
        refuse = m_State->refuseConnections;
        // With both bits set the disconnect wins. A refused set-up also drops a connection that
        // was open before; while set-ups are accepted, one that is not 11 bytes long leaves it as
        // it is.
        if (disconnect || refuse)
            m_State->openConnection.clear();
        else if (bytes.size() == 11)
            m_State->openConnection = {0x00, 0x00, high, low};
    }
    if (disconnect) {
        frames.push_back(RoutedMessage(d, kClosed, bytes));
        return frames;
    }
    if (bytes.size() != 11)
        return frames;
    // 04 is followed by 4 identifier bytes and 06 by the 6 bytes of the set-up answer, 17 bytes in
    // all. A refusal carries the same data and differs in the flag word alone.
    std::vector<uint8_t> event{0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, high, low, 0x06};
    event.insert(event.end(), kEcuSetupAnswer.begin(), kEcuSetupAnswer.end());
    frames.push_back(RoutedMessage(d, refuse ? kSetupFailed : kEstablished, event));
    return frames;
}

std::vector<Frame> LogicalLinkModel::AnswerConnectionData(const std::vector<uint8_t>& d,
                                                          std::vector<Frame> frames) const {
    const size_t length = (size_t{d[12]} << 8) | d[13];
    std::vector<uint8_t> answer;
    {
        std::lock_guard lock(m_State->mutex);
        // Copied under the lock; the copy, which holds the 4 identifier bytes, becomes the head of
        // the answer.
        answer = m_State->openConnection;
    }
    // 4 identifier bytes, then at least the service.
    if (answer.empty() || length < 5)
        return frames;
    // The request's own identifier is dropped and its parameters are echoed: service bytes 22 F1
    // 90 are answered with 62 F1 90.
    answer.push_back(static_cast<uint8_t>(d[kRoutedHeader + 4] + 0x40));
    answer.insert(answer.end(), d.begin() + static_cast<std::ptrdiff_t>(kRoutedHeader + 5),
                  d.begin() + static_cast<std::ptrdiff_t>(kRoutedHeader + length));
    frames.push_back(RoutedMessage(d, kNoEvent, answer));
    return frames;
}

void LogicalLinkModel::RefuseConnections(bool refuse) {
    std::lock_guard lock(m_State->mutex);
    // Takes effect at the next set-up; a connection already open is not touched here.
    m_State->refuseConnections = refuse;
}

std::vector<std::vector<uint8_t>> LogicalLinkModel::ConnectionRequests() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->connectionRequests;
}

void LogicalLinkModel::HoldAddress(uint8_t address) {
    std::lock_guard lock(m_State->mutex);
    m_State->heldAddresses.push_back(address);
}

std::vector<uint8_t> LogicalLinkModel::Claims() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->claims;
}

void LogicalLinkModel::HoldBackBoxCommandAcknowledgements(bool holdBack) {
    std::lock_guard lock(m_State->mutex);
    // Switching this off sends nothing: what was kept waits for the release, and newer
    // acknowledgements go out ahead of it.
    m_State->holdBackAcknowledgements = holdBack;
}

size_t LogicalLinkModel::ReleaseBoxCommandAcknowledgements(BoxSimulator& simulator) const {
    std::vector<Frame> released;
    {
        std::lock_guard lock(m_State->mutex);
        // Emptied under the lock and sent after it, so the handler is not blocked during the sends
        // and no frame is released twice.
        released.swap(m_State->heldBackAcknowledgements);
    }
    for (const Frame& frame : released)
        simulator.Send(frame);
    return released.size();
}

}  // namespace boxsim
