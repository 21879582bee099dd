// A close on one thread while four other threads are inside
// PassThruQueueMsgs, PassThruReadMsgs and PassThruIoctl on a CAN channel and
// its ISO 15765 logical channel: the calls end with an error, never a crash
// or a use of what the close freed; after a close the library opens again.
// Run under the address and thread sanitizer builds as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/Pelloran32_5.0/SessionTestSupport.h"
#include "tools/boxsim/Channel0500Model.h"

namespace {

using namespace devicetest;
using api50::kDeviceId;

class CloseDuringCalls : public ::testing::Test {
protected:
    void SetUp() override {
        m_Home.WriteSettings(kTcpSettings);
        m_Channels.Install(m_Box.Sim());
        ASSERT_TRUE(m_Box.Start());
        m_Lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_5_0_LIBRARY_PATH);
        m_Api = std::make_unique<api50::Api>(*m_Lib);
    }
    void TearDown() override {
        m_Api.reset();
        m_Lib.reset();
    }
    const api50::Api& A() const { return *m_Api; }

    testsupport::TestHome m_Home;
    Box m_Box;
    boxsim::Channel0500Model m_Channels;
    std::unique_ptr<testsupport::LoadedLibrary> m_Lib;
    std::unique_ptr<api50::Api> m_Api;
};

TEST_F(CloseDuringCalls, CallsOnOtherThreadsEndWithAnErrorAndTheLibraryOpensAgain) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        unsigned long device = 0;
        ASSERT_EQ(A().Open("J2534-1:Brackwell #1", &device), 0);
        unsigned long pins[] = {6, 14};
        unsigned long can = 0;
        ASSERT_EQ(A().Connect(device, CAN, 0, 500000, RESOURCE_STRUCT{J1962_CONNECTOR, 2, pins}, &can), 0);
        ISO15765_CHANNEL_DESCRIPTOR descriptor{
            0, 0, {0x00, 0x00, 0x07, 0xE0, 0x00}, {0x00, 0x00, 0x07, 0xE8, 0x00}};
        unsigned long iso = 0;
        ASSERT_EQ(A().LogicalConnect(can, ISO15765_LOGICAL, 0, &descriptor, &iso), 0);

        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
        std::atomic<int> calls{0};
        std::atomic<int> failedAfterEnd{0};
        const auto record = [&](long status) {
            calls.fetch_add(1);
            if (ended.load() && status != STATUS_NOERROR)
                failedAfterEnd.fetch_add(1);
        };
        const auto read = [&](unsigned long channel) {
            std::vector<uint8_t> buffer(4128);
            PASSTHRU_MSG in{};
            in.DataBuffer = buffer.data();
            in.DataBufferSize = static_cast<unsigned long>(buffer.size());
            unsigned long count = 1;
            return A().ReadMsgs(channel, &in, &count, 20);
        };
        const auto queue = [&](unsigned long channel, unsigned long protocolId, Bytes data) {
            PASSTHRU_MSG out = Message(protocolId, data);
            unsigned long count = 1;
            return A().QueueMsgs(channel, &out, &count);
        };
        std::vector<std::thread> callers;
        callers.emplace_back([&] {
            while (!stop.load())
                record(queue(can, CAN, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00}));
        });
        callers.emplace_back([&] {
            while (!stop.load())
                record(read(can));
        });
        callers.emplace_back([&] {
            while (!stop.load()) {
                SCONFIG rate{DATA_RATE, 0};
                SCONFIG_LIST list{1, &rate};
                record(A().Ioctl(can, GET_CONFIG, &list, nullptr));
                record(A().Ioctl(can, CLEAR_RX_BUFFER, nullptr, nullptr));
            }
        });
        callers.emplace_back([&] {
            while (!stop.load()) {
                record(queue(iso, ISO15765_LOGICAL, {0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90}));
                record(read(iso));
            }
        });

        // Every caller is inside its calls before the device goes away.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (calls.load() < 40 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(A().Close(device), 0);
        ended.store(true);
        // The calls keep coming after the close and are answered with errors.
        const int before = failedAfterEnd.load();
        while (failedAfterEnd.load() < before + 40 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        stop.store(true);
        for (std::thread& caller : callers)
            caller.join();
        EXPECT_GE(failedAfterEnd.load(), before + 40);
    }
    EXPECT_EQ(A().Close(kDeviceId), ERR_DEVICE_NOT_CONNECTED);
}

}  // namespace
