// A channel's configuration parameters: which values an entry accepts, how
// accepted cells reach the table, and what GET_CONFIG reads from it.
#include "passthru0500/channels/BaseProtocolChannel.h"

#include <gtest/gtest.h>

#include "passthru0500/base/INioCallback.h"

namespace {

using namespace pelloran50;

// A channel whose table has a repeated id, a ranged entry, a listed one and
// one that accepts nothing.
class TableChannel : public BaseProtocolChannel {
public:
    explicit TableChannel(INioCallback* device) : BaseProtocolChannel(device, false) {
        TableChannel::InitConfig();
    }
    void InitConfig() override {
        SetParamTable({
            ParameterEntry::Range(DATA_RATE, 500000, 5, 1000000, "DATA_RATE"),
            ParameterEntry::OneOf(LOOPBACK, 0, {0, 1}, "LOOPBACK"),
            ParameterEntry::Range(DATA_RATE, 7, 0, 10, "DATA_RATE second"),
            ParameterEntry(0x20, 3),
        });
    }
};

TEST(ParameterEntry, AcceptsItsRangeAsUnsignedNumbersOrItsListedValues) {
    struct Case {
        const char* name;
        ParameterEntry entry;
        uint32_t value;
        bool accepted;
    };
    const Case cases[] = {
        {"range low end", ParameterEntry::Range(1, 0, 5, 10, "R"), 5, true},
        {"range high end", ParameterEntry::Range(1, 0, 5, 10, "R"), 10, true},
        {"below range", ParameterEntry::Range(1, 0, 5, 10, "R"), 4, false},
        {"above range", ParameterEntry::Range(1, 0, 5, 10, "R"), 11, false},
        // max stored as -1 is 0xFFFFFFFF: everything passes
        {"full range, top", ParameterEntry::Range(1, 0, 0, -1, "R"), 0xFFFFFFFF, true},
        {"full range, zero", ParameterEntry::Range(1, 0, 0, -1, "R"), 0, true},
        {"no range: listed value", ParameterEntry::OneOf(1, 0, {0, 1}, "L"), 1, true},
        {"no range: value not listed", ParameterEntry::OneOf(1, 0, {0, 1}, "L"), 2, false},
        {"no range, empty list: nothing", ParameterEntry(1, 0), 0, false},
        {"outside the range but listed",
         [] {
             ParameterEntry e = ParameterEntry::Range(1, 0, 5, 10, "R");
             e.Allowed = {100};
             return e;
         }(),
         100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.entry.Accepts(c.value), c.accepted);
    }
}

TEST(ParameterTable, AcceptedCellsGoToTheFirstEntryOfTheirId) {
    INioCallback device;
    TableChannel channel(&device);

    ConfigCellList cells;
    EXPECT_TRUE(BaseProtocolChannel::AcceptConfigCell(channel.CopyParamTable()[1], 1, cells));
    EXPECT_FALSE(BaseProtocolChannel::AcceptConfigCell(channel.CopyParamTable()[1], 2, cells));
    EXPECT_TRUE(BaseProtocolChannel::AcceptConfigCell(channel.CopyParamTable()[0], 10400, cells));
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0].Id, uint32_t{LOOPBACK});
    EXPECT_EQ(cells[0].Value, 1u);
    EXPECT_EQ(cells[1].Id, uint32_t{DATA_RATE});
    EXPECT_EQ(cells[1].Value, 10400u);

    cells.emplace_back(0x99, 5);  // not in the table: ignored
    channel.StoreConfigCells(cells);
    EXPECT_EQ(channel.GetParamValue(LOOPBACK), 1u);
    EXPECT_EQ(channel.GetParamValue(DATA_RATE), 10400u);
    EXPECT_EQ(channel.CopyParamTable()[2].Value, 7u);  // the second DATA_RATE entry is untouched
}

