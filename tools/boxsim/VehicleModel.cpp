/*
 * Simulates a vehicle's reaction to messages the box is asked to transmit. Answer checks and
 * unpacks a request frame, and AnswerMessage records it and returns the transmit-done indication,
 * the ECU's response, both or neither. PutEcuResponse picks the diagnostic payload, while
 * PutCanAnswer and PutKLineAnswer unwrap the request and wrap the response for their bus. Copies
 * of a model share one mutex-guarded State, so a handler already installed follows later changes
 * to the settings and feeds the same record of sent messages.
 */
#include "tools/boxsim/VehicleModel.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string_view>
#include <utility>

namespace boxsim {

namespace {

// Orders byte strings as std::vector does, and lets a request be looked up
// without making a vector of it.
struct BytesLess {
    using is_transparent = void;
    // Both stored vectors and looked-up spans convert to span, so with is_transparent the map's
    // find compares them directly.
    bool operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

using Answers = std::map<std::vector<uint8_t>, std::vector<uint8_t>, BytesLess>;

}  // namespace

// Shared by all copies of a model and by the handlers made from them. The mutex guards everything
// that changes; start is const and is read without it.
struct VehicleModel::State {
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    mutable std::mutex mutex;
    mutable std::condition_variable sentChanged;
    std::optional<std::size_t> confirmations;  // nullopt: every message
    bool ecu = true;
    Answers answers;
    std::vector<SentMessage> sent;
    bool recording = true;
};

namespace {

constexpr uint8_t kChannelCommand = 0x40;
constexpr uint8_t kChannelSub = 0x09;
constexpr uint8_t kReplyCommand = 0x80;
// 1 + 1 + 1 + 4 + 2 bytes; the message bytes start at this offset.
constexpr size_t kMessageHeader = 9;  // 08 ch phys flag32 length16

// The head of a received message's data: 08 ch phys, the routing bytes when
// there are any (child, handle32), status32 stamp32 flag32 length16.
constexpr size_t kRoutingSize = 5;
// 3 + 4 + 4 + 4 + 2 bytes without routing; with the 5 routing bytes the head takes 22.
constexpr size_t kHeadSize = 17;
constexpr size_t kStampAt = 7;  // after 08 ch phys status32 (and routing)

constexpr uint32_t kFunctionalId11 = 0x7DF;
constexpr uint32_t kPhysicalId11 = 0x7E0;
constexpr uint32_t kResponseId11 = 0x7E8;
constexpr uint32_t kFunctionalId29 = 0x18DB33F1;
constexpr uint32_t kPhysicalId29 = 0x18DA10F1;
constexpr uint32_t kResponseId29 = 0x18DAF110;
constexpr uint8_t kEcuAddress = 0x10;
constexpr uint8_t kTesterAddress = 0xF1;
constexpr std::string_view kVin = "WPL0SIM1234567890";

void Set32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    const size_t at = out.size();
    out.resize(at + 4);
    Set32(out.data() + at, value);
}

// Big-endian, without a bounds check: the caller makes sure that four bytes follow `at`.
uint32_t Get32(std::span<const uint8_t> data, size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
           uint32_t{data[at + 3]};
}

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Appends what the ECU says to a diagnostic request; false, with out as it
// was, when it says nothing.
bool PutEcuResponse(const Answers& answers, std::span<const uint8_t> request, std::vector<uint8_t>& out) {
    if (request.empty())
        return false;
    // Configured answers come first, so they also replace the built-in ones. An empty one appends
    // nothing and returns false, which the callers take as silence.
    const auto configured = answers.find(request);
    if (configured != answers.end()) {
        Append(out, configured->second);
        return !configured->second.empty();
    }
    // The whole request must match, length included: 01 00 is known, but 01 00 00 falls through to
    // the negative response.
    const auto is = [&](std::initializer_list<uint8_t> bytes) {
        return std::equal(request.begin(), request.end(), bytes.begin(), bytes.end());
    };
    const auto put = [&](std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); };
    if (is({0x01, 0x00})) {
        put({0x41, 0x00, 0xBE, 0x3F, 0xA8, 0x13});
    } else if (is({0x09, 0x02})) {
        put({0x49, 0x02, 0x01});
        out.insert(out.end(), kVin.begin(), kVin.end());
    } else if (is({0x22, 0xF1, 0x90})) {
        put({0x62, 0xF1, 0x90});
        out.insert(out.end(), kVin.begin(), kVin.end());
    } else if (is({0x3E, 0x00})) {
        put({0x7E, 0x00});
    } else {
        // The refused service is echoed: 22 F1 87 gets 7F 22 11.
        put({0x7F, request[0], 0x11});
    }
    return true;
}

// Appends the ECU's answer on CAN (the response message's bytes); false,
// with out as it was, when there is none.
bool PutCanAnswer(const Answers& answers, uint32_t flags, std::span<const uint8_t> bytes,
                  std::vector<uint8_t>& out) {
    // Four identifier bytes and at least one byte of data.
    if (bytes.size() < 5)
        return false;
    const uint32_t id = Get32(bytes, 0);
    const bool is29Bit = (flags & VehicleModel::kTx29BitId) != 0;
    // The identifier must fit the frame type in the flags: 7E0 sent with the 29-bit flag gets no
    // answer.
    const bool addressed = is29Bit ? (id == kFunctionalId29 || id == kPhysicalId29)
                                   : (id == kFunctionalId11 || id == kPhysicalId11);
    if (!addressed)
        return false;
    const size_t start = out.size();
    // Written ahead of the payload, so each way out without an answer cuts `out` back to start,
    // which keeps the head already there.
    Put32(out, is29Bit ? kResponseId29 : kResponseId11);
    if ((flags & VehicleModel::kTxIso15765) != 0) {
        if (PutEcuResponse(answers, bytes.subspan(4), out))
            return true;
        out.resize(start);
        return false;
    }
    // A raw frame: only single frames, in and out.
    const uint8_t pci = bytes[4];
    // The PCI byte gives the payload length, and that many bytes must follow it: 02 01 00 after
    // the identifier needs 4 + 1 + 2 = 7 bytes in all. Bytes past the payload are taken as padding
    // and ignored.
    if (pci == 0 || pci > 7 || bytes.size() < 5u + pci) {
        out.resize(start);
        return false;
    }
    out.push_back(0);  // the response's PCI, known once it is in
    // The size less identifier and PCI is the response length. The VIN answer to 09 02 has 3 + 17
    // = 20 bytes, so it is dropped here, while an ISO 15765 request gets it whole.
    if (!PutEcuResponse(answers, bytes.subspan(5, pci), out) || out.size() - start - 5 > 7) {
        out.resize(start);
        return false;
    }
    // For 01 00 the response has 6 bytes, giving 00 00 07 E8 06 41 00 BE 3F A8 13; the resize adds
    // one zero to reach 4 + 8 = 12 bytes.
    out[start + 4] = static_cast<uint8_t>(out.size() - start - 5);
    out.resize(start + 4 + 8, 0x00);
    return true;
}

// Appends the ECU's answer on the K-line, checksum included; false, with
// out as it was, when there is none.
bool PutKLineAnswer(const Answers& answers, uint8_t phys, std::span<const uint8_t> bytes,
                    std::vector<uint8_t>& out) {
    const size_t start = out.size();
    // Kept apart from `out` because the ISO 14230 header, which goes first, depends on the
    // response length. It also leaves `out` untouched on each early return.
    std::vector<uint8_t> response;
    if (phys == VehicleModel::kPhysIso9141) {
        // Three header bytes, at least one payload byte and the checksum.
        if (bytes.size() < 5)
            return false;
        // Drops the three header bytes and the checksum: 68 6A F1 01 00 C4 leaves 01 00. The
        // header's values are not compared with anything.
        if (!PutEcuResponse(answers, bytes.subspan(3, bytes.size() - 4), response))
            return false;
        out.insert(out.end(), {0x48, 0x6B, kEcuAddress});
    } else {
        if (bytes.size() < 2)
            return false;
        const uint8_t format = bytes[0];
        const bool addressed = (format & 0x80) != 0;
        // The header is the format byte alone, or format, target and source. The low six bits of
        // the format byte hold the length; when they are zero, a separate length byte follows and
        // lengthens the header by one. In 82 10 F1 3E 00 cs the header is 3, the length 2 and the
        // payload 3E 00.
        size_t header = addressed ? 3 : 1;
        size_t length = format & 0x3F;
        if (length == 0) {
            if (bytes.size() <= header)
                return false;
            length = bytes[header];
            ++header;
        }
        // The extra byte is the checksum, which must be present but is not verified.
        if (bytes.size() < header + length + 1)
            return false;
        // 255 is the largest length the separate length byte can hold.
        if (!PutEcuResponse(answers, bytes.subspan(header, length), response) || response.size() > 255)
            return false;
        const uint8_t tester = addressed ? bytes[2] : kTesterAddress;
        // Six bits hold lengths up to 63. A response of 2 bytes starts 82 F1 10; one of 64 bytes
        // starts 80 F1 10 40, with the length in the fourth byte.
        if (response.size() <= 63)
            out.insert(out.end(), {static_cast<uint8_t>(0x80 | response.size()), tester, kEcuAddress});
        else
            out.insert(out.end(), {0x80, tester, kEcuAddress, static_cast<uint8_t>(response.size())});
    }
    Append(out, response);
    // The sum starts at `start` because `out` already holds the message head, which is not part of
    // the K-line bytes. The cast keeps the low byte: 82 F1 10 7E 00 adds up to 0x201, so the
    // checksum is 01.
    out.push_back(static_cast<uint8_t>(
        std::accumulate(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), 0u)));
    return true;
}

