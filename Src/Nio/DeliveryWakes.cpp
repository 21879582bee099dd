#include "Src/Nio/DeliveryWakes.h"

#include <algorithm>
#include <utility>

namespace pelloran32 {
namespace {

thread_local DeliveryWakes* t_OpenHold = nullptr;

}  // namespace

DeliveryWakes::DeliveryWakes() : m_Outer(t_OpenHold) { t_OpenHold = this; }

DeliveryWakes::~DeliveryWakes() {
    t_OpenHold = m_Outer;
    Release();
}

void DeliveryWakes::Release() {
    if (m_Held.empty()) return;
    for (Held& held : m_Held) {
        if (m_Outer != nullptr)
            m_Outer->Keep(std::move(held.Owner), *held.Condition);
        else
            held.Condition->notify_all();
    }
    // Kept for the next delivery: a busy receive thread allocates nothing.
    m_Held.clear();
}

void DeliveryWakes::Keep(std::shared_ptr<void> owner, std::condition_variable& condition) {
    const bool held = std::any_of(m_Held.begin(), m_Held.end(),
                                  [&condition](const Held& h) { return h.Condition == &condition; });
    if (!held) m_Held.push_back(Held{std::move(owner), &condition});
}

void DeliveryWakes::Notify(std::shared_ptr<void> owner, std::condition_variable& condition) {
    DeliveryWakes* hold = t_OpenHold;
    if (hold == nullptr) {
        condition.notify_all();
        return;
    }
    // The outermost hold is the one that would give it in the end; keeping it
    // there at once spares the inner holds their own lists.
    while (hold->m_Outer != nullptr) hold = hold->m_Outer;
    hold->Keep(std::move(owner), condition);
}

}  // namespace pelloran32
