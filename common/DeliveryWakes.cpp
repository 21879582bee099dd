#include "common/DeliveryWakes.h"

#include <algorithm>
#include <utility>

#include "common/WakeSignal.h"

namespace common {
namespace {

thread_local DeliveryWakes* t_OpenHold = nullptr;

void WakeCondition(void* condition) {
    static_cast<std::condition_variable*>(condition)->notify_all();
}

void WakeSignalWaiters(void* signal) {
    static_cast<WakeSignal*>(signal)->NotifyAll();
}

}  // namespace

DeliveryWakes::DeliveryWakes() : m_Outer(t_OpenHold) {
    t_OpenHold = this;
}

DeliveryWakes::DeliveryWakes(Unlisted) : m_Listed(false) {}

DeliveryWakes::~DeliveryWakes() {
    if (m_Listed)
        t_OpenHold = m_Outer;
    Release();
}

void DeliveryWakes::Release() {
    for (const Held& held : m_Held)
        held.Wake(held.Target);
    // Its capacity is kept for the next delivery: a busy receive thread
    // allocates nothing.
    m_Held.clear();
}

void DeliveryWakes::Notify(std::shared_ptr<void> owner, std::condition_variable& condition) {
    KeepInOpenHold(std::move(owner), &condition, &WakeCondition);
}

void DeliveryWakes::Notify(std::shared_ptr<void> owner, WakeSignal& signal) {
    KeepInOpenHold(std::move(owner), &signal, &WakeSignalWaiters);
}

void DeliveryWakes::Keep(std::shared_ptr<void> owner, std::condition_variable& condition) {
    KeepHere(std::move(owner), &condition, &WakeCondition);
}

void DeliveryWakes::Keep(std::shared_ptr<void> owner, WakeSignal& signal) {
    KeepHere(std::move(owner), &signal, &WakeSignalWaiters);
}

void DeliveryWakes::KeepInOpenHold(std::shared_ptr<void> owner, void* target, void (*wake)(void*)) {
    DeliveryWakes* hold = t_OpenHold;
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
    const bool held =
        std::any_of(m_Held.begin(), m_Held.end(), [target](const Held& h) { return h.Target == target; });
    if (!held)
        m_Held.push_back(Held{std::move(owner), target, wake});
}

}  // namespace common
