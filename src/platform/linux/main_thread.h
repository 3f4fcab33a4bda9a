#pragma once

// Carrying work to the GTK main thread. The one place that hands closures to g_idle_add_full.

#include "support/result.h"

#include <functional>
#include <memory>
#include <optional>

namespace qm::platform::linux_shell {

// Queues the function on the default main context; runs after what is queued already. Any thread.
void post_to_main(std::function<void()>);

// Posts for an object that may be destroyed with its posts still queued (quitting destroys the
// shell while other threads still send): work that comes due after its owner has gone does
// nothing. The owner holds one as its last member and is destroyed on the main thread, where the
// work checks; any thread posts.
class Liveness {
public:
    Liveness() = default;
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    void post(std::function<void()>) const;
    // The work, made to do nothing once the owner has gone: for a callback that is handed on and
    // runs on the main thread.
    std::function<void()> while_alive(std::function<void()>) const;

private:
    std::shared_ptr<const bool> m_alive { std::make_shared<const bool>(true) };
};

// True on the thread that runs the GTK main loop.
bool on_main_thread();
// Called by the main thread before the loop starts (a loop started after one that ended counts as
// running again), and when the loop has ended.
void mark_main_thread();
void mark_loop_ended();
bool loop_ended();

// Runs the function on the main thread and waits for its result; runs at once when called there.
// Fails instead of waiting forever when the main loop has ended.
Result<void> run_on_main_and_wait(const std::function<void()>&);

template<typename T> Result<T> call_on_main(const std::function<Result<T>()>& work)
{
    std::optional<Result<T>> answer;
    TRY(run_on_main_and_wait([&] { answer.emplace(work()); }));
    return std::move(*answer);
}

}
