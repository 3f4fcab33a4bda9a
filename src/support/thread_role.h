#pragma once

// What the current thread is for, as far as waiting is concerned: the main thread and the
// runtime's io threads must never wait for the disk (or anything slow), every other thread may.
// Each thread that runs a loop of its own says so when it starts; an unmarked thread counts as
// one that may wait.

#include <array>
#include <cstddef>
#include <string_view>

namespace qm {

enum class ThreadRole {
    // Any other thread: tests, the life tick, the blocking pool, helpers.
    Other,
    // The shell's main loop.
    Main,
    // A thread of the runtime's io_context.
    Io,
    // A thread that owns one file and writes it.
    Saver,
};

inline constexpr std::size_t thread_role_count = 4;

ThreadRole current_thread_role();
void set_thread_role(ThreadRole);
std::string_view thread_role_name(ThreadRole);

// Main and Io: a thread whose waiting holds up the whole program.
inline bool must_not_wait(ThreadRole role)
{
    return role == ThreadRole::Main || role == ThreadRole::Io;
}

// Plays a role while it lives and puts the thread's earlier role back afterwards (a test thread
// that runs the main queue for a while, for example).
class [[nodiscard]] ScopedThreadRole {
public:
    explicit ScopedThreadRole(ThreadRole role)
        : m_earlier(current_thread_role())
    {
        set_thread_role(role);
    }
    ~ScopedThreadRole() { set_thread_role(m_earlier); }
    ScopedThreadRole(const ScopedThreadRole&) = delete;
    ScopedThreadRole& operator=(const ScopedThreadRole&) = delete;

private:
    ThreadRole m_earlier;
};

// A count per role, for figures such as "writes made on io threads".
using CountsByRole = std::array<std::size_t, thread_role_count>;

}
