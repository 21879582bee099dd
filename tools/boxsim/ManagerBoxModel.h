#pragma once

// The box as the device manager meets it: identity and versions (21 33,
// 21 03, 21 05, 2C 0A), its mode (21 14) and the partner switch (21 11), the
// boot loader of the firmware upgrade (24 07, 25 05 [02], 25 02 / 25 03
// token, 24 02 name and size, 24 03 blocks, 24 04 digest) and the
// system-package transfer (2C 05 chunks, 2C 07 finish). 24 07 and 2C 07 make
// the box restart: it answers, then drops every connection and listens again
// a moment later, as a real box does when it reboots.
//
// Every request it sees is logged in arrival order, and every image and
// package it received is kept, so tests can compare them with what they
// served. Thread-safe: answers run on the simulator's I/O thread, the restart
// on a thread of the model's own.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace boxsim {

class ManagerBoxModel {
public:
    struct Settings {
        uint8_t mode = 1;        // 21 14 outside the boot loader (2: a partner box in J2534 mode)
        bool answerMode = true;  // 21 14 answered
        bool modeByte = true;    // false: 61 14 outside the boot loader carries no data
        std::string serialInfo;  // 21 33 text
        bool answerSerialInfo = true;
        std::string identityName = "BOX";  // 21 03 first text
        std::string identitySerial;        // 21 03 second text
        bool answerIdentity = true;
        // 21 05: five texts, each sent with a leading byte 01 and a zero byte.
        std::array<std::string, 5> versions{"PRODUCT", "DL1.0", "BL1.0", "HW1.0", "J1.0"};
        bool answerVersions = true;
        std::string systemFirst, systemSecond;  // 2C 0A texts
        bool answerSystemVersion = true;
        uint8_t switchStatus = 0;  // 61 11
        std::array<uint8_t, 4> token{0x5A, 0x13, 0xC4, 0x7E};
        uint8_t tokenMarker = 0x02;  // first data byte of 65 02
        // Block faults by block index of a transfer (0: its first block).
        int refuseBlock = -1;  // answered 64 03 01
        int loseBlock = -1;    // not answered its first loseTimes arrivals
        int loseTimes = 0;
        // System package: the chunk with this index is answered with another serial byte.
        int wrongEchoChunk = -1;
        bool restartOnFinish = true;  // 2C 07 restarts the box
        uint8_t wifiStatus = 0;       // 6C 12 (0: the Wi-Fi settings were taken)
        bool answerWifi = true;       // 2C 12 answered
        // 24 07 and 2C 07 restart the box: connections dropped, listening again after this pause.
        std::chrono::milliseconds restartPause{300};
    };

    // One image as the boot loader received it.
    struct Image {
        std::string name;
        uint32_t announcedSize = 0;
        std::vector<uint8_t> bytes;
        std::vector<std::pair<uint32_t, uint16_t>> blocks;  // (offset, length) in order
        std::string digestText;
        bool verified = false;
    };

    // One 2C 05 chunk header.
    struct Chunk {
        uint8_t marker = 0;
        uint8_t flow = 0;
        uint16_t length = 0;
    };

    // Installs its handlers on the simulator (which it restarts itself).
    // Destroy the model before the simulator: it stops it.
    ManagerBoxModel(BoxSimulator& simulator, Settings settings);
    ~ManagerBoxModel();
    ManagerBoxModel(const ManagerBoxModel&) = delete;
    ManagerBoxModel& operator=(const ManagerBoxModel&) = delete;

    Settings Get() const;
    void Set(Settings settings);

    // Every request in arrival order.
    std::vector<Frame> Requests() const;
    // (command, sub-command) of every request, in order.
    std::vector<std::pair<uint8_t, uint8_t>> Commands() const;
    std::vector<Image> Images() const;
    std::vector<Chunk> Chunks() const;
    std::vector<uint8_t> Package() const;  // the 2C 05 bytes, joined
    int Restarts() const;
    bool Finished() const;  // a 2C 07 arrived

private:
    std::vector<Frame> Answer(const Frame& request);
    void Restart();

    BoxSimulator& m_Simulator;
    mutable std::mutex m_Mutex;
    Settings m_Settings;
    std::vector<Frame> m_Requests;
    bool m_Boot = false;
    bool m_TokenIssued = false;
    std::vector<Image> m_Images;
    std::vector<int> m_BlockArrivals;  // by block index of the open image
    std::vector<Chunk> m_Chunks;
    std::vector<uint8_t> m_Package;
    bool m_Finished = false;
    int m_Restarts = 0;
    bool m_Closing = false;
    std::thread m_Restart;
};

}  // namespace boxsim
