/*
 * Holds the Updater state that lets only one update run at a time, runs updates from a background
 * loop and from a manual check, and restarts the process into the install's stable program path
 * once a version was installed. check_and_install hands run_update to the blocking pool through
 * Runtime::offload and shares its outcome with callers that arrive meanwhile. After an install,
 * restart_after_update waits, then replaces the process with execv; if that returns,
 * report_failed_restart decides whether the new version stays current or the link is pointed back,
 * and tells the user through the shell.
 */
#include "shell/updater.h"

#include "platform/events.h"
#include "support/json.h"
#include "support/runtime.h"

#include <linux/close_range.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

// Wraps a message as a JSON string for the room page's answer.
std::string json_text(const std::string& text) { return json::write_compact(json::Sorted(text)); }

// For kernels without close_range's CLOEXEC flag (before 5.11).
void mark_descriptors_by_listing()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return;
    int own = ::dirfd(folder);
    // Each entry name is a descriptor number; "." and ".." parse as 0 and are skipped along with
    // 0-2. The listing's own descriptor is skipped because closedir closes it.
    while (auto* entry = ::readdir(folder)) {
        int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) {
            int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0)
                ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    ::closedir(folder);
}

// Why an exec failed when the program itself is fine: the same start may work next time.
bool passing_exec_failure(int error)
{
    // These errors concern resources or timing (a busy text file, no memory, too many open files),
    // not the program file, so the new version is kept as current.
    switch (error) {
    case E2BIG:
    case EAGAIN:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ETXTBSY:
        return true;
    default:
        return false;
    }
}

// The old version keeps running. Whatever "current" is left pointing at must start next time:
// a new version that cannot be executed is taken back, and the pet says which one comes next.
void report_failed_restart(const AppHandle& app, const InstallLayout& install,
    const std::string& version, const Error& failure, int error)
{
    std::fprintf(stderr, "[updater] restart failed: %s\n", failure.message().c_str());
    std::string line;
    // Three outcomes: a passing failure keeps the new version for the next start; otherwise
    // "current" is pointed back at the running version; if even that fails, the user is asked to
    // reinstall.
    if (passing_exec_failure(error)) {
        line = "重启没成功，我先用旧版本陪你；下次启动就是 v" + version + " 啦～";
    } else if (auto restored = restore_running_version(install); !restored.is_error()) {
        std::fprintf(stderr, "[updater] %s points at %s again\n", install.current_link().c_str(),
            install.version_dir.filename().c_str());
        line = "重启没成功：新版本 v" + version + " 启动不了，下次启动还是现在这个版本～";
    } else {
        std::fprintf(stderr, "[updater] cannot point %s back at %s: %s\n",
            install.current_link().c_str(), install.version_dir.filename().c_str(),
            restored.error().message().c_str());
        line = "重启没成功，新版本 v" + version
            + " 启动不了，也没能换回现在这个版本，请重新安装一次～";
    }
    // Without a shell the stderr lines are the only report.
    if (app.shell)
        platform::say_line(*app.shell, line, "sad");
}

boost::asio::awaitable<void> restart_after_update(AppHandle app, std::shared_ptr<Updater> updater,
    std::string version, std::chrono::steady_clock::duration delay)
{
    co_await Runtime::sleep_for(delay);
    const auto& install = updater->settings().install;
    if (!install)
        co_return;
    // errno is read right after restart_into, which leaves it as execv set it.
    auto failure = restart_into(install->stable_program());
    report_failed_restart(app, *install, version, failure, errno);
}

}

Updater::Updater(UpdateSettings settings)
    : m_settings(std::move(settings))
{
}

