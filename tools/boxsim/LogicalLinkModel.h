#pragma once

// The box's side of the links that J2534 05.00 logical channels set up on a
// CAN bus, for the simulator: J1939 address claims and TP 2.0 connections.
// It answers request 40 09
// before the channel traffic model it wraps; whatever it does not concern
// goes to that model unchanged.
//   08 message on a CAN-group channel whose bytes are an address claim
//   (priority, EE, FF, address, NAME...): the wrapped model's answer (the
//   transmit-done indication) and, when another node holds the address, that
//   node's "cannot claim" refusal from the null address, laid out like any
//   received message [08, ch, code, child, handle32 = 0, status32, stamp32,
//   flag32 (29-bit identifier), length16, 18 EE FF FE NAME].
//   08 message with box flag word bit 12 (TP 2.0 connection set-up), 11
//   request bytes b0..b10: the wrapped model's answer and a connection
//   event [08, ch, code, child, handle32 = 0, status32, stamp32, flag32,
//   length16, data] whose flag word's low byte is 0x50 (established) or,
//   while set-ups are refused, 0x40 (set-up failed); the data are 5 unused
//   bytes, 04, the identifier 00 00 b9 b8, 06 and the ECU's set-up answer
//   00 00 07 40 D0 01 (the identifier the tester sends on, opcode,
//   application type).
//   08 message with box flag word bit 13 (TP 2.0 disconnect): the wrapped
//   model's answer and a connection event with low byte 0x30 (closed), whose
//   data are the 4 bytes the request carried.
//   08 message of TP 2.0 (code 17, flag word bit 29, neither bit 12 nor 13)
//   while a connection is open: the wrapped model's answer and the ECU's
//   positive answer on the connection, [08, ch, code, child, handle32 = 0,
//   status32, stamp32, flag32, length16, 00 00 b9 b8, service + 0x40, the
//   rest of the request] whose flag word's low byte is 0x70 (data, no
//   connection event).
//   06 cells of a TP 2.0 box command (06 ch 17 n, the target cell 1111 with
//   the child, then the block cell 8060): the wrapped model's acknowledgement
//   [06, ch, code, 00, 11 11, child32, status32], with the request's
//   sequence byte; while acknowledgements are held back (a box whose bus is
//   busy), only when released.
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

class LogicalLinkModel {
public:
    explicit LogicalLinkModel(Channel0500Model channels = Channel0500Model());

    // Sets the 40 09 handler of the simulator (in place of the wrapped
    // model's own).
    void Install(BoxSimulator& simulator) const;
    std::vector<Frame> Answer(const Frame& request) const;

    // Another node holds `address` and wins every claim for it.
    void HoldAddress(uint8_t address);
    // The addresses claimed on the bus, in order.
    std::vector<uint8_t> Claims() const;
    // TP 2.0 connection set-ups fail while set.
    void RefuseConnections(bool refuse);
    // The 11 bytes of every TP 2.0 set-up and the 4 of every disconnect, in
    // order.
    std::vector<std::vector<uint8_t>> ConnectionRequests() const;
    // While set, TP 2.0 box commands are acknowledged only when released:
    // their acknowledgements are kept, in order.
    void HoldBackBoxCommandAcknowledgements(bool holdBack);
    // Sends the acknowledgements kept so far, in order; how many there were.
    size_t ReleaseBoxCommandAcknowledgements(BoxSimulator& simulator) const;
    Channel0500Model& Channels() { return m_Channels; }

    // A received message as the box sends it to `child` of a CAN-group
    // channel (the routing bytes child and handle 0 after channel and code).
    static Frame ChildMessage(uint8_t channel, uint8_t code, uint8_t child, uint32_t flags, uint32_t stamp,
                              const std::vector<uint8_t>& bytes);

private:
    std::vector<Frame> AnswerConnection(const std::vector<uint8_t>& request, uint32_t flags,
                                        std::vector<Frame> frames) const;
    std::vector<Frame> AnswerConnectionData(const std::vector<uint8_t>& request,
                                            std::vector<Frame> frames) const;

    struct State;
    std::shared_ptr<State> m_State;
    Channel0500Model m_Channels;
};

}  // namespace boxsim
