/*
 * Provides scaffolding for asynchronous brain tests: run_task drives a coroutine to completion
 * from the test thread, and BrainTaskFixture builds the state those coroutines use. The
 * constructor replaces PATH with one private folder before loading the brain state, so program
 * lookups see only what install_agent writes there. The hooks installed into the managed states
 * report back through refreshes and connected(), and connect_answer decides what connecting
 * returns. Runtime threads write these while the test thread reads or sets them.
 */
#pragma once

// A headless program for the brain-choice tests: a temporary HOME whose search path holds only
// the stand-in agent programs a test installs, the brain state with an in-memory credential
// store, a runtime, and hooks that count menu refreshes and connector calls.

#include "brain/brain_hooks.h"
#include "brain/brain_state.h"
#include "common/temp_home.h"
#include "platform/headless/headless_shell.h"
#include "platform/headless/memory_credentials.h"
#include "support/files.h"
#include "support/json.h"
#include "support/managed_states.h"
#include "support/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qm::testing {

// Runs a task on the runtime and waits for its value.
template<typename T> T run_task(Runtime& runtime, boost::asio::awaitable<T> task)
{
    // The promise lives on this frame, and future.get() below blocks until the coroutine has set
    // it. The raw pointer handed to the coroutine therefore refers to a promise that is still
    // alive when set_value runs.
    std::promise<T> promise;
    auto future = promise.get_future();
    auto wrapper = [](boost::asio::awaitable<T> inner,
                       std::promise<T>* done) -> boost::asio::awaitable<void> {
        done->set_value(co_await std::move(inner));
    };
    runtime.spawn(wrapper(std::move(task), &promise));
    // The calling thread blocks here until the spawned wrapper has delivered the task's value.
    return future.get();
}

inline void run_task(Runtime& runtime, boost::asio::awaitable<void> task)
{
    // This is the same scheme for tasks with no value: the wrapper sets the promise only after the
    // inner task has finished.
    std::promise<void> promise;
    auto future = promise.get_future();
    auto wrapper = [](boost::asio::awaitable<void> inner,
                       std::promise<void>* done) -> boost::asio::awaitable<void> {
        co_await std::move(inner);
        done->set_value();
    };
    runtime.spawn(wrapper(std::move(task), &promise));
    future.get();
}

class BrainTaskFixture : public ::testing::Test {
protected:
    BrainTaskFixture()
    {
        // PATH is saved here and restored in the destructor, so each test leaves the process
        // environment as it found it.
        const char* path = std::getenv("PATH");
        m_saved_path = path ? path : "";
        // The folder must exist before it becomes the only PATH entry; install_agent writes into
        // it.
        std::filesystem::create_directories(path_bin());
        ::setenv("PATH", path_bin().c_str(), 1);
        // The state is loaded with the in-memory credential store, so keys stored by a test stay
        // in this process.
        brain = brain::load_brain_state(home.data_folder(), home.path(), credentials);
        states.manage(brain);
        auto installed = std::make_shared<brain::BrainHooks>();
        installed->refresh_tray_menu = [this] { ++refreshes; };
        // Runtime threads may call this, so the record is guarded by m_mutex. It returns
        // connect_answer, which lets a test make connecting fail.
        installed->connect_client = [this](const std::filesystem::path& at, const std::string& id) {
            std::lock_guard lock(m_mutex);
            m_connected.emplace_back(at, id);
            return connect_answer.load();
        };
        // Detection looks under the temporary home and its shared-bin folder, with a five-second
        // limit.
        installed->detection_places = agent_brain::DetectionPlaces { home.path(),
            { home.path() / "shared-bin" }, std::chrono::seconds(5) };
        installed->model_list_timeout = std::chrono::seconds(5);
        // hooks keeps a direct handle so tests can change the installed hooks after construction.
        hooks = installed;
        states.manage(installed);
    }
    ~BrainTaskFixture() override
    {
        runtime.stop();
        ::setenv("PATH", m_saved_path.c_str(), 1);
    }

    std::filesystem::path path_bin() const { return home.path() / "path-bin"; }

    // A stand-in agent program on the search path: it answers "--version" and nothing else.
    void install_agent(const std::string& program)
    {
        // The script exits 0 whatever its arguments. owner_all sets the execute bit that a lookup
        // on PATH needs.
        auto path = path_bin() / program;
        ASSERT_FALSE(files::write_atomically(path, "#!/bin/sh\nexit 0\n").is_error());
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    void remove_agent(const std::string& program) { std::filesystem::remove(path_bin() / program); }

    std::vector<std::pair<std::filesystem::path, std::string>> connected() const
    {
        // Returns a copy taken under the lock, so callers can iterate while the hook keeps
        // appending.
        std::lock_guard lock(m_mutex);
        return m_connected;
    }
    std::vector<std::string> connected_ids() const
    {
        std::vector<std::string> ids;
        for (auto& [at, id] : connected())
            ids.push_back(id);
        return ids;
    }

    // The payloads of one event, parsed.
    std::vector<json::Sorted> payloads(std::string_view event) const
    {
        std::vector<json::Sorted> values;
        for (auto& sent : shell.events_named(event))
            values.push_back(json::Sorted::parse(sent.payload));
        return values;
    }
    // The texts the pet said.
    std::vector<std::pair<std::string, std::string>> said() const
    {
        std::vector<std::pair<std::string, std::string>> lines;
        // Every command the pet says must be marked local. A missing text or emotion key throws
        // from at().
        for (auto& command : payloads("pbp-command")) {
            EXPECT_EQ(command.value("local", false), true);
            lines.emplace_back(
                command.at("text").get<std::string>(), command.at("emotion").get<std::string>());
        }
        return lines;
    }

    std::string brain_file() const
    {
        auto text = files::read_if_exists(home.data_folder() / "brain.json");
        // A missing file and a read error both give an empty string.
        return text.is_error() || !text.value() ? std::string() : *text.value();
    }

    template<typename T> T run(boost::asio::awaitable<T> task)
    {
        return run_task(runtime, std::move(task));
    }
    void run(boost::asio::awaitable<void> task) { run_task(runtime, std::move(task)); }

    // Members are destroyed in reverse order. home is declared first, so the temporary folder is
    // removed last, after the runtime and states that may touch files in it.
    TempHome home;
    platform::headless::HeadlessShell shell;
    ManagedStates states;
    std::shared_ptr<platform::headless::MemoryCredentialStore> credentials
        = std::make_shared<platform::headless::MemoryCredentialStore>();
    std::shared_ptr<brain::BrainState> brain;
    std::shared_ptr<brain::BrainHooks> hooks;
    // Counts refresh_tray_menu calls.
    std::atomic<int> refreshes { 0 };
    // This is the value connect_client returns; it is true unless a test sets it false.
    std::atomic<bool> connect_answer { true };
    Runtime runtime;
    // app holds pointers to the shell, states and runtime declared above it, so it is destroyed
    // before any of them.
    AppHandle app { &shell, &states, &runtime };

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::filesystem::path, std::string>> m_connected;
    std::string m_saved_path;
};

}
