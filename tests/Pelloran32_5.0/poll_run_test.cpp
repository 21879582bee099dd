// Zero-time-out polls of PassThruReadMsgs and PassThruSelect: the first call
// of a run is logged in full, the repetitions are counted, and the count is
// written once by the line that ends the run. The calls below follow the
// order in which the exports call the traces and record their status.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "passthru0500/device/LastStatus.h"
#include "passthru0500/base/LogWrite.h"
#include "tests/support/LogReader.h"
#include "tests/support/TestHome.h"

namespace {

using namespace pelloran50;
using Lines = std::vector<std::string>;

// Status that Read records for a call that brings no messages; the result trace then writes it as
// kBufferEmptyLine.
constexpr int32_t kBufferEmpty = 0x10;
const std::string kBufferEmptyLine =
    "ErrorCode :0x00000010 (Protocol message buffer empty, no messages available to read.)";

class PollRunTest : public testing::Test {
protected:
    // The log must be open before a trace runs. A failed open ends the test here, so no test body
    // compares an empty log.
    void SetUp() override {
        ASSERT_TRUE(OpenRotatingLog(LogFile().string()));
        SetFileLogOn(true);
    }
    std::filesystem::path LogFile() const { return home.LogFolder() / "poll.txt"; }
    // Reads the log back in plain text and cuts the time stamp with its two trailing blanks, so
    // lines compare exactly. A line logged without text comes back as an empty string, which the
    // tests of a broken run expect after the count.
    Lines Messages() const {
        static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{6}\]  )");
        Lines out;
        for (const auto& line : testsupport::ReadScrambledLog(LogFile(), testsupport::kDefaultLogKey)) {
            out.push_back(std::regex_replace(line, stamp, ""));
        }
        return out;
    }

    // One PassThruReadMsgs: the application's ChannelID maps to an internal
    // id 0x10000 above it; `got` messages come back.
    void Read(uint32_t channelId, unsigned long requested, uint32_t timeout, unsigned long got = 0) {
        // `got` must not exceed `requested`, because the loop below writes into this vector
        // without a check.
        std::vector<PASSTHRU_MSG> msgs(requested);
        for (unsigned long i = 0; i < got; ++i) {
            msgs[i].ProtocolID = 0x05;
            msgs[i].DataLength = 1;
            msgs[i].DataBuffer = &m_Data;
            msgs[i].DataBufferSize = 1;
        }
        // `num` goes in as the number asked for and comes out as the number read, as in the
        // export. The result trace therefore gets `requested` separately, and can still write
        // FrameNum 5 after `num` has dropped to 2.
        unsigned long num = requested;
        TraceReadMsgsCall(timeout, channelId, &num);
        num = got;
        // Set before the result trace, which writes the status line from it.
        LastStatus::Set(got > 0 ? 0 : kBufferEmpty);
        TraceReadMsgsResult(timeout, channelId + 0x10000, msgs.data(), &num,
                            static_cast<uint32_t>(requested));
    }

    // One PassThruSelect; `ready` are the channels the wait found.
    void Select(std::vector<unsigned long> ids, uint32_t type, std::vector<unsigned long> ready = {}) {
        SCHANNELSET set{ids.size(), 1, ids.data()};
        TraceSelectCall(0, &set, type);
        // The wait overwrites the application's set with the ready channels. When the result trace
        // runs, the requested channels are no longer in it and have to come from what the call
        // trace stored.
        set.ChannelCount = ready.size();
        set.ChannelList = ready.data();
        TraceSelectResult(0, &set);
    }

    // The first line of any other export closes a run.
    static void OtherExport() { LOG_WRITE(1, "PassThruClose() DeviceID : 0x%08x", 0x80000001u); }

    static Lines ReadRequest(const char* channelLine) { return {"PassThruReadMsgs()", channelLine}; }
    // The lines of one message as Read fills it: ProtocolID 5, one data byte 2a, all else zero.
    // The text is compared letter by letter, so the spelling has to stay exactly as the log writes
    // it.
    static Lines Message() {
        return {"PASSTHRU_MSG ProtocollD :0x00000005",     "PASSTHRU_MSG MsgHandle :0x00000000",
                "PASSTHRU_MSG RxStatus :0x00000000",       "PASSTHRU_MSG TxFlags :0x00000000",
                "PASSTHRU_MSG Timestamp :0x00000000",      "PASSTHRU_MSG Datalength :0x00000001",
                "PASSTHRU_MSG ExtraDatalndex :0x00000000", "PASSTHRU_MSG DataBuffer :2a ",
                "PASSTHRU_MSG DataBufferSize :0x00000001"};
    }
    static Lines Join(std::initializer_list<Lines> parts) {
        Lines all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    testsupport::TestHome home;
    // Read hands out this member's address as DataBuffer, so it stays valid while the result trace
    // prints the byte.
    uint8_t m_Data = 0x2A;
};

