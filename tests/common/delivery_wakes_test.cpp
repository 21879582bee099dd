// Wake-ups given during a delivery wait for the end of the outermost hold
// on the delivering thread.
#include "common/DeliveryWakes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A condition whose wake-ups are counted: a waiter thread counts each return
// of its wait, the test sees the count change.
class CountedCondition {
public:
    CountedCondition()
        : m_Waiter([this] {
              std::unique_lock<std::mutex> lock(m_Mutex);
              for (;;) {
                  m_Ready = true;
                  m_Changed.notify_all();
                  condition.wait(lock);
                  if (m_Stop)
                      return;
                  ++m_Wakes;
              }
          }) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait(lock, [this] { return m_Ready; });
    }
    ~CountedCondition() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stop = true;
        }
        condition.notify_all();
        m_Waiter.join();
    }
    // The wake-ups so far, once the waiter waits again.
    int Wakes() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait(lock, [this] { return m_Ready; });
        return m_Wakes;
    }
    // Marks the waiter as busy until it waits again; call before a wake-up.
    void Expect() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ready = false;
    }
    // True when the waiter was not woken since Expect (it has not run).
    bool Untouched() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return !m_Ready;
    }

    std::condition_variable condition;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Ready = false;
    bool m_Stop = false;
    int m_Wakes = 0;
    std::thread m_Waiter;
};

TEST(DeliveryWakes, HeldUntilTheOutermostHoldIsReleasedAndGivenOnce) {
    CountedCondition first, second;
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> watched = owner;

    // No hold open: at once.
    first.Expect();
    common::DeliveryWakes::Notify({}, first.condition);
    EXPECT_EQ(first.Wakes(), 1);

    {
        common::DeliveryWakes outer;
        first.Expect();
        second.Expect();
        {
            common::DeliveryWakes inner;
            common::DeliveryWakes::Notify(owner, first.condition);
            common::DeliveryWakes::Notify(owner, first.condition);  // the same condition again
            common::DeliveryWakes::Notify({}, second.condition);
        }
        owner.reset();
        EXPECT_FALSE(watched.expired());  // the hold keeps the condition's owner
        EXPECT_TRUE(first.Untouched());   // the outer hold keeps them past the inner one's end
        EXPECT_TRUE(second.Untouched());
        outer.Release();
        EXPECT_TRUE(watched.expired());
        EXPECT_EQ(first.Wakes(), 2);
        EXPECT_EQ(second.Wakes(), 1);

        // Still open after a release: held again, given at its end.
        first.Expect();
        common::DeliveryWakes::Notify({}, first.condition);
        EXPECT_TRUE(first.Untouched());
    }
    EXPECT_EQ(first.Wakes(), 3);
}

}  // namespace
