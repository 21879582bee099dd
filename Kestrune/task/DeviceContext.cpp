/*
 * Holds the process-wide facts about the device in use, its serial number and COM port, and
 * answers questions derived from them, from the configuration or from the box itself. One mutex
 * guards the two stored strings; scans and exchanges with the box run outside it. testConnection
 * and readVoltage first close every session of the process and open their own, so they must not
 * run while another task is talking to a box.
 */
#include "Kestrune/task/DeviceContext.h"

#include <chrono>
#include <thread>
#include <vector>

#include "Kestrune/scanner/SerialScanner.h"
#include "Kestrune/task/Notifiers.h"
#include "Kestrune/task/SessionApi.h"
#include "Kestrune/utils/DeviceConfig.h"
#include "Kestrune/utils/SerialPrefixes.h"
#include "Kestrune/utils/TextUtils.h"

namespace kestrune {
namespace {

constexpr int kPrimaryAdapterVid = 0x0000;
constexpr int kPrimaryAdapterPid = 0x0002;
constexpr int kSecondaryAdapterVid = 0x045B;
constexpr int kSecondaryAdapterPid = 0x5310;
constexpr int kReplyWaitMs = 2000;

BoxFrame Request(uint8_t command, uint8_t subCommand) {
    BoxFrame frame;
    frame.build(kFrameTargetMainUnit, kFrameSourcePc, command, subCommand, nullptr, 0);
    return frame;
}

// Writes the request and waits for its reply: true when it came.
bool Ask(int sessionId, uint8_t command, uint8_t subCommand) {
    // A failed write is not reported separately: it shows as a missing reply once kReplyWaitMs has
    // passed.
    sessionWriteFrame(sessionId, Request(command, subCommand));
    BoxFrame reply;
    return sessionRecvFrame(sessionId, reply, static_cast<uint8_t>(command + 0x40), subCommand,
                            kReplyWaitMs) == 0;
}

}  // namespace

// Family 10 stands for an unknown device: prefix tables that are not valid, a length other than
// 12, or a serial with a letter that matches no prefix. A serial without letters gives 1, 3 or 0
// and not 10.
int deviceFamilyOf(const std::string& serial) {
    const SerialPrefixTables& tables = SerialPrefixes();
    if (!tables.valid || serial.size() != 12)
        return 10;
    const auto startsWith = [&serial](const std::string& prefix) { return serial.starts_with(prefix); };
    if (serialHasLetter(serial)) {
        for (const auto& [prefix, family] : tables.letterPrefixes) {
            if (startsWith(prefix))
                return family;
        }
        return 10;
    }
    // The long prefixes come first, so a serial that matches both a long and the short prefix gets
    // 1, not 3.
    for (const std::string& prefix : tables.digitLongPrefixes) {
        if (startsWith(prefix))
            return 1;
    }
    return startsWith(tables.digitShortPrefix) ? 3 : 0;
}

DeviceContext& DeviceContext::instance() {
    static DeviceContext context;
    return context;
}

std::string DeviceContext::serialNumber() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_SerialNumber;
}

void DeviceContext::setSerialNumber(const std::string& serial) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_SerialNumber = serial;
}

std::string DeviceContext::comPort() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ComPort;
}

// Takes the first port found and scans without the mutex, so readers of the stored strings are not
// held up. When nothing is found, the earlier port stays stored.
bool DeviceContext::findSerialPort(int vid, int pid) {
    SerialScanner scanner;
    std::vector<ScanResult> rows;
    scanner.scanByVidPid(rows, vid, pid);
    if (rows.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ComPort = rows.front().text;
    return true;
}

bool DeviceContext::findPrimarySerialPort() {
    return findSerialPort(kPrimaryAdapterVid, kPrimaryAdapterPid);
}

bool DeviceContext::findSecondarySerialPort() {
    return findSerialPort(kSecondaryAdapterVid, kSecondaryAdapterPid);
}

// Also stores the port it finds. The second scan runs only if the first finds nothing, so the
// primary adapter wins when both are plugged in.
bool DeviceContext::hasSerialAdapter() {
    return findPrimarySerialPort() || findSecondarySerialPort();
}

int DeviceContext::getTransferType() {
    DeviceConfig config;
    ReadDeviceConfig(config);
    // Without a known USB device the configured type counts, except that 1 becomes 3; a configured
    // 4 stays 4. With one, the adapter scan decides between 0 and 1, so 1 is returned only when a
    // device is present.
    if (!WindowNotifier::isKnownUsbDevicePresent())
        return config.TransferType == 1 ? 3 : config.TransferType;
    return hasSerialAdapter() ? 0 : 1;
}

bool DeviceContext::testConnection(unsigned transferType) {
    if (transferType != 0 && transferType != 1 && transferType != 3 && transferType != 4)
        return false;
    sessionInit();
    sessionCloseAll();
    const int id = sessionOpenByType(transferType);
    if (id == -1)
        return false;
    if (transferType == 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The second request goes out only when the first got no reply, so a silent box costs two
    // reply waits, about 4 s. The session stays open afterwards.
    return Ask(id, 0x21, 0x33) || Ask(id, 0x21, 0x03);
}

// Gives 0 when no session opens, no reply comes or the reply is too short, so a caller cannot tell
// these cases from a measured 0.
float DeviceContext::readVoltage(int transferType) {
    sessionInit();
    sessionCloseAll();
    const int id = sessionOpenByType(static_cast<unsigned>(transferType));
    if (id == -1)
        return 0;
    BoxFrame request = Request(0x40, 0x04);
    const uint8_t pin16[] = {0x01, 0x10};
    request.appendData(pin16, sizeof pin16);
    // Up to four writes with a pause of 1 s after each of the first three failures. The loop ends
    // in the same way after the last failure, and the wait for the reply then runs out.
    for (int repeats = 0; sessionWriteFrame(id, request) != 0 && repeats < 3; ++repeats) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    BoxFrame reply;
    float volts = 0;
    // The reply's command is the request's 0x40 plus 0x40. The size check comes first because
    // bytes 19 to 21 are read without a bounds check.
    if (sessionRecvFrame(id, reply, 0x80, 0x04, kReplyWaitMs) == 0 && reply.size() >= 23) {
        const std::vector<uint8_t>& b = reply.bytes();
        // The three bytes are a big-endian count of millivolts: 00 30 39 is 12345, which gives
        // 12.345 V.
        volts = static_cast<float>(static_cast<uint32_t>(b[19]) << 16 | static_cast<uint32_t>(b[20]) << 8 |
                                   b[21]) /
                1000.0f;
    }
    sessionCloseAll();
    return volts;
}

std::string DeviceContext::readRegistryDeviceName() const {
    return ReadRegistryDeviceName();
}

bool DeviceContext::isWexoEdition() const {
    return readRegistryDeviceName() == "Wexo";
}

bool DeviceContext::isMorvikEdition() const {
    return readRegistryDeviceName() == "Morvik J2534";
}

bool DeviceContext::hasSystemUpgradePage() const {
    const int family = deviceFamilyOf(serialNumber());
    // True for families 0, 1, 3 and 9, for example; false for 4 to 8 and for 10, so an unknown
    // serial gets no upgrade page.
    return !(family >= 4 && family <= 8) && family != 10;
}

bool DeviceContext::isFamily4Or5() const {
    const int family = deviceFamilyOf(serialNumber());
    return family == 4 || family == 5;
}

}  // namespace kestrune
