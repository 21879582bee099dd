#pragma once

// A caller of a transport that reads in the receive thread's place and stays
// there, for tests of what ends such a read (a close, the box ending the
// connection).

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

namespace testsupport {

// Reads with `read` (a transport's read in its receive thread's place:
// until, done) on a thread of its own, with nothing to come, until only the
// end of the connection or a close ends it. First `exchangeInPlace` makes
// the transport hand its reading over (a request and its answer read in
// place; true once it did), retried until the read holds the turn: `inside`
// is set once it does (the transport asks `done` only then). The result is
// that of the read.
inline std::future<bool> StartReaderInPlace(
    std::function<bool()> exchangeInPlace,
    std::function<bool(std::chrono::steady_clock::time_point, const std::function<bool()>&)> read,
    std::atomic<bool>& inside) {
    return std::async(std::launch::async, [exchangeInPlace, read, &inside] {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (!exchangeInPlace())
                return false;
            const bool result = read(std::chrono::steady_clock::now() + std::chrono::seconds(30), [&inside] {
                inside.store(true);
                return false;
            });
            if (inside.load())
                return result;
        }
        return false;
    });
}

}  // namespace testsupport
