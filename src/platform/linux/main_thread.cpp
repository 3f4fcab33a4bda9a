#include "platform/linux/main_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <glib.h>
#include <memory>
#include <mutex>
#include <thread>

namespace qm::platform::linux_shell {

namespace {

std::atomic<std::thread::id> main_thread_id;
std::atomic<bool> ended { false };

gboolean run_closure(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_closure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}

void post_to_main(std::function<void()> work)
{
    // The heap closure and its deleter go to GLib together; GLib frees it also when the source is
    // never dispatched.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>(std::move(work)),
        delete_closure);
}

std::function<void()> Liveness::while_alive(std::function<void()> work) const
{
    return [alive = std::weak_ptr(m_alive), work = std::move(work)] {
        if (!alive.expired())
            work();
    };
}

void Liveness::post(std::function<void()> work) const
{
    post_to_main(while_alive(std::move(work)));
}

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void mark_main_thread()
{
    main_thread_id = std::this_thread::get_id();
    ended = false;
}

void mark_loop_ended() { ended = true; }

bool loop_ended() { return ended.load(); }

Result<void> run_on_main_and_wait(const std::function<void()>& work)
{
    if (on_main_thread()) {
        work();
        return ok();
    }
    if (loop_ended())
        return Error("the main loop has ended");

    struct Waiter {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done { false };
        bool abandoned { false };
    };
    auto waiter = std::make_shared<Waiter>();
    post_to_main([waiter, &work] {
        // The waiter's lock is held while the work runs, so a caller that gives up (the loop
        // ended) either sees it done or marks it abandoned before it starts: `work` lives in the
        // caller's frame.
        std::lock_guard lock(waiter->mutex);
        if (waiter->abandoned)
            return;
        work();
        waiter->done = true;
        waiter->done_changed.notify_all();
    });
    std::unique_lock lock(waiter->mutex);
    // The loop may end with the work still queued: look again now and then instead of waiting
    // for ever.
    while (!waiter->done) {
        if (waiter->done_changed.wait_for(
                lock, std::chrono::milliseconds(200), [&] { return waiter->done; }))
            break;
        if (loop_ended()) {
            waiter->abandoned = true;
            return Error("the main loop has ended");
        }
    }
    return ok();
}

}
