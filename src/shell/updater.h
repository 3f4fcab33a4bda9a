#pragma once

// Self-update: the updater state, the manual check, the background loop and the restart into
// the new version.
//
// Threads: check_and_install and the coroutines run on the async runtime; the update run itself
// goes to the blocking pool. At most one run is under way at a time: a check asked for while one
// runs waits for that run and shares its outcome, so two runs never download into the same files.

#include "platform/app_handle.h"
#include "shell/update_install.h"
#include "support/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {
class Runtime;
}

namespace qm::shell {

// The outcome of one run: the installed version, nothing when there was nothing newer, or the
// error text.
using UpdateOutcome = Result<std::optional<std::string>>;

class Updater {
public:
    explicit Updater(UpdateSettings settings);

    const UpdateSettings& settings() const { return m_settings; }

    // Runs an update, or joins the one under way.
    boost::asio::awaitable<UpdateOutcome> check_and_install(Runtime&);

private:
    UpdateSettings m_settings;
    std::mutex m_mutex;
    std::optional<std::shared_future<UpdateOutcome>> m_running;
};

// The settings for the running program: its install found from /proc/self/exe.
UpdateSettings update_settings_for_running_program(
    std::vector<std::string> endpoints, std::string pubkey, std::string current_version);

// Registers the updater state (before the setup step).
void install_updater(const AppHandle&, UpdateSettings);

// Replaces the process with the program through the install's stable link, after marking every
// descriptor beyond 0-2 close-on-exec (a listening port must not stay bound). Returns only when
// the exec failed, with the reason (and errno still the exec's).
Error restart_into(const std::filesystem::path& program);

struct UpdateLoopTimings {
    std::chrono::steady_clock::duration first_check { std::chrono::seconds(12) };
    std::chrono::steady_clock::duration between_checks { std::chrono::seconds(21600) };
    std::chrono::steady_clock::duration before_restart { std::chrono::seconds(3) };
};

// The background loop: checks after `first_check`, then `between_checks` after the end of each
// run; after an installation the pet announces it and the program restarts. Ends at once when
// the build has no update host. When a restart fails the old version runs on and the pet says
// which version the next start brings: the new one, or (when the new one cannot be executed and
// "current" was pointed back) the running one.
boost::asio::awaitable<void> run_update_loop(AppHandle, UpdateLoopTimings = {});

// The room page's "检查" button.
boost::asio::awaitable<Result<std::string>> check_update_now(AppHandle);

}
