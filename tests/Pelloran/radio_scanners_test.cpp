// The Bluetooth and Wi-Fi scanners through fakes of the radio and the Wi-Fi
// service, and the real back ends on a machine without either.

#include <gtest/gtest.h>

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kestrune/scanner/NetworkConnectManager.h"
#include "Kestrune/scanner/RadioScanners.h"
#include "tests/support/TestHome.h"

namespace {

using namespace std::chrono_literals;
using kestrune::ScanResult;

class FakeSearch : public kestrune::BluetoothSearch {
public:
    explicit FakeSearch(std::vector<kestrune::BluetoothDeviceEntry> devices)
        : m_Devices(std::move(devices)) {}
    std::vector<kestrune::BluetoothDeviceEntry> search() override { return m_Devices; }

private:
    std::vector<kestrune::BluetoothDeviceEntry> m_Devices;
};

TEST(BlueToothScannerTest, RowsCarryNameAndTheSplitAddress) {
    kestrune::BlueToothScanner scanner(
        std::make_shared<FakeSearch>(std::vector<kestrune::BluetoothDeviceEntry>{
            {"Brackwell 0417", 0x001122334455ull}, {"", 0x00AABBCCDDEEull}}));
    std::vector<ScanResult> rows{ScanResult{"kept", 0, 0, "", 1}};
    EXPECT_EQ(scanner.ScanJ2534Device(rows), 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].name, "Brackwell 0417");
    EXPECT_EQ(rows[1].addrLow, 0x22334455u);
    EXPECT_EQ(rows[1].addrHigh, 0x0011u);
    EXPECT_EQ(rows[1].kind, 4u);
    EXPECT_EQ((static_cast<uint64_t>(rows[2].addrHigh) << 32) | rows[2].addrLow, 0x00AABBCCDDEEull);

    kestrune::BlueToothScanner nothing(
        std::make_shared<FakeSearch>(std::vector<kestrune::BluetoothDeviceEntry>{}));
    EXPECT_EQ(nothing.ScanJ2534Device(rows), -1);
    EXPECT_EQ(rows.size(), 3u);
}

struct WlanState {
    int opens = 0;
    int failOpens = 0;                                     // the next opens that fail
    bool failEnum = false;                                 // the next listing fails (once)
    std::map<std::string, std::vector<std::string>> seen;  // interface -> SSIDs
    std::vector<std::string> refuseScan;
};

class FakeWlan : public kestrune::WlanClient {
public:
    explicit FakeWlan(WlanState& state) : m_State(state) {}
    bool open() override {
        ++m_State.opens;
        if (m_State.failOpens > 0) {
            --m_State.failOpens;
            return false;
        }
        m_Open = true;
        return true;
    }
    void close() override { m_Open = false; }
    bool isOpen() const override { return m_Open; }
    bool enumInterfaces(std::vector<std::string>& interfaces) override {
        if (m_State.failEnum) {
            m_State.failEnum = false;
            return false;
        }
        for (const auto& entry : m_State.seen)
            interfaces.push_back(entry.first);
        return true;
    }
    bool requestScan(const std::string& id) override {
        for (const std::string& refused : m_State.refuseScan) {
            if (refused == id)
                return false;
        }
        return true;
    }
    void waitForResults(int) override {}
    bool availableNetworks(const std::string& id, std::vector<std::string>& ssids) override {
        ssids = m_State.seen[id];
        return true;
    }

private:
    WlanState& m_State;
    bool m_Open = false;
};

TEST(WifiScannerTest, EveryInterfaceListsWhatItSees) {
    WlanState state;
    state.seen = {{"wlan0", {"BoxAP", ""}}, {"wlan1", {"BoxAP"}}, {"wlan2", {"Other"}}};
    state.refuseScan = {"wlan2"};
    kestrune::WifiScanner scanner(std::make_unique<FakeWlan>(state));
    ASSERT_EQ(scanner.init(), 0);
    std::vector<ScanResult> rows;
    EXPECT_EQ(scanner.ScanJ2534Device(rows), 0);
    std::vector<std::string> names;
    for (const ScanResult& row : rows) {
        names.push_back(row.name);
        EXPECT_EQ(row.kind, 3u);
    }
    // Seen by two interfaces: twice; a hidden network: an empty name; a
    // refusing interface does not stop the others.
    EXPECT_EQ(names, (std::vector<std::string>{"BoxAP", "", "BoxAP"}));
}

TEST(WifiScannerTest, OpeningIsRetriedAndAClosedHandleReopened) {
    WlanState state;
    state.failOpens = 1;
    state.seen = {{"wlan0", {"BoxAP"}}};
    kestrune::WifiScanner scanner(std::make_unique<FakeWlan>(state));
    EXPECT_EQ(scanner.init(), -1);
    EXPECT_EQ(scanner.init(), 0);  // tried again
    EXPECT_EQ(scanner.init(), 0);
    EXPECT_EQ(state.opens, 2);  // once open, never opened again

    state.failEnum = true;
    std::vector<ScanResult> rows;
    EXPECT_EQ(scanner.ScanJ2534Device(rows), 0);  // the listing failed: nothing, and the handle closed
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(scanner.ScanJ2534Device(rows), 0);  // the next scan opens it again
    EXPECT_EQ(state.opens, 3);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "BoxAP");
}

TEST(RadioBackEnds, WithoutRadioOrWifiServiceScansEndAtOnce) {
    testsupport::TestHome home;
    if (::hci_get_route(nullptr) >= 0)
        GTEST_SKIP() << "this machine has a Bluetooth radio";
    if (kestrune::MakeNetworkManagerClient()->open())
        GTEST_SKIP() << "NetworkManager runs here";
    const auto start = std::chrono::steady_clock::now();
    std::vector<ScanResult> rows;
    kestrune::BlueToothScanner bluetooth;
    EXPECT_EQ(bluetooth.ScanJ2534Device(rows), -1);
    kestrune::WifiScanner wifi;
    EXPECT_EQ(wifi.init(), -1);
    EXPECT_EQ(wifi.ScanJ2534Device(rows), 0);
    EXPECT_TRUE(rows.empty());

    kestrune::NetworkConnectManager manager;
    EXPECT_EQ(manager.init(), 0);
    EXPECT_EQ(manager.ScanJ2534Dev(rows, 4), -1);
    EXPECT_EQ(manager.ScanJ2534Dev(rows, 3), 0);
    EXPECT_TRUE(rows.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
