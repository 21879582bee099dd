#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Kestrune/scanner/J2534DevScanner.h"

namespace kestrune {

// One IPv4 address of one adapter and where its probes go.
struct NetworkPort {
    std::string description;
    std::string ip;
    std::string broadcast;         // (address AND mask) OR NOT mask
    std::string gatewayBroadcast;  // the first gateway's x.y.z.255; "" without a gateway
};

// Finds boxes on the local networks: for every adapter address it broadcasts
// the partner probe (21 33) and the own-box probe (2C 2A) to the discovery
// port (DiscoveryPort, 22536) and turns the answers into rows (kind 1, the
// sender's address in addrLow). Blocks about 1 s per distinct broadcast
// address (each probe listens for 500 ms of silence).
class NetworkScanner : public J2534DevScanner {
public:
    // -1 (with the status line " FindNetworkPorts error") only when the
    // adapter list cannot be read; 0 otherwise.
    int ScanJ2534Device(std::vector<ScanResult>& results) override;
    // The addresses of every adapter: 0, or -1 when the list cannot be read.
    int findNetworkPorts(std::vector<NetworkPort>& ports);
    // One probe on one address, listening while fewer than windowMs of
    // silence (in 50 ms steps) have passed. Valid answers are appended unless
    // the same device is listed. 0 when the last datagram was a valid answer
    // or none came, -1 after an invalid last answer or a socket failure.
    int ScanMorvikDevice(std::vector<ScanResult>& results, const std::string& address, int windowMs);
    int ScanUlmeraDevice(std::vector<ScanResult>& results, const std::string& address, int windowMs);

    // An own-box answer: at least 12 bytes, 55 AA F8, and the XOR of bytes 2
    // to n - 2 in its last byte.
    static bool verifyReply(const uint8_t* bytes, std::size_t count);
    // Its text: the bytes from offset 11 to the one before the XOR. 0, or -1
    // for an answer verifyReply refuses.
    static int readUlmeraReply(const uint8_t* bytes, std::size_t count, std::string& text);

protected:
    // One datagram to the dotted address and port: 0 or -1. Virtual so that
    // tests can see where every probe goes.
    virtual int sendBoardCast(int socket, const std::string& address, int port, const uint8_t* bytes,
                              std::size_t count);

private:
    enum class Probe { Partner, OwnBox };
    int probe(Probe kind, std::vector<ScanResult>& results, const std::string& address, int windowMs);
};

// The dotted text with 255 as its fourth part; "" for a text that is not four
// dot-separated parts.
std::string gatewayBroadcastAddress(const std::string& dotted);

}  // namespace kestrune
