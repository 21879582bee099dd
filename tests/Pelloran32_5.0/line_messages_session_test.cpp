// One message each way on every bus line of the 05.00 library that carries
// its own frame rules, through the exports (dlopen) against the box
// simulator over loopback TCP: the bytes the box receives, with the line's
// check byte or flag bits, and the bytes and RxStatus the application reads
// from the answering node, with the check byte taken off again.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/Pelloran32_5.0/SessionTestSupport.h"
#include "tools/boxsim/LineAnswerModel.h"
#include "tools/boxsim/VehicleModel.h"

namespace {

using namespace devicetest;

struct Line {
    const char* name;
    unsigned long protocolId, rate;
    std::vector<unsigned long> pins;
    unsigned long txFlags;
    Bytes message;       // what the application writes
    Bytes onWire;        // what the box receives
    uint32_t wireFlags;  // bits of the box flag word the message must carry
    uint8_t code;        // box protocol code of the line
    uint32_t answerFlags;
    Bytes answer;  // the node's answer, before its check byte
    unsigned long rxStatus;
    boxsim::LineAnswerModel::Rates rates;  // as the box was set up
};

void PrintTo(const Line& line, std::ostream* os) {
    *os << line.name;
}

class LineSession : public LibrarySession {
protected:
    void InstallModels(boxsim::BoxSimulator& simulator) override { m_Lines.Install(simulator); }

    unsigned long Connect(const Line& line) {
        unsigned long id = 0;
        EXPECT_EQ(LibrarySession::Connect(line.protocolId, 0, line.rate, line.pins, &id), 0);
        return id;
    }
    void Write(unsigned long id, const Line& line) {
        Bytes message = line.message;
        PASSTHRU_MSG out = Message(line.protocolId, message, line.txFlags);
        unsigned long count = 1;
        ASSERT_EQ(A().QueueMsgs(id, &out, &count), 0);
    }
    // The first received message after any transmit reports; its data go
    // to `data`. RxStatus ~0 when none comes.
    unsigned long Read(unsigned long id, Bytes& data) {
        const auto [in, read] = ReadMessage(id);
        data = read;
        return in.ProtocolID == 0 ? ~0ul : in.RxStatus;
    }

    boxsim::LineAnswerModel m_Lines;
};

class LineMessages : public LineSession, public ::testing::WithParamInterface<Line> {};

TEST_P(LineMessages, WritesOneMessageAndReadsTheAnswer) {
    const Line& line = GetParam();
    m_Lines.SetAnswer(line.code, line.answerFlags, line.answer);
    const unsigned long id = Connect(line);
    Write(id, line);
    Bytes read;
    const unsigned long rxStatus = Read(id, read);

    const std::vector<boxsim::Channel0500Model::Sent> sent = m_Lines.Channels().Messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, line.code);
    EXPECT_EQ(sent[0].bytes, line.onWire);
    EXPECT_EQ(sent[0].flags & line.wireFlags, line.wireFlags);
    EXPECT_EQ(m_Lines.RatesOf(sent[0].channel), line.rates);
    EXPECT_EQ(read, line.answer);
    EXPECT_EQ(rxStatus, line.rxStatus);
    EXPECT_EQ(A().Disconnect(id), 0);
}

