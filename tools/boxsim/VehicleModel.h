#pragma once

// The vehicle behind the box for the simulator. It answers the message
// request of 40 09 (operation 08):
//   08 ch phys flag32 length16 bytes
// the way the box does: no reply of its own, but for each message a
// transmit-done indication on the channel, and, when a simple ECU on the
// bus recognises a diagnostic request, the ECU's response as a received
// message after it. Both are box-originated frames 80 09 with the message
// layout
//   08 ch phys status32 stamp32 flag32 length16 bytes
// (stamp in 100 µs units of the box's clock; the indication kind in the
// flag word's top byte: bit 27 of the word for transmit done). Loopback
// echoes are not the box's work: the PC keeps its own copies.
//
// The ECU:
//   - CAN (phys 4), 11-bit requests to 7DF or 7E0 answered from 7E8,
//     29-bit requests to 18DB33F1 or 18DA10F1 answered from 18DAF110. An
//     ISO 15765 message (flag-word bit 29) carries the whole request after
//     its 4 identifier bytes and gets the whole response; a raw CAN frame
//     must hold a single frame (PCI 01..07) and gets a single frame padded
//     to 8 bytes, or nothing when the response does not fit one.
//   - K-line: ISO 9141 (phys 5) requests 68 6A F1 ... cs are answered
//     48 6B 10 ... cs; ISO 14230 (phys 6) requests with addresses are
//     answered with the tester as target and 10 as source; the last request
//     byte is taken as the checksum, the response gets one.
//   - Built-in answers: 01 00 (supported PIDs), 09 02 and 22 F1 90 (VIN),
//     3E 00; any other service gets the negative response 7F sid 11.
//     SetAnswer overrides by the exact request payload.
// Other physical layers get the indication only.
//
// Tests push vehicle traffic of their own with MessageFrame and
// IndicationFrame and BoxSimulator::Send.
//
// Written from the box's command vocabulary alone; shares no code with the
// libraries. Thread-safe like ChannelModel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace boxsim {

class VehicleModel {
public:
    static constexpr uint8_t kMessage = 0x08;

    // Physical-layer codes of the channel bytes.
    static constexpr uint8_t kPhysCan = 4;
    static constexpr uint8_t kPhysIso9141 = 5;
    static constexpr uint8_t kPhysIso14230 = 6;

    // Flag word of an outgoing message (as the PC sends it).
    static constexpr uint32_t kTx29BitId = 1u << 18;
    static constexpr uint32_t kTxIso15765 = 1u << 29;
    // Flag word of a received message or indication (as the box sends it).
    static constexpr uint32_t kRx29BitId = 1u << 16;
    static constexpr uint32_t kRxEcho = 1u << 24;
    static constexpr uint32_t kRxStartOfMessage = 1u << 25;
    static constexpr uint32_t kRxBreak = 1u << 26;
    static constexpr uint32_t kRxTransmitDone = 1u << 27;

    // The ECU's response delay, in box time.
    static constexpr uint32_t kEcuDelayUnits = 150;  // 15 ms

    // One message request as the box received it.
    struct SentMessage {
        uint8_t channel = 0;
        uint8_t phys = 0;
        uint32_t flags = 0;
        std::vector<uint8_t> bytes;
        bool operator==(const SentMessage&) const = default;
    };

    VehicleModel();

    // The 40 09 handler: message requests answered here, every other
    // operation by `others` (null: the simulator's default answer). The
    // handler shares this model's state; give it to a model that hands on
    // what it does not answer, or to Install.
    BoxSimulator::Handler Handler(BoxSimulator::Handler others = nullptr) const;
    // Sets Handler(others) as the simulator's 40 09 handler.
    void Install(BoxSimulator& simulator, BoxSimulator::Handler others = nullptr) const;

    // The frames the box writes for a message request (none for a request
    // too short for its length field).
    std::vector<Frame> Answer(const Frame& request) const;

    // Bytes that a channel routing its traffic puts after channel and phys
    // in every frame of the answer: the child, then a handle (the request's
    // in the first frame, 0 in the others).
    struct Routing {
        uint8_t child = 0;
        uint32_t handle = 0;
    };
    // Answer for a message request already taken apart: `seq` is the
    // request's sequence byte, `bytes` the message. Without routing the
    // frames are those of Answer.
    std::vector<Frame> AnswerMessage(uint8_t seq, uint8_t channel, uint8_t phys, uint32_t flags,
                                     std::span<const uint8_t> bytes,
                                     const std::optional<Routing>& routing = std::nullopt) const;

    // Transmit-done indications for the next `count` messages only, none
    // after them; nullopt (the start): for every message.
    void SetConfirmations(std::optional<std::size_t> count);
    // The ECU answers (the start) or keeps silent.
    void SetEcu(bool answers);
    // The ECU answers `request` (the diagnostic payload: service and
    // parameters) with `response`; an empty response keeps it silent for
    // that request.
    void SetAnswer(std::vector<uint8_t> request, std::vector<uint8_t> response);

    // Every message request received, in order.
    std::vector<SentMessage> Sent() const;
    // Blocks until at least count requests are recorded or timeout passes.
    bool WaitForSent(std::size_t count, std::chrono::milliseconds timeout) const;
    void ClearSent();
    // Message requests are recorded while on (the start); see
    // BoxSimulator::SetRecording.
    void SetRecording(bool on);

    // The box's clock in 100 µs units since the model was made.
    uint32_t Now() const;

    // A received message 80 09 as the box sends it.
    static Frame MessageFrame(uint8_t channel, uint8_t phys, uint32_t flags, uint32_t stamp,
                              const std::vector<uint8_t>& bytes);
    // An indication: `flags` carries the kind (kRxTransmitDone, kRxBreak,
    // kRxStartOfMessage) and any identifier bits.
    static Frame IndicationFrame(uint8_t channel, uint8_t phys, uint32_t flags, uint32_t stamp,
                                 const std::vector<uint8_t>& bytes) {
        return MessageFrame(channel, phys, flags, stamp, bytes);
    }

private:
    struct State;
    std::shared_ptr<State> m_State;
};

}  // namespace boxsim
