#include "support/async_mutex.h"

#include <future>

namespace qm {

struct AsyncMutex::BlockingWaiter final : Waiter {
    void grant(Guard guard) override { m_promise.set_value(std::move(guard)); }
    std::promise<Guard> m_promise;
};

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock()
{
    std::lock_guard state(m_state);
    // The queue is only ever non-empty while the lock is held, so this keeps FIFO order.
    if (m_locked)
        return std::nullopt;
    m_locked = true;
    return Guard(this);
}

AsyncMutex::Guard AsyncMutex::lock_blocking()
{
    auto waiter = std::make_unique<BlockingWaiter>();
    auto granted = waiter->m_promise.get_future();
    enqueue_or_grant(std::move(waiter));
    return granted.get();
}

void AsyncMutex::enqueue_or_grant(std::unique_ptr<Waiter> waiter)
{
    {
        std::lock_guard state(m_state);
        if (m_locked) {
            m_waiters.push_back(std::move(waiter));
            return;
        }
        m_locked = true;
    }
    waiter->grant(Guard(this));
}

void AsyncMutex::unlock()
{
    std::unique_ptr<Waiter> next;
    {
        std::lock_guard state(m_state);
        if (m_waiters.empty()) {
            m_locked = false;
            return;
        }
        // Ownership passes to the next waiter without the lock ever being free.
        next = std::move(m_waiters.front());
        m_waiters.pop_front();
    }
    next->grant(Guard(this));
}

}