// Appends the head of a received message; the length field says `length`.
void PutHead(std::vector<uint8_t>& out, uint8_t channel, uint8_t phys,
             const std::optional<VehicleModel::Routing>& routing, uint32_t handle, uint32_t flags,
             uint32_t stamp, size_t length) {
    const size_t start = out.size();
    // Growing first keeps p valid for all the writes below. Routing moves p on by five, so the
    // offsets after it are the same in both layouts.
    out.resize(start + kHeadSize + (routing ? kRoutingSize : 0));
    uint8_t* p = out.data() + start;
    *p++ = VehicleModel::kMessage;
    *p++ = channel;
    *p++ = phys;
    if (routing) {
        *p++ = routing->child;
        Set32(p, handle);
        p += 4;
    }
    Set32(p, 0);  // status
    Set32(p + 4, stamp);
    Set32(p + 8, flags);
    // The field has 16 bits; a length above 65535 would lose its upper bits.
    p[12] = static_cast<uint8_t>(length >> 8);
    p[13] = static_cast<uint8_t>(length);
}

}  // namespace

VehicleModel::VehicleModel() : m_State(std::make_shared<State>()) {}

BoxSimulator::Handler VehicleModel::Handler(BoxSimulator::Handler others) const {
    // The handler keeps the state alive by itself, so it may outlive the model it was made from,
    // even a temporary.
    VehicleModel model = *this;  // shares the state
    return [model, others](const Frame& request) {
        // The first data byte alone decides. A malformed message request therefore gets no frames
        // from Answer and is not passed on to `others`.
        if (!request.data.empty() && request.data[0] == kMessage)
            return model.Answer(request);
        return others ? others(request) : BoxSimulator::DefaultReply(request);
    };
}

