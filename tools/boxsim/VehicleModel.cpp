#include "tools/boxsim/VehicleModel.h"

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>

namespace boxsim {

struct VehicleModel::State {
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    mutable std::mutex mutex;
    mutable std::condition_variable sentChanged;
    std::optional<std::size_t> confirmations;  // nullopt: every message
    bool ecu = true;
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> answers;
    std::vector<SentMessage> sent;
};

namespace {

constexpr uint8_t kChannelCommand = 0x40;
constexpr uint8_t kChannelSub = 0x09;
constexpr uint8_t kReplyCommand = 0x80;
constexpr size_t kMessageHeader = 9;  // 08 ch phys flag32 length16

constexpr uint32_t kFunctionalId11 = 0x7DF;
constexpr uint32_t kPhysicalId11 = 0x7E0;
constexpr uint32_t kResponseId11 = 0x7E8;
constexpr uint32_t kFunctionalId29 = 0x18DB33F1;
constexpr uint32_t kPhysicalId29 = 0x18DA10F1;
constexpr uint32_t kResponseId29 = 0x18DAF110;
constexpr uint8_t kEcuAddress = 0x10;
constexpr uint8_t kTesterAddress = 0xF1;
constexpr const char* kVin = "WPL0SIM1234567890";

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t Get32(const std::vector<uint8_t>& data, size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
           uint32_t{data[at + 3]};
}

uint8_t Sum(const std::vector<uint8_t>& bytes) {
    return static_cast<uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

std::vector<uint8_t> WithVin(std::vector<uint8_t> head) {
    const std::string vin = kVin;
    head.insert(head.end(), vin.begin(), vin.end());
    return head;
}

// What the ECU says to a diagnostic request; empty: nothing.
std::vector<uint8_t> EcuResponse(const std::map<std::vector<uint8_t>, std::vector<uint8_t>>& answers,
                                 const std::vector<uint8_t>& request) {
    if (request.empty())
        return {};
    const auto configured = answers.find(request);
    if (configured != answers.end())
        return configured->second;
    using Bytes = std::vector<uint8_t>;
    if (request == Bytes{0x01, 0x00})
        return {0x41, 0x00, 0xBE, 0x3F, 0xA8, 0x13};
    if (request == Bytes{0x09, 0x02})
        return WithVin({0x49, 0x02, 0x01});
    if (request == Bytes{0x22, 0xF1, 0x90})
        return WithVin({0x62, 0xF1, 0x90});
    if (request == Bytes{0x3E, 0x00})
        return {0x7E, 0x00};
    return {0x7F, request[0], 0x11};
}

void PutId(std::vector<uint8_t>& out, uint32_t id) {
    Put32(out, id);
}

// The ECU's answer on CAN: the response message's bytes, or empty.
std::vector<uint8_t> CanAnswer(const std::map<std::vector<uint8_t>, std::vector<uint8_t>>& answers,
                               uint32_t flags, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 5)
        return {};
    const uint32_t id = Get32(bytes, 0);
    const bool is29Bit = (flags & VehicleModel::kTx29BitId) != 0;
    const bool addressed = is29Bit ? (id == kFunctionalId29 || id == kPhysicalId29)
                                   : (id == kFunctionalId11 || id == kPhysicalId11);
    if (!addressed)
        return {};
    std::vector<uint8_t> out;
    PutId(out, is29Bit ? kResponseId29 : kResponseId11);
    if ((flags & VehicleModel::kTxIso15765) != 0) {
        const std::vector<uint8_t> response =
            EcuResponse(answers, std::vector<uint8_t>(bytes.begin() + 4, bytes.end()));
        if (response.empty())
            return {};
        out.insert(out.end(), response.begin(), response.end());
        return out;
    }
    // A raw frame: only single frames, in and out.
    const uint8_t pci = bytes[4];
    if (pci == 0 || pci > 7 || bytes.size() < 5u + pci)
        return {};
    const std::vector<uint8_t> response =
        EcuResponse(answers, std::vector<uint8_t>(bytes.begin() + 5, bytes.begin() + 5 + pci));
    if (response.empty() || response.size() > 7)
        return {};
    out.push_back(static_cast<uint8_t>(response.size()));
    out.insert(out.end(), response.begin(), response.end());
    out.resize(4 + 8, 0x00);
    return out;
}

// The ECU's answer on the K-line, checksum included; empty: none.
std::vector<uint8_t> KLineAnswer(const std::map<std::vector<uint8_t>, std::vector<uint8_t>>& answers,
                                 uint8_t phys, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    if (phys == VehicleModel::kPhysIso9141) {
        if (bytes.size() < 5)
            return {};
        const std::vector<uint8_t> response =
            EcuResponse(answers, std::vector<uint8_t>(bytes.begin() + 3, bytes.end() - 1));
        if (response.empty())
            return {};
        out = {0x48, 0x6B, kEcuAddress};
        out.insert(out.end(), response.begin(), response.end());
    } else {
        if (bytes.size() < 2)
            return {};
        const uint8_t format = bytes[0];
        const bool addressed = (format & 0x80) != 0;
        size_t header = addressed ? 3 : 1;
        size_t length = format & 0x3F;
        if (length == 0) {
            if (bytes.size() <= header)
                return {};
            length = bytes[header];
            ++header;
        }
        if (bytes.size() < header + length + 1)
            return {};
        const std::vector<uint8_t> response = EcuResponse(
            answers, std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(header),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(header + length)));
        if (response.empty() || response.size() > 255)
            return {};
        const uint8_t tester = addressed ? bytes[2] : kTesterAddress;
        if (response.size() <= 63) {
            out = {static_cast<uint8_t>(0x80 | response.size()), tester, kEcuAddress};
        } else {
            out = {0x80, tester, kEcuAddress, static_cast<uint8_t>(response.size())};
        }
        out.insert(out.end(), response.begin(), response.end());
    }
    out.push_back(Sum(out));
    return out;
}

}  // namespace

