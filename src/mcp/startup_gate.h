#pragma once

// A one-shot signal that coroutines wait for without blocking a thread: closed at first, opened
// once, open for good. Waiters are resumed through their own executor, never inside open().
//
// Threads: every call may come from any thread. wait_blocking() blocks its thread (tests and the
// blocking pool only).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::mcp {

class StartupGate {
public:
    StartupGate() = default;
    StartupGate(const StartupGate&) = delete;
    StartupGate& operator=(const StartupGate&) = delete;

    void open()
    {
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(m_mutex);
            if (m_open)
                return;
            m_open = true;
            waiters.swap(m_waiters);
        }
        m_changed.notify_all();
        for (auto& resume : waiters)
            resume();
    }

    bool is_open() const
    {
        std::lock_guard lock(m_mutex);
        return m_open;
    }

    boost::asio::awaitable<void> wait()
    {
        if (is_open())
            co_return;
        auto initiation = [this](auto handler) {
            std::unique_lock lock(m_mutex);
            auto executor = boost::asio::get_associated_executor(handler);
            if (m_open) {
                lock.unlock();
                boost::asio::post(executor, std::move(handler));
                return;
            }
            // std::function needs a copyable callable; the handler is move-only.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            m_waiters.push_back([executor, shared] {
                boost::asio::post(executor, [shared]() mutable { std::move (*shared)(); });
            });
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            initiation, boost::asio::use_awaitable);
    }

    void wait_blocking()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open { false };
    std::vector<std::function<void()>> m_waiters;
};

}
