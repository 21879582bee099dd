#pragma once

// A model of the box itself for the simulator: its mode, identity, firmware,
// diagnosis mode and DoIP state, answering the box-information (0x21),
// reset (0x25) and system-side (0x2C) commands and the J2534 identity and
// DoIP commands (40 01, 40 0B) the way a box does. Install() puts one
// handler per command on a BoxSimulator; Answer() is the same answer for
// callers that carry frames some other way.
//
// Written from the box's command vocabulary alone; like the rest of the
// simulator it shares no code with the libraries.
//
// Growing it: a command joins by a case in Answer() and an entry in
// Commands(); state it needs goes into Settings (what a test chooses) or
// is changed by the answers (mode, DoIP state).
//
// Thread-safe: the simulator's I/O thread runs the answers while a test
// reads or changes the settings.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace boxsim {

class BoxModel {
public:
    // The two box families; the family shows in the serial prefix and the
    // product name.
    enum class Family { Brackwell, Ostrago };
    // Firmware below 23.1 (takes the mode command 21 16) or a current one
    // (21 1F, and at least V23.12).
    enum class Firmware { Older, Newer };
    // The answer to the diagnosis-mode query 2C 2F: 01 and six zero bytes
    // (local), 01 "remote" (remote), 00 and six zero bytes (a box without
    // J2534), or the single byte 08 (local, older answer).
    enum class Diagnosis { Local, Remote, NotJ2534, LocalShort };

    struct Settings {
        uint8_t mode = 1;              // 0, 1 or 2 as 21 14 reports it
        bool modeWithoutData = false;  // 61 14 carries no data
        uint8_t modeAfterReset = 1;    // the mode 25 05 leaves the box in
        std::string product;           // product name: 21 05 entry 1, 21 03 entry 1
        std::string serial;            // 12 characters: 21 03, 40 01, 40 0B
        std::string snText;            // 21 33 text; empty: the serial
        bool snTextTerminated = true;  // 21 33 counts and sends a trailing zero
        std::string firmwareVersion;   // "V" and the number: 21 05 entry 5, 40 01
        std::string hardwareVersion = "HW2.10";
        std::string bootVersion = "BL1.07";
        std::string systemVersion = "SYS3.2.1";  // 2C 0A, first text
        std::string systemBuild = "20240611";    // 2C 0A, second text
        Diagnosis diagnosis = Diagnosis::Local;
        uint8_t doipMode = 1;             // 1 DoIP on, 0 off (40 0B)
        bool modeCommandConfirms = true;  // a mode command gets its second 61 1F
        bool selfResetAnswers1F = false;  // 25 05 [01] answered by 61 1F, not 65 05
        // The sequence byte of the box's own that its 61 1F confirmations of a
        // mode command or self reset carry; none: the request's.
        std::optional<uint8_t> confirmationSequence;
        std::array<uint8_t, 4> bootToken{0x3A, 0x5C, 0x7E, 0x91};  // 25 02
        std::string identityText = "BOX";                          // 2C 2A
    };

    // Serial prefix of the older family (the libraries keep the same value in
    // their configuration).
    static constexpr const char* kOlderFamilySerialPrefix = "91120";
    static constexpr const char* kOlderFirmwareVersion = "V22.05";
    static constexpr const char* kNewerFirmwareVersion = "V23.12";

    // A box of the family with the firmware: product name "Ostrago3.0" or
    // "Brackwell", serial 911200000417 or 987654321012, firmware
    // kOlderFirmwareVersion or kNewerFirmwareVersion, in mode 1.
    static Settings Preset(Family family, Firmware firmware);

    // Preset(Brackwell, Newer).
    BoxModel();
    explicit BoxModel(Settings settings);

    // Sets a handler for each of Commands() on the simulator. The handlers
    // share this model's state (they keep it alive); later SetHandler calls
    // of a test override single commands.
    void Install(BoxSimulator& simulator) const;

    // The frames the box writes for the request; none for a command it does
    // not know.
    std::vector<Frame> Answer(const Frame& request) const;

    // (command, sub-command) of every request the model answers.
    static const std::vector<std::pair<uint8_t, uint8_t>>& Commands();

    Settings Get() const;
    void Set(Settings settings);
    uint8_t Mode() const;
    uint8_t DoipMode() const;

    // Layouts of the box's replies, for tests that build variants.
    // 61 03: entries (16-bit big-endian length, bytes): the product name in
    // 25 bytes, the serial, the firmware version in 24 bytes, the boot
    // version.
    static std::vector<uint8_t> SerialReplyData(const Settings& settings);
    // 61 05: five text entries: product, hardware, boot, serial, firmware.
    static std::vector<uint8_t> VersionReplyData(const Settings& settings);
    // 80 01, 57 bytes: status 0 (0-3), "FW " (8-10), the firmware version in
    // 6 bytes (11-16), the serial in 12 bytes (45-56).
    static std::vector<uint8_t> IdentityReplyData(const Settings& settings);
    // 80 0B, 41 bytes: status 0 (0-3), the DoIP state (8), the serial in 12
    // bytes (29-40).
    static std::vector<uint8_t> DoipReplyData(const Settings& settings);

private:
    struct State;
    std::shared_ptr<State> m_State;
};

}  // namespace boxsim