// Cells the box then refused come out of the table again: each entry takes
// the value it had before the first of them, unless another call stored a
// value of its own meanwhile.
TEST(ParameterTable, RestoredCellsLeaveAValueStoredMeanwhile) {
    INioCallback device;
    TableChannel channel(&device);
    const ConfigCellList cells{{LOOPBACK, 1}, {DATA_RATE, 10400}, {DATA_RATE, 9600}, {0x99, 5}};
    const ConfigCellList replaced = channel.StoreConfigCells(cells);
    ASSERT_EQ(replaced.size(), 2u);  // one per id the table holds
    EXPECT_EQ(channel.GetParamValue(DATA_RATE), 9600u);

    // LOOPBACK still holds the cells' value; another call stores a rate.
    channel.SetParamValue(DATA_RATE, 250000);
    channel.RestoreConfigCells(replaced, cells);
    EXPECT_EQ(channel.GetParamValue(LOOPBACK), 0u);
    EXPECT_EQ(channel.GetParamValue(DATA_RATE), 250000u);
    EXPECT_EQ(channel.CopyParamTable()[2].Value, 7u);
}

TEST(ParameterTable, UnknownIdsReadAsAllOnesAndCannotBeSet) {
    INioCallback device;
    TableChannel channel(&device);
    EXPECT_EQ(channel.GetParamValue(0x99), 0xFFFFFFFFu);
    EXPECT_FALSE(channel.SetParamValue(0x99, 1));
    EXPECT_EQ(channel.GetParamValue(0x99), 0xFFFFFFFFu);
    EXPECT_TRUE(channel.SetParamValue(0x20, 9));
    EXPECT_EQ(channel.GetParamValue(0x20), 9u);
}

TEST(ParameterTable, ToleranceIsAPercentageOfTheNominalRate) {
    EXPECT_TRUE(BaseProtocolChannel::IsWithinTolerance(10400, 10400, 0));
    EXPECT_FALSE(BaseProtocolChannel::IsWithinTolerance(10401, 10400, 0));
    EXPECT_TRUE(BaseProtocolChannel::IsWithinTolerance(10608, 10400, 2));  // +2 %
    EXPECT_TRUE(BaseProtocolChannel::IsWithinTolerance(10192, 10400, 2));  // -2 %
    EXPECT_FALSE(BaseProtocolChannel::IsWithinTolerance(10609, 10400, 2));
    EXPECT_FALSE(BaseProtocolChannel::IsWithinTolerance(10191, 10400, 2));
}

TEST(ParameterTable, GetConfigFillsKnownIdsAndStopsAtAnUnknownOne) {
    INioCallback device;
    TableChannel channel(&device);
    SCONFIG known[] = {{DATA_RATE, 0}, {LOOPBACK, 77}};
    SCONFIG_LIST knownList{2, known};
    EXPECT_EQ(channel.GetConfig(&knownList, nullptr), STATUS_NOERROR);
    EXPECT_EQ(known[0].Value, 500000u);  // first DATA_RATE entry
    EXPECT_EQ(known[1].Value, 0u);

    SCONFIG configs[] = {{DATA_RATE, 0}, {0x99, 1234}, {LOOPBACK, 77}};
    SCONFIG_LIST list{3, configs};
    EXPECT_EQ(channel.GetConfig(&list, nullptr), ERR_IOCTL_PARAM_ID_NOT_SUPPORTED);
    EXPECT_EQ(configs[0].Value, 500000u);
    EXPECT_EQ(configs[1].Value, 1234u);  // unknown id: as the caller set it
    EXPECT_EQ(configs[2].Value, 77u);    // the walk ended before it

    EXPECT_EQ(channel.GetConfig(nullptr, nullptr), ERR_NULL_PARAMETER);
    SCONFIG_LIST noArray{2, nullptr};
    EXPECT_EQ(channel.GetConfig(&noArray, nullptr), ERR_NULL_PARAMETER);
}

}  // namespace
