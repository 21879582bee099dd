#pragma once

// The box's vehicle Ethernet side and IP stack for the simulator: the 3E
// requests of the Ethernet and IP channels (link set-up, MAC address, rate and
// duplex, IPv4 address, TOS/TTL, sockets: create, state, send, close) and
// their 7E replies, with a remote peer inside the simulator that echoes what
// a TCP or UDP socket sends. Link and socket-state notifications (7E 5F) are
// pushed when a test asks for them.
//
// Written from the box's command vocabulary alone; like the rest of the
// simulator it shares no code with the libraries. Thread-safe: answers run
// on the simulator's I/O thread while a test reads or changes the state.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace boxsim {

class EthernetModel {
public:
    struct Settings {
        // Sub-commands first answered with a non-final reply (byte 2 = 1)
        // before the final one.
        std::set<uint8_t> interimFirst;
        // Final status byte per sub-command (0 when absent); for 58 a
        // non-zero status refuses the socket.
        std::map<uint8_t, uint8_t> status;
        // Sub-commands left unanswered.
        std::set<uint8_t> silent;
        // The peer echoes what sockets send.
        bool echo = true;
        // Every answer carries the sequence byte 0, as the box's own 7E
        // frames do, instead of the request's: a box that numbers its
        // answers itself.
        bool ownNumbering = false;
    };

    struct Socket {
        uint8_t kind = 0;  // 1 UDP, 2 TCP
        uint16_t localPort = 0;
        uint16_t remotePort = 0;
        std::array<uint8_t, 4> remoteAddress{};
        bool open = true;
        std::vector<std::vector<uint8_t>> sent;  // data of each 3E 5B, in order
    };

    EthernetModel();
    explicit EthernetModel(Settings settings);

    // Sets a handler for each 3E request; later SetHandler calls of a test
    // override single ones.
    void Install(BoxSimulator& simulator) const;

    Settings Get() const;
    void Set(Settings settings);

    // Pushes 7E 5F 01 (link state) to the library.
    bool SendLinkState(BoxSimulator& simulator, bool up) const;
    // The peer ends a socket: 7E 5F 02 with its id and state 0 (byte 27).
    bool SendSocketClosed(BoxSimulator& simulator, uint32_t socketId) const;
    // Pushes a TCP or UDP data frame 7E 5C for the socket.
    bool SendData(BoxSimulator& simulator, uint32_t socketId, const std::vector<uint8_t>& data,
                  uint32_t timestamp) const;

    std::array<uint8_t, 6> Mac() const;
    std::map<uint32_t, Socket> Sockets() const;
    // The last 3E 56 values.
    std::pair<uint8_t, uint8_t> TosTtl() const;

    // The data frame 7E 5C the box sends for a socket (data after the
    // sub-command): id, kind, flag word 0, length, data, time stamp.
    static std::vector<uint8_t> DataFrameData(uint32_t socketId, uint8_t kind,
                                              const std::vector<uint8_t>& data, uint32_t timestamp);

    // The answer to one 3E request, carrying the request's sequence byte (the
    // installed handlers apply ownNumbering on top): for a test's own handler
    // that looks at a request and then answers it as the model does.
    std::vector<Frame> Answer(const Frame& request) const;

private:
    struct State;
    std::shared_ptr<State> m_State;
};

}  // namespace boxsim
