#pragma once

#include <string>

#include "Kestrune/connection/SocketConnection.h"

namespace kestrune {

// Where a network session goes.
struct NetworkEndpoint {
    std::string host;  // name or numeric address
    int port = 0;
    int udp = 0;  // 1 UDP, 0 TCP

    bool operator==(const NetworkEndpoint&) const = default;
};

// A TCP (or UDP) connection to the box.
class NetworkConnection : public SocketConnection {
public:
    explicit NetworkConnection(const NetworkEndpoint& endpoint);
    ~NetworkConnection() override;

    // Resolves the host (any address family) and tries the first address
    // once, waiting at most 2 s for the connect; after a failure it pauses
    // 500 ms before it returns false (the session manager retries at once).
    bool Connect() override;
    void Close() override;
    int type() const override { return kConnectionNetwork; }

    const NetworkEndpoint& endpoint() const { return m_Endpoint; }

protected:
    // Writes of 2048 bytes or more log only their size.
    bool logsBytesOf(int count) const override;

private:
    bool createSocket(int family, int socketType, int protocol);
    bool connectServer(const void* address, unsigned addressLength);

    const NetworkEndpoint m_Endpoint;
};

}  // namespace kestrune
