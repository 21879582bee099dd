// The PassThru calls that run on a 05.00 device: version report,
// programming voltage, IOCTL dispatch, the Ethernet activation pull-up and
// select.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "passthru0500/device/GenericDevice.h"
#include "tests/Pelloran32_5.0/DeviceTestSupport.h"

namespace {

using namespace devicetest;
using pelloran50::GenericDevice;
using Clock = std::chrono::steady_clock;

// The tests drive a GenericDevice and compare its statuses and outputs with expected ones, partly
// against a simulated box and partly against a channel table alone. With the box, the simulator
// must be running before the device opens, and its recorded requests show which calls got past the
// device's own checks. Box behaviour is changed by reading a model's settings, editing the copy
// and setting it back. The select tests open no device: they register channel ids, set how many
// messages the table reports as readable, and look at how Select rewrites the caller's set.
class OpenDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // Pin 16 is set to 19000 mV for the whole fixture; the pull-up test and the
        // READ_PIN_VOLTAGE check depend on this figure.
        auto ioctl = m_Box.Ioctl().Get();
        ioctl.pinMillivolts[16] = 19000;
        m_Box.Ioctl().Set(ioctl);
        ASSERT_TRUE(m_Box.Start());
        ASSERT_EQ(m_Device.Open("x", nullptr), 0);
    }

    // Members are destroyed in reverse order, so the device goes first, while the box and the home
    // directory still exist.
    Home m_Home{kTcpSettings};
    Box m_Box;
    GenericDevice m_Device;
};

TEST_F(OpenDevice, VersionComesFromTheBoxOnceThenFromTheCache) {
    // The installed 04.04 library is the file its registration names.
    testsupport::WriteFileText(
        std::filesystem::path(std::getenv("HOME")) / ".passthru" / "pelloran32.json",
        std::string("{\"NAME\": \"Brackwell\", \"FUNCTION_LIB\": \"") + PELLORAN32_LIBRARY_PATH + "\"}");
    char firmware[80] = {};
    char dll[80] = {};
    char api[80] = {};
    EXPECT_EQ(m_Device.ReadVersion(0, firmware, dll, api), 0);
    EXPECT_STREQ(firmware, "23.12");  // "FW V23.12": characters 4 to 8
    EXPECT_STREQ(dll, "01.16");
    EXPECT_STREQ(api, "05.00");

    // Clearing the firmware buffer keeps the text of the first call from passing as the answer of
    // the second.
    std::memset(firmware, 0, sizeof firmware);
    EXPECT_EQ(m_Device.ReadVersion(0, firmware, dll, api), 0);
    EXPECT_STREQ(firmware, "23.12");
    EXPECT_STREQ(dll, "V01.00");
    // One request after two successful reads proves that the second was answered from the cache.
    EXPECT_EQ(m_Box.Requests(0x40, 0x01).size(), 1u);
    EXPECT_EQ(m_Device.ReadVersion(0, nullptr, dll, api), 4);
}

TEST_F(OpenDevice, VersionOfASilentBoxIs0000AndAskedAgainNextTime) {
    // The normal handler is kept so that the box can be made to answer again later in the test.
    const auto answer = m_Box.Sim().GetHandler(0x40, 0x01);
    m_Box.Sim().SetHandler(0x40, 0x01, [](const boxsim::Frame&) { return std::vector<boxsim::Frame>{}; });
    char firmware[80] = {};
    char dll[80] = {};
    char api[80] = {};
    // The time-out (9) still fills the firmware buffer, so a caller finds 00.00 there and not old
    // contents.
    EXPECT_EQ(m_Device.ReadVersion(0, firmware, dll, api), 9);
    EXPECT_STREQ(firmware, "00.00");
    EXPECT_STREQ(dll, "");  // no registration of the 04.04 library
    // A failed read is not kept: the next call asks the box again.
    m_Box.Sim().SetHandler(0x40, 0x01, answer);
    EXPECT_EQ(m_Device.ReadVersion(0, firmware, dll, api), 0);
    EXPECT_STREQ(firmware, "23.12");
    // The unanswered request counts as well: one from the failed read and one from the repeat.
    EXPECT_EQ(m_Box.Requests(0x40, 0x01).size(), 2u);
}

