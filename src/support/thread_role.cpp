/*
 * Keeps each thread's role in a thread_local that stays Other until set_thread_role runs on that
 * thread, and maps each role to a short name.
 */
#include "support/thread_role.h"

namespace qm {

namespace {

thread_local ThreadRole t_role = ThreadRole::Other;

}

ThreadRole current_thread_role() { return t_role; }

void set_thread_role(ThreadRole role) { t_role = role; }

std::string_view thread_role_name(ThreadRole role)
{
    switch (role) {
    case ThreadRole::Main:
        return "main";
    case ThreadRole::Io:
        return "io";
    case ThreadRole::Saver:
        return "saver";
    case ThreadRole::Other:
        break;
    }
    return "other";
}

}
