// The network scanner against a discovery responder on loopback: which
// addresses are probed, which answers make rows. Adapters come from an
// injected list; every probe is recorded, so no datagram can leave loopback
// unnoticed.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Kestrune/connection/DeviceConnection.h"
#include "Kestrune/scanner/NetworkConnectManager.h"
#include "Kestrune/scanner/NetworkScanner.h"
#include "Kestrune/task/Notifiers.h"
#include "platform/AdapterList.h"
#include "tests/Pelloran/TaskFixture.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/ProbeResponder.h"
#include "tools/boxsim/Frame.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kestrune::ScanResult;

// Runs whole scans in process: a test injects adapters, may start a simulated box on the discovery
// port, runs the scan, then compares the rows and the exact probes sent. The recording scanner
// sits between the scan logic and the socket, so address choice and probe order can be checked
// with no box answering. The adapter source and the notifier's window outlive a single test, so
// both have to be reset afterwards. A responder must be listening before the scan call, because
// the probes go out during it.
constexpr uint16_t kDiscoveryPort = 22536;

uint32_t Address(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Addresses and masks are paired by position, so the first two lists must line up; gateways are a
// separate list.
platform::NetworkAdapter Adapter(std::vector<std::string> ips, std::vector<std::string> masks,
                                 std::vector<std::string> gateways = {}) {
    platform::NetworkAdapter adapter;
    adapter.Name = "lo-test";
    adapter.Description = "loopback test adapter";
    adapter.Ipv4Addresses = std::move(ips);
    adapter.Ipv4Masks = std::move(masks);
    adapter.Gateways = std::move(gateways);
    return adapter;
}

// Notes every probe's destination before it goes.
class RecordingScanner : public kestrune::NetworkScanner {
public:
    std::vector<std::string> destinations;

protected:
    // Replaces only the send step, so the scan logic above it runs unchanged. The note is taken
    // before the loopback check, so a refused probe still shows in destinations.
    int sendBoardCast(int socket, const std::string& address, int port, const uint8_t* bytes,
                      std::size_t count) override {
        destinations.push_back(address + ":" + std::to_string(port) + " " +
                               kestrune::toHexText(bytes, count));
        // Tests probe loopback only: anything else is a fault of the test or the scanner, and never leaves.
        if (address.rfind("127.", 0) != 0) {
            ADD_FAILURE() << "probe to " << address << " off loopback";
            return -1;
        }
        return NetworkScanner::sendBoardCast(socket, address, port, bytes, count);
    }
};

// Lowercase hex of the whole frame. The last byte is the XOR of everything after 55aa:
// f0^f8^00^03^00^21^33 = 19.
const std::string kPartnerProbe =
    "55aaf0f80003002133"
    "19";
const std::string kOwnProbe =
    "55aaf1f80003002c2a"
    "0c";

class NetworkScannerTest : public ::testing::Test {
protected:
    // The lambda keeps its own copy because the source is called later, when the parameter is
    // gone.
    void UseAdapters(std::vector<platform::NetworkAdapter> adapters) {
        platform::SetAdapterListSource([adapters] { return adapters; });
    }
    // Runs even when an ASSERT ends the test early, so an injected list or a throwing source does
    // not reach the next test.
    void TearDown() override { platform::SetAdapterListSource(nullptr); }

    testsupport::TestHome m_Home;
};

TEST_F(NetworkScannerTest, ABoxAnsweringBothProbesGivesOneRow) {
    boxsim::BoxModel::Settings box =
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer);
    box.identityText = "BOX-987654321012";
    boxsim::ProbeResponder responder("127.0.0.1", kDiscoveryPort,
                                     boxsim::ProbeResponder::ModelAnswer(boxsim::BoxModel(box)));
    std::string error;
    ASSERT_TRUE(responder.Start(&error)) << error;
    UseAdapters({Adapter({"127.0.0.1"}, {"255.255.255.255"})});

    RecordingScanner scanner;
    std::vector<ScanResult> rows;
    EXPECT_EQ(scanner.ScanJ2534Device(rows), 0);
    // Both answers come from one address, so they must fold into a single row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, box.serial);  // the partner probe's serial information came first
    EXPECT_EQ(rows[0].addrLow, Address("127.0.0.1"));
    EXPECT_EQ(rows[0].kind, 1u);
    EXPECT_EQ(scanner.destinations,
              (std::vector<std::string>{"127.0.0.1:22536 " + kPartnerProbe, "127.0.0.1:22536 " + kOwnProbe}));
    EXPECT_EQ(responder.Received().size(), 2u);
}

