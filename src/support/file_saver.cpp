/*
 * Runs one writer thread per FileSaver. The thread waits on m_queued for m_next, writes that text
 * through m_write without holding the mutex, then records m_written, m_kept and m_last_failure and
 * answers every waiter its generation covers. save only replaces m_next and bumps m_latest, so
 * texts queued during a write collapse into the newest. The same condition variable wakes the
 * thread on save or stop, and wakes callers blocked in wait() after each write.
 */
#include "support/file_saver.h"

#include "support/files.h"
#include "support/guarded.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

namespace qm {

namespace {

Result<void> write_whole(const std::filesystem::path& path, std::string_view text)
{
    return files::write_atomically(path, text);
}

// Used as an index into the per-role arrays in Counts.
std::size_t index_of(ThreadRole role) { return static_cast<std::size_t>(role); }

}

FileSaver::FileSaver(
    std::filesystem::path path, std::string thread_name, Write write, Written on_written)
    : m_path(std::move(path))
    , m_write(write ? std::move(write) : Write(write_whole))
    , m_on_written(std::move(on_written))
{
    // m_thread is the last member declared, so every member the thread reads is built before the
    // thread starts.
    m_thread = std::thread([this, name = std::move(thread_name)] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        set_thread_role(ThreadRole::Saver);
        run();
    });
}

FileSaver::~FileSaver()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so run() cannot miss it between testing its condition and going to
        // sleep.
        m_stopping = true;
    }
    m_queued.notify_all();
    // run() returns only once m_next is empty, so a queued text is written before the join
    // completes.
    m_thread.join();
}

std::uint64_t FileSaver::save(std::string text)
{
    std::uint64_t generation;
    {
        std::lock_guard lock(m_mutex);
        m_next = std::move(text);
        // Example: saves A and B before the thread wakes return 1 and 2; only B is written, and it
        // answers waiters of both.
        generation = ++m_latest;
    }
    m_queued.notify_all();
    return generation;
}

std::uint64_t FileSaver::latest() const
{
    std::lock_guard lock(m_mutex);
    return m_latest;
}

Result<void> FileSaver::outcome_of(std::uint64_t generation) const
{
    // Example: write 3 succeeded and write 5 failed, so m_kept is 3. Generations up to 3 get
    // success; 4 and 5 get the failure, since 4 was only ever kept through write 5.
    if (generation <= m_kept || !m_last_failure)
        return ok();
    return *m_last_failure;
}

void FileSaver::when_written(std::uint64_t generation, std::function<void(Result<void>)> callback)
{
    std::unique_lock lock(m_mutex);
    // The callback runs after the mutex is released, so it may call back into this saver.
    if (generation <= m_written) {
        auto outcome = outcome_of(generation);
        lock.unlock();
        callback(std::move(outcome));
        return;
    }
    m_waiters.push_back({ generation, std::move(callback) });
}

boost::asio::awaitable<Result<void>> FileSaver::written(std::uint64_t generation)
{
    auto initiation = [this, generation](auto handler) {
        // The coroutine resumes on its own executor, never on the saver's thread; the work guard
        // keeps that executor running meanwhile.
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        // Held in a shared_ptr because std::function needs a copyable target and the handler may
        // be move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        when_written(generation, [shared, work](Result<void> outcome) mutable {
            boost::asio::post(work.get_executor(),
                [shared, outcome = std::move(outcome)]() mutable { std::move (*shared)(outcome); });
        });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
        void(Result<void>)>(initiation, boost::asio::use_awaitable);
}

Result<void> FileSaver::wait(std::uint64_t generation)
{
#if QM_LOCK_CHECKS
    lock_checks::waiting("a file to be written");
#endif
    std::unique_lock lock(m_mutex);
    ++m_counts.blocking_waits[index_of(current_thread_role())];
    // run() notifies after each write, which wakes this wait to test its generation again.
    m_queued.wait(lock, [&] { return generation <= m_written; });
    return outcome_of(generation);
}

FileSaver::Counts FileSaver::counts() const
{
    std::lock_guard lock(m_mutex);
    return m_counts;
}

void FileSaver::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [&] { return m_next || m_stopping; });
        // Stopping with nothing queued ends the thread; a queued text is written first.
        if (!m_next)
            return;
        std::string text = std::move(*m_next);
        m_next.reset();
        // save() changes m_next and m_latest under the same lock, so this is the generation of the
        // text just taken.
        std::uint64_t generation = m_latest;
        ++m_counts.writes[index_of(current_thread_role())];
        // Unlocked during the write, so save(), latest() and the waiting calls never wait for the
        // disk.
        lock.unlock();

        auto outcome = m_write(m_path, text);
        if (m_on_written)
            m_on_written(outcome);

        lock.lock();
        m_written = generation;
        if (outcome.is_error()) {
            m_last_failure = outcome.error();
        } else {
            m_kept = generation;
            m_last_failure.reset();
        }
        // Answers are collected under the lock and delivered after it is released.
        std::vector<std::pair<std::function<void(Result<void>)>, Result<void>>> answered;
        std::erase_if(m_waiters, [&](Waiter& waiter) {
            if (waiter.generation > generation)
                return false;
            answered.emplace_back(std::move(waiter.callback), outcome_of(waiter.generation));
            return true;
        });
        // Blocking waiters sleep on the same condition as the thread itself.
        m_queued.notify_all();
        lock.unlock();
        for (auto& [callback, answer] : answered)
            callback(std::move(answer));
        lock.lock();
    }
}

void SaveTicket::when_written(std::function<void(Result<void>)> callback) const
{
    // An empty ticket answers at once with its stored outcome.
    if (!m_saver) {
        callback(m_settled);
        return;
    }
    m_saver->when_written(m_generation, std::move(callback));
}

boost::asio::awaitable<Result<void>> SaveTicket::written() const
{
    if (!m_saver)
        co_return m_settled;
    co_return co_await m_saver->written(m_generation);
}

Result<void> SaveTicket::wait() const
{
    if (!m_saver)
        return m_settled;
    return m_saver->wait(m_generation);
}

}