void VehicleModel::Install(BoxSimulator& simulator, BoxSimulator::Handler others) const {
    simulator.SetHandler(kChannelCommand, kChannelSub, Handler(std::move(others)));
}

std::vector<Frame> VehicleModel::Answer(const Frame& request) const {
    const std::vector<uint8_t>& data = request.data;
    if (request.cmd != kChannelCommand || request.sub != kChannelSub || data.size() < kMessageHeader ||
        data[0] != kMessage) {
        return {};
    }
    // Big-endian length of the message bytes. A request shorter than it claims gets no frames and
    // is not recorded; bytes beyond the length are ignored.
    const size_t length = (size_t{data[7]} << 8) | data[8];
    if (data.size() < kMessageHeader + length)
        return {};
    return AnswerMessage(request.seq, data[1], data[2], Get32(data, 3),
                         std::span(data).subspan(kMessageHeader, length));
}

std::vector<Frame> VehicleModel::AnswerMessage(uint8_t seq, uint8_t channel, uint8_t phys, uint32_t flags,
                                               std::span<const uint8_t> bytes,
                                               const std::optional<Routing>& routing) const {
    // The 29-bit marker is bit 18 in a sent message but bit 16 in a received one, so it is
    // translated and not copied.
    const uint32_t idBits = (flags & kTx29BitId) != 0 ? kRx29BitId : 0;
    const size_t headSize = kHeadSize + (routing ? kRoutingSize : 0);
    bool confirm = true;
    bool responds = false;
    // The response takes sequence 0, like the frames of MessageFrame; the indication below takes
    // the request's sequence byte.
    Frame response = BoxFrame(0, kReplyCommand, kChannelSub);
    {
        std::lock_guard lock(m_State->mutex);
        if (m_State->recording)
            m_State->sent.push_back({channel, phys, flags, std::vector<uint8_t>(bytes.begin(), bytes.end())});
        // The count stops at zero: after SetConfirmations(1) the first message is confirmed and
        // later ones are not, until it is set again.
        if (m_State->confirmations) {
            confirm = *m_State->confirmations > 0;
            if (confirm)
                --*m_State->confirmations;
        }
        if (m_State->ecu && (phys == kPhysCan || phys == kPhysIso9141 || phys == kPhysIso14230)) {
            // Built in place: the stamp is set below, the length once the
            // response is in. The first frame of the answer carries the handle.
            std::vector<uint8_t>& out = response.data;
            out.reserve(headSize + 32);
            // The handle goes here only when there is no indication to carry it. Status, stamp and
            // length start as zero.
            PutHead(out, channel, phys, routing, !confirm && routing ? routing->handle : 0, idBits, 0, 0);
            responds = phys == kPhysCan ? PutCanAnswer(m_State->answers, flags, bytes, out)
                                        : PutKLineAnswer(m_State->answers, phys, bytes, out);
            // What follows the head is the response, and the length field is the head's last two
            // bytes. Without an answer the length is 0 and the frame is not sent.
            const size_t length = out.size() - headSize;
            out[headSize - 2] = static_cast<uint8_t>(length >> 8);
            out[headSize - 1] = static_cast<uint8_t>(length);
        }
    }
    // Sent outside the lock, so a woken waiter can take the mutex at once. It also fires with
    // recording off; WaitForSent checks the count again itself.
    m_State->sentChanged.notify_all();

    // Read once for both frames, so the response's stamp is exactly kEcuDelayUnits after the
    // indication's. The delay is in the stamp alone: both frames are returned together.
    const uint32_t now = Now();
    std::vector<Frame> frames;
    frames.reserve((confirm ? 1 : 0) + (responds ? 1 : 0));
    if (confirm) {
        // On CAN the confirmation names the identifier only.
        const std::span<const uint8_t> confirmed =
            phys == kPhysCan && bytes.size() > 4 ? bytes.first(4) : bytes;
        Frame indication = BoxFrame(seq, kReplyCommand, kChannelSub);
        indication.data.reserve(headSize + confirmed.size());
        PutHead(indication.data, channel, phys, routing, routing ? routing->handle : 0,
                kRxTransmitDone | idBits, now, confirmed.size());
        Append(indication.data, confirmed);
        frames.push_back(std::move(indication));
    }
    if (responds) {
        // Offset 7, or 12 when routing bytes are present.
        Set32(response.data.data() + kStampAt + (routing ? kRoutingSize : 0), now + kEcuDelayUnits);
        frames.push_back(std::move(response));
    }
    return frames;
}

