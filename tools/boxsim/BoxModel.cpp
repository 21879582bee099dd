/*
 * Keeps the settings of one simulated box and turns each request frame into the frames the box
 * would write. Install puts the same answering function on a BoxSimulator for each entry of
 * Commands; Answer picks the case from command and sub-command and builds the data with the layout
 * helpers. Mode commands, resets and the DoIP switch write back into the settings, so later
 * queries show their effect. Copies of a model share one state, and its mutex covers a whole
 * answer as well as each read or change from outside.
 */
#include "tools/boxsim/BoxModel.h"

#include <algorithm>
#include <mutex>

namespace boxsim {

// Held through a shared_ptr, so handlers on a simulator keep it alive after the model that
// installed them is gone.
struct BoxModel::State {
    mutable std::mutex mutex;
    Settings settings;
};

namespace {

// The text in exactly `size` bytes: cut, or filled with zero bytes.
std::vector<uint8_t> Padded(const std::string& text, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    // Cuts silently: a 13-character serial loses its last character in a 12-byte field.
    std::copy_n(text.begin(), std::min(size, text.size()), bytes.begin());
    return bytes;
}

// Overwrites in place and never grows data, so offset plus the byte count must stay within its
// size. The callers allocate the full record first.
void PutAt(std::vector<uint8_t>& data, size_t offset, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
}

// One entry: 16-bit big-endian length, then the bytes.
void AppendEntry(std::vector<uint8_t>& data, const std::vector<uint8_t>& bytes) {
    const size_t length = std::min<size_t>(bytes.size(), 0xFFFF);
    data.push_back(static_cast<uint8_t>(length >> 8));
    data.push_back(static_cast<uint8_t>(length & 0xFF));
    data.insert(data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

std::vector<uint8_t> TextBytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// One text with a one-byte length in front.
void AppendCounted(std::vector<uint8_t>& data, const std::string& text, bool terminated = false) {
    // The count byte includes the terminating zero, so only 254 characters fit with one and 255
    // without. A 12-character text gives 0D, the text and 00 when terminated.
    const size_t count = std::min<size_t>(text.size(), terminated ? 254 : 255);
    data.push_back(static_cast<uint8_t>(count + (terminated ? 1 : 0)));
    data.insert(data.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count));
    if (terminated)
        data.push_back(0);
}

// The box's confirmation that it has switched or reset.
Frame Confirmation(const Frame& request) {
    // Built from the normal reply, so whatever else Reply takes from the request is kept; only
    // command and sub-command change.
    Frame confirm = Reply(request);
    confirm.cmd = 0x61;
    confirm.sub = 0x1F;
    return confirm;
}

// The 61 1F frames of an answer with the box's own sequence byte, when it
// numbers its confirmations itself.
std::vector<Frame> OwnConfirmations(std::vector<Frame> answer, std::optional<uint8_t> sequence) {
    for (Frame& frame : answer) {
        // Other replies keep the sequence byte they have, so a requester can still match them.
        // Without a configured value nothing changes.
        if (sequence && frame.cmd == 0x61 && frame.sub == 0x1F)
            frame.seq = *sequence;
    }
    return answer;
}

}  // namespace

BoxModel::Settings BoxModel::Preset(Family family, Firmware firmware) {
    Settings settings;
    if (family == Family::Ostrago) {
        settings.product = "Ostrago3.0";
        // The prefix 91120 and seven digits give 12 characters, the width of the serial fields in
        // the 40 01 and 40 0B records.
        settings.serial = std::string(kOlderFamilySerialPrefix) + "0000417";
    } else {
        settings.product = "Brackwell";
        settings.serial = "987654321012";
    }
    settings.firmwareVersion = firmware == Firmware::Older ? kOlderFirmwareVersion : kNewerFirmwareVersion;
    return settings;
}

BoxModel::BoxModel() : BoxModel(Preset(Family::Brackwell, Firmware::Newer)) {}

BoxModel::BoxModel(Settings settings) : m_State(std::make_shared<State>()) {
    m_State->settings = std::move(settings);
}

// Must stay in step with the cases in Answer: a case missing here is never reached through
// Install, and an entry without a case gets no answer.
const std::vector<std::pair<uint8_t, uint8_t>>& BoxModel::Commands() {
    static const std::vector<std::pair<uint8_t, uint8_t>> commands = {
        {0x21, 0x03}, {0x21, 0x05}, {0x21, 0x11}, {0x21, 0x14}, {0x21, 0x16}, {0x21, 0x1F}, {0x21, 0x33},
        {0x25, 0x02}, {0x25, 0x03}, {0x25, 0x05}, {0x2C, 0x05}, {0x2C, 0x07}, {0x2C, 0x0A}, {0x2C, 0x12},
        {0x2C, 0x16}, {0x2C, 0x29}, {0x2C, 0x2A}, {0x2C, 0x2F}, {0x40, 0x01}, {0x40, 0x0B},
    };
    return commands;
}

void BoxModel::Install(BoxSimulator& simulator) const {
    for (const auto& [cmd, sub] : Commands()) {
        BoxModel model = *this;  // shares the state
        simulator.SetHandler(cmd, sub, [model](const Frame& request) { return model.Answer(request); });
    }
}

BoxModel::Settings BoxModel::Get() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->settings;
}

// Replaces everything, the current mode and DoIP state included. After a Get, a change and a Set,
// a mode that an answer altered in between is overwritten.
void BoxModel::Set(Settings settings) {
    std::lock_guard lock(m_State->mutex);
    m_State->settings = std::move(settings);
}

uint8_t BoxModel::Mode() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->settings.mode;
}

