/*
 * Covers the conversion of 48-bit Bluetooth addresses and the connectors that turn an address into
 * a socket descriptor. Connect returns the descriptor, or -1 with the reason in error. A fake
 * connector shows that the installed object is the one handed out, while the BlueZ connector is
 * tested only on paths that fail, so no radio is needed.
 */
#include "platform/RfcommConnector.h"

#include <bluetooth/bluetooth.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

// BlueZ's own parser is the reference for the byte order of bdaddr_t.
TEST(BluetoothAddressTest, MapsAddrAndAddrExToTheBlueZByteOrder) {
    struct Case {
        uint32_t addr;
        uint32_t addrEx;
        const char* text;
    };
    const Case cases[] = {
        {0x22334455u, 0x00000011u, "00:11:22:33:44:55"},
        {0xDDEEFF01u, 0x0000AABBu, "AA:BB:DD:EE:FF:01"},
        {0x00000001u, 0x00000000u, "00:00:00:00:00:01"},
        {0x22334455u, 0xFFFF0011u, "00:11:22:33:44:55"},  // bits above the 48-bit address are not part of it
    };
    for (const auto& c : cases) {
        // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. The
        // first row gives 0x001122334455; the last gives 0xFFFF001122334455, whose top 16 bits
        // both conversions must drop.
        const uint64_t address = (static_cast<uint64_t>(c.addrEx) << 32) | c.addr;
        bdaddr_t expected{};
        ASSERT_EQ(str2ba(c.text, &expected), 0);
        const auto bytes = platform::BluetoothAddressBytes(address);
        // bdaddr_t stores the lowest byte first, so for the first row byte 0 is 0x55 and byte 5 is
        // 0x00.
        for (size_t i = 0; i < bytes.size(); ++i) {
            EXPECT_EQ(bytes[i], expected.b[i]) << c.text << " byte " << i;
        }
        EXPECT_EQ(platform::BluetoothAddressText(address), c.text);
    }
}

// Stands in for a radio link with a local socket pair. The caller gets one end, and m_Peer keeps
// the other so that the test can act as the remote device. The class closes neither end, so the
// test must.
class PairConnector : public platform::RfcommConnector {
public:
    int Connect(uint64_t address, int& error) override {
        m_Address = address;
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            error = errno;
            return -1;
        }
        m_Peer = fds[1];
        return fds[0];
    }
    uint64_t m_Address = 0;
    int m_Peer = -1;
};

TEST(RfcommConnectorSeamTest, InstalledConnectorServesUntilRemoved) {
    auto fake = std::make_shared<PairConnector>();
    platform::SetRfcommConnectorForTesting(fake);
    int error = 0;
    const int fd = platform::CurrentRfcommConnector()->Connect(0x0000001122334455ull, error);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fake->m_Address, 0x0000001122334455ull);
    ASSERT_EQ(::write(fake->m_Peer, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(fd);
    ::close(fake->m_Peer);

    // Null brings back the BlueZ connector. The setting outlives the test body, so it has to be
    // undone here.
    platform::SetRfcommConnectorForTesting(nullptr);
    EXPECT_NE(dynamic_cast<platform::BluezRfcommConnector*>(platform::CurrentRfcommConnector().get()),
              nullptr);
}

// No radio here (and Bluetooth sockets do not exist outside the first network namespace): the real
// connector must fail with an error instead of hanging.
TEST(BluezRfcommConnectorTest, FailsCleanlyWithoutARadio) {
    platform::BluezRfcommConnector::Timeouts timeouts;
    timeouts.sdpConnect = 2s;
    timeouts.sdpReply = 2s;
    timeouts.rfcommConnect = 2s;
    platform::BluezRfcommConnector connector(timeouts);
    // The connect runs on its own thread so that the wait can notice a hang. The three limits add
    // up to 6 seconds, well within the 20 allowed.
    auto result = std::async(std::launch::async, [&connector] {
        int error = 0;
        const int fd = connector.Connect(0x0000001122334455ull, error);
        return std::make_pair(fd, error);
    });
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "the connect hung";
    const auto [fd, error] = result.get();
    EXPECT_EQ(fd, -1);
    EXPECT_NE(error, 0);
}

TEST(BluezRfcommConnectorTest, RefusesTheZeroAddress) {
    platform::BluezRfcommConnector connector;
    int error = 0;
    EXPECT_EQ(connector.Connect(0, error), -1);
    // The exact code tells a refused argument from a failed connection attempt.
    EXPECT_EQ(error, EINVAL);
}

}  // namespace
