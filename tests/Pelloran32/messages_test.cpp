// Writing and reading vehicle messages through the loaded library against the
// box simulator and its vehicle: the transmit-done wait and its time-out
// compensation, the per-protocol message checks, what the box receives,
// received messages with their status and time, transmit indications,
// loopback echoes (also with a writer and a reader on two threads), and the
// gates of the three exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/Api0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/VehicleModel.h"

namespace {

using boxsim::VehicleModel;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr const char* kSettings = "[Settings]\nTransferType=1\nAddr=16777343\nLogFile=0\nPrintf=0\n";

PASSTHRU_MSG Message(unsigned long protocolId, const Bytes& bytes, unsigned long txFlags = 0) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = protocolId;
    msg.TxFlags = txFlags;
    msg.DataSize = bytes.size();
    std::memcpy(msg.Data, bytes.data(), bytes.size());
    return msg;
}

Bytes DataOf(const PASSTHRU_MSG& msg) {
    return Bytes(msg.Data, msg.Data + msg.DataSize);
}

Bytes WithVin(Bytes head) {
    const std::string vin = "WPL0SIM1234567890";
    head.insert(head.end(), vin.begin(), vin.end());
    return head;
}

const Bytes kObdRequestFrame = {0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

class MessagesTest : public testing::Test {
protected:
    void SetUp() override {
        home.WriteSettings(kSettings);
        ASSERT_TRUE(sim.Start());
        box.Install(sim);
        vehicle.Install(sim, [channels = channels](const boxsim::Frame& r) { return channels.Answer(r); });
        lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        api = std::make_unique<api0404::Api>(*lib);
    }
    void TearDown() override {
        api.reset();
        lib.reset();
        sim.Stop();
    }

    // Opens the box and connects one channel; returns its ChannelID.
    unsigned long OpenChannel(unsigned long protocolId, unsigned long baud, unsigned long flags = 0) {
        EXPECT_EQ(api->Open(nullptr, &device), STATUS_NOERROR) << api->LastErrorText();
        unsigned long channel = 0;
        EXPECT_EQ(api->Connect(device, protocolId, flags, baud, &channel), STATUS_NOERROR)
            << api->LastErrorText();
        return channel;
    }

    void WriteSettings(const std::string& extra) { home.WriteSettings(kSettings + extra); }

    void SetLoopback(unsigned long channel) {
        SCONFIG loopback{LOOPBACK, 1};
        SCONFIG_LIST list{1, &loopback};
        ASSERT_EQ(api->Ioctl(channel, SET_CONFIG, &list, nullptr), STATUS_NOERROR) << api->LastErrorText();
    }

    // The echoes among the messages read, until `wanted` have come or a
    // read of up to a second brings nothing once `writing` is over.
    std::vector<PASSTHRU_MSG> ReadEchoes(unsigned long channel, std::size_t wanted,
                                         const std::atomic<bool>* writing = nullptr) {
        std::vector<PASSTHRU_MSG> echoes;
        std::vector<PASSTHRU_MSG> batch(8);
        while (echoes.size() < wanted) {
            unsigned long count = batch.size();
            const long status = api->ReadMsgs(channel, batch.data(), &count, 1000);
            if (count == 0 && (writing == nullptr || !writing->load())) {
                ADD_FAILURE() << "no echo after " << echoes.size() << " of " << wanted << ": status "
                              << status;
                break;
            }
            for (unsigned long n = 0; n < count; ++n) {
                const PASSTHRU_MSG& m = batch[n];
                if ((m.RxStatus & TX_MSG_TYPE) != 0 && (m.RxStatus & TX_INDICATION) == 0)
                    echoes.push_back(m);
            }
        }
        return echoes;
    }

    testsupport::TestHome home;
    boxsim::BoxSimulator sim;
    boxsim::BoxModel box{
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer)};
    boxsim::ChannelModel channels;
    VehicleModel vehicle;
    std::unique_ptr<testsupport::LoadedLibrary> lib;
    std::unique_ptr<api0404::Api> api;
    unsigned long device = 0;
};

