#include "Kestrune/task/BoxExchange.h"

#include <chrono>
#include <thread>

#include "Kestrune/session/SessionApi.h"

namespace kestrune {

bool writeRequest(int sessionId, uint8_t target, uint8_t command, uint8_t subCommand, const uint8_t* data,
                  std::size_t length, BoxFrame* sent) {
    BoxFrame frame;
    if (!frame.build(target, kFrameSourcePc, command, subCommand, length ? data : nullptr, length)) return false;
    if (sent) *sent = frame;
    return sessionWriteFrame(sessionId, frame) == 0;
}

bool awaitReply(int sessionId, BoxFrame& reply, uint8_t command, uint8_t subCommand, int timeoutMs) {
    return sessionRecvFrame(sessionId, reply, static_cast<uint8_t>(command + 0x40), subCommand, timeoutMs) == 0;
}

bool waitSessionConnected(int sessionId, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (sessionIsConnected(sessionId)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kestrune
