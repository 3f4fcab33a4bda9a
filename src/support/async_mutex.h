#pragma once

// A mutex that coroutines wait for without blocking a thread (the brain lock). Waiters queue
// in FIFO order, coroutines and blocking callers alike; unlocking hands the lock straight to
// the first waiter, so a newcomer never overtakes the queue. A waiting coroutine is resumed
// through its own executor (the runtime's io_context), never inside unlock().
//
// Thread rules: every call may come from any thread. lock_blocking() blocks its thread: fine
// for the life-tick thread, blocking-pool jobs and tests, never on an io thread, and on the
// main thread only where the wait is known to be short. The mutex is not recursive. A mutex
// with queued coroutines must be destroyed while their executor still exists.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

class AsyncMutex {
public:
    // Owns the lock while it lives; an empty (moved-from or default) guard owns nothing.
    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept
            : m_mutex(std::exchange(other.m_mutex, nullptr))
        {
        }
        Guard& operator=(Guard&& other) noexcept
        {
            if (this != &other) {
                unlock();
                m_mutex = std::exchange(other.m_mutex, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const { return m_mutex != nullptr; }
        // Releases early; the guard is empty afterwards.
        void unlock()
        {
            if (auto* mutex = std::exchange(m_mutex, nullptr))
                mutex->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex)
            : m_mutex(mutex)
        {
        }
        AsyncMutex* m_mutex { nullptr };
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();
    Guard lock_blocking();

private:
    struct Waiter {
        virtual ~Waiter() = default;
        // Called without m_state held; takes ownership of the lock.
        virtual void grant(Guard guard) = 0;
    };

    template<typename Handler> struct CoroutineWaiter final : Waiter {
        explicit CoroutineWaiter(Handler handler)
            : m_handler(std::move(handler))
        {
        }
        void grant(Guard guard) override
        {
            auto executor = boost::asio::get_associated_executor(m_handler);
            // If the coroutine is destroyed before it resumes, the guard inside this closure
            // releases the lock, so it is never lost.
            boost::asio::post(
                executor, [handler = std::move(m_handler), guard = std::move(guard)]() mutable {
                    std::move(handler)(std::move(guard));
                });
        }
        Handler m_handler;
    };

    struct BlockingWaiter;

    void enqueue_or_grant(std::unique_ptr<Waiter> waiter);
    void unlock();

    std::mutex m_state;
    bool m_locked { false };
    std::deque<std::unique_ptr<Waiter>> m_waiters;
};

inline boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock()
{
    if (auto guard = try_lock())
        co_return std::move(*guard);
    auto initiation = [this](auto handler) {
        enqueue_or_grant(std::make_unique<CoroutineWaiter<decltype(handler)>>(std::move(handler)));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
        void(Guard)>(initiation, boost::asio::use_awaitable);
}

}