// With the default compensation (500 ms) a write of time-out 0 waits for each
// message's confirmation before it sends the next one.
TEST_F(MessagesTest, WriteWaitsForEachConfirmation) {
    const unsigned long channel = OpenChannel(CAN, 500000);
    std::vector<PASSTHRU_MSG> msgs;
    for (uint8_t i = 0; i < 5; ++i)
        msgs.push_back(Message(CAN, {0x00, 0x00, 0x01, 0x23, i}));

    unsigned long count = 3;
    EXPECT_EQ(api->WriteMsgs(channel, msgs.data(), &count, 0), STATUS_NOERROR) << api->LastErrorText();
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(vehicle.Sent().size(), 3u);
    EXPECT_EQ(vehicle.Sent()[2].bytes, Bytes({0x00, 0x00, 0x01, 0x23, 0x02}));

    // The box stops confirming after two messages: the third goes out
    // unconfirmed, the last two are never sent.
    vehicle.ClearSent();
    vehicle.SetConfirmations(2);
    count = 5;
    EXPECT_EQ(api->WriteMsgs(channel, msgs.data(), &count, 0), ERR_TIMEOUT);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(vehicle.Sent().size(), 3u);

    // The queue form waits for the compensation as well.
    count = 1;
    EXPECT_EQ(api->QueueMsgs(channel, msgs.data(), &count), ERR_TIMEOUT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(MessagesTest, WithoutCompensationMessagesCountAsSentOnceQueued) {
    WriteSettings("commTxTimeoutComp=0\n");
    vehicle.SetConfirmations(0);
    const unsigned long channel = OpenChannel(CAN, 500000);
    std::vector<PASSTHRU_MSG> msgs(5, Message(CAN, {0x00, 0x00, 0x01, 0x23, 0x55}));
    unsigned long count = 5;
    EXPECT_EQ(api->WriteMsgs(channel, msgs.data(), &count, 0), STATUS_NOERROR);
    EXPECT_EQ(count, 5u);
    count = 2;
    EXPECT_EQ(api->QueueMsgs(channel, msgs.data(), &count), STATUS_NOERROR);
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(vehicle.WaitForSent(7, 5s));
    // A write of no messages passes once the channel checks pass.
    count = 0;
    EXPECT_EQ(api->WriteMsgs(channel, msgs.data(), &count, 0), STATUS_NOERROR);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(MessagesTest, CloseEndsTheWaitForAConfirmation) {
    WriteSettings("commTxTimeoutComp=120000\n");
    vehicle.SetConfirmations(0);
    const unsigned long channel = OpenChannel(CAN, 500000);
    PASSTHRU_MSG msg = Message(CAN, {0x00, 0x00, 0x01, 0x23, 0x55});
    unsigned long count = 1;
    const auto start = std::chrono::steady_clock::now();
    auto write = std::async(std::launch::async, [&] { return api->WriteMsgs(channel, &msg, &count, 0); });
    ASSERT_TRUE(vehicle.WaitForSent(1, 5s));
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
    EXPECT_EQ(write.get(), ERR_TIMEOUT);
    EXPECT_EQ(count, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(MessagesTest, UartEchoByteMessagesMustCarryTheirLengthAndEnd) {
    const unsigned long channel = OpenChannel(UART_ECHO_BYTE_PS, 9600);
    struct Case {
        Bytes bytes;
        long status;
    };
    for (const Case& c : {Case{{0x02, 0xAA, 0x03}, STATUS_NOERROR}, Case{{0x03, 0xAA, 0x03}, ERR_INVALID_MSG},
                          Case{{0x02, 0xAA, 0x04}, ERR_INVALID_MSG}}) {
        PASSTHRU_MSG msg = Message(UART_ECHO_BYTE_PS, c.bytes);
        unsigned long count = 1;
        EXPECT_EQ(api->WriteMsgs(channel, &msg, &count, 100), c.status) << testing::PrintToString(c.bytes);
        EXPECT_EQ(count, 1u);
    }
    std::vector<PASSTHRU_MSG> two(2, Message(UART_ECHO_BYTE_PS, {0x02, 0xAA, 0x03}));
    unsigned long count = 2;
    EXPECT_EQ(api->WriteMsgs(channel, two.data(), &count, 100), ERR_EXCEEDED_LIMIT);
    ASSERT_EQ(vehicle.Sent().size(), 1u);
    EXPECT_EQ(vehicle.Sent()[0].bytes, Bytes({0x02, 0xAA, 0x03}));
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

// The library adds the ISO 14230 checksum, checks the length the format byte
// announces, and takes the checksum off what it reads.
TEST_F(MessagesTest, Iso14230ChecksumAndLengthCheck) {
    const unsigned long channel = OpenChannel(ISO14230, 10400);
    PASSTHRU_MSG request = Message(ISO14230, {0xC2, 0x33, 0xF1, 0x01, 0x00});
    unsigned long count = 1;
    ASSERT_EQ(api->WriteMsgs(channel, &request, &count, 100), STATUS_NOERROR) << api->LastErrorText();
    ASSERT_EQ(vehicle.Sent().size(), 1u);
    EXPECT_EQ(vehicle.Sent()[0].bytes, Bytes({0xC2, 0x33, 0xF1, 0x01, 0x00, 0xE7}));
    EXPECT_EQ(DataOf(request), Bytes({0xC2, 0x33, 0xF1, 0x01, 0x00}));  // the caller's message is untouched

    PASSTHRU_MSG answer{};
    count = 1;
    ASSERT_EQ(api->ReadMsgs(channel, &answer, &count, 1000), STATUS_NOERROR);
    EXPECT_EQ(DataOf(answer), Bytes({0x86, 0xF1, 0x10, 0x41, 0x00, 0xBE, 0x3F, 0xA8, 0x13}));
    EXPECT_EQ(answer.ProtocolID, static_cast<unsigned long>(ISO14230));

    // Format C3 announces three data bytes: seven with the checksum.
    PASSTHRU_MSG wrong = Message(ISO14230, {0xC3, 0x33, 0xF1, 0x01, 0x00});
    count = 1;
    EXPECT_EQ(api->WriteMsgs(channel, &wrong, &count, 100), ERR_INVALID_MSG);
    EXPECT_EQ(vehicle.Sent().size(), 1u);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(MessagesTest, J1850CrcIsAppended) {
    const unsigned long channel = OpenChannel(J1850VPW, 10400);
    PASSTHRU_MSG msg = Message(J1850VPW, {0x68, 0x6A, 0xF1, 0x01, 0x00});
    unsigned long count = 1;
    ASSERT_EQ(api->WriteMsgs(channel, &msg, &count, 100), STATUS_NOERROR) << api->LastErrorText();
    ASSERT_EQ(vehicle.Sent().size(), 1u);
    EXPECT_EQ(vehicle.Sent()[0].bytes, Bytes({0x68, 0x6A, 0xF1, 0x01, 0x00, 0x17}));
    EXPECT_EQ(msg.DataSize, 5u);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(MessagesTest, ReadGivesStatusAndTimeAndCountsWhatCame) {
    const unsigned long channel = OpenChannel(CAN, 500000);
    const uint8_t slot = static_cast<uint8_t>(channel >> 28);
    PASSTHRU_MSG msgs[3] = {};
    unsigned long count = 0;
    EXPECT_EQ(api->ReadMsgs(channel, msgs, &count, 1000), ERR_BUFFER_EMPTY);
    EXPECT_EQ(count, 0u);

    // A 29-bit message stamped 1.2345 s; a transmit confirmation (not a
    // message on a CAN channel) and the echo of that transmission, which
    // takes the confirmation's time.
    ASSERT_TRUE(sim.Send(VehicleModel::MessageFrame(slot, VehicleModel::kPhysCan, VehicleModel::kRx29BitId,
                                                    12345, {0x18, 0xDA, 0xF1, 0x10, 0x01, 0x02})));
    ASSERT_TRUE(sim.Send(VehicleModel::IndicationFrame(
        slot, VehicleModel::kPhysCan, VehicleModel::kRxTransmitDone, 500, {0x00, 0x00, 0x07, 0xE0})));
    ASSERT_TRUE(sim.Send(VehicleModel::MessageFrame(slot, VehicleModel::kPhysCan, VehicleModel::kRxEcho, 999,
                                                    {0x00, 0x00, 0x07, 0xE0, 0x3E})));
    count = 3;
    EXPECT_EQ(api->ReadMsgs(channel, msgs, &count, 1000), ERR_TIMEOUT);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(msgs[0].ProtocolID, static_cast<unsigned long>(CAN));
    EXPECT_EQ(msgs[0].RxStatus, static_cast<unsigned long>(CAN_29BIT_ID));
    EXPECT_EQ(msgs[0].Timestamp, 1234500u);
    EXPECT_EQ(DataOf(msgs[0]), Bytes({0x18, 0xDA, 0xF1, 0x10, 0x01, 0x02}));
    EXPECT_EQ(msgs[0].ExtraDataIndex, 6u);
    EXPECT_EQ(msgs[1].RxStatus, static_cast<unsigned long>(TX_MSG_TYPE));
    EXPECT_EQ(msgs[1].Timestamp, 50000u);
    EXPECT_EQ(DataOf(msgs[1]), Bytes({0x00, 0x00, 0x07, 0xE0, 0x3E}));
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(MessagesTest, OverlongFrameIsCutToTheMessageBuffer) {
    const unsigned long channel = OpenChannel(CAN, 500000);
    Bytes big(5000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(sim.Send(
        VehicleModel::MessageFrame(static_cast<uint8_t>(channel >> 28), VehicleModel::kPhysCan, 0, 1, big)));
    PASSTHRU_MSG msgs[2] = {};
    msgs[1].ProtocolID = 0xDEAD;
    std::memset(msgs[1].Data, 0xA5, sizeof msgs[1].Data);
    unsigned long count = 1;
    ASSERT_EQ(api->ReadMsgs(channel, msgs, &count, 2000), STATUS_NOERROR);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(msgs[0].DataSize, static_cast<unsigned long>(PASSTHRU_MSG_DATA_SIZE));
    EXPECT_EQ(DataOf(msgs[0]), Bytes(big.begin(), big.begin() + PASSTHRU_MSG_DATA_SIZE));
    EXPECT_EQ(msgs[1].ProtocolID, 0xDEADu);
    EXPECT_EQ(msgs[1].Data[0], 0xA5);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

// An ISO 15765 channel returns the confirmation of each ISO 15765 message;
// after a raw CAN frame written on it, confirmations are not returned.
TEST_F(MessagesTest, Iso15765ChannelReturnsTransmitIndicationsButNotAfterRawCan) {
    const unsigned long channel = OpenChannel(ISO15765, 500000);
    PASSTHRU_MSG request = Message(ISO15765, {0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90});
    unsigned long count = 1;
    ASSERT_EQ(api->WriteMsgs(channel, &request, &count, 100), STATUS_NOERROR) << api->LastErrorText();
    PASSTHRU_MSG msgs[3] = {};
    count = 2;
    ASSERT_EQ(api->ReadMsgs(channel, msgs, &count, 1000), STATUS_NOERROR);
    EXPECT_EQ(msgs[0].RxStatus, static_cast<unsigned long>(TX_MSG_TYPE | TX_INDICATION));
    EXPECT_EQ(DataOf(msgs[0]), Bytes({0x00, 0x00, 0x07, 0xE0}));
    EXPECT_EQ(msgs[1].ProtocolID, static_cast<unsigned long>(ISO15765));
    EXPECT_EQ(msgs[1].RxStatus, 0u);
    EXPECT_EQ(DataOf(msgs[1]), WithVin({0x00, 0x00, 0x07, 0xE8, 0x62, 0xF1, 0x90}));
    EXPECT_GT(msgs[1].Timestamp, msgs[0].Timestamp);

    // A CAN message passes the export on an ISO 15765 channel.
    PASSTHRU_MSG frame = Message(CAN, kObdRequestFrame);
    count = 1;
    ASSERT_EQ(api->WriteMsgs(channel, &frame, &count, 100), STATUS_NOERROR) << api->LastErrorText();
    count = 3;
    EXPECT_EQ(api->ReadMsgs(channel, msgs, &count, 500), ERR_TIMEOUT);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(msgs[0].ProtocolID, static_cast<unsigned long>(CAN));
    EXPECT_EQ(DataOf(msgs[0]),
              Bytes({0x00, 0x00, 0x07, 0xE8, 0x06, 0x41, 0x00, 0xBE, 0x3F, 0xA8, 0x13, 0x00}));
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

// A raw CAN frame and an ISO 15765 message on one ISO 15765 channel; the
// counter byte tells them apart in their echoes.
PASSTHRU_MSG MixedMessage(uint8_t counter) {
    if (counter % 2 != 0)
        return Message(CAN, {0x00, 0x00, 0x07, 0xA0, counter, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    return Message(ISO15765, {0x00, 0x00, 0x07, 0xA0, counter});
}

// The echo of a message reports that message, not the channel's last write:
// a CAN frame written on an ISO 15765 channel comes back as CAN even after an
// ISO 15765 message has been written, which comes back as ISO 15765.
TEST_F(MessagesTest, EchoReportsTheMessageItEchoes) {
    const unsigned long channel = OpenChannel(ISO15765, 500000);
    SetLoopback(channel);
    PASSTHRU_MSG written[2] = {MixedMessage(1), MixedMessage(2)};
    for (PASSTHRU_MSG& msg : written) {
        unsigned long count = 1;
        ASSERT_EQ(api->WriteMsgs(channel, &msg, &count, 100), STATUS_NOERROR) << api->LastErrorText();
    }
    const std::vector<PASSTHRU_MSG> echoes = ReadEchoes(channel, 2);
    ASSERT_EQ(echoes.size(), 2u);
    for (std::size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(echoes[n].ProtocolID, written[n].ProtocolID) << n;
        EXPECT_EQ(DataOf(echoes[n]), DataOf(written[n])) << n;
    }
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

// One thread writes while another reads the same channel, as an application
// with a receive thread does: every message is echoed once, in order, as
// what it was. (Under ThreadSanitizer this also shows that the write and the
// read share the channel's state safely.)
TEST_F(MessagesTest, WriterAndReaderOnTwoThreads) {
    const unsigned long channel = OpenChannel(ISO15765, 500000);
    SetLoopback(channel);
    constexpr uint8_t kMessages = 60;
    std::atomic<bool> writing{true};
    std::vector<long> statuses;
    std::thread writer([&] {
        for (uint8_t n = 0; n < kMessages; ++n) {
            PASSTHRU_MSG msg = MixedMessage(n);
            unsigned long count = 1;
            statuses.push_back(api->WriteMsgs(channel, &msg, &count, 100));
        }
        writing = false;
    });
    const std::vector<PASSTHRU_MSG> echoes = ReadEchoes(channel, kMessages, &writing);
    writer.join();
    EXPECT_EQ(statuses, std::vector<long>(kMessages, STATUS_NOERROR));
    ASSERT_EQ(echoes.size(), kMessages);
    for (uint8_t n = 0; n < kMessages; ++n) {
        const PASSTHRU_MSG expected = MixedMessage(n);
        EXPECT_EQ(echoes[n].ProtocolID, expected.ProtocolID) << int(n);
        EXPECT_EQ(DataOf(echoes[n]), DataOf(expected)) << int(n);
    }
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

// An application that writes with loopback on and reads nothing fills the
// channel's receive queue with echoes and indications. The box still
// confirms every message, and every write must say so: a write reported as
// failed would be sent again by the application and reach the bus twice.
// A read afterwards gives the echoes the queue kept, oldest first.
TEST_F(MessagesTest, ConfirmedWritesSucceedWhileTheReceiveQueueIsFull) {
    const unsigned long channel = OpenChannel(CAN, 500000);
    SetLoopback(channel);
    constexpr unsigned kWrites = 600;
    std::vector<long> statuses;
    for (unsigned n = 0; n < kWrites; ++n) {
        PASSTHRU_MSG msg = Message(CAN, {0x00, 0x00, 0x01, 0x23, uint8_t(n >> 8), uint8_t(n)});
        unsigned long count = 1;
        statuses.push_back(api->WriteMsgs(channel, &msg, &count, 0));
    }
    EXPECT_EQ(statuses, std::vector<long>(kWrites, STATUS_NOERROR));

    std::vector<PASSTHRU_MSG> batch(64);
    unsigned echoes = 0;
    for (;;) {
        unsigned long count = batch.size();
        api->ReadMsgs(channel, batch.data(), &count, 0);
        if (count == 0)
            break;
        for (unsigned long n = 0; n < count; ++n, ++echoes)
            ASSERT_EQ(DataOf(batch[n]),
                      Bytes({0x00, 0x00, 0x01, 0x23, uint8_t(echoes >> 8), uint8_t(echoes)}));
    }
    // The queue holds 1025 entries, an echo and an indication per message.
    EXPECT_GE(echoes, 500u);
    EXPECT_LE(echoes, kWrites);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

TEST_F(MessagesTest, ExportGates) {
    PASSTHRU_MSG msg = Message(CAN, kObdRequestFrame);
    unsigned long count = 1;
    EXPECT_EQ(api->WriteMsgs(0x01000005, &msg, &count, 0), ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(api->ReadMsgs(0x01000005, &msg, &count, 0), ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(api->QueueMsgs(0x01000005, &msg, &count), ERR_DEVICE_NOT_OPEN);

    const unsigned long channel = OpenChannel(CAN, 500000);
    PASSTHRU_MSG kline = Message(ISO9141, {0x68, 0x6A, 0xF1, 0x01, 0x00});
    EXPECT_EQ(api->WriteMsgs(channel, &kline, &count, 0), ERR_MSG_PROTOCOL_ID);
    EXPECT_EQ(api->WriteMsgs(channel, nullptr, &count, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(api->WriteMsgs(channel, &msg, nullptr, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(api->ReadMsgs(channel, nullptr, &count, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(api->ReadMsgs(channel, &msg, nullptr, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(api->QueueMsgs(channel, nullptr, &count), ERR_NULL_PARAMETER);

    // A ChannelID of another device, and a channel disconnected.
    const unsigned long otherDevice = (channel & ~0x0F000000ul) | 0x05000000ul;
    for (auto call : {+[](api0404::Api&a, unsigned long id, PASSTHRU_MSG*m, unsigned long*n) {
                          return a.WriteMsgs(id, m, n, 0);
                      },
                      +[](api0404::Api&a, unsigned long id, PASSTHRU_MSG*m, unsigned long*n) {
                          return a.ReadMsgs(id, m, n, 0);
                      },
                      +[](api0404::Api&a, unsigned long id, PASSTHRU_MSG*m, unsigned long*n) {
                          return a.QueueMsgs(id, m, n);
                      }}) {
        count = 1;
        EXPECT_EQ(call(*api, otherDevice, &msg, &count), ERR_INVALID_CHANNEL_ID);
        EXPECT_EQ(count, 0u);
    }
    ASSERT_EQ(api->Disconnect(channel), STATUS_NOERROR);
    count = 1;
    EXPECT_EQ(api->WriteMsgs(channel, &msg, &count, 0), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(api->ReadMsgs(channel, &msg, &count, 0), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(api->Close(device), STATUS_NOERROR);
}

}  // namespace
