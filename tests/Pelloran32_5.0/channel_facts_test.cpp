// The rows of both channel factories and the facts of the classes they make:
// every class made for a ProtocolID has a row of facts of its own for it, with
// a box protocol code, and no class claims a ProtocolID that its factory makes
// another class for.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <typeindex>
#include <vector>

#include "j2534/j2534_v0500.h"
#include "passthru0500/base/INioCallback.h"
#include "passthru0500/channels/BaseLogcalProtocolChannel.h"
#include "passthru0500/channels/BasePhysicalProtocolChannel.h"
#include "passthru0500/channels/ChannelFacts.h"
#include "passthru0500/channels/LogicalChannelFactory.h"
#include "passthru0500/channels/PhysicalChannelFactory.h"

namespace {

using namespace pelloran50;

// The ProtocolIDs whose box commands carry no box protocol code: the ISO 14230
// pass-through channel (its code stays 0), the TP 2.0 pass-through logical
// channel (it takes its parent's) and the Ethernet channels, which speak to
// the box's system side (3E) only.
const std::set<uint32_t> kWithoutBoxCode = {ISO14230_PS, TP2_0_PS, ETHERNET_NDIS, ETHERNET};

struct Made {
    uint32_t ProtocolId;
    std::unique_ptr<BaseProtocolChannel> Channel;
};

// One new object for each row of the factory, made as the factory makes it.
template <class Rows>
std::vector<Made> MakeEveryRow(Rows rows, INioCallback* device) {
    std::vector<Made> made;
    for (const auto& row : rows) {
        made.push_back({row.ProtocolId, row.Make(device)});
        if (made.back().Channel)
            made.back().Channel->SetProtocolId(row.ProtocolId);
    }
    return made;
}

void CheckFactsAreTheClassesOwn(const std::vector<Made>& made) {
    std::map<uint32_t, std::type_index> classOf;
    for (const Made& m : made) {
        ASSERT_NE(m.Channel, nullptr) << std::hex << m.ProtocolId;
        const BaseProtocolChannel& channel = *m.Channel;
        EXPECT_TRUE(classOf.emplace(m.ProtocolId, typeid(channel)).second)
            << "two rows for 0x" << std::hex << m.ProtocolId;
    }
    for (const Made& m : made) {
        BaseProtocolChannel& channel = *m.Channel;
        SCOPED_TRACE(testing::Message()
                     << "ProtocolID 0x" << std::hex << m.ProtocolId << " " << typeid(channel).name());
        // A class without a row of its own (one that lists none, or only
        // inherits its base's) has the defaults, and no box protocol code.
        const ChannelFacts* own = FindChannelFacts(channel.ClassFacts(), m.ProtocolId);
        if (own == nullptr) {
            ADD_FAILURE() << "the class has no facts for the ProtocolID it is made for";
            continue;
        }
        EXPECT_EQ(&channel.Facts(), own);
        if (kWithoutBoxCode.count(m.ProtocolId) == 0) {
            EXPECT_NE(own->BoxProtocolCode.value_or(0), 0) << "no box protocol code";
        } else {
            EXPECT_FALSE(own->BoxProtocolCode.has_value());
        }
        EXPECT_EQ(channel.GetBoxProtocolCode(m.ProtocolId), own->BoxProtocolCode.value_or(0));
        // Each row of the class is for a ProtocolID that the factory makes this
        // class for.
        std::set<uint32_t> listed;
        for (const ChannelFacts& row : channel.ClassFacts()) {
            EXPECT_TRUE(listed.insert(row.ProtocolId).second)
                << "two rows for 0x" << std::hex << row.ProtocolId;
            const auto maker = classOf.find(row.ProtocolId);
            if (maker == classOf.end())
                ADD_FAILURE() << "facts for 0x" << std::hex << row.ProtocolId
                              << ", which no factory row makes";
            else
                EXPECT_EQ(maker->second, std::type_index(typeid(channel)))
                    << "0x" << std::hex << row.ProtocolId << " is another class's";
        }
    }
}

TEST(ChannelFacts, EveryPhysicalFactoryRowMakesAClassWithFactsOfItsOwn) {
    INioCallback device;
    const std::vector<Made> made = MakeEveryRow(PhysicalChannelRows(), &device);
    EXPECT_FALSE(made.empty());
    CheckFactsAreTheClassesOwn(made);
}

TEST(ChannelFacts, EveryLogicalFactoryRowMakesAClassWithFactsOfItsOwn) {
    INioCallback device;
    const std::vector<Made> made = MakeEveryRow(LogicalChannelRows(), &device);
    EXPECT_FALSE(made.empty());
    CheckFactsAreTheClassesOwn(made);
}

TEST(ChannelFacts, FactoryMakesTheRowsClassWithTheLogicalFactoryPassedIn) {
    INioCallback device;
    for (const PhysicalChannelRow& row : PhysicalChannelRows()) {
        SCOPED_TRACE(row.ProtocolId);
        const std::unique_ptr<BasePhysicalProtocolChannel> made =
            MakePhysicalChannelObject(row.ProtocolId, &device);
        ASSERT_NE(made, nullptr);
        const std::unique_ptr<BasePhysicalProtocolChannel> rowsOwn = row.Make(&device);
        const BasePhysicalProtocolChannel& madeRef = *made;
        const BasePhysicalProtocolChannel& rowsRef = *rowsOwn;
        EXPECT_EQ(typeid(madeRef), typeid(rowsRef));
        made->SetBoxChannel(1);
        BaseLogcalProtocolChannel* child = made->NewLogicalChannel(ISO15765_LOGICAL);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->ChannelId(), 0x00010001u);
    }
    EXPECT_EQ(MakePhysicalChannelObject(0, &device), nullptr);
    EXPECT_EQ(MakeLogicalChannelObject(0, &device), nullptr);
}

// The line codes of the channel set-up (40 09 09) by ProtocolID; 0 for any
// other.
TEST(ChannelFacts, LineCodesOfTheSetUp) {
    const std::map<uint32_t, uint8_t> lineCodes = {
        {J1850VPW, 9},   {J1850VPW_PS, 9},    {J1850PWM, 8},       {J1850PWM_PS, 8},    {ISO9141, 3},
        {ISO9141_PS, 3}, {HONDA_DIAGH_PS, 3}, {ISO14230, 5},       {SW_ISO15765_PS, 6}, {SW_CAN_PS, 6},
        {J1708_PS, 11},  {FT_CAN_PS, 2},      {FT_ISO15765_PS, 2},
    };
    INioCallback device;
    for (const Made& m : MakeEveryRow(PhysicalChannelRows(), &device)) {
        const auto listed = lineCodes.find(m.ProtocolId);
        EXPECT_EQ(m.Channel->Facts().LineCode, listed == lineCodes.end() ? 0 : listed->second)
            << std::hex << m.ProtocolId;
    }
}

}  // namespace
