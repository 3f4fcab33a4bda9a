/*
 * Runs the io_context on 1 to 8 threads and blocking jobs on a separate thread_pool. Every posted
 * task is wrapped so that an exception is logged as one stderr line instead of ending a thread.
 * stop() releases the work guard, stops the io_context and joins its threads, then stops and joins
 * the blocking pool.
 */
#include "support/runtime.h"

#include "support/thread_role.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

namespace qm {

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : m_blocking(std::max<std::size_t>(blocking_threads, 1))
{
    // Without the guard, run() would return as soon as no handler was queued and the io threads
    // would end; stop() resets it.
    m_work.emplace(boost::asio::make_work_guard(m_io));
    io_threads = std::clamp<std::size_t>(io_threads, 1, 8);
    m_threads.reserve(io_threads);
    for (std::size_t i = 0; i < io_threads; ++i) {
        m_threads.emplace_back([this] {
            set_thread_role(ThreadRole::Io);
            // Handlers are wrapped, so anything reaching here escaped Asio itself.
            for (;;) {
                try {
                    // A normal return means the context was stopped, and the thread ends; after an
                    // escaped exception the loop logs it and calls run() again.
                    m_io.run();
                    return;
                } catch (...) {
                    log_task_failure(std::current_exception());
                }
            }
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop()
{
    if (m_stopped)
        return;
    // Set before any joining, so the destructor's call after an explicit stop() returns at once.
    m_stopped = true;
    m_work.reset();
    // Makes run() return on every io thread, even with handlers still queued, so the joins below
    // can finish.
    m_io.stop();
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
    m_blocking.stop();
    m_blocking.join();
}

void Runtime::log_task_failure(std::exception_ptr error)
{
    std::string what = "unknown exception";
    try {
        // Rethrown only to learn its type: a std::exception gives its what(), and anything else
        // keeps "unknown exception".
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        what = exception.what();
    } catch (...) {
    }
    // A message with line breaks still makes exactly one log line.
    std::replace(what.begin(), what.end(), '\n', ' ');
    std::fprintf(stderr, "runtime: task failed: %s\n", what.c_str());
}

void Runtime::spawn(std::function<void()> task)
{
    boost::asio::post(m_io, [task = std::move(task)] {
        try {
            task();
        } catch (...) {
            log_task_failure(std::current_exception());
        }
    });
}

void Runtime::spawn(boost::asio::awaitable<void> task)
{
    boost::asio::co_spawn(m_io, std::move(task), [](std::exception_ptr error) {
        // co_spawn passes a null pointer when the coroutine finishes normally, so only failures
        // are logged.
        if (error)
            log_task_failure(error);
    });
}

void Runtime::spawn_blocking(std::function<void()> task)
{
    boost::asio::post(m_blocking, [task = std::move(task)] {
        try {
            task();
        } catch (...) {
            log_task_failure(std::current_exception());
        }
    });
}

boost::asio::awaitable<void> Runtime::sleep_for(std::chrono::steady_clock::duration duration)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}
