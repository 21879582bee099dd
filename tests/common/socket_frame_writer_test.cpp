// The room look of the socket writer, for a writer that must know when a
// frame's first byte goes: a socket takes bytes at once, or the writer waits
// until it does; bytes kept from an earlier frame come first; a Close ends
// the wait, a Close that was over before the writer looked does not.
#include "common/SocketFrameWriter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using common::SocketFrameWriter;
using Room = SocketFrameWriter::Room;

constexpr uint64_t kConnection = 1;

// A connected pair of non-blocking stream sockets: the writer's end and the
// box's, which reads only when the test says.
class SocketFrameWriterRoom : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        m_Writer = fds[0];
        m_Box = fds[1];
    }
    void TearDown() override {
        ::close(m_Writer);
        ::close(m_Box);
    }

    // Sends until the socket takes nothing more.
    void Fill() {
        const std::vector<uint8_t> chunk(4096, 0x5A);
        while (::send(m_Writer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    }
    void DrainBox() {
        std::vector<uint8_t> buffer(65536);
        while (::recv(m_Box, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
    }
    // The writer's look and wait, as a transport makes them: the close
    // count taken first, the look under the writers' lock, the wait after.
    std::future<bool> LookAndWait(Room* room) {
        std::lock_guard<std::mutex> writing(m_Frames.Mutex());
        const uint64_t closes = m_Frames.ClosesSoFar();
        int waitFd = -1;
        *room = m_Frames.LookForRoom(m_Writer, kConnection, &waitFd);
        if (*room != Room::kWait)
            return {};
        EXPECT_GE(waitFd, 0);
        return std::async(std::launch::async, [this, waitFd, closes] {
            std::lock_guard<std::mutex> writing(m_Frames.Mutex());
            return m_Frames.WaitForRoom(waitFd, closes);
        });
    }

    int m_Writer = -1;
    int m_Box = -1;
    SocketFrameWriter m_Frames;
};

TEST_F(SocketFrameWriterRoom, ASocketWithRoomTakesBytesAtOnceAndAFullOneOnceTheBoxReads) {
    Room room = Room::kNone;
    EXPECT_FALSE(LookAndWait(&room).valid());
    EXPECT_EQ(room, Room::kNow);

    Fill();
    std::future<bool> waited = LookAndWait(&room);
    ASSERT_EQ(room, Room::kWait);
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "room while the box reads nothing";
    DrainBox();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
}

TEST_F(SocketFrameWriterRoom, BytesKeptFromAnEarlierFrameComeFirst) {
    Fill();
    const std::vector<uint8_t> frame(100, 0x11);
    {
        std::lock_guard<std::mutex> writing(m_Frames.Mutex());
        ASSERT_EQ(m_Frames.Start(m_Writer, kConnection, frame.data(), frame.size(), nullptr),
                  SocketFrameWriter::Sent::kKept);
    }
    DrainBox();
    Room room = Room::kNow;
    EXPECT_FALSE(LookAndWait(&room).valid());
    EXPECT_EQ(room, Room::kNone);
}

TEST_F(SocketFrameWriterRoom, ACloseEndsTheWaitAndOneOverBeforeTheWriterLookedDoesNot) {
    bool closing = false;
    m_Frames.WakeForClose([&] { closing = true; });  // over before the look: its wake stays
    ASSERT_TRUE(closing);
    Fill();
    Room room = Room::kNone;
    std::future<bool> waited = LookAndWait(&room);
    ASSERT_EQ(room, Room::kWait);
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "ended by the earlier Close";
    m_Frames.WakeForClose([] {});
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << "the Close did not end the wait";
    EXPECT_FALSE(waited.get());
}

}  // namespace
