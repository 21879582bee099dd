#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Kestrune/session/BoxFrame.h"
#include "Kestrune/session/SessionManager.h"

namespace kestrune {

// The only way in which the device manager's tasks and windows talk to a box:
// open a session, write a frame, wait for its reply, close. Session ids start
// at 1; -1 means none. A new session connects in the manager's next loop
// pass, so a write right after an open may be refused until then. Any thread.
//
// Transports: the box's system port (BoxSystemPort, 22400) is used only by
// sessionOpenDefault; every other network open goes to the data port
// (BoxDataPort, 22488). The box's default address is BoxAddress
// (192.168.100.1). All network sessions are TCP.

std::shared_ptr<SessionManager> sessionManager();
// Starts the session loop once: 0, or the failing step's result.
int sessionInit();
// Disconnects and drops every session. 0.
int sessionCloseAll();
// Disconnects and drops every session and refuses new ones: the program is
// ending (SessionManager::closeForGood).
void sessionShutdown();
void sessionRemove(int sessionId);
bool sessionIsConnected(int sessionId);
// Blocks until the session is connected: true; false after timeoutMs or for
// an unknown id.
bool sessionWaitConnected(int sessionId, int timeoutMs);
// 0 when the frame was written, else -1.
int sessionWriteFrame(int sessionId, const BoxFrame& frame);
// Waits at most timeoutMs for the frame with this command and sub-command: 0
// with it in `frame`, or -1.
int sessionRecvFrame(int sessionId, BoxFrame& frame, uint8_t command, uint8_t subCommand, int timeoutMs);

int sessionOpenBluetooth(const std::string& address);
// `address`: IPv4 in network byte order.
int sessionOpenNetwork(uint32_t address, int port, int udp);
// 115200 baud, 8 data bits, no parity, one stop bit on the port (a tty path).
int sessionOpenSerial(const std::string& port);
// The USB-serial adapter when one is attached, else TCP to the default
// address's system port.
int sessionOpenDefault();
// By the settings file and what is plugged in: a known USB box gives its
// serial adapter or TCP to the default address; otherwise TransferType 4
// gives Bluetooth to AddrEx:Addr, any other TCP to Addr. Data port.
int sessionOpenByConfig();
// 0 serial on the port the last adapter search found (no new search), 1 TCP
// to the default address, 3 TCP to Addr, 4 Bluetooth to AddrEx:Addr; -1 for
// any other type (no session).
int sessionOpenByType(unsigned transferType);

// "0x" and the lower-case hexadecimal digits, without leading zeros, of
// (high << 32) | low.
std::string bluetoothAddressText(uint32_t high, uint32_t low);

}  // namespace kestrune