VehicleModel::VehicleModel() : m_State(std::make_shared<State>()) {}

BoxSimulator::Handler VehicleModel::Handler(BoxSimulator::Handler others) const {
    VehicleModel model = *this;  // shares the state
    return [model, others](const Frame& request) {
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
    const size_t length = (size_t{data[7]} << 8) | data[8];
    if (data.size() < kMessageHeader + length)
        return {};
    SentMessage message;
    message.channel = data[1];
    message.phys = data[2];
    message.flags = Get32(data, 3);
    message.bytes.assign(data.begin() + kMessageHeader,
                         data.begin() + static_cast<std::ptrdiff_t>(kMessageHeader + length));

    bool confirm = true;
    bool ecu = true;
    std::vector<uint8_t> response;
    {
        std::lock_guard lock(m_State->mutex);
        m_State->sent.push_back(message);
        if (m_State->confirmations) {
            confirm = *m_State->confirmations > 0;
            if (confirm)
                --*m_State->confirmations;
        }
        ecu = m_State->ecu;
        if (ecu) {
            if (message.phys == kPhysCan)
                response = CanAnswer(m_State->answers, message.flags, message.bytes);
            else if (message.phys == kPhysIso9141 || message.phys == kPhysIso14230)
                response = KLineAnswer(m_State->answers, message.phys, message.bytes);
        }
    }
    m_State->sentChanged.notify_all();

    const uint32_t now = Now();
    std::vector<Frame> frames;
    if (confirm) {
        // On CAN the confirmation names the identifier only.
        std::vector<uint8_t> confirmed = message.bytes;
        if (message.phys == kPhysCan && confirmed.size() > 4)
            confirmed.resize(4);
        const uint32_t idBits = (message.flags & kTx29BitId) != 0 ? kRx29BitId : 0;
        Frame indication =
            IndicationFrame(message.channel, message.phys, kRxTransmitDone | idBits, now, confirmed);
        indication.seq = request.seq;
        frames.push_back(std::move(indication));
    }
    if (!response.empty()) {
        const uint32_t idBits = (message.flags & kTx29BitId) != 0 ? kRx29BitId : 0;
        frames.push_back(MessageFrame(message.channel, message.phys, idBits, now + kEcuDelayUnits, response));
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
    m_State->answers[std::move(request)] = std::move(response);
}

std::vector<VehicleModel::SentMessage> VehicleModel::Sent() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->sent;
}

bool VehicleModel::WaitForSent(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_State->mutex);
    return m_State->sentChanged.wait_for(lock, timeout, [&] { return m_State->sent.size() >= count; });
}

void VehicleModel::ClearSent() {
    std::lock_guard lock(m_State->mutex);
    m_State->sent.clear();
}

uint32_t VehicleModel::Now() const {
    const auto elapsed = std::chrono::steady_clock::now() - m_State->start;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() /
                                 100);
}

Frame VehicleModel::MessageFrame(uint8_t channel, uint8_t phys, uint32_t flags, uint32_t stamp,
                                 const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> data = {kMessage, channel, phys};
    Put32(data, 0);  // status
    Put32(data, stamp);
    Put32(data, flags);
    data.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    data.push_back(static_cast<uint8_t>(bytes.size()));
    data.insert(data.end(), bytes.begin(), bytes.end());
    return BoxFrame(0, kReplyCommand, kChannelSub, std::move(data));
}

}  // namespace boxsim
