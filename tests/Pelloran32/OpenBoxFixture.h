#pragma once

// The 04.04 library loaded as a diagnostic application loads it, with the
// box open: against the box simulator on loopback, whose box, channels,
// filters and IOCTL commands are modelled. For the end-to-end tests of the
// channel exports.

#include <gtest/gtest.h>

#include <memory>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/Api0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/FilterModel.h"
#include "tools/boxsim/IoctlModel.h"

namespace testsupport {

// Public, so that the tables of calls in the tests reach it.
class OpenBoxTest : public testing::Test {
public:
    void SetUp() override {
        home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\n");
        ASSERT_TRUE(sim.Start());
        box.Install(sim);
        channels.Install(sim);
        filters.Install(sim, [c = channels](const boxsim::Frame& r) { return c.Answer(r); });
        ioctl.Install(sim, sim.GetHandler(0x40, 0x09));
        lib = std::make_unique<LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        api = std::make_unique<api0404::Api>(*lib);
        ASSERT_EQ(api->Open(nullptr, &device), STATUS_NOERROR) << api->LastErrorText();
    }
    void TearDown() override {
        if (api)
            api->Close(device);
        api.reset();
        lib.reset();  // unloads: deletes the device objects before the simulator stops
        sim.Stop();
    }

    TestHome home;
    boxsim::BoxSimulator sim;
    boxsim::BoxModel box{
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer)};
    boxsim::ChannelModel channels;
    boxsim::FilterModel filters;
    boxsim::IoctlModel ioctl;
    std::unique_ptr<LoadedLibrary> lib;
    std::unique_ptr<api0404::Api> api;
    unsigned long device = 0;
};

}  // namespace testsupport