TEST_F(NetworkScannerTest, EachBroadcastAddressIsProbedOnceAndGatewaysToo) {
    UseAdapters({Adapter({"127.0.0.2", "127.0.0.3"}, {"255.255.255.0", "255.255.255.0"}),
                 Adapter({"127.0.0.5"}, {"255.255.255.255"}, {"127.0.1.1"}),
                 Adapter({"127.0.0.6"}, {"255.255.255.255"}, {"0.0.0.0"})});
    RecordingScanner scanner;
    std::vector<ScanResult> rows;
    // No responder runs here, and silence is not an error: the scan still returns 0.
    EXPECT_EQ(scanner.ScanJ2534Device(rows), 0);
    EXPECT_TRUE(rows.empty());
    // Order counts in this comparison: for each adapter the partner probe goes to its broadcast
    // and gateway addresses before the own-box probe does.
    EXPECT_EQ(scanner.destinations, (std::vector<std::string>{
                                        "127.0.0.255:22536 " + kPartnerProbe,
                                        "127.0.0.255:22536 " + kOwnProbe,
                                        "127.0.0.5:22536 " + kPartnerProbe,
                                        "127.0.1.255:22536 " + kPartnerProbe,
                                        "127.0.0.5:22536 " + kOwnProbe,
                                        "127.0.1.255:22536 " + kOwnProbe,
                                        "127.0.0.6:22536 " + kPartnerProbe,
                                        "127.0.0.6:22536 " + kOwnProbe,
                                    }));
}

TEST_F(NetworkScannerTest, BroadcastAddresses) {
    // Only addresses are worked out here; nothing is sent.
    UseAdapters({Adapter({"127.0.0.5", "127.1.7.20", "not an address", "127.16.1.1"},
                         {"255.0.0.0", "255.255.252.0", "255.255.255.0", "mask"}, {"127.9.1.1"})});
    kestrune::NetworkScanner scanner;
    std::vector<kestrune::NetworkPort> ports;
    ASSERT_EQ(scanner.findNetworkPorts(ports), 0);
    ASSERT_EQ(ports.size(), 2u);  // the unparsable address and mask are skipped
    EXPECT_EQ(ports[0].ip, "127.0.0.5");
    EXPECT_EQ(ports[0].broadcast, "127.255.255.255");
    EXPECT_EQ(ports[0].gatewayBroadcast, "127.9.1.255");
    EXPECT_EQ(ports[1].broadcast, "127.1.7.255");

    EXPECT_EQ(kestrune::gatewayBroadcastAddress("127.2.3.4"), "127.2.3.255");
    EXPECT_EQ(kestrune::gatewayBroadcastAddress("127.2.3"), "");
    EXPECT_EQ(kestrune::gatewayBroadcastAddress("127.2.3.4.5"), "");
}