void VehicleModel::SetConfirmations(std::optional<std::size_t> count) {
    std::lock_guard lock(m_State->mutex);
    m_State->confirmations = count;
}

void VehicleModel::SetEcu(bool answers) {
    std::lock_guard lock(m_State->mutex);
    m_State->ecu = answers;
}

void VehicleModel::SetAnswer(std::vector<uint8_t> request, std::vector<uint8_t> response) {
    std::lock_guard lock(m_State->mutex);
    // A second call for the same request replaces the earlier response.
    m_State->answers[std::move(request)] = std::move(response);
}

std::vector<VehicleModel::SentMessage> VehicleModel::Sent() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->sent;
}

bool VehicleModel::WaitForSent(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_State->mutex);
    // Returns whether the count was reached, also when the timeout ends the wait. With recording
    // off the list does not grow, so a higher count runs into the timeout.
    return m_State->sentChanged.wait_for(lock, timeout, [&] { return m_State->sent.size() >= count; });
}

void VehicleModel::ClearSent() {
    std::lock_guard lock(m_State->mutex);
    // WaitForSent counts from zero again after this.
    m_State->sent.clear();
}

void VehicleModel::SetRecording(bool on) {
    std::lock_guard lock(m_State->mutex);
    m_State->recording = on;
}

uint32_t VehicleModel::Now() const {
    const auto elapsed = std::chrono::steady_clock::now() - m_State->start;
    // Fractions are dropped: 1234 µs gives 12. The 32-bit value wraps after 2^32 units, a little
    // under five days.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() /
                                 100);
}

Frame VehicleModel::MessageFrame(uint8_t channel, uint8_t phys, uint32_t flags, uint32_t stamp,
                                 const std::vector<uint8_t>& bytes) {
    Frame frame = BoxFrame(0, kReplyCommand, kChannelSub);
    frame.data.reserve(kHeadSize + bytes.size());
    PutHead(frame.data, channel, phys, std::nullopt, 0, flags, stamp, bytes.size());
    Append(frame.data, bytes);
    return frame;
}

}  // namespace boxsim
