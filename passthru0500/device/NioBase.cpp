/*
 * Supplies the default answers for a transport whose writes never wait, plus the bookkeeping
 * derived transports share. Received bytes go through Deliver to the owner, and two atomic thread
 * ids let a transport recognise a call made from its own reading thread.
 */
#include "passthru0500/device/NioBase.h"

namespace pelloran50 {
NioBase::NioBase(INioCallback* owner, int32_t transferType) : m_Owner(owner), m_TransferType(transferType) {}

NioBase::~NioBase() = default;

bool NioBase::IsConnected() {
    return true;
}

bool NioBase::ReadWhileWaiting(std::chrono::steady_clock::time_point /*until*/,
                               const std::function<bool()>& /*done*/) {
    return false;
}

bool NioBase::ReadyForSendAtOnce() {
    return true;
}

NioBase::AtOnce NioBase::SendAtOnce(const uint8_t* bytes, int32_t length) {
    // A partial write counts as failure: 9 of 10 bytes gives kFailed. A length of zero or less
    // fails without calling Send.
    return length > 0 && Send(bytes, length) >= length ? AtOnce::kWritten : AtOnce::kFailed;
}

bool NioBase::WaitForRoom(bool /*wait*/) {
    return true;
}

bool NioBase::FinishKeptBytes() {
    return true;
}

bool NioBase::OnOwnReceiveThread() const {
    // Only the marked threads themselves ever find their own id here.
    const std::thread::id self = std::this_thread::get_id();
    return m_ReceiveThread.load(std::memory_order_relaxed) == self ||
           m_ReadingCaller.load(std::memory_order_relaxed) == self;
}

void NioBase::MarkReceiveThread(bool mine) {
    // A default-constructed id equals no running thread's id, so unmarking makes
    // OnOwnReceiveThread answer false.
    m_ReceiveThread.store(mine ? std::this_thread::get_id() : std::thread::id(), std::memory_order_relaxed);
}

void NioBase::MarkReadingCaller(bool mine) {
    m_ReadingCaller.store(mine ? std::this_thread::get_id() : std::thread::id(), std::memory_order_relaxed);
}

void NioBase::Deliver(const uint8_t* bytes, uint16_t count) {
    if (m_Owner != nullptr && bytes != nullptr && count > 0)
        m_Owner->OnReceive(bytes, count);
}

}  // namespace pelloran50
