// The example client, a C program, runs its session against the simulator:
// a host without C++ of its own loads the library and uses it.
#include <gtest/gtest.h>
#include <string>

#include "tests/support/ProgramRun.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/FilterModel.h"
#include "tools/boxsim/VehicleModel.h"

namespace {

// Starts the simulator, runs the C client as a separate process against it, then looks for the
// expected lines in the client's output. The settings must be written and the simulator answering
// before the client starts, because the client loads the library and opens the box at once.
TEST(ExampleSession, CClientOpensConnectsAsksTheEcuAndCloses) {
    testsupport::TestHome home;
    home.WriteSettings("[Settings]\nTransferType=1\nAddr=16777343\nLogFile=1\nPrintf=0\n");
    boxsim::BoxSimulator sim;
    ASSERT_TRUE(sim.Start());
    boxsim::BoxModel box;
    box.Install(sim);
    boxsim::ChannelModel channels;
    boxsim::VehicleModel vehicle;
    // The handlers nest: the filter model receives the vehicle's handler, which in turn receives a
    // lambda holding its own copy of the channel model.
    boxsim::FilterModel().Install(
        sim, vehicle.Handler([channels](const boxsim::Frame& r) { return channels.Answer(r); }));

    const testsupport::ProgramRun run =
        testsupport::RunProgram({J2534_SESSION_PATH, PELLORAN32_LIBRARY_PATH});
    const std::string& output = run.output;
    EXPECT_EQ(run.exitStatus, 0) << output;
    for (const char* line :
         {"PassThruOpen           ok", "PassThruReadVersion    ok", "library 01.16, API 04.04",
          "PassThruConnect ISO15765 ok", "ChannelID 0x01000006", "PassThruStartMsgFilter ok",
          "PassThruWriteMsgs      ok", "request 00 00 07 E0 01 00", "PassThruReadMsgs       ok",
          "answer  00 00 07 E8 41 00 BE 3F A8 13", "PassThruDisconnect     ok",
          "PassThruClose          ok"}) {
        // Each line is searched for on its own, so their order is not checked.
        EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
    }
}

}  // namespace
