#pragma once

// What the device tests of the 05.00 library share: a test home whose
// settings point the library at the box simulator on 127.0.0.1 (each test
// has its own network namespace), a simulator with the box models a device
// talks to, a channel table that records what the device hands it, and the
// count of the process's threads.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "passthru0500/base/ByteBuffer.h"
#include "passthru0500/device/IDeviceChannelTable.h"
#include "passthru0500/base/StartupSettings.h"
#include "tests/support/ProcessProbes.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/DeviceCommandModel.h"
#include "tools/boxsim/Frame.h"
#include "tools/boxsim/IoctlModel.h"

namespace devicetest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// TCP to 127.0.0.1 (Addr holds the first octet in its low byte), logs off.
inline const char* kTcpSettings = "[Settings]\nTransferType=1\nAddr=16777343\nPrintf=0\nLogFile=0\n";
// No transport at all.
inline const char* kNoTransportSettings = "[Settings]\nTransferType=3\nPrintf=0\nLogFile=0\n";

inline Bytes ToBytes(const pelloran50::ByteBuffer& buffer) {
    return Bytes(buffer.Data(), buffer.Data() + buffer.Size());
}

inline pelloran50::ByteBuffer ToBuffer(const Bytes& bytes) {
    return pelloran50::ByteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A frame from the box, encoded by the simulator's own codec.
inline Bytes BoxBytes(uint8_t cmd, uint8_t sub, Bytes data, uint8_t seq = 1) {
    return boxsim::Encode(boxsim::BoxFrame(seq, cmd, sub, std::move(data)));
}

using testsupport::ThreadCount;
using testsupport::ThreadCountComesTo;
using testsupport::WaitUntil;

// A home with the settings written and loaded.
class Home {
public:
    explicit Home(const char* settings) {
        m_Home.WriteSettings(settings);
        pelloran50::LoadStartupSettings();
    }

private:
    testsupport::TestHome m_Home;
};

// The box simulator on 127.0.0.1:22488 (and 22400) with the box itself
// (mode 0 unless a test says otherwise; a later open finds it in mode 2),
// its voltages and the 05.00 device commands.
class Box {
public:
    Box() : m_Model(Settings(0)) {
        m_Model.Install(m_Sim);
        m_Ioctl.Install(m_Sim, nullptr);
        m_Device.Install(m_Sim);
    }
    ~Box() { m_Sim.Stop(); }

    static boxsim::BoxModel::Settings Settings(uint8_t mode) {
        auto settings =
            boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer);
        settings.mode = mode;
        // Once in service (mode 2, after an open), the box confirms the self
        // reset of the next open with 61 1F.
        settings.selfResetAnswers1F = true;
        return settings;
    }

    bool Start() { return m_Sim.Start(); }
    boxsim::BoxSimulator& Sim() { return m_Sim; }
    boxsim::BoxModel& Model() { return m_Model; }
    boxsim::IoctlModel& Ioctl() { return m_Ioctl; }
    boxsim::DeviceCommandModel& Device() { return m_Device; }

    // The requests with this command and sub-command the box received.
    std::vector<boxsim::Frame> Requests(uint8_t cmd, uint8_t sub) const {
        std::vector<boxsim::Frame> found;
        for (const auto& frame : m_Sim.Received()) {
            if (frame.cmd == cmd && frame.sub == sub)
                found.push_back(frame);
        }
        return found;
    }

private:
    boxsim::BoxSimulator m_Sim;
    boxsim::BoxModel m_Model;
    boxsim::IoctlModel m_Ioctl;
    boxsim::DeviceCommandModel m_Device;
};

// Records what a device hands its channel table; answers the readiness of
// the ids a test sets.
class RecordingTable : public pelloran50::IDeviceChannelTable {
public:
    struct Delivery {
        char kind;  // 'D' data frame, 'R' channel reply frame
        Bytes frame;
        bool operator==(const Delivery&) const = default;
    };

    void DeliverDataFrame(const pelloran50::ByteBuffer& frame) override { Record('D', frame); }
    void DeliverReplyFrame(pelloran50::ByteBuffer frame) override { Record('R', frame); }
    void SendRepeatMsgs(uint32_t channelId) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_RepeatPasses[channelId];
    }
    void DisconnectAll() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Disconnects;
    }
    void ClearSingleUseClaim() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_ClaimsCleared;
    }
    int32_t ReadableState(uint32_t channelId) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto found = m_Readable.find(channelId);
        return found == m_Readable.end() ? -1 : found->second;
    }
    int32_t ChannelIoctl(uint32_t channelId, uint32_t ioctlId, void*, void*) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ioctls.emplace_back(channelId, ioctlId);
        return 0x77;
    }

    void SetReadable(uint32_t channelId, int32_t state) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Readable[channelId] = state;
    }
    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Deliveries;
    }
    size_t DeliveryCount() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Deliveries.size();
    }
    bool WaitForDeliveries(size_t count, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Deliveries.size() >= count; });
    }
    size_t RepeatPasses(uint32_t channelId) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_RepeatPasses[channelId];
    }
    int Disconnects() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Disconnects;
    }
    int ClaimsCleared() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_ClaimsCleared;
    }
    std::vector<std::pair<uint32_t, uint32_t>> Ioctls() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ioctls;
    }

private:
    void Record(char kind, const pelloran50::ByteBuffer& frame) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Deliveries.push_back({kind, ToBytes(frame)});
        }
        m_Changed.notify_all();
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Delivery> m_Deliveries;
    std::map<uint32_t, size_t> m_RepeatPasses;
    std::map<uint32_t, int32_t> m_Readable;
    std::vector<std::pair<uint32_t, uint32_t>> m_Ioctls;
    int m_Disconnects = 0;
    int m_ClaimsCleared = 0;
};

}  // namespace devicetest
