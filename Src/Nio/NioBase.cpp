/*
 * Supplies the defaults for transports whose writes do not wait for the box, keeps the open flag,
 * and splits received runs for the owner.
 */
#include "Src/Nio/NioBase.h"

#include <algorithm>

namespace pelloran32 {

NioBase::NioBase(INioCallback* owner) : m_Owner(owner) {}

NioBase::~NioBase() = default;

void NioBase::SetIp(uint64_t /*address*/) {}

void NioBase::SetName(const char* /*name*/) {}

bool NioBase::ReadyForWriteAtOnce() {
    return true;
}

NioBase::AtOnce NioBase::WriteAtOnce(const uint8_t* bytes, int32_t length) {
    // Anything short of the full length is a failure, as the base keeps no rest to send later.
    return length > 0 && Write(bytes, length) >= length ? AtOnce::kWritten : AtOnce::kFailed;
}

bool NioBase::FinishKeptBytes() {
    return true;
}

bool NioBase::WaitForRoom() {
    return true;
}

void NioBase::DeliverReceived(const uint8_t* bytes, int32_t length) {
    INioCallback* owner = m_Owner.load();
    if (owner == nullptr || bytes == nullptr || length <= 0)
        return;
    constexpr int32_t kMaxChunk = 0xFFFF;  // the owner's count is 16 bits wide
    // A run of 70000 bytes goes out as 65535 and then 4465.
    for (int32_t done = 0; done < length;) {
        const int32_t chunk = std::min(length - done, kMaxChunk);
        owner->OnReceive(bytes + done, static_cast<uint16_t>(chunk));
        done += chunk;
    }
}

bool NioBase::MarkClosed() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Open.store(false);
    return true;
}

void NioBase::MarkOpen() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Open.store(true);
}

}  // namespace pelloran32
