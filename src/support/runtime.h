#pragma once

// The async runtime: an io_context run by a few threads for everything that waits (timers,
// sockets, coroutines), and a separate bounded pool for work that blocks a thread (libcurl,
// child processes, file scans) so that such work never starves the io_context.
//
// Thread rules:
// - spawn(), spawn_blocking(), context() and offload() may be called from any thread.
// - Code running on the io_context must not block: no sleeping, no blocking locks held for
//   long, no child processes or curl calls. Wrap those in offload() or spawn_blocking().
// - Handlers of one coroutine run one at a time, but consecutive steps of a coroutine may run
//   on different io threads; use a strand or AsyncMutex for shared state.
// - stop() and the destructor must not be called from a runtime thread.
//
// g++ 12 bug: an aggregate or a lambda with non-trivial captures created inside a co_await
// expression is copied bit by bit and destroyed twice (a double free for a captured string or
// shared_ptr). Name it first, then co_await:
//     auto job = [command] { return run(command, 45s); };
//     auto outcome = co_await runtime.offload(std::move(job));
// Lambdas capturing only references or trivial values are safe either way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm {

class Runtime {
public:
    // io_threads is clamped to 1..8; blocking_threads bounds how many blocking jobs run at once
    // (more wait in a queue).
    explicit Runtime(std::size_t io_threads = 2, std::size_t blocking_threads = 4);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return m_io; }
    boost::asio::any_io_executor executor() { return m_io.get_executor(); }

    // Detached tasks on the io_context. An exception escaping a task is logged as one line on
    // stderr and goes no further.
    void spawn(std::function<void()> task);
    void spawn(boost::asio::awaitable<void> task);

    // A detached task on the blocking pool, with the same exception rule.
    void spawn_blocking(std::function<void()> task);

    // Suspends the calling coroutine; the thread goes on with other work.
    static boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

    // Runs a blocking callable on the blocking pool and resumes the awaiting coroutine on its
    // own executor with the result. An exception thrown by the callable is rethrown to the
    // awaiter.
    template<typename F>
    auto offload(F function) -> boost::asio::awaitable<std::invoke_result_t<F&>>
    {
        using R = std::invoke_result_t<F&>;
        // A named initiation: g++ 12 destroys a capturing lambda built inside a co_await
        // expression twice.
        auto initiation = [this, function = std::move(function)](auto handler) mutable {
            start_offload(std::move(function), std::move(handler));
        };
        if constexpr (std::is_void_v<R>) {
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                void(std::exception_ptr)>(std::move(initiation), boost::asio::use_awaitable);
        } else {
            // Carried in an optional so that R needs no default constructor.
            auto value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                void(std::exception_ptr, std::optional<R>)>(
                std::move(initiation), boost::asio::use_awaitable);
            co_return std::move(*value);
        }
    }

    // Stops both pools and joins their threads. Jobs not yet started are dropped, running
    // blocking jobs are waited for, suspended coroutines are destroyed with the runtime.
    // Idempotent.
    void stop();

    // The line written when a task ends with an exception.
    static void log_task_failure(std::exception_ptr error);

private:
    template<typename F, typename Handler> void start_offload(F function, Handler handler)
    {
        auto work = boost::asio::make_work_guard(
            boost::asio::get_associated_executor(handler, m_io.get_executor()));
        boost::asio::post(m_blocking,
            [function = std::move(function), handler = std::move(handler),
                work = std::move(work)]() mutable {
                using R = std::invoke_result_t<F&>;
                std::exception_ptr error;
                auto executor = work.get_executor();
                if constexpr (std::is_void_v<R>) {
                    try {
                        function();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    boost::asio::post(executor,
                        [handler = std::move(handler), error = std::move(error)]() mutable {
                            std::move(handler)(error);
                        });
                } else {
                    std::optional<R> value;
                    try {
                        value.emplace(function());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    boost::asio::post(executor,
                        [handler = std::move(handler), error = std::move(error),
                            value = std::move(value)]() mutable {
                            std::move(handler)(error, std::move(value));
                        });
                }
            });
    }

    boost::asio::io_context m_io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    boost::asio::thread_pool m_blocking;
    std::vector<std::thread> m_threads;
    bool m_stopped { false };
};

}
