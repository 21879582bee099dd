#include "common/DeliveryWakes.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "common/WakeSignal.h"

namespace common {
namespace {

// The open holds, by thread. Not thread-local storage: a delivery may run on
// an application's thread (a caller reading in the receive thread's place),
// and an application's thread must never reach this library's thread-local
// storage, which would outlive the library once it is unloaded. A slot is
// claimed by its thread alone; only that thread reads its hold.
constexpr int kHoldSlots = 16;
struct HoldSlot {
    std::atomic<std::thread::id> Thread{};
    DeliveryWakes* Hold = nullptr;
};
HoldSlot g_HoldSlots[kHoldSlots];

HoldSlot* OwnSlot() {
    const std::thread::id self = std::this_thread::get_id();
    for (HoldSlot& slot : g_HoldSlots) {
        if (slot.Thread.load(std::memory_order_acquire) == self)
            return &slot;
    }
    return nullptr;
}

HoldSlot* ClaimSlot() {
    const std::thread::id self = std::this_thread::get_id();
    for (HoldSlot& slot : g_HoldSlots) {
        std::thread::id none{};
        if (slot.Thread.compare_exchange_strong(none, self, std::memory_order_acq_rel))
            return &slot;
    }
    return nullptr;  // more delivering threads than slots: this hold is not found
}

void WakeCondition(void* condition) {
    static_cast<std::condition_variable*>(condition)->notify_all();
}

void WakeSignalWaiters(void* signal) {
    static_cast<WakeSignal*>(signal)->NotifyAll();
}

}  // namespace

DeliveryWakes::DeliveryWakes() {
    HoldSlot* slot = OwnSlot();
    if (slot == nullptr)
        slot = ClaimSlot();
    if (slot == nullptr) {
        m_Listed = false;
        return;
    }
    m_Outer = slot->Hold;
    slot->Hold = this;
}

DeliveryWakes::~DeliveryWakes() {
    if (m_Listed) {
        HoldSlot* slot = OwnSlot();
        if (m_Outer != nullptr) {
            slot->Hold = m_Outer;
        } else {
            slot->Hold = nullptr;
            slot->Thread.store(std::thread::id(), std::memory_order_release);
        }
    }
    Release();
}

void DeliveryWakes::Release() {
    for (std::size_t i = 0; i < m_FewCount; ++i)
        m_Few[i].Wake(m_Few[i].Target);
    for (const Held& held : m_More)
        held.Wake(held.Target);
    // The owners are let go once every waiter is woken.
    for (std::size_t i = 0; i < m_FewCount; ++i)
        m_Few[i] = Held{};
    m_FewCount = 0;
    m_More.clear();
}

void DeliveryWakes::Notify(std::shared_ptr<void> owner, std::condition_variable& condition) {
    KeepInOpenHold(std::move(owner), &condition, &WakeCondition);
}

void DeliveryWakes::Notify(std::shared_ptr<void> owner, WakeSignal& signal) {
    KeepInOpenHold(std::move(owner), &signal, &WakeSignalWaiters);
}

void DeliveryWakes::KeepInOpenHold(std::shared_ptr<void> owner, void* target, void (*wake)(void*)) {
    const HoldSlot* slot = OwnSlot();
    DeliveryWakes* hold = slot != nullptr ? slot->Hold : nullptr;
    if (hold == nullptr) {
        wake(target);
        return;
    }
    // Only the outermost hold keeps anything: inner holds have nothing to
    // give when they end.
    while (hold->m_Outer != nullptr)
        hold = hold->m_Outer;
    hold->KeepHere(std::move(owner), target, wake);
}

void DeliveryWakes::KeepHere(std::shared_ptr<void> owner, void* target, void (*wake)(void*)) {
    const auto same = [target](const Held& h) { return h.Target == target; };
    if (std::any_of(m_Few.begin(), m_Few.begin() + static_cast<std::ptrdiff_t>(m_FewCount), same) ||
        std::any_of(m_More.begin(), m_More.end(), same)) {
        return;
    }
    if (m_FewCount < kInPlace)
        m_Few[m_FewCount++] = Held{std::move(owner), target, wake};
    else
        m_More.push_back(Held{std::move(owner), target, wake});
}

}  // namespace common
