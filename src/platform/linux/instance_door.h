#pragma once

// How a second start of the program reaches the running one: a Unix socket beside the
// single-instance lock, on which the second copy asks the first to show its pet. Only our user
// reaches it (the socket is 0600 and every caller's credentials are checked), and the one thing it
// hears is a fixed word: anything else is closed unanswered and changes nothing.

#include "support/file_descriptor.h"
#include "support/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>

namespace qm::platform::linux_shell {

// The running copy's socket, listening at "<data folder>/instance.sock". A socket left there by a
// copy that has ended is replaced: call it only while holding the single-instance lock.
Result<FileDescriptor> open_instance_door(const std::filesystem::path& data_folder);

// The second copy: asks the copy listening in the data folder to show its pet, and waits at most
// `limit` for it to say it will.
Result<void> ask_running_copy_to_show(
    const std::filesystem::path& data_folder, std::chrono::milliseconds limit);

// Serves the socket on the main loop of the thread that makes it: `on_show` runs there once for
// every well-formed ask. Stops when dropped.
class InstanceDoor {
public:
    InstanceDoor(FileDescriptor listener, std::function<void()> on_show);
    ~InstanceDoor();
    InstanceDoor(const InstanceDoor&) = delete;
    InstanceDoor& operator=(const InstanceDoor&) = delete;

private:
    struct Caller;

    void accept_callers();
    // Reads what the caller sent; false once it is done with (answered or turned away).
    bool read_from(Caller&);
    void forget(Caller&);

    FileDescriptor m_listener;
    std::function<void()> m_on_show;
    unsigned m_watch { 0 };
    std::list<std::unique_ptr<Caller>> m_callers;
};

}