// Check bytes: the J1850 CRC (polynomial 1D, start FF, inverted; its check
// value over "123456789" is 4B) and the J1708 sum, which makes 80 00 05
// go out as 80 00 05 7B.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineMessages,
    ::testing::Values(
        Line{"SingleWireCanHighVoltage",
             SW_CAN_PS,
             33333,
             {1},
             SW_CAN_HV_TX,
             {0x00, 0x00, 0x06, 0x21, 0x02, 0x10, 0x01},
             {0x00, 0x00, 0x06, 0x21, 0x02, 0x10, 0x01},
             1u << 28,
             4,
             1u << 8,
             {0x00, 0x00, 0x06, 0x41, 0x02, 0x50, 0x01},
             SW_CAN_HV_RX,
             {33300, 0}},
        Line{"CanFdBothRates",
             FD_CAN_PS,
             500000,
             {6, 14, 2000000},
             FD_CAN_FORMAT | FD_CAN_BRS,
             {0x00, 0x00, 0x06, 0x22, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
             {0x00, 0x00, 0x06, 0x22, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
             (1u << 19) | (1u << 20),
             4,
             (1u << 13) | (1u << 14),
             {0x00, 0x00, 0x06, 0x42, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
             FD_CAN_FORMAT | FD_CAN_BRS,
             {500000, 2000000}},
        Line{"J1850Vpw",
             J1850VPW,
             10400,
             {2},
             0,
             {0x68, 0x6A, 0xF1, 0x01, 0x00},
             {0x68, 0x6A, 0xF1, 0x01, 0x00, 0x17},
             0,
             2,
             0,
             {0x48, 0x6B, 0x10, 0x41, 0x00, 0xBE, 0x1F, 0xB8, 0x10},
             0,
             {10400, 0}},
        Line{"J1850Pwm",
             J1850PWM,
             41600,
             {2, 10},
             0,
             {0x61, 0x6A, 0xF0, 0x01, 0x00},
             {0x61, 0x6A, 0xF0, 0x01, 0x00, 0x85},
             0,
             1,
             0,
             {0x41, 0x6B, 0x10, 0x41, 0x00, 0xBE, 0x1F, 0xB8, 0x10},
             0,
             {41600, 0}},
        Line{"J1708",
             J1708_PS,
             9600,
             {12, 13},
             0,
             {0x80, 0x00, 0x05},
             {0x80, 0x00, 0x05, 0x7B},
             0,
             25,
             0,
             {0x80, 0x00, 0x05},
             0,
             {9600, 0}},
        Line{"J2610",
             J2610,
             62500,
             {7, 6},
             0,
             {0x10, 0x20, 0x30},
             {0x10, 0x20, 0x30},
             0,
             7,
             0,
             {0x50, 0x60},
             0,
             {62500, 0}},
        Line{"SciBEngine", 9, 7812, {14, 12}, 0, {0x12, 0x34}, {0x12, 0x34}, 0, 9, 0, {0x56}, 0, {7812, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A break on a VPW bus that runs at 41600 returns it to 10400; the
// channel's DATA_RATE keeps what the application set.
TEST_F(LineSession, VpwBreakReturnsTheBusToNormalSpeed) {
    const Line vpw{"", J1850VPW, 10400, {2}, 0, {0x68, 0x6A, 0xF1, 0x01, 0x00}, {}, 0, 2, 0, {}, 0, {}};
    const unsigned long id = Connect(vpw);
    SCONFIG rate{DATA_RATE, 41600};
    SCONFIG_LIST list{1, &rate};
    ASSERT_EQ(A().Ioctl(id, SET_CONFIG, &list, nullptr), 0);
    const uint8_t box = m_Box.Requests(0x40, 0x09).back().data.at(1);
    EXPECT_EQ(m_Lines.RatesOf(box), (boxsim::LineAnswerModel::Rates{41600, 0}));
    m_Lines.SetAnswer(vpw.code, boxsim::VehicleModel::kRxBreak, {});
    Write(id, vpw);

    Bytes read;
    EXPECT_EQ(Read(id, read), static_cast<unsigned long>(RX_BREAK));
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(m_Lines.RatesOf(box), (boxsim::LineAnswerModel::Rates{10400, 0}));
    rate.Value = 0;
    ASSERT_EQ(A().Ioctl(id, GET_CONFIG, &list, nullptr), 0);
    EXPECT_EQ(rate.Value, 41600u);
}

// A J1708 message whose last byte does not complete the sum is dropped;
// the next one is read without its checksum.
TEST_F(LineSession, J1708DropsAMessageWithAWrongChecksum) {
    const Line j1708{"", J1708_PS, 9600, {12, 13}, 0, {}, {}, 0, 25, 0, {}, 0, {}};
    const unsigned long id = Connect(j1708);
    const uint8_t box = m_Box.Requests(0x40, 0x09).back().data.at(1);
    ASSERT_TRUE(m_Box.Sim().Send(
        boxsim::VehicleModel::MessageFrame(box, j1708.code, 0, 0, {0x80, 0x00, 0x05, 0x7C})));
    ASSERT_TRUE(m_Box.Sim().Send(
        boxsim::VehicleModel::MessageFrame(box, j1708.code, 0, 1, {0x80, 0x00, 0x05, 0x7B})));
    ASSERT_TRUE(m_Box.Sim().Send(
        boxsim::VehicleModel::MessageFrame(box, j1708.code, 0, 2, {0x80, 0x00, 0x06, 0x7A})));
    Bytes read;
    EXPECT_EQ(Read(id, read), 0u);
    EXPECT_EQ(read, (Bytes{0x80, 0x00, 0x05}));
    EXPECT_EQ(Read(id, read), 0u);
    EXPECT_EQ(read, (Bytes{0x80, 0x00, 0x06}));
}

// The node's check bytes against the standard values and a J1708 message.
TEST(LineCheckBytes, MatchTheStandardValues) {
    EXPECT_EQ(boxsim::LineAnswerModel::J1850Crc({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x4B);
    EXPECT_EQ(boxsim::LineAnswerModel::J1708Checksum({0x80, 0x00, 0x05}), 0x7B);
}

}  // namespace
