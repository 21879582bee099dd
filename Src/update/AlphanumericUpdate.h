#pragma once

#include <cstdint>

namespace pelloran32 {

// Brings the firmware of the box at address:port up to date from the web for
// one serial: connects, checks the serial and flashes every firmware that the
// web lists for it through the box's boot loader. Returns 0, or
// kUpdateTextFailure (250113) with the reason copied into `error` (capacity
// in *errorLength on entry, bytes written on return; no NUL; nothing when
// either is null). Null texts count as empty. Blocks the caller for the whole
// update; never throws.
int UpdateAlphanumeric(const char* serial, const char* address, int port, char* error, uint16_t* errorLength);

}  // namespace pelloran32
