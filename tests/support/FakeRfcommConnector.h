#pragma once

// A Bluetooth connector for transport tests, where no radio exists: each
// connect hands out one end of a fresh socketpair (blocking, as a real
// connection is) and keeps the other end as the box's, or fails with the
// error the test chose. Header-only, so the support library needs no
// platform code; tests that include it link the platform library anyway.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/RfcommConnector.h"

namespace testsupport {

class FakeRfcommConnector : public platform::RfcommConnector {
public:
    ~FakeRfcommConnector() override {
        for (int fd : m_Peers)
            ::close(fd);
    }

    int Connect(uint64_t address, int& error) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Addresses.push_back(address);
        if (m_Fail != 0) {
            error = m_Fail;
            return -1;
        }
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            error = errno;
            return -1;
        }
        m_Peers.push_back(fds[1]);
        return fds[0];
    }

    // The box's end of the latest connect not taken yet, -1 when none; the
    // test owns it afterwards.
    int TakePeer() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Peers.empty())
            return -1;
        const int fd = m_Peers.back();
        m_Peers.pop_back();
        return fd;
    }

    // Every address a connect was asked for, in order.
    std::vector<uint64_t> Addresses() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Addresses;
    }

    // Later connects fail with `error` (an errno value); 0 lets them succeed.
    void FailWith(int error) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Fail = error;
    }

private:
    std::mutex m_Mutex;
    int m_Fail = 0;
    std::vector<int> m_Peers;
    std::vector<uint64_t> m_Addresses;
};

}  // namespace testsupport
