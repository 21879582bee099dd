#pragma once

#include <cstddef>
#include <cstdint>

#include "Kestrune/session/BoxFrame.h"

namespace kestrune {

// The request and reply steps that the device manager's tasks repeat over
// the session functions. Each blocks its caller for at most its time-out.

// Builds cmd/sub to `target` from the PC with the data (none for length 0)
// and writes it on the session: true when it was written. `sent`, when
// given, receives the frame as written (its serial byte).
bool writeRequest(int sessionId, uint8_t target, uint8_t command, uint8_t subCommand, const uint8_t* data = nullptr,
                  std::size_t length = 0, BoxFrame* sent = nullptr);
// Waits for the reply (command + 0x40, same sub-command): true with it in `reply`.
bool awaitReply(int sessionId, BoxFrame& reply, uint8_t command, uint8_t subCommand, int timeoutMs);
// Waits until the session is connected: true as soon as it is, false when
// timeoutMs pass first (or the session is unknown). Looks every 10 ms, the
// pace of the session loop that connects it.
bool waitSessionConnected(int sessionId, int timeoutMs);

}  // namespace kestrune
