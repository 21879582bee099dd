// The room look of the socket writer, for a writer that must know when a
// frame's first byte goes: a socket takes bytes at once, or the writer waits
// until it does; bytes kept from an earlier frame come first; a Close ends
// the wait, a Close that was over before the writer looked does not. And
// what a writer that does not wait keeps: a copy of its own, which goes
// before the next frame.
#include "common/SocketFrameWriter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
        const std::vector<uint8_t> chunk(4096, kFill);
        ssize_t sent = 0;
        while ((sent = ::send(m_Writer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT)) > 0)
            m_Filled += static_cast<std::size_t>(sent);
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    }
    void DrainBox() {
        std::vector<uint8_t> buffer(65536);
        while (::recv(m_Box, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
    }
    // What the box reads, `count` bytes or what came within 10 s.
    std::vector<uint8_t> ReadBox(std::size_t count) {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_Box, POLLIN, 0};
            ::poll(&p, 1, 100);
            uint8_t buffer[65536];
            const ssize_t n =
                ::recv(m_Box, buffer, std::min(sizeof buffer, count - got.size()), MSG_DONTWAIT);
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
        }
        return got;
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

    static constexpr uint8_t kFill = 0x5A;
    int m_Writer = -1;
    int m_Box = -1;
    std::size_t m_Filled = 0;  // sent by Fill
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
        m_Frames.KeepTail();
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

// A writer that does not wait keeps a copy of what found no room: the
// caller's bytes may change once the write is over. The copy goes before the
// next frame, which a waiting writer sends from the caller's bytes.
TEST_F(SocketFrameWriterRoom, WhatAWriterThatDoesNotWaitKeepsIsItsOwnAndGoesBeforeTheNextFrame) {
    Fill();
    std::vector<uint8_t> first(100, 0x11);
    {
        std::lock_guard<std::mutex> writing(m_Frames.Mutex());
        ASSERT_EQ(m_Frames.Start(m_Writer, kConnection, first.data(), first.size(), nullptr),
                  SocketFrameWriter::Sent::kKept);
        m_Frames.KeepTail();
    }
    std::fill(first.begin(), first.end(), 0xEE);  // the caller's bytes are its own again

    const std::vector<uint8_t> next(100, 0x22);
    std::vector<uint8_t> expected(m_Filled, kFill);
    expected.insert(expected.end(), 100, 0x11);
    expected.insert(expected.end(), next.begin(), next.end());
    auto box = std::async(std::launch::async, [&] { return ReadBox(expected.size()); });
    std::lock_guard<std::mutex> writing(m_Frames.Mutex());
    const uint64_t closes = m_Frames.ClosesSoFar();
    int waitFd = -1;
    const auto started = m_Frames.Start(m_Writer, kConnection, next.data(), next.size(), &waitFd);
    if (started == SocketFrameWriter::Sent::kKept) {
        EXPECT_EQ(m_Frames.Finish(waitFd, closes), common::SendResult::kSent);
    } else {
        EXPECT_EQ(started, SocketFrameWriter::Sent::kAll);  // the box had read meanwhile
    }
    EXPECT_FALSE(m_Frames.Keeps(kConnection));
    EXPECT_TRUE(box.get() == expected) << "not the kept copy, then the next frame";
}

}  // namespace