TEST_F(NetworkScannerTest, MalformedShortOversizedAndForeignAnswersAreSkipped) {
    const Bytes good =
        boxsim::Encode(boxsim::Reply({0xF1, 0xF8, 0x00, 0x2C, 0x2A, {}}, {0x00, 0x00, 'O', 'K'}));
    Bytes badXor = good;
    badXor.back() ^= 0xFF;
    // Changing f8 to f0 shifts the XOR by 08, so the check byte is adjusted by the same amount.
    // The address is then the only thing wrong with this answer.
    Bytes foreign = good;
    foreign[2] = 0xF0;  // addressed to the main unit, not the PC
    foreign.back() ^= 0xF0 ^ 0xF8;
    const Bytes shortAnswer(good.begin(), good.begin() + 11);
    Bytes oversized = boxsim::Encode(boxsim::Reply({0xF1, 0xF8, 0x00, 0x2C, 0x2A, {}}, Bytes(200, 'x')));
    const Bytes notAFrame = {'h', 'e', 'l', 'l', 'o'};
    // The captured answers are declared before the responder and so outlive it, as capture by
    // reference requires.
    boxsim::ProbeResponder responder("127.0.0.1", kDiscoveryPort, [&](const Bytes& probe) {
        // Byte 7 tells the probes apart: 21 in the partner probe, 2c in the own-box probe. The
        // size test keeps that index in range.
        if (probe.size() > 8 && probe[7] != 0x2C)
            return std::vector<Bytes>{notAFrame, shortAnswer};
        // The good answer goes last: all come from one address, so a bad one accepted earlier
        // would take the row and its name would not be OK.
        return std::vector<Bytes>{badXor, foreign, shortAnswer, oversized, good};
    });
    ASSERT_TRUE(responder.Start());
    UseAdapters({Adapter({"127.0.0.1"}, {"255.255.255.255"})});

    kestrune::NetworkScanner scanner;
    std::vector<ScanResult> rows;
    EXPECT_EQ(scanner.ScanJ2534Device(rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "OK");

    // The own-box answer check on its own.
    std::string text = "unset";
    EXPECT_EQ(kestrune::NetworkScanner::readUlmeraReply(shortAnswer.data(), shortAnswer.size(), text), -1);
    EXPECT_EQ(kestrune::NetworkScanner::readUlmeraReply(foreign.data(), foreign.size(), text), -1);
    EXPECT_EQ(kestrune::NetworkScanner::readUlmeraReply(badXor.data(), badXor.size(), text), -1);
    const Bytes twelve = boxsim::Encode(boxsim::Reply({0xF1, 0xF8, 0x00, 0x2C, 0x2A, {}}, {0x00, 0x00}));
    ASSERT_EQ(twelve.size(), 12u);
    // Two zero bytes and no text is still a valid answer: the call succeeds and replaces "unset"
    // with an empty string.
    EXPECT_EQ(kestrune::NetworkScanner::readUlmeraReply(twelve.data(), twelve.size(), text), 0);
    EXPECT_EQ(text, "");
}

TEST_F(NetworkScannerTest, AnAdapterListFailureFailsTheScanWithItsNotice) {
    // The return type is spelled out because a body that only throws would be deduced as returning
    // void.
    platform::SetAdapterListSource(
        []() -> std::vector<platform::NetworkAdapter> { throw std::runtime_error("no adapter list"); });
    auto window = std::make_shared<tasktest::RecordingWindow>();
    kestrune::TextNotifier::instance().setMainWindow(window);
    RecordingScanner scanner;
    std::vector<ScanResult> rows;
    // The exception must not escape the scan; it turns into -1 and one notice, before any probe is
    // sent.
    EXPECT_EQ(scanner.ScanJ2534Device(rows), -1);
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(scanner.destinations.empty());
    EXPECT_EQ(window->Texts(), std::vector<std::wstring>{L"ERR_SCAN_J2534_DEVICE:  FindNetworkPorts error"});
    ASSERT_EQ(window->All().size(), 1u);
    EXPECT_EQ(window->All()[0].wParam, 0u);  // an error line
    // The notifier is a singleton, so the window is detached before later tests report through it.
    kestrune::TextNotifier::instance().setMainWindow(nullptr);
}

TEST_F(NetworkScannerTest, TheManagerRunsTheScannerOfTheKindAsked) {
    // The manager does not use the recording scanner, so the empty list is what keeps kind 1 from
    // sending anything.
    UseAdapters({});
    kestrune::NetworkConnectManager manager;
    ASSERT_EQ(manager.init(), 0);  // also without Wi-Fi service or radio here
    std::vector<ScanResult> rows{ScanResult{"kept", 0, 0, "", 1}};
    EXPECT_EQ(manager.ScanJ2534Dev(rows, 2), 0);
    EXPECT_EQ(manager.ScanJ2534Dev(rows, 5), 0);
    EXPECT_EQ(manager.ScanJ2534Dev(rows, 1), 0);  // no adapters: nothing probed, nothing found
    ASSERT_EQ(rows.size(), 1u);                   // appended to, never cleared
    EXPECT_EQ(rows[0].name, "kept");
}

}  // namespace
