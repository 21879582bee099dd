#pragma once

// The box's channel traffic in the forms a J2534 05.00 library uses, for the
// simulator. It answers request 40 09 (data byte 0 the operation, byte 1 the
// channel, byte 2 the box protocol code). Every reply of the CAN group (codes
// 4, 14, 17, 43) carries the box's routing bytes after the protocol code:
// the child the request was for, 0 for the physical channel itself.
//   09 set-up, 01 pins and rate, 02 close, 0A release, 05 stop all filters
//                           -> [op, ch, code, status32]; CAN group
//                              [op, ch, code, 00, status32]
//   06 cells                06 ch code n, n x (id16, value32)
//                           -> [06, ch, code, status32]; CAN group
//                              [06, ch, code, 00, status32], and a list led
//                              by the target cell (1111, child) is answered
//                              [06, ch, code, 00, 11 11, child32, status32]
//   03 start filter         CAN group: 03 ch code child 01 flags n mask m pattern
//                                                            -> [03, ch, code, child, 01, id, status32]
//                           (child 00 for the physical channel)
//                           others:    03 ch code 01 flags n mask m pattern
//                                                            -> [03, ch, code, 01, id, status32]
//   04 stop filter          CAN group, physical: 04 ch code 01 id
//                                                            -> [04, ch, code, 00, status32]
//                           CAN group, child: 04 ch code child 01 id
//                                                            -> [04, ch, code, child, status32]
//   0B address list         0B ch code child n entries       -> [0B, ch, code, child, status32]
//   08 message              08 ch code child handle32 flag32 length16 bytes
//                           (serial lines: 08 ch code flag32 length16 bytes)
//                           -> a transmit-done indication for the handle
//                              and, when the ECU of VehicleModel recognises
//                              the request, its response; both laid out
//                              [08, ch, code, child, handle32, status32,
//                              stamp32, flag32, length16, bytes] in the CAN
//                              group (handle 0 for the response), without
//                              child and handle elsewhere.
//   0C line initialisation  0C ch code mode length16 bytes
//                           -> five-baud (mode 1): [0C, ch, code, status32,
//                              4 zero bytes, 01, 6 zero bytes, key1, key2];
//                              fast (mode 2): [0C, ch, code, status32, 4 zero
//                              bytes, 02, length16, 83 tester target C1 EF 8F
//                              sum]; nothing while line inits are silenced
// Other operations get [op, ch, code, status32] with status 0. Numbers are
// big-endian. The routing bytes (child, handle, target cell) are what the
// 05.00 library's receive routing takes out again.
//
// Written from the box's command vocabulary alone; shares no code with the
// libraries. Thread-safe like the other models.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"
#include "tools/boxsim/VehicleModel.h"

namespace boxsim {

class Channel0500Model {
public:
    // One message request as the box received it.
    struct Sent {
        uint8_t channel = 0;
        uint8_t code = 0;
        uint8_t child = 0;
        uint32_t handle = 0;
        uint32_t flags = 0;
        std::vector<uint8_t> bytes;
        bool operator==(const Sent&) const = default;
    };

    // `vehicle` (shared state) supplies the ECU and the box clock.
    explicit Channel0500Model(VehicleModel vehicle = VehicleModel());

    // Sets the 40 09 handler of the simulator.
    void Install(BoxSimulator& simulator) const;
    std::vector<Frame> Answer(const Frame& request) const;

    // Every operation byte received, in order (messages included).
    std::vector<uint8_t> Operations() const;
    std::vector<Sent> Messages() const;
    // When each message request arrived, in the order of Messages().
    std::vector<std::chrono::steady_clock::time_point> MessageTimes() const;
    VehicleModel& Vehicle() { return m_Vehicle; }
    // Message requests are recorded here and by the vehicle while on (the
    // start); see BoxSimulator::SetRecording.
    void SetRecording(bool on);
    // Line initialisations (0C) go unanswered while set.
    void SetLineInitSilent(bool silent);
    // The key bytes of a five-baud initialisation (08 08 unless set).
    void SetKeyBytes(uint8_t key1, uint8_t key2);
    // The filters the box holds on box channel `channel`: id -> pattern
    // bytes. A start (03) adds one under the id it answers, a stop (04)
    // removes the one it names, 05 removes them all.
    std::map<uint8_t, std::vector<uint8_t>> Filters(uint8_t channel) const;

private:
    struct State;
    std::vector<Frame> AnswerMessage(const Frame& request, bool routed) const;
    std::shared_ptr<State> m_State;
    VehicleModel m_Vehicle;
};

}  // namespace boxsim
