#pragma once

#include <cstdint>
#include <string>

namespace pelloran32 {

// The library's central object: one per process, created when the library
// loads and deleted when it unloads. It holds no data; the library's state
// is library-wide (LibraryState.h).
class Vantrel {
public:
    Vantrel();
    ~Vantrel();
    Vantrel(const Vantrel&) = delete;
    Vantrel& operator=(const Vantrel&) = delete;
};

// Turns the settings file into the library-wide state (box address, port,
// transport, log switches, log path), then lets a box found on USB override
// the transport. Runs at load and at every PassThruOpen.
void GetGlobalParaFromRegister();

// Dotted decimal text of an IPv4 address held in network byte order.
std::string Ipv4Text(uint32_t networkOrderAddress);

}  // namespace pelloran32
