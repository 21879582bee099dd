#pragma once

// A node on each bus line behind the box that answers every message the
// line carries, with the line's own frame rules, for the simulator. It
// serves request 40 09 like Channel0500Model (which it hands everything
// else to) and, for a message (08), after the transmit-done indication
// sends the answer set for the message's box protocol code as a received
// message on the same channel:
//   J1850 PWM (1), VPW (2): the last byte of the request must be the
//       J1850 CRC (polynomial 1D, start FF, inverted) of the bytes before
//       it; the answer gets one.
//   J1708 (25): the last byte must make the sum of all bytes 0 mod 256;
//       the answer gets such a byte.
//   other lines (J2610 and SCI 7..10, the CAN group): taken as they are.
// A request that breaks its line's rule draws no answer, nor does a CAN
// message with the bit-rate switch (flag-word bit 20) on a channel set up
// without a data-phase rate. The answer carries the flag word set with it
// (for example bit 8, a high-voltage single-wire frame; bits 13 and 14, a
// CAN FD frame with the bit-rate switch); an empty answer gets no check
// byte (with bit 26, a break on the line). CAN-group answers carry the
// routing child of the request and handle 0.
//
// The rates of each box channel are kept from its 40 09 01 requests:
//   01 ch code pins16 rate32 00             one rate
//   01 ch code pins16 nominal32 00 data32   CAN FD, both rates
//
// Written from the box's command vocabulary alone; shares no code with the
// libraries. Thread-safe like the other models.

#include <cstdint>
#include <memory>
#include <vector>

#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Channel0500Model.h"
#include "tools/boxsim/Frame.h"

namespace boxsim {

class LineAnswerModel {
public:
    struct Rates {
        uint32_t nominal = 0;
        uint32_t dataPhase = 0;  // 0: a line of one rate
        bool operator==(const Rates&) const = default;
    };

    explicit LineAnswerModel(Channel0500Model channels = Channel0500Model());

    // Sets the 40 09 handler of the simulator.
    void Install(BoxSimulator& simulator) const;
    std::vector<Frame> Answer(const Frame& request) const;

    // Messages on lines of box protocol code `code` are answered with
    // `bytes` (the line's check byte added) and the flag word `flags`.
    void SetAnswer(uint8_t code, uint32_t flags, std::vector<uint8_t> bytes);
    // The rates last set on box channel `channel`.
    Rates RatesOf(uint8_t channel) const;
    Channel0500Model& Channels() { return m_Channels; }

    static uint8_t J1850Crc(const std::vector<uint8_t>& bytes);
    static uint8_t J1708Checksum(const std::vector<uint8_t>& bytes);

private:
    struct State;
    std::shared_ptr<State> m_State;
    Channel0500Model m_Channels;
};

}  // namespace boxsim
