// The logical channel base: the logical forms of the box channel commands,
// sent on the parent's box channel and code with the child index, and how
// their replies are read.
#include "passthru0500/channels/BaseLogcalProtocolChannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "passthru0500/channels/BasePhysicalProtocolChannel.h"
#include "tests/Pelloran32_5.0/ChannelTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using namespace channeltest;

// Connect just reports success, because the tests call the base's senders directly and the
// constructor supplies the ids they put into requests.
class TestLogicalChannel : public BaseLogcalProtocolChannel {
public:
    // A child as a CAN-family parent leaves it: the parent's box channel and
    // code, its own child index.
    TestLogicalChannel(INioCallback* device, uint32_t boxChannel, uint32_t code, uint32_t childIndex)
        : BaseLogcalProtocolChannel(device) {
        SetBoxChannel(boxChannel);
        SetBoxProtocolCode(code);
        SetLogicalId(childIndex);
        // Box channel 1 with child 2 gives 0x10002. The child index has to stay below 0x10000, or
        // it would run into the box channel's bits.
        SetChannelId((boxChannel << 16) | childIndex);
    }
    int32_t Connect(uint32_t, uint32_t, void*) override { return STATUS_NOERROR; }
};

class LogicalChannelBase : public ::testing::Test {
protected:
    TestLogicalChannel& Child(uint32_t boxChannel, uint32_t code, uint32_t childIndex) {
        m_Children.push_back(std::make_unique<TestLogicalChannel>(&m_Box, boxChannel, code, childIndex));
        m_Box.Attach(m_Children.back().get());
        return *m_Children.back();
    }

    testsupport::TestHome m_Home;
    BoxStandIn m_Box;
    // Declared after m_Box, so the channels are destroyed first, while the device they were given
    // still exists.
    std::vector<std::unique_ptr<TestLogicalChannel>> m_Children;
};

TEST_F(LogicalChannelBase, FilterInstallNamesTheChild) {
    TestLogicalChannel& child = Child(1, 4, 2);
    // The reply is a two-byte filter id, 5, followed by a four-byte status, 0.
    m_Box.Answer(0x03, ReplyWith(Cat({{0x00, 0x05}, BE32(0)})));
    FilterRequest filter;
    filter.FilterType = PASS_FILTER;
    filter.Flags = 0x01;
    filter.Mask = Of({0x00, 0xFF, 0xFF, 0xFF});
    filter.Pattern = Of({0x00, 0xEE, 0xFF, 0xFE});
    unsigned long filterId = 0;
    filter.FilterIdOut = &filterId;
    ASSERT_EQ(child.InstallLogicalFilter(filter), STATUS_NOERROR);
    EXPECT_EQ(filterId, 5u);
    // After operation 03 come box channel 1, code 4 and child index 2. Further on, mask and
    // pattern each follow a length byte of 04, mask first.
    EXPECT_EQ(m_Box.Requests().back(), (Bytes{0x40, 0x09, 0x03, 0x01, 0x04, 0x02, 0x01, 0x01, 0x04, 0x00,
                                              0xFF, 0xFF, 0xFF, 0x04, 0x00, 0xEE, 0xFF, 0xFE}));

    // The box's own status comes back unchanged, and no id is written.
    filterId = 0;
    // This reply carries an id too, 6, but with status 2. Setting filterId back to 0 first shows
    // that the id of a failed install is not stored.
    m_Box.Answer(0x03, ReplyWith(Cat({{0x00, 0x06}, BE32(2)})));
    EXPECT_EQ(child.InstallLogicalFilter(filter), 2);
    EXPECT_EQ(filterId, 0u);
}

