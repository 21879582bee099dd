#pragma once

// The other nodes on the vehicle bus that two connection schemes talk to,
// for the simulator: J1939 nodes that contest an address claim, and TP2.0
// ECUs whose connections the box reports closed. The model watches the
// message requests of 40 09 (operation 08):
//   08 ch phys flag32 length16 bytes
// and adds the bus's answer after the frames the box itself writes (which
// the handler given to Install produces):
//   - a J1939 address claim (phys 0x0E, flag word 0x00040000, bytes
//     [slot, 33 44 55 66, 0C, EE FF, address, FF, NAME(8)]) of an address
//     set with Contest: another node's claim that leaves the address
//     unclaimable, received as 80 09 [08 ch 0E, status 0, stamp 0, flag
//     word 00 01 00 00 (29-bit identifier), 00, 00 0C, 18 EE FF FE, NAME(8)];
//   - a TP2.0 channel set-up (phys 0x11, flag word 0x20001000, 11 bytes)
//     opens a connection keyed by bytes 8-9 (byte 8 low); a teardown (flag
//     word 0x20002000) on a channel with an open connection closes the one
//     opened last there, reported as 80 09 [08 ch 11, status 0, stamp 0,
//     flag word 00 00 00 30 (closed), 00 04, 00 00 key-high key-low].
// Numbers are big-endian.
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

class BusPeerModel {
public:
    static constexpr uint8_t kPhysJ1939 = 0x0E;
    static constexpr uint8_t kPhysTp20 = 0x11;
    static constexpr uint32_t kClaimFlagWord = 0x00040000;
    static constexpr uint32_t kSetupFlagWord = 0x20001000;
    static constexpr uint32_t kTeardownFlagWord = 0x20002000;

    BusPeerModel();

    // Sets the handler of 40 09: `box` answers every request as before (null:
    // the simulator's default answer), and the bus's frames follow for the
    // messages above. The handler shares this model's state.
    void Install(BoxSimulator& simulator, BoxSimulator::Handler box) const;

    // The frames the bus adds for one 40 09 request (none for most).
    std::vector<Frame> BusAnswer(const Frame& request) const;

    // Another node defends `address` against every claim from now on.
    void Contest(uint8_t address);

    // The keys of the TP2.0 connections open on a channel, oldest first.
    std::vector<uint16_t> Connections(uint8_t channel) const;

private:
    struct State;
    std::shared_ptr<State> m_State;
};

}  // namespace boxsim