const char* const kChannel1Count5 = "ChannelID :0x00000001,Timeout :000000000000 ,FrameNum:0x00000005 ";

TEST_F(PollRunTest, TenEmptyReadsAreWrittenOnceAndCountedByTheNextExport) {
    // Ten calls make one full entry and nine repetitions, hence the count of 9.
    for (int i = 0; i < 10; ++i)
        Read(1, 5, 0);
    OtherExport();
    EXPECT_EQ(Messages(), Join({ReadRequest(kChannel1Count5),
                                {kBufferEmptyLine, "NumMsgs:0x00000000", "TimeOut is 0, Repeat count :9",
                                 "PassThruClose() DeviceID : 0x80000001"}}));
}

TEST_F(PollRunTest, ReadThatBringsMessagesIsWrittenAndEndsTheRunWithoutACount) {
    for (int i = 0; i < 3; ++i)
        Read(1, 5, 0);
    // Same request as the run, so the call trace takes it for a repetition and writes nothing.
    // Only the result trace learns that messages came and writes the request late, with the
    // internal id 1 + 0x10000 it was given. The two repetitions before it go unreported.
    Read(1, 5, 0, 2);
    OtherExport();
    EXPECT_EQ(Messages(),
              Join({ReadRequest(kChannel1Count5),
                    {kBufferEmptyLine, "NumMsgs:0x00000000"},
                    // The request as the application made it, with the channel the read used.
                    ReadRequest("ChannelID :0x00010001,Timeout :000000000000 ,FrameNum:0x00000005 "),
                    {"NumMsgs:0x00000002"},
                    Message(),
                    Message(),
                    {"PassThruClose() DeviceID : 0x80000001"}}));
}

TEST_F(PollRunTest, ReadOfAnotherChannelBreaksTheRunWithItsCountAndAnEmptyLine) {
    for (int i = 0; i < 5; ++i)
        Read(1, 5, 0);
    // The channel differs, so the call trace closes the run first: five reads give a count of 4
    // and an empty line, then the new request starts a run of its own.
    Read(2, 5, 0);
    EXPECT_EQ(Messages(),
              Join({ReadRequest(kChannel1Count5),
                    {kBufferEmptyLine, "NumMsgs:0x00000000", "TimeOut is 0, Repeat count :4", ""},
                    ReadRequest("ChannelID :0x00000002,Timeout :000000000000 ,FrameNum:0x00000005 "),
                    {kBufferEmptyLine, "NumMsgs:0x00000000"}}));
}

TEST_F(PollRunTest, ReadWithATimeOutEndsTheRunSilently) {
    for (int i = 0; i < 3; ++i)
        Read(1, 5, 0);
    Read(1, 5, 100);
    EXPECT_EQ(Messages(),
              Join({ReadRequest(kChannel1Count5),
                    {kBufferEmptyLine, "NumMsgs:0x00000000"},
                    ReadRequest("ChannelID :0x00000001,Timeout :000000000100 ,FrameNum:0x00000005 "),
                    {kBufferEmptyLine, "NumMsgs:0x00000000"}}));
    // The count line is left out, but the two repetitions must still be cleared, or the next run
    // would start with them.
    EXPECT_EQ(PollRepeatCount.load(), 0u);
}

