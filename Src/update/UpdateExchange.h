#pragma once

// One box request and its reply over an update socket of its own, for the
// firmware-update and identity exports: they talk to the box without any
// J2534 device object. Everything runs on the caller's thread; the frame
// counter is library-wide, so two exchanges at once are not supported.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Src/update/MySocket.h"

namespace pelloran32 {

// Ports of the box: the main unit and the system side.
inline constexpr int kBoxMainPort = 22488;
inline constexpr int kBoxSystemPort = 22400;
// Port of the discovery broadcast.
inline constexpr uint16_t kBoxDiscoveryPort = 22536;

// The box's address on its USB network link: setting "UpdateBoxAddress"
// (dotted IPv4 text) of the settings file, 192.168.100.1 when absent.
std::string UpdateBoxAddress();
// Where discovery broadcasts go: setting "UpdateDiscoveryAddress",
// 255.255.255.255 when absent.
std::string UpdateDiscoveryAddress();

// A connected non-blocking IPv4 TCP socket to address:port. Tries for 10 s,
// pausing 1 s after each failed attempt; then throws std::runtime_error
// "get_connected_socket failed". A socket that cannot be made (or switched to
// non-blocking) throws its own error at once.
std::shared_ptr<MySocket> get_connected_socket(const std::string& address, int port);

// Sends command, sub-command and data (`request`, n >= 2 bytes) to the main
// unit (toMainUnit true, target F0) or the system side (F1), then reads the
// reply: at most two receive passes, each waiting up to 2 s for data. Returns
// the reply's command, sub-command and data, or nothing when no reply came.
// Throws std::runtime_error with a "check for ..." text for a request of
// fewer than 2 bytes (or one too long to frame) and for a malformed reply.
std::vector<uint8_t> send_recv(const std::shared_ptr<MySocket>& socket, const uint8_t* request, std::size_t n,
                               bool toMainUnit);
// The same with two immediate receive passes, 50 ms apart: for replies
// that are already there or nearly so.
std::vector<uint8_t> send_recv_immediate(const std::shared_ptr<MySocket>& socket, const uint8_t* request,
                                         std::size_t n, bool toMainUnit);

// Writes `name` and ": " to the debug log, then the bytes as "%02X " and a
// line end; returns that line.
std::string LogHexDump(const char* name, const uint8_t* first, const uint8_t* last);
std::string LogHexDump(const char* name, std::vector<uint8_t>::const_iterator first,
                       std::vector<uint8_t>::const_iterator last);

}  // namespace pelloran32
