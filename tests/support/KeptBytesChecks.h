#pragma once

// What a transport over a stream socket (TCP, Bluetooth) must do, in either
// library, when the box stops reading: a write at once never waits, what the
// socket has no room for is kept and goes before anything else, on that
// connection only, and the box gets every frame whole, once, in order; a
// write that waits for room ends when the transport is closed or the link
// is given up, and only then. The test holds the box's end of the
// connection.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <vector>

#include "tests/support/ByteRecorder.h"
#include "tests/support/HeldBackBytes.h"
#include "tests/support/ProcessProbes.h"

namespace keptbytes {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// What became of a frame written at once.
enum class Taken { kWritten, kKept, kFailed };

// A transport's writes, under the names its library gives them.
struct Writes {
    std::function<bool()> ReadyAtOnce;
    std::function<Taken(const uint8_t*, int32_t)> AtOnce;
    std::function<int32_t(const uint8_t*, int32_t)> Waiting;  // the write that waits for room
    std::function<bool()> FinishKept;
};

// A frame of `size` bytes that tells its number.
inline Bytes Numbered(uint32_t n, std::size_t size = 4000) {
    Bytes frame(size, static_cast<uint8_t>(n * 7 + 1));
    frame[0] = static_cast<uint8_t>(n >> 8);
    frame[1] = static_cast<uint8_t>(n);
    return frame;
}

inline Bytes Joined(const std::vector<Bytes>& frames) {
    Bytes joined;
    for (const Bytes& frame : frames)
        joined.insert(joined.end(), frame.begin(), frame.end());
    return joined;
}

// Longer than a connection's buffers hold when the box's receive buffer is
// small (a send buffer grows to 4 MB at most, tcp_wmem's default maximum): a
// write of it waits for room, at least once even while the box reads.
constexpr std::size_t kMoreThanTheBuffersHold = std::size_t(8) << 20;

// The bytes waiting at the box's end, not read yet.
inline std::size_t Unread(int fd) {
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

// Reads from the box's end until `count` bytes came, the link ended or the
// time passed.
inline Bytes ReadBox(int fd, std::size_t count, std::chrono::milliseconds timeout = 10000ms) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        uint8_t buffer[65536];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// Writes numbered frames at once until the socket keeps the end of one;
// each call returns without waiting. The frames offered, in order.
inline std::vector<Bytes> WriteAtOnceUntilKept(const Writes& transport) {
    std::vector<Bytes> frames;
    for (uint32_t n = 0; n < 0x10000; ++n) {
        EXPECT_TRUE(transport.ReadyAtOnce()) << n;
        frames.push_back(Numbered(n));
        const auto start = std::chrono::steady_clock::now();
        const Taken taken =
            transport.AtOnce(frames.back().data(), static_cast<int32_t>(frames.back().size()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "frame " << n << " waited";
        if (taken == Taken::kKept)
            return frames;
        if (taken != Taken::kWritten) {
            ADD_FAILURE() << "frame " << n << " refused";
            return frames;
        }
    }
    ADD_FAILURE() << "the socket never filled";
    return frames;
}

// How the kept end of a frame goes once the box reads again.
enum class KeptEnd {
    kFinishKeptBytes,  // the send thread's way
    kNextWrite,        // a waiting write, before its own bytes
};

inline const char* NameOf(KeptEnd how) {
    return how == KeptEnd::kFinishKeptBytes ? "FinishKeptBytes" : "NextWrite";
}

// The socket keeps the end of a frame: no further frame is taken at once.
// Once the box reads again, the kept bytes go first, then the next frame;
// the box gets every frame whole, once, in order.
inline void ExpectKeptBytesGoFirstOnceTheBoxReads(const Writes& transport, int boxFd, KeptEnd how) {
    std::vector<Bytes> frames = WriteAtOnceUntilKept(transport);
    EXPECT_FALSE(transport.ReadyAtOnce()) << "the end of a frame is kept";

    const Bytes next = Numbered(static_cast<uint32_t>(frames.size()));
    frames.push_back(next);
    const Bytes expected = Joined(frames);
    auto box = std::async(std::launch::async, [boxFd, &expected] { return ReadBox(boxFd, expected.size()); });
    if (how == KeptEnd::kFinishKeptBytes) {
        EXPECT_TRUE(transport.FinishKept());
        EXPECT_TRUE(transport.ReadyAtOnce());
    }
    EXPECT_EQ(transport.Waiting(next.data(), static_cast<int32_t>(next.size())),
              static_cast<int32_t>(next.size()));
    EXPECT_TRUE(transport.ReadyAtOnce());

    const Bytes received = box.get();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the frames did not arrive whole, once and in order";
}

// On a connection that replaced the one whose socket kept the end of a
// frame: frames are taken at once again, and the box gets only the frames
// written on it. A write there that waits for room while the box reads goes
// whole: a Close before the connection (its wake of the writers may be left)
// does not end it.
inline void ExpectOnlyTheNewConnectionsFrames(const Writes& transport, int boxFd) {
    EXPECT_TRUE(transport.ReadyAtOnce());
    const std::vector<Bytes> frames = {Numbered(0xA1, 10), Numbered(0xA2, 10),
                                       Numbered(0xA3, kMoreThanTheBuffersHold)};
    const Bytes expected = Joined(frames);
    auto box = std::async(std::launch::async,
                          [boxFd, &expected] { return ReadBox(boxFd, expected.size(), 60000ms); });
    EXPECT_EQ(transport.Waiting(frames[0].data(), 10), 10);
    EXPECT_EQ(transport.AtOnce(frames[1].data(), 10), Taken::kWritten);
    EXPECT_EQ(transport.Waiting(frames[2].data(), static_cast<int32_t>(frames[2].size())),
              static_cast<int32_t>(frames[2].size()))
        << "the write that waited for room was ended";
    const Bytes received = box.get();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "not the new connection's frames, whole and in order";
    EXPECT_EQ(ReadBox(boxFd, 1, 200ms), Bytes()) << "bytes of the connection before";
}

// How a write that waits for room, on a box that reads nothing, ends.
enum class WaitEnd {
    // Close, while a delivery to the owner holds the receive thread. A Close
    // that waits for that thread (or for the lock the delivery runs under)
    // before it shuts the socket down ends the write by its own wake of the
    // writers alone. The write gives 0, as for every Close.
    kCloseDuringADelivery,
    // The box ends its sending side (and still reads nothing): the receive
    // thread gives the link up, and only the socket's shutdown ends the
    // write, which fails.
    kBoxEndsTheLink,
};

inline const char* NameOf(WaitEnd how) {
    return how == WaitEnd::kCloseDuringADelivery ? "CloseDuringADelivery" : "BoxEndsTheLink";
}

inline void PrintTo(WaitEnd how, std::ostream* os) {
    *os << NameOf(how);
}

// A transport connected to a box that reads nothing.
struct StalledLink {
    Writes writes;
    std::function<bool()> close;       // the transport's Close
    testsupport::ByteRecorder& owner;  // the transport's owner
    int boxFd;
    int32_t failedWrite;  // what the waiting write gives for a failed send
};

// A write that waits for room ends as `how` says, with its result, and
// before the box reads; Close returns once the delivery is let go.
inline void ExpectAWaitingWriteEnds(const StalledLink& link, WaitEnd how) {
    const Bytes frame = Numbered(0xB1, kMoreThanTheBuffersHold);
    auto write = std::async(std::launch::async, [&link, &frame] {
        return link.writes.Waiting(frame.data(), static_cast<int32_t>(frame.size()));
    });
    // Under way: the box has bytes of the frame, the writer the writers' lock.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Unread(link.boxFd) > 0 && !link.writes.ReadyAtOnce(); },
                                       10000ms));

    std::promise<void> release;
    std::atomic<bool> held{false};
    std::future<bool> closing;
    if (how == WaitEnd::kCloseDuringADelivery) {
        link.owner.SetHook([&held, released = release.get_future().share()](std::size_t) {
            if (!held.exchange(true))
                released.wait();
        });
        const uint8_t byte = 0x55;
        EXPECT_EQ(::send(link.boxFd, &byte, 1, MSG_NOSIGNAL), 1);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return held.load(); }, 10000ms)) << "nothing delivered";
        closing = std::async(std::launch::async, link.close);
    } else {
        EXPECT_EQ(::shutdown(link.boxFd, SHUT_WR), 0);
    }
    const bool ended = write.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << (how == WaitEnd::kCloseDuringADelivery ? "Close's wake did not reach the write"
                                                                 : "the link given up did not end the write");
    // Ends what a fault left waiting.
    release.set_value();
    if (!ended && !closing.valid())
        link.close();
    EXPECT_EQ(write.get(), how == WaitEnd::kCloseDuringADelivery ? 0 : link.failedWrite);
    if (closing.valid()) {
        EXPECT_EQ(closing.wait_for(10s), std::future_status::ready) << "Close did not return";
        EXPECT_TRUE(closing.get());
    }
    link.owner.SetHook(nullptr);
}