boost::asio::awaitable<UpdateOutcome> Updater::check_and_install(Runtime& runtime)
{
    std::shared_ptr<std::promise<UpdateOutcome>> promise;
    std::shared_future<UpdateOutcome> shared;
    {
        // The first caller creates the promise and publishes its future in m_running under the
        // lock; later callers find that future and only wait on it.
        std::lock_guard lock(m_mutex);
        if (m_running) {
            shared = *m_running;
        } else {
            promise = std::make_shared<std::promise<UpdateOutcome>>();
            shared = promise->get_future().share();
            m_running = shared;
        }
    }
    if (!promise) {
        // shared.get() blocks, so the wait goes to the blocking pool rather than stalling the
        // async runtime.
        auto wait = [shared] { return shared.get(); };
        co_return co_await runtime.offload(std::move(wait));
    }

    // Exceptions become an Error outcome, so an exception from run_update still ends in set_value
    // for the waiting callers.
    auto job = [this]() -> UpdateOutcome {
        try {
            return run_update(m_settings);
        } catch (const std::exception& error) {
            return Error(std::string("安装更新失败：") + error.what());
        }
    };
    UpdateOutcome outcome = co_await runtime.offload(std::move(job));
    {
        // m_running is cleared before the value is set, so a check asked for after this point
        // starts a new run instead of reusing this outcome.
        std::lock_guard lock(m_mutex);
        m_running.reset();
    }
    promise->set_value(outcome);
    co_return outcome;
}

UpdateSettings update_settings_for_running_program(
    std::vector<std::string> endpoints, std::string pubkey, std::string current_version)
{
    UpdateSettings settings;
    settings.endpoints = std::move(endpoints);
    settings.pubkey = std::move(pubkey);
    settings.current_version = std::move(current_version);
    // If the running program cannot be found, program and install stay empty and
    // not_updatable_reason later reports the install as not updatable.
    if (auto program = running_program(); !program.is_error()) {
        settings.program = program.value();
        settings.install = find_install_layout(program.value());
    }
    return settings;
}

void install_updater(const AppHandle& app, UpdateSettings settings)
{
    app.states->manage(std::make_shared<Updater>(std::move(settings)));
}

Error restart_into(const fs::path& program)
{
    // Marks 3 and above close-on-exec in one call; when the kernel refuses the flag, the /proc
    // listing does the same one descriptor at a time.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        mark_descriptors_by_listing();
    // Buffered stdio output would vanish with the exec, so every stream is flushed first.
    std::fflush(nullptr);
    std::string path = program.string();
    char* argv[] = { path.data(), nullptr };
    ::execv(path.c_str(), argv);
    // Saved at once, since building the message can change errno.
    int error = errno;
    Error failure("cannot start " + path + ": " + std::strerror(error));
    // The caller tells a passing failure from a program that cannot start by it.
    errno = error;
    return failure;
}

boost::asio::awaitable<void> run_update_loop(AppHandle app, UpdateLoopTimings timings)
{
    auto updater = app.states->try_get<Updater>();
    // Builds without an update host never go on the network for updates.
    if (!updater || updater->settings().endpoints.empty())
        co_return;
    co_await Runtime::sleep_for(timings.first_check);
    for (;;) {
        // Errors only reach stderr, and the loop tries again after between_checks.
        auto outcome = co_await updater->check_and_install(*app.runtime);
        if (outcome.is_error()) {
            std::fprintf(stderr, "[updater] background update failed: %s\n",
                outcome.error().message().c_str());
        } else if (auto& version = outcome.value()) {
            platform::say_line(
                *app.shell, "🎉 已升级到 v" + *version + "，马上重新回来～", "excited");
            // restart_after_update returns only when the exec failed; the loop then ends, so this
            // process makes no further checks.
            co_await restart_after_update(app, updater, *version, timings.before_restart);
            co_return;
        }
        co_await Runtime::sleep_for(timings.between_checks);
    }
}

boost::asio::awaitable<Result<std::string>> check_update_now(AppHandle app)
{
    auto updater = app.states->try_get<Updater>();
    if (!updater)
        co_return Error("这个版本没有设置更新服务器，不会检查更新");
    auto outcome = co_await updater->check_and_install(*app.runtime);
    if (outcome.is_error())
        co_return outcome.release_error();
    auto& version = outcome.value();
    if (!version)
        co_return json_text("已经是最新版啦");
    // Time for the room page to show the answer before the program goes away.
    app.runtime->spawn(restart_after_update(app, updater, *version, std::chrono::seconds(2)));
    co_return json_text("已更新到 v" + *version + "，马上自动重启～");
}

}
