#pragma once

// What a transport that writes without waiting must do when the box stops
// reading, for the transports over a stream socket (TCP, Bluetooth): a
// caller's write never waits, what the socket has no room for is kept and
// goes before anything else, and the box gets every frame whole, once, in
// order. The test holds the box's end of the connection.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <vector>

#include "Src/Nio/NioBase.h"

namespace keptbytes {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A frame of `size` bytes that tells its number.
inline Bytes Numbered(uint32_t n, std::size_t size = 1000) {
    Bytes frame(size, static_cast<uint8_t>(n * 7 + 1));
    frame[0] = static_cast<uint8_t>(n >> 8);
    frame[1] = static_cast<uint8_t>(n);
    return frame;
}

// Reads from the box's end until `count` bytes came, the link ended or the
// time passed; with `count` 0, what comes within the time.
inline Bytes ReadBox(int fd, std::size_t count, std::chrono::milliseconds timeout = 5000ms) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count == 0 || got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        uint8_t buffer[65536];
        const std::size_t wanted = count == 0 ? sizeof buffer : std::min(sizeof buffer, count - got.size());
        const ssize_t n = ::recv(fd, buffer, wanted, 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// Writes numbered frames at once until the socket keeps the end of one;
// each call returns without waiting. The frames offered, in order.
inline std::vector<Bytes> WriteAtOnceUntilKept(pelloran32::NioBase& transport) {
    std::vector<Bytes> frames;
    for (uint32_t n = 0; n < 100000; ++n) {
        EXPECT_TRUE(transport.ReadyForWriteAtOnce()) << n;
        frames.push_back(Numbered(n));
        const auto start = std::chrono::steady_clock::now();
        const auto result =
            transport.WriteAtOnce(frames.back().data(), static_cast<int32_t>(frames.back().size()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "frame " << n << " waited";
        if (result == pelloran32::NioBase::AtOnce::kKept)
            return frames;
        if (result != pelloran32::NioBase::AtOnce::kWritten) {
            ADD_FAILURE() << "frame " << n << " refused";
            return frames;
        }
    }
    ADD_FAILURE() << "the socket never filled";
    return frames;
}

// The socket keeps the end of a frame: no further frame is taken at once.
// Once the box reads again, the kept bytes go first (FinishKeptBytes), then
// the next frame; the box gets every frame whole, once, in order.
inline void ExpectKeptBytesGoFirstOnceTheBoxReads(pelloran32::NioBase& transport, int boxFd) {
    std::vector<Bytes> frames = WriteAtOnceUntilKept(transport);
    EXPECT_FALSE(transport.ReadyForWriteAtOnce());

    const Bytes next = Numbered(static_cast<uint32_t>(frames.size()));
    std::size_t total = next.size();
    for (const Bytes& frame : frames)
        total += frame.size();
    auto box = std::async(std::launch::async, [boxFd, total] { return ReadBox(boxFd, total, 10000ms); });
    EXPECT_TRUE(transport.FinishKeptBytes());
    EXPECT_TRUE(transport.ReadyForWriteAtOnce());
    EXPECT_EQ(transport.Write(next.data(), static_cast<int32_t>(next.size())),
              static_cast<int32_t>(next.size()));
    frames.push_back(next);

    Bytes expected;
    for (const Bytes& frame : frames)
        expected.insert(expected.end(), frame.begin(), frame.end());
    const Bytes received = box.get();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the frames did not arrive whole and in order";
}

}  // namespace keptbytes
