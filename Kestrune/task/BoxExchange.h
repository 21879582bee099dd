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
bool writeRequest(int sessionId, uint8_t target, uint8_t command, uint8_t subCommand,
                  const uint8_t* data = nullptr, std::size_t length = 0, BoxFrame* sent = nullptr);
// Waits for the reply (command + 0x40, same sub-command): true with it in `reply`.
bool awaitReply(int sessionId, BoxFrame& reply, uint8_t command, uint8_t subCommand, int timeoutMs);
// Starts the session loop, opens a session with `open` into `sessionId` and
// waits up to timeoutMs for it to connect: 0; sessionInit's error unchanged;
// -1 without a session or a connection in time.
int openSessionAndWait(int (*open)(), int timeoutMs, int& sessionId);
// A fixed pause of the box's procedures (a restart, a retry), in ms.
void Sleep(int ms);
// Removes the session when there is one; sessionId becomes -1.
void closeSession(int& sessionId);

}  // namespace kestrune
