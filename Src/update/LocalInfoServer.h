#pragma once

namespace pelloran32 {

// The local responder: other programs on this PC ask for the open box's
// serial text on a loopback TCP port (the full PassThruOpen starts it on
// 127.0.0.1:22401). A client sends 80 01 and receives the text's bytes; the
// connection is then closed.

// Binds and listens on address:port (loopback addresses only) and starts the
// serving thread. 0 when it runs, 1 when it could not start (the socket is
// then closed and ResponderSocket is -1).
int StartLocalInfoServer(const char* address, int port);

// Closes the listening socket, sets ResponderSocket to -1 and waits for the
// serving thread to end. Nothing when no responder runs.
void StopLocalInfoServer();

}  // namespace pelloran32
