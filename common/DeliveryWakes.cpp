#include "common/DeliveryWakes.h"

#include <algorithm>
#include <utility>

namespace common {
namespace {

thread_local DeliveryWakes* t_OpenHold = nullptr;

}  // namespace

DeliveryWakes::DeliveryWakes() : m_Outer(t_OpenHold) {
    t_OpenHold = this;
}

DeliveryWakes::~DeliveryWakes() {
    t_OpenHold = m_Outer;
    Release();
}

void DeliveryWakes::Release() {
    for (const Held& held : m_Held)
        held.Condition->notify_all();
    // Its capacity is kept for the next delivery: a busy receive thread
    // allocates nothing.
    m_Held.clear();
}

void DeliveryWakes::Notify(std::shared_ptr<void> owner, std::condition_variable& condition) {
    DeliveryWakes* hold = t_OpenHold;
    if (hold == nullptr) {
        condition.notify_all();
        return;
    }
    // Only the outermost hold keeps anything: inner holds have nothing to
    // give when they end.
    while (hold->m_Outer != nullptr)
        hold = hold->m_Outer;
    const bool held = std::any_of(hold->m_Held.begin(), hold->m_Held.end(),
                                  [&condition](const Held& h) { return h.Condition == &condition; });
    if (!held)
        hold->m_Held.push_back(Held{std::move(owner), &condition});
}

}  // namespace common
