/*
 * Tests qm::Runtime, which runs plain callables and coroutines on its io threads and moves
 * blocking work to a separate pool through offload. offload resumes the awaiting coroutine on an
 * io thread with the result or the rethrown exception. The tests also check that exceptions
 * escaping tasks are logged and that stop may be called twice. They also test qm::AsyncMutex,
 * which coroutines lock with co_await and plain threads with try_lock or lock_blocking, and which
 * hands out movable guards. Results come back through std::promise, so the test thread waits under
 * a hang bound and never relies on timing.
 */
#include "support/async_mutex.h"
#include "support/result.h"
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

// Bounds a hang; never a timing assertion.
constexpr auto hang_bound = 60s;

// Throws if the future is not ready within hang_bound, so a stuck runtime fails the test instead
// of hanging it. get() also rethrows whatever exception the promise holds.
template<typename T> T wait_for(std::future<T>& future)
{
    if (future.wait_for(hang_bound) != std::future_status::ready)
        throw std::runtime_error("timed out waiting for the runtime");
    return future.get();
}

}

TEST(Runtime, runs_plain_and_coroutine_tasks)
{
    qm::Runtime runtime;
    std::promise<bool> plain;
    runtime.spawn(
        [&] { plain.set_value(runtime.context().get_executor().running_in_this_thread()); });
    std::promise<int> coroutine;
    // Coroutine lambdas live in the test's scope: their captures are read after spawn returns.
    auto task = [&]() -> awaitable<void> {
        co_await qm::Runtime::sleep_for(1ms);
        coroutine.set_value(7);
    };
    runtime.spawn(task());
    auto plain_done = plain.get_future();
    auto coroutine_done = coroutine.get_future();
    EXPECT_TRUE(wait_for(plain_done));
    EXPECT_EQ(wait_for(coroutine_done), 7);
}

TEST(Runtime, an_exception_escaping_a_task_is_logged_and_the_runtime_goes_on)
{
    qm::Runtime runtime(1);
    std::promise<void> after;
    testing::internal::CaptureStderr();
    // The expected log shows the newline in the message replaced by a space.
    runtime.spawn([]() -> void { throw std::runtime_error("plain\nboom"); });
    auto failing = []() -> awaitable<void> {
        co_await qm::Runtime::sleep_for(1ms);
        throw std::runtime_error("coroutine boom");
    };
    runtime.spawn(failing());
    runtime.spawn_blocking([] { throw std::logic_error("blocking boom"); });
    // Runs 20 ms after the failing tasks and goes through offload once, showing that both the io
    // thread and the pool still work. The promise is set only after that.
    auto later = [&]() -> awaitable<void> {
        co_await qm::Runtime::sleep_for(20ms);
        co_await runtime.offload([] {});
        after.set_value();
    };
    runtime.spawn(later());
    auto done = after.get_future();
    wait_for(done);
    runtime.stop();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("runtime: task failed: plain boom\n"), std::string::npos) << log;
    EXPECT_NE(log.find("runtime: task failed: coroutine boom\n"), std::string::npos) << log;
    EXPECT_NE(log.find("runtime: task failed: blocking boom\n"), std::string::npos) << log;
}

TEST(Runtime, offload_runs_off_the_io_threads_and_resumes_on_them_with_the_result)
{
    qm::Runtime runtime(2, 2);
    struct Seen {
        bool offloaded_on_io = true;
        bool resumed_on_io = false;
        std::string value;
        std::string error;
        bool void_ran = false;
    };
    std::promise<Seen> seen;
    auto task = [&]() -> awaitable<void> {
        Seen result;
        auto& io = runtime.context();
        // A Result has no default constructor: offload must not need one.
        qm::Result<std::string> value = co_await runtime.offload([&] {
            result.offloaded_on_io = io.get_executor().running_in_this_thread();
            return qm::Result<std::string>(std::string("from the pool"));
        });
        result.resumed_on_io = io.get_executor().running_in_this_thread();
        result.value = value.value();
        try {
            // An exception thrown on the pool is rethrown at the co_await.
            co_await runtime.offload([]() -> int { throw std::runtime_error("pool failure"); });
        } catch (const std::runtime_error& error) {
            result.error = error.what();
        }
        // A void callable is offloaded the same way.
        co_await runtime.offload([&] { result.void_ran = true; });
        seen.set_value(result);
    };
    runtime.spawn(task());
    auto done = seen.get_future();
    Seen result = wait_for(done);
    EXPECT_FALSE(result.offloaded_on_io);
    EXPECT_TRUE(result.resumed_on_io);
    EXPECT_EQ(result.value, "from the pool");
    EXPECT_EQ(result.error, "pool failure");
    EXPECT_TRUE(result.void_ran);
}