TEST_F(OpenDevice, ProgrammingVoltageChecksPinAndVoltage) {
    struct Case {
        uint32_t connector;
        std::vector<unsigned long> pins;
        uint32_t millivolts;
        int32_t status;
    };
    // Pin 16, connector 2 and a list of two pins are each refused with 19. The voltages 4999 and
    // 20001 lie just outside 5000 to 20000 mV and give 31. The two values at the top of the 32-bit
    // range are not held to those limits.
    const Case cases[] = {
        {1, {16}, 0xFFFFFFFF, 19}, {2, {15}, 0xFFFFFFFF, 19}, {1, {6, 9}, 0xFFFFFFFF, 19},
        {1, {6}, 4999, 31},        {1, {6}, 20001, 31},       {1, {15}, 0xFFFFFFFF, 0},
        {1, {0}, 0xFFFFFFFE, 0},   {1, {12}, 18000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_Device.SetProgrammingVoltage(0, c.connector, static_cast<uint32_t>(c.pins.size()),
                                                 c.pins.data(), c.millivolts),
                  c.status)
            << "pin " << c.pins[0] << " mV " << c.millivolts;
    }
    EXPECT_EQ(m_Device.SetProgrammingVoltage(0, 1, 1, nullptr, 0xFFFFFFFF), 4);
    using V = boxsim::DeviceCommandModel::Voltage;
    // Just the three accepted calls reached the box, in call order; the refused ones were stopped
    // before anything was sent.
    EXPECT_EQ(m_Box.Device().Voltages(), (std::vector<V>{{0xFFFFFFFF, 15}, {0xFFFFFFFE, 0}, {18000, 12}}));

    auto refusing = m_Box.Device().Get();
    // A refusal by the box itself comes back as 19, the same status as a pin the device refuses on
    // its own.
    refusing.voltageStatus = 5;
    m_Box.Device().Set(refusing);
    const unsigned long pin = 15;
    EXPECT_EQ(m_Device.SetProgrammingVoltage(0, 1, 1, &pin, 0xFFFFFFFF), 19);
}

TEST_F(OpenDevice, ActivationPullupChecksTheBattery) {
    struct Case {
        unsigned long ohms;
        int32_t status;
    };
    // The battery reads 19 V.
    const Case cases[] = {{510, 7}, {1234, 7}, {4700, 0}, {1000, 0}, {0xFFFFFFFF, 0}};
    for (const Case& c : cases) {
        unsigned long ohms = c.ohms;
        EXPECT_EQ(m_Device.Ioctl(0x80000001, 0x8022, &ohms, nullptr), c.status) << c.ohms;
    }
    EXPECT_EQ(m_Device.Ioctl(0x80000001, 0x8022, nullptr, nullptr), 4);
    // The two refused values never reach the box, and 0xFFFFFFFF is sent to it as 0.
    EXPECT_EQ(m_Box.Device().Pullups(), (std::vector<uint32_t>{4700, 1000, 0}));

    auto refusing = m_Box.Device().Get();
    // Here a refusal by the box becomes 9, unlike the 19 that a refused programming voltage gives.
    refusing.pullupStatus = 1;
    m_Box.Device().Set(refusing);
    unsigned long ohms = 4700;
    EXPECT_EQ(m_Device.Ioctl(0x80000001, 0x8022, &ohms, nullptr), 9);
}

// The id decides the route: 0x80000001 is handled by the device itself, while 0x10000 is passed to
// the attached channel table. On the device, ids 6 and 0x8008 are answered with 5.
TEST_F(OpenDevice, IoctlDispatch) {
    unsigned long pins[] = {16};
    RESOURCE_STRUCT resources{J1962_CONNECTOR, 1, pins};
    unsigned long millivolts = 0;
    EXPECT_EQ(m_Device.Ioctl(0x80000001, READ_PIN_VOLTAGE, &resources, &millivolts), 0);
    EXPECT_EQ(millivolts, 19000u);
    EXPECT_EQ(m_Device.Ioctl(0x80000001, CLEAR_TX_BUFFER, nullptr, nullptr), 0);
    EXPECT_EQ(m_Device.Ioctl(0x80000001, 6, nullptr, nullptr), 5);
    char serial[80];
    EXPECT_EQ(m_Device.Ioctl(0x80000001, 0x30000, nullptr, serial), 0);
    EXPECT_EQ(std::string(serial), m_Device.Deal().GetSerialNumber());
    EXPECT_EQ(m_Device.Ioctl(0x80000001, 0x8008, nullptr, nullptr), 5);
    // Channel IOCTLs go to the channel table.
    EXPECT_EQ(m_Device.Ioctl(0x10000, GET_CONFIG, nullptr, nullptr), 2);
    // Without a table the same channel call gave 2; with one attached, 0x77 comes back and the
    // table has recorded both calls with their ids.
    RecordingTable table;
    m_Device.AttachChannelTable(&table);
    EXPECT_EQ(m_Device.Ioctl(0x10000, GET_CONFIG, nullptr, nullptr), 0x77);
    EXPECT_EQ(m_Device.Ioctl(0x10000, 0x8004, nullptr, nullptr), 0x77);
    EXPECT_EQ(table.Ioctls(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x10000, 1}, {0x10000, 0x8004}}));
    // The table is a local and is destroyed before the fixture's device, so it is detached here to
    // leave no dangling pointer.
    m_Device.AttachChannelTable(nullptr);
    EXPECT_STREQ(pelloran50::IoctlIdName(0x8022), "ETH_ACTIVATION_PULLUP");
    EXPECT_STREQ(pelloran50::IoctlIdName(6), "");
}

// ---- Select, against a channel table that says which channels have messages ----

class SelectTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Device.AttachChannelTable(&m_Table);
        // Callers use the small API ids 1 and 2, while the table is addressed by the internal ids
        // 0x00000 and 0x10000. Channel 1 starts with one message, channel 2 with none.
        m_First = m_Device.AddApiChannelId(0x00000);   // 1
        m_Second = m_Device.AddApiChannelId(0x10000);  // 2
        m_Table.SetReadable(0x00000, 1);
        m_Table.SetReadable(0x10000, 0);
    }

    Home m_Home{kNoTransportSettings};
    // Declared before the device so that it outlives it; the device still holds the table's
    // address when it is destroyed.
    RecordingTable m_Table;
    GenericDevice m_Device;
    uint32_t m_First = 0;
    uint32_t m_Second = 0;
};

TEST_F(SelectTest, ReportsTheReadyChannels) {
    struct Case {
        const char* name;
        std::vector<unsigned long> ids;
        unsigned long threshold;
        uint32_t timeoutMs;
        int32_t status;
        std::vector<unsigned long> ready;
        unsigned long thresholdAfter;
    };
    // With a time-out, too few ready channels end in 9 and none at all in 16. Without one, Select
    // looks once and returns 0 with whatever is ready. The threshold becomes 0 in the row with
    // nothing ready and no time-out, and otherwise stays as given.
    const Case cases[] = {
        {"threshold not reached in time", {1, 2}, 2, 100, 9, {1}, 2},
        {"one look without time-out", {1, 2}, 2, 0, 0, {1}, 2},
        {"unknown id ignored", {7, 2, 1}, 1, 100, 0, {1}, 1},
        {"nothing ready, no time-out", {2}, 1, 0, 0, {}, 0},
        {"nothing ready in time", {2}, 1, 50, 16, {}, 1},
        {"only unknown ids", {7, 8}, 1, 100, 2, {}, 1},
    };
    for (const Case& c : cases) {
        // Select writes the ready ids to the front of the caller's list and their number to
        // ChannelCount, so each case works on its own copy.
        std::vector<unsigned long> list = c.ids;
        SCHANNELSET set{static_cast<unsigned long>(list.size()), c.threshold, list.data()};
        const auto start = Clock::now();
        EXPECT_EQ(m_Device.Select(&set, 1, c.timeoutMs), c.status) << c.name;
        EXPECT_EQ(std::vector<unsigned long>(list.begin(), list.begin() + set.ChannelCount), c.ready)
            << c.name;
        EXPECT_EQ(set.ChannelThreshold, c.thresholdAfter) << c.name;
        // Both statuses mean that the wait ran out, so the call must have lasted at least the full
        // time-out.
        if (c.status == 9 || c.status == 16) {
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.timeoutMs)) << c.name;
        }
    }
}

TEST_F(SelectTest, RefusesBadSets) {
    unsigned long ids[] = {1, 2};
    SCHANNELSET set{2, 1, ids};
    EXPECT_EQ(m_Device.Select(&set, 2, 0), 37);
    EXPECT_EQ(set.ChannelCount, 0u);
    // The set is filled again before each further check because a refusal can change it: the one
    // above reset ChannelCount to 0. Here the threshold of 2 exceeds the single channel, which
    // gives 12.
    set = {1, 2, ids};
    EXPECT_EQ(m_Device.Select(&set, 1, 0), 12);
    set = {2, 1, nullptr};
    EXPECT_EQ(m_Device.Select(&set, 1, 0), 4);
    EXPECT_EQ(m_Device.Select(nullptr, 1, 0), 4);
    m_Table.SetReadable(0x10000, -1);  // the channel went away
    set = {2, 1, ids};
    EXPECT_EQ(m_Device.Select(&set, 1, 0), 2);
    unsigned long unknown = 9;
    EXPECT_EQ(m_Device.MapChannelId(&unknown), 2);
}

TEST_F(SelectTest, WakesWhenAMessageArrives) {
    unsigned long ids[] = {2};
    SCHANNELSET set{1, 1, ids};
    std::thread arrival([&] {
        std::this_thread::sleep_for(100ms);
        // The message is made readable before the frame is delivered. The other way round, Select
        // could wake, find nothing and go back to waiting.
        m_Table.SetReadable(0x10000, 1);
        const Bytes frame = BoxBytes(0x80, 0x09, {0x08, 0x01});
        m_Device.OnReceive(frame.data(), static_cast<uint16_t>(frame.size()));
    });
    const auto start = Clock::now();
    // The message comes after about 100 ms and the limit is 5000 ms, so returning in under 2000 ms
    // shows that the arrival ended the wait.
    EXPECT_EQ(m_Device.Select(&set, 1, 5000), 0);
    EXPECT_LT(Clock::now() - start, 2000ms);
    // The thread uses this test's objects by reference and must be joined before they go. The
    // checks above are EXPECTs, so a failure still reaches this line.
    arrival.join();
    EXPECT_EQ(set.ChannelCount, 1u);
    EXPECT_EQ(ids[0], 2u);
}

}  // namespace
