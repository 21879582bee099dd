#pragma once

// The box commands a J2534 05.00 device sends that the other models leave
// out, for the simulator:
//   40 08                               the box clock
//       -> 80 08 [status(4), clock(4)]  clock in units of 100 microseconds
//   40 0B [03, 00, ohms(4)]             the Ethernet activation pull-up
//       -> 80 0B [03, status(4)]
//   40 03 [millivolts(4), 00 00 00 01, pin(4)]   a pin's programming voltage
//       -> 80 03 [status(4)]
// All numbers big-endian. Other 40 0B requests (the DoIP line) and 40 03
// requests of another length go to the handlers installed before this model
// (BoxModel, FilterModel), so it is installed after them.
//
// A test sets the clock and the statuses the box answers, and reads what
// the box was asked to do. Written from the box's command vocabulary alone;
// shares no code with the libraries. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace boxsim {

class DeviceCommandModel {
public:
    struct Settings {
        // A fixed clock value; none: the time since the model was made.
        std::optional<uint32_t> clock;
        uint32_t clockStatus = 0;
        uint32_t pullupStatus = 0;
        uint32_t voltageStatus = 0;
    };

    struct Voltage {
        uint32_t millivolts = 0;
        uint32_t pin = 0;
        bool operator==(const Voltage&) const = default;
    };

    DeviceCommandModel();

    // Sets the handlers of 40 08, 40 0B and 40 03, keeping the ones set
    // before for the requests this model does not take.
    void Install(BoxSimulator& simulator) const;

    void Set(Settings settings);
    Settings Get() const;
    // Every pull-up and programming-voltage request the box took, in order.
    std::vector<uint32_t> Pullups() const;
    std::vector<Voltage> Voltages() const;

private:
    struct State;
    std::shared_ptr<State> m_State;
};

}  // namespace boxsim
