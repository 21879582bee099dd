/*
 * Installs three handlers around one shared State: one answers the clock, the other two record the
 * pull-ups and voltages they accept and answer with the configured status. Those two pick out
 * their requests mainly by length and hand the rest to the handler found at install time, which is
 * why the order of Install calls matters. Tests steer the answers through Settings and read copies
 * of the recorded lists, under the same mutex the handlers take.
 */
#include "tools/boxsim/DeviceCommandModel.h"

#include <chrono>
#include <mutex>

namespace boxsim {

struct DeviceCommandModel::State {
    mutable std::mutex mutex;
    Settings settings;
    std::vector<uint32_t> pullups;
    std::vector<Voltage> voltages;
    // Taken once, when the State is made, so Set() does not restart the clock. A steady clock is
    // not disturbed by changes of the system time.
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

namespace {

constexpr uint8_t kJ2534Command = 0x40;
constexpr uint8_t kVoltageSub = 0x03;
constexpr uint8_t kClockSub = 0x08;
constexpr uint8_t kEthernetLineSub = 0x0B;
constexpr uint8_t kPullupOp = 0x03;

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

uint32_t Get32(const std::vector<uint8_t>& data, size_t at) {
    return (uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) | (uint32_t(data[at + 2]) << 8) |
           uint32_t(data[at + 3]);
}

std::vector<uint8_t> Status(uint32_t status) {
    std::vector<uint8_t> data;
    Put32(data, status);
    return data;
}

// The handler set before, or the simulator's default answer.
std::vector<Frame> HandOn(const BoxSimulator::Handler& previous, const Frame& request) {
    // Calling an empty std::function would throw, hence the test.
    return previous ? previous(request) : BoxSimulator::DefaultReply(request);
}

}  // namespace

DeviceCommandModel::DeviceCommandModel() : m_State(std::make_shared<State>()) {}

void DeviceCommandModel::Install(BoxSimulator& simulator) const {
    // The handlers capture the shared pointer and not this, so they keep working after the model
    // object is gone.
    const std::shared_ptr<State> state = m_State;
    simulator.SetHandler(kJ2534Command, kClockSub, [state](const Frame& request) {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto elapsed = std::chrono::steady_clock::now() - state->start;
        // After 2.5 seconds the count is 2,500,000 / 100 = 25,000 ticks. The cast keeps the low 32
        // bits, so the running clock wraps after about 4.97 days.
        const uint32_t ticks = state->settings.clock.value_or(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 100));
        // The clock value follows the status even when the status is non-zero.
        std::vector<uint8_t> data = Status(state->settings.clockStatus);
        Put32(data, ticks);
        return std::vector<Frame>{Reply(request, data)};
    });
    // Fetched before SetHandler() below, because afterwards the lookup would find the new handler
    // instead of the earlier one.
    const BoxSimulator::Handler ethernetLine = simulator.GetHandler(kJ2534Command, kEthernetLineSub);
    simulator.SetHandler(kJ2534Command, kEthernetLineSub, [state, ethernetLine](const Frame& request) {
        const auto& in = request.data;
        // Byte 1 is not looked at. Handing on happens before the lock is taken, so the earlier
        // handler runs without this model's mutex held.
        if (in.size() != 6 || in[0] != kPullupOp)
            return HandOn(ethernetLine, request);
        std::lock_guard<std::mutex> lock(state->mutex);
        const uint32_t status = state->settings.pullupStatus;
        if (status == 0)
            state->pullups.push_back(Get32(in, 2));
        std::vector<uint8_t> data{kPullupOp};
        Put32(data, status);
        return std::vector<Frame>{Reply(request, data)};
    });
    const BoxSimulator::Handler voltage = simulator.GetHandler(kJ2534Command, kVoltageSub);
    simulator.SetHandler(kJ2534Command, kVoltageSub, [state, voltage](const Frame& request) {
        const auto& in = request.data;
        if (in.size() != 12)
            return HandOn(voltage, request);
        std::lock_guard<std::mutex> lock(state->mutex);
        const uint32_t status = state->settings.voltageStatus;
        // Bytes 4 to 7 are skipped: 00 00 46 50 00 00 00 01 00 00 00 0D is recorded as 18000
        // millivolts on pin 13. A refused request is answered but not recorded.
        if (status == 0)
            state->voltages.push_back({Get32(in, 0), Get32(in, 8)});
        return std::vector<Frame>{Reply(request, Status(status))};
    });
}

void DeviceCommandModel::Set(Settings settings) {
    std::lock_guard<std::mutex> lock(m_State->mutex);
    // Replaces the settings as a whole, so a field the caller leaves at its default is reset. The
    // recorded lists stay.
    m_State->settings = std::move(settings);
}

DeviceCommandModel::Settings DeviceCommandModel::Get() const {
    std::lock_guard<std::mutex> lock(m_State->mutex);
    return m_State->settings;
}

std::vector<uint32_t> DeviceCommandModel::Pullups() const {
    std::lock_guard<std::mutex> lock(m_State->mutex);
    return m_State->pullups;
}

std::vector<DeviceCommandModel::Voltage> DeviceCommandModel::Voltages() const {
    std::lock_guard<std::mutex> lock(m_State->mutex);
    return m_State->voltages;
}

}  // namespace boxsim