TEST(Runtime, blocking_work_does_not_starve_the_io_context)
{
    // With one io thread, the sleeper can only run if the offloaded wait does not occupy that
    // thread.
    qm::Runtime runtime(1, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    auto blocker = [&]() -> awaitable<void> {
        // The shared_future is copied into the lambda, so the offloaded wait holds its own handle.
        auto wait_for_release = [released] { released.wait(); };
        co_await runtime.offload(std::move(wait_for_release));
    };
    runtime.spawn(blocker());
    std::promise<void> io_ran;
    auto sleeper = [&]() -> awaitable<void> {
        co_await qm::Runtime::sleep_for(1ms);
        io_ran.set_value();
    };
    runtime.spawn(sleeper());
    auto ran = io_ran.get_future();
    wait_for(ran);
    // Releasing the blocker lets the offloaded wait return before the runtime is destroyed.
    release.set_value();
}

TEST(Runtime, stopping_with_sleeping_and_queued_tasks_joins_cleanly)
{
    std::atomic<bool> long_sleep_finished = false;
    std::promise<void> started;
    auto sleeper = [&]() -> awaitable<void> {
        started.set_value();
        // One hour, far beyond the test, so the flag only changes if stop lets the sleep finish.
        co_await qm::Runtime::sleep_for(1h);
        long_sleep_finished = true;
    };
    auto offloader = [](qm::Runtime& runtime) -> awaitable<void> {
        co_await runtime.offload([] { std::this_thread::sleep_for(10ms); });
        co_await qm::Runtime::sleep_for(1h);
    };
    {
        qm::Runtime runtime(2, 1);
        runtime.spawn(sleeper());
        auto ready = started.get_future();
        wait_for(ready);
        // Spawned right before stop, so its offload may still be queued or running when stop is
        // called.
        runtime.spawn(offloader(runtime));
        runtime.stop();
        // A second stop is accepted.
        runtime.stop();
    }
    EXPECT_FALSE(long_sleep_finished);
}

TEST(AsyncMutex, waiters_are_served_in_fifo_order)
{
    qm::Runtime runtime(1);
    qm::AsyncMutex mutex;
    // The test thread holds the lock, so every coroutine has to queue.
    auto held = mutex.lock_blocking();
    constexpr int count = 20;
    std::atomic<int> arrived = 0;
    std::vector<int> order;
    std::promise<void> all_done;
    auto task = [&](int i) -> awaitable<void> {
        ++arrived;
        auto guard = co_await mutex.lock();
        order.push_back(i);
        // Read under the lock, because after unlock the next waiter may push.
        bool last = order.size() == count;
        guard.unlock();
        if (last)
            all_done.set_value();
    };
    for (int i = 0; i < count; ++i)
        runtime.spawn(task(i));
    // Spins until all 20 coroutines have reached the lock.
    while (arrived < count)
        std::this_thread::sleep_for(1ms);
    // With one io thread every earlier coroutine is already queued when the last one arrives.
    EXPECT_FALSE(mutex.try_lock().has_value());
    // Releasing hands the lock on one waiter at a time, and the order must match spawn order 0 to
    // 19.
    held.unlock();
    auto done = all_done.get_future();
    wait_for(done);
    std::vector<int> expected;
    for (int i = 0; i < count; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
    // Once every guard is gone, the mutex is free again.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, no_wake_up_is_lost_under_contention)
{
    qm::Runtime runtime(4);
    qm::AsyncMutex mutex;
    constexpr int coroutines = 64;
    constexpr int threads = 3;
    constexpr int rounds = 200;
    long counter = 0; // guarded by mutex only
    std::atomic<int> finished = 0;
    std::promise<void> all_done;
    auto finish = [&] {
        if (++finished == coroutines + threads)
            all_done.set_value();
    };
    auto task = [&]() -> awaitable<void> {
        for (int r = 0; r < rounds; ++r) {
            auto guard = co_await mutex.lock();
            long seen = counter;
            // Rounds 0, 16, up to 192 (13 of the 200) suspend between reading and writing counter
            // while holding the lock. A second holder at that moment would make the final count
            // come up short.
            if (r % 16 == 0)
                co_await qm::Runtime::sleep_for(0ms); // suspend while holding the lock
            counter = seen + 1;
        }
        finish();
    };
    for (int c = 0; c < coroutines; ++c)
        runtime.spawn(task());
    std::vector<std::thread> plain;
    for (int t = 0; t < threads; ++t) {
        plain.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                // try_lock first, and lock_blocking only when it fails; either way counter changes
                // only under a guard.
                if (auto guard = mutex.try_lock()) {
                    ++counter;
                    continue;
                }
                auto guard = mutex.lock_blocking();
                ++counter;
            }
            finish();
        });
    }
    auto done = all_done.get_future();
    wait_for(done);
    for (auto& thread : plain)
        thread.join();
    // Locks once more before reading counter. The expected total is 67 × 200 = 13400.
    auto guard = mutex.lock_blocking();
    EXPECT_EQ(counter, long(coroutines + threads) * rounds);
}

TEST(AsyncMutex, a_waiting_coroutine_does_not_block_other_tasks_on_a_single_thread)
{
    qm::Runtime runtime(1);
    qm::AsyncMutex mutex;
    std::promise<void> holder_locked, other_ran, waiter_got_it;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The holder is a coroutine too: it waits for the release on the blocking pool.
    auto holder = [&]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        holder_locked.set_value();
        auto wait_for_release = [released] { released.wait(); };
        co_await runtime.offload(std::move(wait_for_release));
    };
    auto waiter = [&]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        waiter_got_it.set_value();
    };
    runtime.spawn(holder());
    auto locked = holder_locked.get_future();
    wait_for(locked);
    runtime.spawn(waiter());
    // This plain task must run on the single io thread while the waiter is suspended on the lock.
    runtime.spawn([&] { other_ran.set_value(); });
    auto ran = other_ran.get_future();
    wait_for(ran);
    auto got_it = waiter_got_it.get_future();
    // The waiter still does not hold the lock while the holder waits on the pool.
    EXPECT_EQ(got_it.wait_for(0s), std::future_status::timeout);
    release.set_value();
    wait_for(got_it);
}

TEST(AsyncMutex, guards_move_and_release_once)
{
    // try_lock and guards work without any runtime.
    qm::AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    qm::AsyncMutex::Guard moved = std::move(*first);
    // The moved-from guard no longer owns the lock, so resetting it below leaves the mutex locked.
    EXPECT_FALSE(first->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    first.reset();
    EXPECT_FALSE(mutex.try_lock().has_value());
    // Assigning an empty guard releases the lock that moved held.
    moved = qm::AsyncMutex::Guard();
    auto again = mutex.try_lock();
    EXPECT_TRUE(again.has_value());
}
