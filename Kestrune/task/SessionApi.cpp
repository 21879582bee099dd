/*
 * Gives tasks plain functions over the shared session manager and decides which kind of connection
 * to open. Frame, wait and close calls are handed straight on, while the open functions first
 * gather the address, port or settings they need. They return the manager's result for the new
 * session, which the other calls then take as their session id.
 */
#include "Kestrune/task/SessionApi.h"

#include <arpa/inet.h>

#include <cstdio>

#include "Kestrune/task/DeviceContext.h"
#include "Kestrune/task/Notifiers.h"
#include "Kestrune/utils/DeviceConfig.h"

namespace kestrune {
namespace {

std::string DottedText(uint32_t address) {
    in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

int OpenConfiguredBluetooth(const DeviceConfig& config) {
    return sessionOpenBluetooth(bluetoothAddressText(config.AddrEx, config.Addr));
}

}  // namespace

std::string bluetoothAddressText(uint32_t high, uint32_t low) {
    char text[24];
    // `high` is widened before the shift, as shifting a 32-bit value by 32 is undefined. High 0x1A
    // with low 0x2B3C4D5E gives "0x1a2b3c4d5e"; leading zeros are dropped, and the longest text,
    // 18 characters, fits the buffer.
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(static_cast<uint64_t>(high) << 32 | low));
    return text;
}

std::shared_ptr<SessionManager> sessionManager() {
    return SessionManager::instance();
}

int sessionInit() {
    return sessionManager()->init();
}

int sessionCloseAll() {
    sessionManager()->closeAll();
    return 0;
}

void sessionShutdown() {
    sessionManager()->closeForGood();
}

void sessionRemove(int sessionId) {
    sessionManager()->removeSession(sessionId);
}

bool sessionIsConnected(int sessionId) {
    return sessionManager()->isConnected(sessionId);
}

bool sessionWaitConnected(int sessionId, int timeoutMs) {
    return sessionManager()->waitConnected(sessionId, timeoutMs);
}

int sessionWriteFrame(int sessionId, const BoxFrame& frame) {
    return sessionManager()->writeFrame(sessionId, frame);
}

int sessionRecvFrame(int sessionId, BoxFrame& frame, uint8_t command, uint8_t subCommand, int timeoutMs) {
    return sessionManager()->recvFrame(sessionId, frame, command, subCommand, timeoutMs);
}

int sessionOpenBluetooth(const std::string& address) {
    return sessionManager()->createBluetoothSession(address);
}

int sessionOpenNetwork(uint32_t address, int port, int udp) {
    return sessionManager()->createNetworkSession({DottedText(address), port, udp});
}

int sessionOpenSerial(const std::string& port) {
    SerialSettings settings;
    settings.port = port;
    return sessionManager()->createSerialSession(settings);
}

// Leaves the settings file aside and uses the system port on the network path, where the other
// open functions use the data port.
int sessionOpenDefault() {
    DeviceContext& context = DeviceContext::instance();
    if (context.hasSerialAdapter())
        return sessionOpenSerial(context.comPort());
    return sessionOpenNetwork(boxDefaultAddress(), boxSystemPort(), 0);
}

int sessionOpenByConfig() {
    DeviceContext& context = DeviceContext::instance();
    // A plugged-in device wins over the settings file, which is read only when none of the known
    // USB ids is present.
    if (WindowNotifier::isKnownUsbDevicePresent()) {
        if (context.hasSerialAdapter())
            return sessionOpenSerial(context.comPort());
        return sessionOpenNetwork(boxDefaultAddress(), boxDataPort(), 0);
    }
    DeviceConfig config;
    ReadDeviceConfig(config);
    // Type 4 joins AddrEx and Addr into a Bluetooth address; any other type takes Addr alone as an
    // IPv4 address.
    if (config.TransferType == 4)
        return OpenConfiguredBluetooth(config);
    return sessionOpenNetwork(config.Addr, boxDataPort(), 0);
}

// Follows the given type without looking for a USB device. Types 0 and 1 need no settings, 3 and 4
// read the file first, and any other value, 2 included, returns -1 with nothing opened.
int sessionOpenByType(unsigned transferType) {
    DeviceConfig config;
    switch (transferType) {
        case 0:
            return sessionOpenSerial(DeviceContext::instance().comPort());
        case 1:
            return sessionOpenNetwork(boxDefaultAddress(), boxDataPort(), 0);
        case 3:
            ReadDeviceConfig(config);
            return sessionOpenNetwork(config.Addr, boxDataPort(), 0);
        case 4:
            ReadDeviceConfig(config);
            return OpenConfiguredBluetooth(config);
        default:
            return -1;
    }
}

}  // namespace kestrune
