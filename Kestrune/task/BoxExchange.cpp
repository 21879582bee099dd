/*
 * Wraps the session functions into the steps of a box exchange: open and wait, write a request,
 * await its reply, close.
 */
#include "Kestrune/task/BoxExchange.h"

#include <chrono>
#include <thread>

#include "Kestrune/task/SessionApi.h"

namespace kestrune {

bool writeRequest(int sessionId, uint8_t target, uint8_t command, uint8_t subCommand, const uint8_t* data,
                  std::size_t length, BoxFrame* sent) {
    BoxFrame frame;
    if (!frame.build(target, kFrameSourcePc, command, subCommand, length ? data : nullptr, length))
        return false;
    // Copied before the write, so the caller has the frame even when the write fails.
    if (sent)
        *sent = frame;
    return sessionWriteFrame(sessionId, frame) == 0;
}

bool awaitReply(int sessionId, BoxFrame& reply, uint8_t command, uint8_t subCommand, int timeoutMs) {
    // Command 0x21, for example, is answered by 0x61; the cast keeps the sum within one byte.
    return sessionRecvFrame(sessionId, reply, static_cast<uint8_t>(command + 0x40), subCommand, timeoutMs) ==
           0;
}

int openSessionAndWait(int (*open)(), int timeoutMs, int& sessionId) {
    const int init = sessionInit();
    if (init != 0)
        return init;
    sessionId = open();
    // After a time-out sessionId stays set, so the caller still has to pass it to closeSession.
    if (sessionId == -1)
        return -1;
    return sessionWaitConnected(sessionId, timeoutMs) ? 0 : -1;
}

void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void closeSession(int& sessionId) {
    if (sessionId != -1)
        sessionRemove(sessionId);
    sessionId = -1;
}

}  // namespace kestrune
