#pragma once

// The box's message filters and programming voltage for the simulator. It
// answers these operations of request 40 09 (data byte 0 the operation,
// byte 1 the channel, byte 2 the physical layer):
//   03 start filters   03 ch phys n, then n entries {flags, mask length,
//                      mask, pattern length, pattern}
//                      answer [03, ch, phys, n, filter id, 32-bit status]
//   04 stop filters    04 ch phys n, then n filter ids
//   05 stop all        05 ch phys (filters and flow-control list)
//   0B flow control    0B ch phys n, then n entries {flags, pattern length,
//                      pattern, flow-control length, flow-control bytes};
//                      n = 0 empties the channel's flow-control list,
//                      otherwise the entries join it
//   the stop and flow-control answers are [op, ch, phys, 32-bit status]
// and the command 40 03 [32-bit millivolts, 01, pin] (programming voltage),
// answered 80 03 [32-bit status]. Numbers are big-endian. The box numbers
// filters 1, 2, 3, ... across all channels (SetNextFilterId moves that on);
// a connect (09) or release (0A) of a channel drops its filters. Every other
// 40 09 operation goes to the handler given to Install.
//
// A test makes the box refuse an operation with SetStatus; a refused
// operation changes nothing. Status 1 is the box's other way of saying
// "done": filter starts and flow-control lists given status 1 still apply. Stopping a filter the channel does
// not hold and requests too short for their operation are refused with kBadRequestStatus.
//
// Written from the box's command vocabulary alone; shares no code with the
// libraries. Thread-safe like ChannelModel.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace boxsim {

class FilterModel {
public:
    static constexpr uint8_t kStartFilter = 0x03;
    static constexpr uint8_t kStopFilter = 0x04;
    static constexpr uint8_t kStopAllFilters = 0x05;
    static constexpr uint8_t kFlowControlList = 0x0B;
    // Status in the operation slot for the 40 03 command.
    static constexpr uint8_t kSetVoltage = 0x03 | 0x80;
    static constexpr uint32_t kBadRequestStatus = 0x22;

    // One filter entry as the box received it: the flags byte and the two
    // items with their length bytes taken at face value.
    struct Entry {
        uint8_t flags = 0;
        std::vector<uint8_t> first;   // mask (03) or pattern (0B)
        std::vector<uint8_t> second;  // pattern (03) or flow-control message (0B)
        bool operator==(const Entry&) const = default;
    };

    struct Voltage {
        uint32_t millivolts = 0;
        uint8_t pin = 0;
        bool operator==(const Voltage&) const = default;
    };

    FilterModel();

    // Sets the handlers of 40 09 and 40 03. `others` answers the 40 09
    // operations this model does not handle (null: the simulator's default
    // answer). The handlers share this model's state.
    void Install(BoxSimulator& simulator, BoxSimulator::Handler others = nullptr) const;

    std::vector<Frame> Answer(const Frame& request) const;

    void SetStatus(uint8_t op, uint32_t status);
    void SetNextFilterId(uint8_t id);

    // The filters the box applies on a channel, by filter id.
    std::map<uint8_t, Entry> Filters(uint8_t channel) const;
    std::vector<Entry> FlowControl(uint8_t channel) const;
    // Every programming-voltage request, in order.
    std::vector<Voltage> Voltages() const;

private:
    struct State;
    std::shared_ptr<State> m_State;
};

}  // namespace boxsim
