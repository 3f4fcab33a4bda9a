#pragma once

// Carrying work to the GTK main thread. The one place that hands closures to g_idle_add_full.

#include "support/result.h"

#include <functional>
#include <optional>

namespace qm::platform::linux_shell {

// Queues the function on the default main context; runs after what is queued already. Any thread.
void post_to_main(std::function<void()>);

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
