/*
 * Aborts the process when a thread locks a second type while it still holds one, or when a thread
 * whose role must never wait starts waiting. Each message names the types or role readably.
 * `locking` and `unlocked` share a per-thread record, so every `locking` must be matched by
 * `unlocked` before the next.
 */
#include "support/guarded.h"
#include "support/thread_role.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <string>

namespace qm::lock_checks {

namespace {

// Null while this thread holds nothing.
thread_local const std::type_info* t_held = nullptr;

std::string readable_name(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    // Falls back to the mangled name when demangling fails.
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}

void locking(const std::type_info& type)
{
    if (t_held) {
        std::fprintf(stderr,
            "lock check: this thread locks %s while it holds %s; a guarded state is locked "
            "alone\n",
            readable_name(type).c_str(), readable_name(*t_held).c_str());
        std::abort();
    }
    t_held = &type;
}

void unlocked() { t_held = nullptr; }

void waiting(const char* for_what)
{
    auto role = current_thread_role();
    // Roles that may wait return here without a check.
    if (!must_not_wait(role))
        return;
    std::fprintf(stderr, "lock check: the %s thread waits for %s; it must never wait\n",
        std::string(thread_role_name(role)).c_str(), for_what);
    std::abort();
}

}
