/*
 * Answers the simulator's IOCTL requests from settings a test has chosen, and records what the
 * requests store in the box. Install routes requests to Answer, which has OpOf classify the
 * request, takes the configured or bad-request status, and builds the reply in wire order. State
 * changes only when that status is 0, and a short-reply cut comes last. Handlers and copies of a
 * model share one State behind its mutex, so a test can change settings or faults after
 * installing.
 */
#include "tools/boxsim/IoctlModel.h"

#include <mutex>

namespace boxsim {

// Held through a shared_ptr, so copying a model copies the pointer and not this data. The public
// methods take the mutex before they touch any field.
struct IoctlModel::State {
    mutable std::mutex mutex;
    Settings settings;
    std::map<Op, uint32_t> statuses;
    std::map<Op, size_t> shortReplies;
    std::map<uint8_t, std::vector<uint8_t>> lookupTables;   // by channel
    std::map<uint8_t, std::vector<uint8_t>> pollResponses;  // by module
    std::map<uint8_t, uint8_t> masterBytes;                 // by module
};

namespace {

constexpr uint8_t kJ2534Command = 0x40;
constexpr uint8_t kModuleCommand = 0x2B;
constexpr uint8_t kProgVoltageSub = 0x02;
constexpr uint8_t kPinVoltageSub = 0x04;
constexpr uint8_t kChannelSub = 0x09;
constexpr uint8_t kInitOp = 0x0C;
constexpr uint8_t kLookupTableOp = 0x30;
constexpr uint8_t kFiveBaudKind = 0x01;
constexpr uint8_t kFastInitKind = 0x02;
constexpr uint8_t kPollResponseOp = 0x10;
constexpr uint8_t kBecomeMasterOp = 0x11;
// Answer to a request too short for its operation.
constexpr uint32_t kBadRequestStatus = 0x22;

void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Does not check bounds: the caller must make sure that at + 1 is inside data. The bytes 01 90
// give 0x0190, which is 400.
uint16_t Get16(const std::vector<uint8_t>& data, size_t at) {
    return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

bool IsModelledModule(uint8_t sub) {
    return sub == IoctlModel::kGmUartModule || sub == IoctlModel::kJ1939Module;
}

// Which operation a request is, if the model owns it.
std::optional<IoctlModel::Op> OpOf(const Frame& request) {
    using Op = IoctlModel::Op;
    const auto& d = request.data;
    if (request.cmd == kJ2534Command && request.sub == kPinVoltageSub)
        return Op::PinVoltage;
    if (request.cmd == kJ2534Command && request.sub == kProgVoltageSub)
        return Op::ProgVoltage;
    // An empty request names no operation, so it falls through to the channel commands.
    if (request.cmd == kJ2534Command && request.sub == kChannelSub && !d.empty()) {
        if (d[0] == kLookupTableOp)
            return Op::LookupTable;
        // The kind is in byte 3, so an 0C request of three bytes or fewer cannot be classified and
        // is not claimed here.
        if (d[0] == kInitOp && d.size() > 3)
            return d[3] == kFastInitKind ? Op::FastInit : Op::FiveBaud;
    }
    if (request.cmd == kModuleCommand && IsModelledModule(request.sub) && !d.empty())
        return d[0] == kBecomeMasterOp ? Op::BecomeMaster : Op::PollResponse;
    return std::nullopt;
}

}  // namespace

IoctlModel::IoctlModel() : IoctlModel(Settings{}) {}

IoctlModel::IoctlModel(Settings settings) : m_State(std::make_shared<State>()) {
    m_State->settings = std::move(settings);
}

void IoctlModel::Install(BoxSimulator& simulator, BoxSimulator::Handler channelCommands) const {
    // The handlers capture this copy by value, which keeps the state alive even when the object
    // that installed them is gone.
    IoctlModel model = *this;  // shares the state
    auto answer = [model](const Frame& request) { return model.Answer(request); };
    simulator.SetHandler(kJ2534Command, kPinVoltageSub, answer);
    simulator.SetHandler(kJ2534Command, kProgVoltageSub, answer);
    simulator.SetHandler(kModuleCommand, kGmUartModule, answer);
    simulator.SetHandler(kModuleCommand, kJ1939Module, answer);
    // OpOf looks at the request alone and takes no lock, so channelCommands runs without this
    // model's mutex held.
    simulator.SetHandler(kJ2534Command, kChannelSub, [model, channelCommands](const Frame& request) {
        if (OpOf(request))
            return model.Answer(request);
        return channelCommands ? channelCommands(request) : BoxSimulator::DefaultReply(request);
    });
}

std::vector<Frame> IoctlModel::Answer(const Frame& request) const {
    const std::optional<Op> op = OpOf(request);
    if (!op)
        return BoxSimulator::DefaultReply(request);
    const auto& d = request.data;
    // Held to the end, so that the status, the settings and the stored data used for one reply
    // belong together.
    std::lock_guard lock(m_State->mutex);
    const auto configured = m_State->statuses.find(*op);
    uint32_t status = configured == m_State->statuses.end() ? 0 : configured->second;

    std::vector<uint8_t> out;
    bool channelLayout = request.sub == kChannelSub;
    bool moduleLayout = request.cmd == kModuleCommand;
    if (channelLayout) {
        // Echoes operation, channel and physical layer. Missing bytes are echoed as 0, which keeps
        // the status at offset 3 even for a one-byte request.
        out = {d[0], d.size() > 1 ? d[1] : uint8_t{0}, d.size() > 2 ? d[2] : uint8_t{0}};
    } else if (moduleLayout) {
        out = {d[0]};
    }
    // The request must hold what its operation reads.
    bool wellFormed = true;
    switch (*op) {
        case Op::PinVoltage:
            wellFormed = d.size() >= 2;
            break;
        case Op::ProgVoltage:
            wellFormed = d.size() >= 1;
            break;
        case Op::FiveBaud:
            wellFormed = d.size() >= 7;
            break;
        case Op::FastInit:
            // The first test must come before Get16, which reads bytes 4 and 5. A length of 00 04
            // needs 6 + 4 = 10 bytes in all.
            wellFormed = d.size() >= 6 && d.size() >= 6u + Get16(d, 4);
            break;
        case Op::LookupTable:
            // Byte 7 is the address count: with 3 addresses the request must hold at least 11
            // bytes. Extra bytes are accepted and ignored.
            wellFormed = d.size() >= 8 && d.size() >= 8u + d[7];
            break;
        case Op::PollResponse:
            wellFormed = d.size() >= 3 && d.size() >= 3u + Get16(d, 1);
            break;
        case Op::BecomeMaster:
            wellFormed = d.size() >= 2;
            break;
    }
    // A status set by the test wins over the bad-request status, so a malformed request is then
    // refused with the test's number.
    if (!wellFormed && status == 0)
        status = kBadRequestStatus;
    Put32(out, status);

    // A failed initialisation still reports which one it was.
    if (status != 0 && (*op == Op::FiveBaud || *op == Op::FastInit)) {
        // The kind follows the status and four zeros, so a refused initialisation is 3 + 4 + 4 + 1
        // = 12 data bytes long.
        out.insert(out.end(), 4, 0);
        out.push_back(*op == Op::FiveBaud ? kFiveBaudKind : kFastInitKind);
    }
    // Only status 0 gets here, and wellFormed is then true, so the fixed indexes and ranges below
    // stay inside d.
    if (status == 0) {
        const Settings& s = m_State->settings;
        switch (*op) {
            case Op::PinVoltage: {
                const auto found = s.pinMillivolts.find(d[1]);
                out.insert(out.end(), 5, 0);
                // The reply is 4 + 5 + 4 = 13 bytes. The default 12600 mV of pin 16 is sent as 00
                // 00 31 38.
                Put32(out, found == s.pinMillivolts.end() ? 0 : found->second);
                break;
            }
            case Op::ProgVoltage: {
                const auto found = s.progMillivolts.find(d[0]);
                out.insert(out.end(), 4, 0);
                Put32(out, found == s.progMillivolts.end() ? 0 : found->second);
                break;
            }
            case Op::FiveBaud:
                out.insert(out.end(), 4, 0);
                out.push_back(kFiveBaudKind);
                Put16(out, 2);
                out.insert(out.end(), {0x55, 0x00, 0x00, 0x00, s.key1, s.key2});
                break;
            case Op::FastInit:
                out.insert(out.end(), 4, 0);
                out.push_back(kFastInitKind);
                Put16(out, static_cast<uint16_t>(s.fastInitResponse.size()));
                out.insert(out.end(), s.fastInitResponse.begin(), s.fastInitResponse.end());
                break;
            case Op::LookupTable:
                // Replaces the channel's earlier table. A count of 0 stores an empty one.
                m_State->lookupTables[d[1]].assign(d.begin() + 8, d.begin() + 8 + d[7]);
                break;
            case Op::PollResponse:
                // Kept per module, so the two modules do not overwrite each other's response.
                m_State->pollResponses[request.sub].assign(d.begin() + 3, d.begin() + 3 + Get16(d, 1));
                break;
            case Op::BecomeMaster:
                m_State->masterBytes[request.sub] = d[1];
                break;
        }
    }
    // The cut comes after the operation has taken effect: the box has stored the data even if its
    // reply is short. It counts from the first data byte, so 5 on a channel operation leaves the
    // three echoed bytes and half of the status. A limit at or above the reply's size changes
    // nothing.
    const auto cut = m_State->shortReplies.find(*op);
    if (cut != m_State->shortReplies.end() && cut->second < out.size())
        out.resize(cut->second);
    return {Reply(request, std::move(out))};
}

void IoctlModel::Set(Settings settings) {
    std::lock_guard lock(m_State->mutex);
    m_State->settings = std::move(settings);
}

IoctlModel::Settings IoctlModel::Get() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->settings;
}

void IoctlModel::SetStatus(Op op, uint32_t status) {
    std::lock_guard lock(m_State->mutex);
    // Storing 0 has the same effect as having no entry.
    m_State->statuses[op] = status;
}

void IoctlModel::SetShortReply(Op op, std::optional<size_t> bytes) {
    std::lock_guard lock(m_State->mutex);
    if (bytes)
        m_State->shortReplies[op] = *bytes;
    else
        m_State->shortReplies.erase(op);
}

// Drops the statuses and short replies only; settings and recorded data stay.
void IoctlModel::ClearFaults() {
    std::lock_guard lock(m_State->mutex);
    m_State->statuses.clear();
    m_State->shortReplies.clear();
}

std::vector<uint8_t> IoctlModel::LookupTable(uint8_t channel) const {
    std::lock_guard lock(m_State->mutex);
    // Uses find so that asking does not add an entry. A channel never written and one given a
    // table of no addresses both read as empty.
    const auto found = m_State->lookupTables.find(channel);
    return found == m_State->lookupTables.end() ? std::vector<uint8_t>{} : found->second;
}

std::vector<uint8_t> IoctlModel::PollResponse(uint8_t module) const {
    std::lock_guard lock(m_State->mutex);
    const auto found = m_State->pollResponses.find(module);
    return found == m_State->pollResponses.end() ? std::vector<uint8_t>{} : found->second;
}

std::optional<uint8_t> IoctlModel::MasterByte(uint8_t module) const {
    std::lock_guard lock(m_State->mutex);
    const auto found = m_State->masterBytes.find(module);
    // Unlike the vectors above, this tells a module that never became master from one given the
    // byte 0.
    if (found == m_State->masterBytes.end())
        return std::nullopt;
    return found->second;
}

}  // namespace boxsim
