#pragma once

// One file written on a thread of its own, so that whoever changes what the file holds never
// waits for the disk: the caller takes its snapshot of the whole text under its own lock, hands
// it over here (which only queues it) and lets go. Each text handed over has a generation, 1, 2,
// 3 ..., in the order the texts were handed over. When several wait to be written only the newest
// is written, and it answers everyone waiting for it or an older one: every text is whole, so the
// newest holds every change before it.
//
// Whoever promises that a change is kept (a tool's reply, a command's answer) waits for its
// generation, without holding a lock: a coroutine with written(), any thread with
// when_written(), and a thread that may block with wait(), never the main thread or an io thread
// (lock checks end the program there).
//
// Threads: every call may come from any thread. Callbacks run on the saver's thread, or on the
// caller's when the generation is written already; they must be quick.

#include "support/result.h"
#include "support/thread_role.h"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm {

class FileSaver {
public:
    using Write = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;
    // Told the outcome of every write, on the saver's thread.
    using Written = std::function<void(const Result<void>&)>;

    // `thread_name` names the saver's thread for debuggers and `top` (at most 15 characters).
    // `write` replaces the file whole (files::write_atomically when not given).
    FileSaver(std::filesystem::path path, std::string thread_name, Write write = {},
        Written on_written = {});
    // Writes what is queued, then ends the thread.
    ~FileSaver();
    FileSaver(const FileSaver&) = delete;
    FileSaver& operator=(const FileSaver&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // Queues the whole new text and returns its generation. Never waits for the disk.
    std::uint64_t save(std::string text);
    // The generation of the newest text handed over; 0 before the first.
    std::uint64_t latest() const;

    // Once the generation is written: nothing, or why the write that was to hold it failed.
    // Generation 0 (nothing handed over) is written from the start.
    void when_written(std::uint64_t generation, std::function<void(Result<void>)> callback);
    boost::asio::awaitable<Result<void>> written(std::uint64_t generation);
    // Blocks the calling thread.
    Result<void> wait(std::uint64_t generation);
    // Everything handed over so far.
    Result<void> flush() { return wait(latest()); }

    // How many writes each kind of thread made, and how many blocking waits: the figures that
    // show the main thread and the io threads never touch the disk for this file.
    struct Counts {
        CountsByRole writes {};
        CountsByRole blocking_waits {};
    };
    Counts counts() const;

private:
    struct Waiter {
        std::uint64_t generation { 0 };
        std::function<void(Result<void>)> callback;
    };

    void run();
    // The outcome for a generation at or below m_written; m_mutex held.
    Result<void> outcome_of(std::uint64_t generation) const;

    const std::filesystem::path m_path;
    const Write m_write;
    const Written m_on_written;

    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::optional<std::string> m_next;
    std::uint64_t m_latest { 0 };
    std::uint64_t m_written { 0 };
    // The newest generation a write succeeded with; a failed write after it does not unsave it.
    std::uint64_t m_kept { 0 };
    std::optional<Error> m_last_failure;
    std::vector<Waiter> m_waiters;
    bool m_stopping { false };
    Counts m_counts;

    std::thread m_thread;
};

// A change's place in its file's queue, handed to whoever must not answer before it is written.
// An empty ticket stands for a change written before it was made (or none at all).
class SaveTicket {
public:
    SaveTicket() = default;
    SaveTicket(std::shared_ptr<FileSaver> saver, std::uint64_t generation)
        : m_saver(std::move(saver))
        , m_generation(generation)
    {
    }
    // A change written on the spot, with its outcome.
    static SaveTicket settled(Result<void> outcome)
    {
        SaveTicket ticket;
        ticket.m_settled = std::move(outcome);
        return ticket;
    }

    void when_written(std::function<void(Result<void>)> callback) const;
    boost::asio::awaitable<Result<void>> written() const;
    Result<void> wait() const;

private:
    std::shared_ptr<FileSaver> m_saver;
    std::uint64_t m_generation { 0 };
    Result<void> m_settled;
};

}

namespace qm {

// A command's answer that may be given only once a save is on disk.
struct AnswerAfterSave {
    std::string json;
    SaveTicket saved;
};

}
