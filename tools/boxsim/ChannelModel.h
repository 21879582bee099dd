#pragma once

// The box's channels for the simulator: it answers the channel commands of
// request 40 09 (data byte 0 is the operation, byte 1 the channel, byte 2
// the physical layer) and keeps what they opened and set:
//   09 connect      09 ch phys kind 00
//   06 cells        06 ch phys n, then n x (16-bit id, 32-bit value)
//   01 pins & baud  01 ch phys pins16 baud32 flag [FD data-phase rate32]
//   02 close        02 ch phys
//   0A release      0A ch phys
// Every answer is 80 09 [op, ch, phys, 32-bit status] (big-endian). Other
// 40 09 operations get the simulator's default answer (status 0) and change
// nothing.
//
// A test makes the box refuse an operation by giving it a non-zero status
// (SetStatus); a refused operation changes no channel state. Cells or pins
// for a channel that is not open, and requests too short for their
// operation, are refused with kBadRequestStatus.
//
// Growing it: another channel operation joins by a case in Answer(); the
// handler covers the whole 40 09 command.
//
// Written from the box's command vocabulary alone; like the rest of the
// simulator it shares no code with the libraries. Thread-safe: the
// simulator's I/O thread runs the answers while a test reads the state or
// changes the statuses.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace boxsim {

class ChannelModel {
public:
    // The operations of 40 09 that the model answers.
    static constexpr uint8_t kPinsAndBaud = 0x01;
    static constexpr uint8_t kClose = 0x02;
    static constexpr uint8_t kCells = 0x06;
    static constexpr uint8_t kConnect = 0x09;
    static constexpr uint8_t kRelease = 0x0A;
    // The simulator's answer to a request it cannot apply.
    static constexpr uint32_t kBadRequestStatus = 0x22;
    // The cell by which the PC names a channel's CAN controller slot.
    static constexpr uint16_t kControllerSlotCell = 0xF000;

    struct Cell {
        uint16_t id = 0;
        uint32_t value = 0;
        bool operator==(const Cell&) const = default;
    };

    // One channel the box holds open.
    struct Channel {
        uint8_t phys = 0;
        uint8_t kind = 0;         // connect kind byte
        std::vector<Cell> cells;  // every cell received since the connect, in order
        bool pinsSet = false;     // pins and baud applied, not closed since
        uint16_t pins = 0;
        uint32_t baud = 0;
        uint8_t pinsFlag = 0;                     // the byte after the baud rate
        std::optional<uint32_t> fdDataPhaseRate;  // sent after the flag by CAN FD channels
        uint8_t controllerSlot = 0;               // last cell kControllerSlotCell, 0 none
    };

    ChannelModel();

    // Sets the handler of 40 09 on the simulator. The handler shares this
    // model's state (and keeps it alive).
    void Install(BoxSimulator& simulator) const;

    // The frames the box writes for a 40 09 request; the default answer for
    // operations it does not model and for requests without the channel
    // bytes.
    std::vector<Frame> Answer(const Frame& request) const;

    // The box status answered for an operation from now on (0 accepts).
    void SetStatus(uint8_t op, uint32_t status);
    // Every operation accepted again.
    void ClearStatuses();

    std::optional<Channel> Get(uint8_t channel) const;
    std::map<uint8_t, Channel> Channels() const;

private:
    struct State;
    std::shared_ptr<State> m_State;
};

}  // namespace boxsim
