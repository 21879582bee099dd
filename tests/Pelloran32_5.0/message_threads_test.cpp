// One channel of libPelloran32_5.0.so written on one thread and read on
// another, as an application with a receive thread uses it, against the box
// simulator over loopback TCP. Under ThreadSanitizer this also shows that
// the write and the read share the channel's state safely.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/Pelloran32_5.0/SessionTestSupport.h"
#include "tools/boxsim/Channel0500Model.h"

namespace {

using namespace devicetest;

class MessageThreads : public LibrarySession {
protected:
    void InstallModels(boxsim::BoxSimulator& simulator) override { m_Channels.Install(simulator); }

    boxsim::Channel0500Model m_Channels;
};

// Every message written gets its transmit indication, carrying its handle,
// and the ECU's answer; none is lost or doubled while the two threads work.
TEST_F(MessageThreads, WriterAndReaderOnOneChannel) {
    unsigned long can = 0;
    ASSERT_EQ(Connect(CAN, 0, 500000, {6, 14}, &can), 0);
    constexpr unsigned long kMessages = 60;
    std::atomic<bool> writing{true};
    std::vector<long> statuses;
    std::thread writer([&] {
        for (unsigned long n = 0; n < kMessages; ++n) {
            // A tester-present request, which the simulated ECU answers.
            Bytes data = {0x00, 0x00, 0x07, 0xE0, 0x02, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
            PASSTHRU_MSG msg = Message(CAN, data, 0, n + 1);
            unsigned long count = 1;
            statuses.push_back(A().QueueMsgs(can, &msg, &count));
        }
        writing = false;
    });

    std::vector<unsigned long> indicated;
    std::vector<Bytes> answers;
    Bytes buffer(64);
    while (indicated.size() < kMessages || answers.size() < kMessages) {
        PASSTHRU_MSG in{};
        in.DataBuffer = buffer.data();
        in.DataBufferSize = static_cast<unsigned long>(buffer.size());
        unsigned long count = 1;
        const long status = A().ReadMsgs(can, &in, &count, 1000);
        if (count == 0) {
            if (writing.load())
                continue;
            ADD_FAILURE() << "read ended with " << indicated.size() << " indications and " << answers.size()
                          << " answers: status " << status;
            break;
        }
        if ((in.RxStatus & TX_INDICATION_SUCCESS) != 0) {
            indicated.push_back(in.MsgHandle);
        } else {
            answers.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(in.DataLength));
        }
    }
    writer.join();

    EXPECT_EQ(statuses, std::vector<long>(kMessages, 0));
    std::vector<unsigned long> handles;
    for (unsigned long n = 1; n <= kMessages; ++n)
        handles.push_back(n);
    EXPECT_EQ(indicated, handles);
    const Bytes answer = {0x00, 0x00, 0x07, 0xE8, 0x02, 0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(answers, std::vector<Bytes>(kMessages, answer));
    EXPECT_EQ(m_Channels.Messages().size(), kMessages);
}

}  // namespace