uint8_t BoxModel::DoipMode() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->settings.doipMode;
}

std::vector<uint8_t> BoxModel::SerialReplyData(const Settings& settings) {
    std::vector<uint8_t> data;
    AppendEntry(data, Padded(settings.product, 25));
    // The texts go without a zero byte here; BootLoaderModel's version of this reply adds one.
    AppendEntry(data, TextBytes(settings.serial));
    AppendEntry(data, Padded(settings.firmwareVersion, 24));
    AppendEntry(data, TextBytes(settings.bootVersion));
    return data;
}

std::vector<uint8_t> BoxModel::VersionReplyData(const Settings& settings) {
    std::vector<uint8_t> data;
    for (const std::string* text : {&settings.product, &settings.hardwareVersion, &settings.bootVersion,
                                    &settings.serial, &settings.firmwareVersion}) {
        AppendEntry(data, TextBytes(*text));
    }
    return data;
}

std::vector<uint8_t> BoxModel::IdentityReplyData(const Settings& settings) {
    // Bytes not written below stay zero. The serial ends the record exactly: 45 + 12 = 57.
    std::vector<uint8_t> data(57, 0);
    PutAt(data, 8, TextBytes("FW "));
    PutAt(data, 11, Padded(settings.firmwareVersion, 6));
    PutAt(data, 45, Padded(settings.serial, 12));
    return data;
}

std::vector<uint8_t> BoxModel::DoipReplyData(const Settings& settings) {
    // The serial again closes the record: 29 + 12 = 41.
    std::vector<uint8_t> data(41, 0);
    data[8] = settings.doipMode;
    PutAt(data, 29, Padded(settings.serial, 12));
    return data;
}