// How a write takes its frame.
enum class WriteKind {
    kWaiting,  // waits for room: the caller's bytes are there until it returns
    kAtOnce,   // never waits: what finds no room is kept, a copy
};

inline const char* NameOf(WriteKind how) {
    return how == WriteKind::kWaiting ? "Waiting" : "AtOnce";
}

inline void PrintTo(WriteKind how, std::ostream* os) {
    *os << NameOf(how);
}

// While a write takes a big frame on a box that reads nothing, the
// transport's other calls answer: no copy of the frame's bytes is made under
// the transport's lock, however long it takes. The frame's last pages are
// held back, so that a copy of them (a write at once keeps what finds no
// room) stays open until the test serves them. Meanwhile `call` (may be
// empty; it takes the transport's lock, leaves the link up and is true when
// it did its work) and then Close answer. A waiting write ends with the
// Close, giving 0; a write at once keeps the rest of its frame.
inline void ExpectCallsAnswerWhileAWriteTakesItsBytes(const StalledLink& link,
                                                      const std::function<bool()>& call, WriteKind how) {
    testsupport::HeldBackBytes frame(kMoreThanTheBuffersHold + (std::size_t(1) << 20), std::size_t(1) << 20);
    if (!frame.Held())
        GTEST_SKIP() << "no copy can be held open here: " << frame.Why();
    const auto size = static_cast<int32_t>(frame.Size());
    int32_t written = -2;
    Taken taken = Taken::kFailed;
    auto write = std::async(std::launch::async, [&] {
        if (how == WriteKind::kWaiting)
            written = link.writes.Waiting(frame.Data(), size);
        else
            taken = link.writes.AtOnce(frame.Data(), size);
    });
    // Under way: the box has bytes of the frame.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Unread(link.boxFd) > 0; }, 10000ms));

    // A call that waits for the copy would wait until the pages are served.
    std::future<bool> answer;
    if (call)
        answer = std::async(std::launch::async, call);
    const bool answered = !call || answer.wait_for(10s) == std::future_status::ready;
    auto closing = std::async(std::launch::async, link.close);
    const bool closed = closing.wait_for(10s) == std::future_status::ready;
    frame.Serve();
    write.get();
    EXPECT_TRUE(answered) << "a call waited for the copy of a write's bytes";
    if (call) {
        EXPECT_TRUE(answer.get());
    }
    EXPECT_TRUE(closed) << "Close waited for the copy of a write's bytes";
    EXPECT_TRUE(closing.get());
    if (how == WriteKind::kWaiting) {
        EXPECT_EQ(written, 0) << "the Close ends the write";
    } else {
        EXPECT_EQ(taken, Taken::kKept);
    }
}