TEST_F(LogicalChannelBase, CellsCarryNoChildIndexAndRefusalsKeepTheBoxStatus) {
    // Parameter 69 is 0x45 and travels as 00 45: each cell is a two-byte number and a four-byte
    // value, after a byte with the cell count, here 02.
    const ConfigCellList cells = {ParameterEntry(0x1111, 1), ParameterEntry(69, 255)};
    ASSERT_EQ(Child(1, 4, 1).SendLogicalConfigCells(cells), STATUS_NOERROR);
    ASSERT_EQ(Child(1, 4, 2).SendLogicalConfigCells(cells), STATUS_NOERROR);
    const Bytes expected =
        Cat({{0x40, 0x09, 0x06, 0x01, 0x04, 0x02, 0x11, 0x11}, BE32(1), {0x00, 0x45}, BE32(255)});
    // The children have indexes 1 and 2, yet both requests are the same bytes.
    EXPECT_EQ(m_Box.Requests(), (std::vector<Bytes>{expected, expected}));

    // Status 2: the logical sender reports 0xF002, the physical one 20.
    m_Box.Answer(0x06, StatusReply(2));
    EXPECT_EQ(m_Children.back()->SendLogicalConfigCells(cells), 0xF002);
    BasePhysicalProtocolChannel parent(&m_Box);
    parent.SetBoxChannel(1);
    parent.SetBoxProtocolCode(4);
    m_Box.Attach(&parent);
    EXPECT_EQ(parent.SendConfigCells(cells, 1), ERR_RESOURCE_CONFLICT);

    // A reply without status is taken as done.
    m_Box.Attach(m_Children.back().get());
    m_Box.Answer(0x06, ReplyWith({}));
    EXPECT_EQ(m_Children.back()->SendLogicalConfigCells(cells), STATUS_NOERROR);
}

TEST_F(LogicalChannelBase, FilterRemovalReportsABoxStatusAsF000Plus) {
    TestLogicalChannel& child = Child(1, 4, 2);
    ASSERT_EQ(child.RemoveLogicalFilter(9), STATUS_NOERROR);
    EXPECT_EQ(m_Box.Requests().back(), (Bytes{0x40, 0x09, 0x04, 0x01, 0x04, 0x02, 0x01, 0x09}));
    m_Box.Answer(0x04, StatusReply(3));
    // 0xF000 plus the box status 3. InstallLogicalFilter hands the status back as it is, so
    // callers can't read the two results alike.
    EXPECT_EQ(child.RemoveLogicalFilter(9), 0xF003);
}

TEST_F(LogicalChannelBase, AddressListSendsLocalMaskRemoteEachWithItsLength) {
    TestLogicalChannel& child = Child(2, 4, 3);
    AddressEntry entry;
    entry.Kind = 0x02;
    entry.LocalAddress = Of({0x00, 0x00, 0x07, 0xE0, 0xF1});
    entry.RemoteAddress = Of({0x00, 0x00, 0x07, 0xE8, 0x10});
    entry.Mask = Of({0x1F, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(child.SendAddressList({entry}), STATUS_NOERROR);
    // After child index 03 comes 01 for the single entry, then its Kind 02. Each address follows
    // its own length byte 05, and the mask goes between local and remote, unlike the order in
    // which the entry is filled above.
    EXPECT_EQ(m_Box.Requests().back(),
              (Bytes{0x40, 0x09, 0x0B, 0x02, 0x04, 0x03, 0x01, 0x02, 0x05, 0x00, 0x00, 0x07, 0xE0,
                     0xF1, 0x05, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0x07, 0xE8, 0x10}));

    m_Box.Answer(0x0B, StatusReply(5));
    EXPECT_EQ(child.ClearAddressList(), 5);  // the box's status unchanged
    // Clearing uses the same operation 0B, with 00 where the list above had 01 and nothing after
    // it.
    EXPECT_EQ(m_Box.Requests().back(), (Bytes{0x40, 0x09, 0x0B, 0x02, 0x04, 0x03, 0x00}));

    // One byte more than a one-byte length can express: 255 is its highest value, and 256 cut to a
    // byte would read as 0. The list is expected to be refused.
    entry.Mask = ByteBuffer(std::vector<uint8_t>(256).data(), 256);
    EXPECT_EQ(child.SendAddressList({entry}), ERR_INVALID_MSG);
}

TEST_F(LogicalChannelBase, TransmitPayloadNamesTheChildAndTheHandle) {
    TestLogicalChannel& child = Child(1, 4, 2);
    // The flags 0x40 are the first argument and the handle 7 the last, but on the wire the handle
    // comes first, then the flags, both as four bytes, then the two-byte length 00 06 and the
    // data.
    EXPECT_EQ(BytesOf(child.BuildLogicalTxFrame(0x40, Of({0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00}), 7)),
              Cat({{0x40, 0x09, 0x08, 0x01, 0x04, 0x02},
                   BE32(7),
                   BE32(0x40),
                   {0x00, 0x06, 0x00, 0x00, 0x07, 0xE0, 0x3E, 0x00}}));
    // Building the frame sends nothing; putting it on its way is left to the caller.
    EXPECT_TRUE(m_Box.Requests().empty());
}

}  // namespace