std::vector<Frame> BoxModel::Answer(const Frame& request) const {
    // Held for the whole answer. The mutex is not recursive, so code in here must use `box`
    // directly; calling Get, Mode or DoipMode would deadlock.
    std::lock_guard lock(m_State->mutex);
    // A reference, not a copy: assignments to it below change the shared state.
    Settings& box = m_State->settings;
    const std::vector<uint8_t>& in = request.data;
    const uint16_t key = static_cast<uint16_t>(request.cmd << 8 | request.sub);

    switch (key) {
        case 0x2103:
            return {Reply(request, SerialReplyData(box))};
        case 0x2105:
            return {Reply(request, VersionReplyData(box))};
        case 0x2111:  // a partner-brand box enters J2534 service
            box.mode = 2;
            return {Reply(request, {0x00})};
        case 0x2114:
            return {box.modeWithoutData ? Reply(request) : Reply(request, {box.mode})};
        case 0x2116:
        case 0x211F:
        case 0x2C16: {
            // The mode command: the box answers, switches into J2534 service
            // and confirms with a further 61 1F. The system side answers in
            // the 61 1F form, which every library routes.
            box.mode = 2;
            // A 2C 16 request with modeCommandConfirms set thus gets two 61 1F frames; with it
            // off, only the first.
            std::vector<Frame> answer{request.cmd == 0x2C ? Confirmation(request) : Reply(request)};
            if (box.modeCommandConfirms)
                answer.push_back(Confirmation(request));
            return OwnConfirmations(std::move(answer), box.confirmationSequence);
        }
        case 0x2133: {
            std::vector<uint8_t> data;
            // An empty snText falls back to the serial, so changing the serial alone keeps both
            // replies consistent.
            AppendCounted(data, box.snText.empty() ? box.serial : box.snText, box.snTextTerminated);
            return {Reply(request, data)};
        }
        case 0x2502: {
            std::vector<uint8_t> data{0x02};
            data.insert(data.end(), box.bootToken.begin(), box.bootToken.end());
            return {Reply(request, data)};
        }
        case 0x2503: {
            // The size test comes first, so the comparison finds its four bytes. No earlier 25 02
            // is needed here, unlike in BootLoaderModel.
            const bool tokenOk = in.size() == 5 && in[0] == 0x02 &&
                                 std::equal(box.bootToken.begin(), box.bootToken.end(), in.begin() + 1);
            return {Reply(request, {0x02, static_cast<uint8_t>(tokenOk ? 0x00 : 0x01)})};
        }
        case 0x2505:
            if (!in.empty() && in[0] == 0x01) {  // self reset: the box keeps its mode
                return OwnConfirmations({box.selfResetAnswers1F ? Confirmation(request) : Reply(request)},
                                        box.confirmationSequence);
            }
            // Reached by any 25 05 whose first byte is not 01, an empty one included.
            box.mode = box.modeAfterReset;
            return {Reply(request)};
        case 0x2C05: {
            // [02, marker, flow id, 16-bit length, bytes]; answered [flow id, 0],
            // a chunk whose length does not match with [flow id, 1].
            const uint8_t flow = in.size() > 2 ? in[2] : 0;
            // A chunk 02 xx 07 00 03 with three more bytes has size 8, and 8 - 5 = 3 matches, so
            // the answer is 07 00. Testing for 5 bytes first keeps the unsigned subtraction from
            // wrapping.
            const bool wellFormed =
                in.size() >= 5 && in[0] == 0x02 && static_cast<size_t>(in[3] << 8 | in[4]) == in.size() - 5;
            return {Reply(request, {flow, static_cast<uint8_t>(wellFormed ? 0x00 : 0x01)})};
        }
        case 0x2C07:
            return {Reply(request)};
        case 0x2C0A: {
            std::vector<uint8_t> data;
            AppendCounted(data, box.systemVersion);
            AppendCounted(data, box.systemBuild);
            return {Reply(request, data)};
        }
        case 0x2C12:
            return {Reply(request, {0x00})};
        case 0x2C29:
            return {Reply(request)};
        case 0x2C2A: {
            std::vector<uint8_t> data{0x00, 0x00};
            data.insert(data.end(), box.identityText.begin(), box.identityText.end());
            return {Reply(request, data)};
        }
        case 0x2C2F:
            switch (box.diagnosis) {
                case Diagnosis::Local:
                    return {Reply(request, {0x01, 0, 0, 0, 0, 0, 0})};
                case Diagnosis::Remote:
                    return {Reply(request, {0x01, 'r', 'e', 'm', 'o', 't', 'e'})};
                case Diagnosis::NotJ2534:
                    return {Reply(request, {0x00, 0, 0, 0, 0, 0, 0})};
                case Diagnosis::LocalShort:
                    return {Reply(request, {0x08})};
            }
            // Only reached if the setting holds a value outside the enum. The inner switch has no
            // default, so a compiler can warn about an unhandled enumerator.
            return {};
        case 0x4001:
            return {Reply(request, IdentityReplyData(box))};
        case 0x400B:
            // [01, state] switches DoIP, [02] asks for it, [00, state] asks
            // for the box family; all are answered with the same record.
            if (in.empty() || in[0] > 0x02)
                return {};
            // Applied before the record is built, so the reply shows the new state. Any non-zero
            // state byte is stored as 1; a lone 01 changes nothing but still gets the record.
            if (in[0] == 0x01 && in.size() >= 2)
                box.doipMode = in[1] != 0 ? 1 : 0;
            return {Reply(request, DoipReplyData(box))};
        default:
            return {};
    }
}

}  // namespace boxsim