// The writes of a transport of either library, by the names it gives them.
template <class Transport>
Writes WritesOf(Transport& transport) {
    auto taken = [](auto result) {
        using AtOnce = decltype(result);
        return result == AtOnce::kWritten ? Taken::kWritten
               : result == AtOnce::kKept  ? Taken::kKept
                                          : Taken::kFailed;
    };
    Writes writes;
    writes.FinishKept = [&transport] { return transport.FinishKeptBytes(); };
    if constexpr (requires { transport.WriteAtOnce(nullptr, 0); }) {
        writes.ReadyAtOnce = [&transport] { return transport.ReadyForWriteAtOnce(); };
        writes.AtOnce = [&transport, taken](const uint8_t* b, int32_t n) {
            return taken(transport.WriteAtOnce(b, n));
        };
        writes.Waiting = [&transport](const uint8_t* b, int32_t n) { return transport.Write(b, n); };
    } else {
        writes.ReadyAtOnce = [&transport] { return transport.ReadyForSendAtOnce(); };
        writes.AtOnce = [&transport, taken](const uint8_t* b, int32_t n) {
            return taken(transport.SendAtOnce(b, n));
        };
        writes.Waiting = [&transport](const uint8_t* b, int32_t n) { return transport.Send(b, n); };
    }
    return writes;
}

}  // namespace keptbytes
