#pragma once

// The box's side of the J2534 IOCTL commands for the simulator:
//   40 04 [01, pin]                    a pin's voltage
//       -> 80 04 [status(4), 00 x5, mV(4)]
//   40 02 [pin]                        the programming voltage of a pin
//       -> 80 02 [status(4), 00 x4, mV(4)]
//   40 09 [0C ch phys 01 count(2) address]        five-baud initialisation
//       -> 80 09 [0C ch phys status(4), 00 x4, 01, 00 02, 55 00 00 00, key1, key2]
//   40 09 [0C ch phys 02 len(2) bytes]            fast initialisation
//       -> 80 09 [0C ch phys status(4), 00 x4, 02, len(2), response bytes]
//   40 09 [30 ch phys 01 90 01 00 n addresses]    functional lookup table
//       -> 80 09 [30 ch phys status(4)]
//   2B <module> [10 len(2) bytes]      poll response  -> 6B <module> [10 status(4)]
//   2B <module> [11 byte]              become master  -> 6B <module> [11 status(4)]
// for the GM UART (0x15) and J1939 (0x18) modules. All numbers big-endian.
// A refused initialisation is answered [0C ch phys status(4), 00 x4, kind].
//
// The model owns the 40 09 operations 0C and 30 only; it hands every other
// 40 09 request to the handler given to Install (the channel commands), so
// installing it keeps what that handler answers.
//
// A test chooses the voltages, key bytes and responses (Settings), makes the
// box refuse an operation with a status, or makes it answer with a reply
// shorter than its layout (Misreply). Written from the box's command
// vocabulary alone; like the rest of the simulator it shares no code with
// the libraries. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace boxsim {

class IoctlModel {
public:
    // Operations a test can make the box refuse or cut short.
    enum class Op { PinVoltage, ProgVoltage, FiveBaud, FastInit, LookupTable, PollResponse, BecomeMaster };

    static constexpr uint8_t kGmUartModule = 0x15;
    static constexpr uint8_t kJ1939Module = 0x18;

    struct Settings {
        std::map<uint8_t, uint32_t> pinMillivolts{{16, 12600}};  // absent pins read 0
        std::map<uint8_t, uint32_t> progMillivolts;              // absent pins read 0
        uint8_t key1 = 0x08;
        uint8_t key2 = 0x08;
        std::vector<uint8_t> fastInitResponse;  // the ECU's answer to the fast initialisation
    };

    IoctlModel();
    explicit IoctlModel(Settings settings);

    // Installs the handlers of 40 02, 40 04, 40 09 and the two 2B modules.
    // `channelCommands` answers the 40 09 operations this model does not own
    // (null: the simulator's default answer).
    void Install(BoxSimulator& simulator, BoxSimulator::Handler channelCommands) const;

    // The frames the box writes for a request of this model; the default
    // answer for commands it does not know.
    std::vector<Frame> Answer(const Frame& request) const;

    void Set(Settings settings);
    Settings Get() const;
    // The box status answered for the operation from now on (0 accepts).
    void SetStatus(Op op, uint32_t status);
    // From now on the operation is answered with its status reply cut to
    // `bytes` data bytes; nullopt restores the full reply.
    void SetShortReply(Op op, std::optional<size_t> bytes);
    void ClearFaults();

    // The lookup table the box holds for a channel (empty before any).
    std::vector<uint8_t> LookupTable(uint8_t channel) const;
    // The last poll response and master byte of a module.
    std::vector<uint8_t> PollResponse(uint8_t module) const;
    std::optional<uint8_t> MasterByte(uint8_t module) const;

private:
    struct State;
    std::shared_ptr<State> m_State;
};

}  // namespace boxsim
