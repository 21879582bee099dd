#include "passthru0500/device/NioBase.h"

namespace pelloran50 {
NioBase::NioBase(INioCallback* owner, int32_t transferType) : m_Owner(owner), m_TransferType(transferType) {}

NioBase::~NioBase() = default;

bool NioBase::IsConnected() {
    return true;
}

bool NioBase::OnOwnReceiveThread() const {
    // Only the receive thread itself ever finds its own id here.
    return m_ReceiveThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void NioBase::MarkReceiveThread(bool mine) {
    m_ReceiveThread.store(mine ? std::this_thread::get_id() : std::thread::id(), std::memory_order_relaxed);
}

void NioBase::Deliver(const uint8_t* bytes, uint16_t count) {
    if (m_Owner != nullptr && bytes != nullptr && count > 0)
        m_Owner->OnReceive(bytes, count);
}

}  // namespace pelloran50
