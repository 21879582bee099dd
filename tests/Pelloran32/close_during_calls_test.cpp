// A close or a scan on one thread while other threads are inside
// PassThruReadMsgs, PassThruWriteMsgs and PassThruIoctl: the calls end with
// an error, never a crash; after a close the library works again.
// Run under the address and thread sanitizer builds as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/VehicleModel.h"

namespace {

using namespace std::chrono_literals;

struct J2534 {
    explicit J2534(testsupport::LoadedLibrary& lib)
        : Open(lib.Get<long(void*, unsigned long*)>("PassThruOpen")),
          Close(lib.Get<long(unsigned long)>("PassThruClose")),
          Connect(lib.Get<long(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long*)>(
              "PassThruConnect")),
          ReadMsgs(
              lib.Get<long(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long)>("PassThruReadMsgs")),
          WriteMsgs(lib.Get<long(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long)>(
              "PassThruWriteMsgs")),
          Ioctl(lib.Get<long(unsigned long, unsigned long, void*, void*)>("PassThruIoctl")),
          Scan(lib.Get<long(unsigned long*)>("PassThruScanForDevices")) {}
    long (*Open)(void*, unsigned long*);
    long (*Close)(unsigned long);
    long (*Connect)(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long*);
    long (*ReadMsgs)(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long);
    long (*WriteMsgs)(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long);
    long (*Ioctl)(unsigned long, unsigned long, void*, void*);
    long (*Scan)(unsigned long*);
};

enum class Interruption { Close, Scan };

class CloseDuringCalls : public testing::TestWithParam<Interruption> {
protected:
    void SetUp() override {
        home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\ncommTxTimeoutComp=50\n");
        ASSERT_TRUE(sim.Start());
        box.Install(sim);
        vehicle.Install(sim, [channels = channels](const boxsim::Frame& r) { return channels.Answer(r); });
        lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        api = std::make_unique<J2534>(*lib);
    }
    void TearDown() override {
        api.reset();
        lib.reset();
        sim.Stop();
    }

    unsigned long OpenChannel(unsigned long& device) {
        EXPECT_EQ(api->Open(nullptr, &device), STATUS_NOERROR);
        unsigned long channel = 0;
        EXPECT_EQ(api->Connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR);
        return channel;
    }

    testsupport::TestHome home;
    boxsim::BoxSimulator sim;
    boxsim::BoxModel box{
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer)};
    boxsim::ChannelModel channels;
    boxsim::VehicleModel vehicle;
    std::unique_ptr<testsupport::LoadedLibrary> lib;
    std::unique_ptr<J2534> api;
};

TEST_P(CloseDuringCalls, CallsOnOtherThreadsEndWithAnErrorAndTheLibraryOpensAgain) {
    // After a close the library opens again; a scan leaves the pins of the
    // channels it tore down marked, so it is taken once.
    const int rounds = GetParam() == Interruption::Close ? 3 : 1;
    for (int round = 0; round < rounds; ++round) {
        unsigned long device = 0;
        const unsigned long channel = OpenChannel(device);
        ASSERT_NE(channel, 0u);

        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::atomic<int> failedAfterEnd{0};
        std::atomic<bool> ended{false};
        auto record = [&](long status) {
            calls.fetch_add(1);
            if (ended.load() && status != STATUS_NOERROR) failedAfterEnd.fetch_add(1);
        };
        std::vector<std::thread> callers;
        callers.emplace_back([&] {
            PASSTHRU_MSG msgs[4] = {};
            while (!stop.load()) {
                unsigned long count = 4;
                record(api->ReadMsgs(channel, msgs, &count, 20));
            }
        });
        callers.emplace_back([&] {
            PASSTHRU_MSG msg{};
            msg.ProtocolID = CAN;
            msg.DataSize = 6;
            const uint8_t bytes[] = {0x00, 0x00, 0x07, 0xDF, 0x3E, 0x00};
            std::memcpy(msg.Data, bytes, sizeof bytes);
            while (!stop.load()) {
                unsigned long count = 1;
                record(api->WriteMsgs(channel, &msg, &count, 0));
            }
        });
        callers.emplace_back([&] {
            while (!stop.load()) {
                SCONFIG config{DATA_RATE, 0};
                SCONFIG_LIST list{1, &config};
                record(api->Ioctl(channel, GET_CONFIG, &list, nullptr));
                record(api->Ioctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr));
            }
        });

        // Let every caller get inside its calls, then pull the device away.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (calls.load() < 30 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (GetParam() == Interruption::Close) {
            EXPECT_EQ(api->Close(device), STATUS_NOERROR);
        } else {
            unsigned long count = 0;
            api->Scan(&count);
        }
        ended.store(true);
        // The calls keep coming after the end and are answered with errors.
        const int before = failedAfterEnd.load();
        while (failedAfterEnd.load() < before + 30 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        stop.store(true);
        for (auto& t : callers) t.join();
        EXPECT_GE(failedAfterEnd.load(), before + 30);

        if (GetParam() == Interruption::Scan) api->Close(device);
    }
}

INSTANTIATE_TEST_SUITE_P(Interruptions, CloseDuringCalls, testing::Values(Interruption::Close, Interruption::Scan),
                         [](const testing::TestParamInfo<Interruption>& info) {
                             return info.param == Interruption::Close ? "Close" : "Scan";
                         });

}  // namespace