const Lines kSelectOneTwoThree = {"PassThruSelect()",
                                  "Timeout :000000000000",
                                  "ChannelCount :0x00000003",
                                  "ChannelID : 0x00000001 ",
                                  "ChannelID : 0x00000002 ",
                                  "ChannelID : 0x00000003 ",
                                  "ChannelThreshold :0x00000001"};

TEST_F(PollRunTest, SelectOfASubsetContinuesTheRunUntilAChannelIsReady) {
    Select({1, 2, 3}, 1);
    // Neither a smaller set nor another order with a duplicate, as in the next call, breaks the
    // run: both name only channels of the stored request.
    Select({2}, 1);
    Select({3, 1, 3}, 1);
    Select({1, 2, 3}, 1, {2});
    OtherExport();
    EXPECT_EQ(Messages(), Join({kSelectOneTwoThree,
                                {"ChannelCount Out:0x00000000"},
                                // The stored request of the run, then what the wait found.
                                kSelectOneTwoThree,
                                {"ChannelCount Out:0x00000001", "ChannelID Out: 0x00000002 ",
                                 "PassThruClose() DeviceID : 0x80000001"}}));
}

TEST_F(PollRunTest, SelectOfAnotherTypeOrAnUnknownChannelBreaksTheRun) {
    Select({1, 2, 3}, 1);
    Select({1, 2, 3}, 1);
    Select({1, 2, 3}, 1);
    // Same channels but another type: the three calls before it close with a count of 2.
    Select({1, 2, 3}, 2);
    // Channel 4 is not in the stored set. The type 2 run had a single call, so neither a count nor
    // an empty line comes before the new request.
    Select({4}, 2);
    EXPECT_EQ(Messages(), Join({kSelectOneTwoThree,
                                {"ChannelCount Out:0x00000000", "TimeOut is 0, Repeat count :2", ""},
                                kSelectOneTwoThree,
                                // A run of one has nothing to count.
                                {"ChannelCount Out:0x00000000", "PassThruSelect()", "Timeout :000000000000",
                                 "ChannelCount :0x00000001", "ChannelID : 0x00000004 ",
                                 "ChannelThreshold :0x00000001", "ChannelCount Out:0x00000000"}}));
}

// Passing true as the last argument stores the request, false only compares with the stored one. A
// null set matches in neither mode.
TEST(MatchLastSelect, ComparesTypeThresholdAndMembershipOnly) {
    std::vector<unsigned long> stored = {5, 6, 7};
    SCHANNELSET set{stored.size(), 2, stored.data()};
    EXPECT_FALSE(MatchLastSelect(nullptr, 1, true));
    ASSERT_TRUE(MatchLastSelect(&set, 1, true));

    // Against the stored {5, 6, 7} with threshold 2 and type 1, four times id 6 matches although
    // it is longer than the stored list, and an empty list matches because it names no foreign
    // channel. {5, 8} fails on 8 alone.
    struct Case {
        std::vector<unsigned long> ids;
        unsigned long threshold;
        uint32_t type;
        bool match;
    } cases[] = {
        {{5, 6, 7}, 2, 1, true}, {{7, 5}, 2, 1, true},     {{6, 6, 6, 6}, 2, 1, true}, {{}, 2, 1, true},
        {{5, 8}, 2, 1, false},   {{5, 6, 7}, 3, 1, false}, {{5, 6, 7}, 2, 2, false},
    };
    // Not const, because the set takes a pointer to ids that may be changed.
    for (auto& c : cases) {
        SCHANNELSET probe{c.ids.size(), c.threshold, c.ids.data()};
        EXPECT_EQ(MatchLastSelect(&probe, c.type, false), c.match) << c.ids.size() << " ids";
    }
    EXPECT_FALSE(MatchLastSelect(nullptr, 1, false));
}

}  // namespace
