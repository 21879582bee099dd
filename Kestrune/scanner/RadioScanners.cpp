/*
 * Lists nearby Bluetooth devices and visible Wi-Fi networks as scan rows. Each scanner talks to
 * its radio through an interface handed to its constructor, so the conversion into rows does not
 * depend on BlueZ or NetworkManager. The Bluetooth side makes one blocking search and copies its
 * entries. The Wi-Fi side needs an open client and then, per interface, requests a scan, waits and
 * reads the networks, in that order.
 */
#include "Kestrune/scanner/RadioScanners.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "Kestrune/utils/LogUtils.h"

namespace kestrune {
namespace {

constexpr int kInquiryLength = 4;  // units of 1.28 s
constexpr int kMaxDevices = 255;
constexpr int kNameWaitMs = 2000;
constexpr int kScanWaitMs = 2000;

}  // namespace

std::vector<BluetoothDeviceEntry> BluezBluetoothSearch::search() {
    std::vector<BluetoothDeviceEntry> devices;
    const int radio = ::hci_get_route(nullptr);
    if (radio < 0)
        return devices;  // no radio
    const int socket = ::hci_open_dev(radio);
    if (socket < 0)
        return devices;
    // Passing a null pointer lets hci_inquiry allocate the array, which is why it is released with
    // bt_free once the loop has read it.
    inquiry_info* found = nullptr;
    // The flush discards devices remembered from earlier inquiries. A failed inquiry gives a
    // negative count, so the loop is skipped and the list stays empty.
    const int count = ::hci_inquiry(radio, kInquiryLength, kMaxDevices, nullptr, &found, IREQ_CACHE_FLUSH);
    for (int i = 0; i < count; ++i) {
        char name[248] = {};
        // A device that does not tell its name is still listed, with an empty one. Each may take
        // up to 2 s, so three silent devices can add 6 s to the inquiry.
        if (::hci_read_remote_name(socket, &found[i].bdaddr, sizeof name, name, kNameWaitMs) < 0)
            name[0] = '\0';
        uint64_t address = 0;
        // Starting from the high byte, AB:CD:EF:12:34:56 (b[5] is AB, b[0] is 56) becomes
        // 0xABCDEF123456.
        for (int b = 5; b >= 0; --b)
            address = address << 8 | found[i].bdaddr.b[b];  // b[0] is the low byte
        devices.push_back({name, address});
    }
    ::bt_free(found);
    ::close(socket);
    return devices;
}

BlueToothScanner::BlueToothScanner() : m_Search(std::make_shared<BluezBluetoothSearch>()) {}

BlueToothScanner::BlueToothScanner(std::shared_ptr<BluetoothSearch> search) : m_Search(std::move(search)) {}

int BlueToothScanner::ScanJ2534Device(std::vector<ScanResult>& results) {
    const std::vector<BluetoothDeviceEntry> devices = m_Search->search();
    // An absent radio, a failed inquiry and an empty neighbourhood all look the same here and give
    // -1.
    if (devices.empty()) {
        LogMessage(kLogInfo, __FILE__, __LINE__, "BlueToothScanner::ScanJ2534Device",
                   "find first device error");
        return -1;
    }
    for (const BluetoothDeviceEntry& device : devices) {
        LogMessage(kLogInfo, __FILE__, __LINE__, "BlueToothScanner::ScanJ2534Device",
                   "find deviceInfo.name :%s", device.name.c_str());
        ScanResult row;
        row.name = device.name;
        // 0xABCDEF123456 is split into addrLow 0xEF123456 and addrHigh 0xABCD.
        row.addrLow = static_cast<uint32_t>(device.address);
        row.addrHigh = static_cast<uint32_t>(device.address >> 32);
        row.kind = kScanBluetooth;
        results.push_back(row);
    }
    std::fprintf(stderr, "finish scan blue\n");
    LogMessage(kLogInfo, __FILE__, __LINE__, "BlueToothScanner::ScanJ2534Device", "finish scan blue");
    return 0;
}

WifiScanner::WifiScanner() : m_Client(MakeNetworkManagerClient()) {}

// The client must not be null: init() and the scans use it without a test.
WifiScanner::WifiScanner(std::unique_ptr<WlanClient> client) : m_Client(std::move(client)) {}

WifiScanner::~WifiScanner() {
    if (m_Client)
        m_Client->close();
}

int WifiScanner::init() {
    if (m_Client->isOpen())
        return 0;
    if (!m_Client->open()) {
        std::fprintf(stderr, "WlanOpenHandle failed with error: %d\n", -1);
        return -1;
    }
    return 0;
}

int WifiScanner::ScanJ2534Device(std::vector<ScanResult>& results) {
    m_Interfaces.clear();
    // A client closed after a failed listing is opened again here.
    if (!m_Client->isOpen())
        m_Client->open();
    if (!m_Client->isOpen() || !m_Client->enumInterfaces(m_Interfaces)) {
        std::fprintf(stderr, "WlanEnumInterfaces failed with error: %d\n", -1);
        // Closing makes the next scan open a fresh client, and clearing drops the names of a
        // listing that broke off.
        m_Client->close();
        m_Interfaces.clear();
    }
    if (m_Interfaces.empty()) {
        std::fprintf(stderr, "EnumInterfaces size is null\n");
        LogMessage(kLogInfo, __FILE__, __LINE__, "WifiScanner::ScanJ2534Device",
                   "EnumInterfaces size is null");
        return 0;
    }
    // The result is ignored so that one failing interface does not keep the others from being
    // scanned. The waits add up: two interfaces take about 4 s.
    for (const std::string& id : m_Interfaces)
        ScanWlan(id, results);
    return 0;
}

int WifiScanner::ScanWlan(const std::string& interfaceId, std::vector<ScanResult>& results) {
    if (!m_Client->requestScan(interfaceId)) {
        std::fprintf(stderr, "WlanScan failed with error: %d\n", -1);
        LogMessage(kLogInfo, __FILE__, __LINE__, "WifiScanner::ScanWlan", "WlanScan failed with error:  %d",
                   -1);
        return -1;
    }
    m_Client->waitForResults(kScanWaitMs);
    std::vector<std::string> ssids;
    if (!m_Client->availableNetworks(interfaceId, ssids)) {
        std::fprintf(stderr, "WlanGetAvailableNetworkList failed with error: %d\n", -1);
        LogMessage(kLogInfo, __FILE__, __LINE__, "WifiScanner::ScanWlan",
                   "WlanGetAvailableNetworkList failed with error:  %d", -1);
        return -1;
    }
    // Networks are not merged, so an SSID reported twice gives two rows.
    for (const std::string& ssid : ssids) {
        ScanResult row;
        row.name = ssid;
        row.kind = kScanWifi;
        results.push_back(row);
    }
    return 0;
}

}  // namespace kestrune
