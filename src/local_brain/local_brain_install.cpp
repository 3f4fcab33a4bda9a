/*
 * Installs, starts and selects the local model server. install_local_brain_now downloads and
 * checks the runtime archive and the model, unpacks the runtime through a staging folder, and
 * removes the old model. start_local_brain reuses a healthy server or a running child, or else
 * launches one and polls its health. local_brain_startup chains an upgrade, a start and
 * use_local_brain at launch, and the downloading flag and child slot in LocalBrainState are shared
 * by all callers.
 */
#include "local_brain/local_brain_install.h"

#include "brain/brain_hooks.h"
#include "brain/brain_options.h"
#include "brain/endpoint_client.h"
#include "local_brain/runtime_archive.h"
#include "platform/events.h"
#include "support/runtime.h"

#include <cstdio>
#include <system_error>

namespace qm::local_brain {

namespace {

namespace fs = std::filesystem;

Error unverifiable(std::string_view what)
{
    return Error("这个版本没有设置" + std::string(what) + "的 SHA-256 校验值，无法安装本地大脑");
}

bool safe_inner_path(const fs::path& path)
{
    // Empty, absolute, "." and ".." paths are refused, as are empty components. "bin/server"
    // passes, while "./bin/server" and "bin/" (whose last component is empty) do not.
    if (path.empty() || path.is_absolute())
        return false;
    for (const auto& part : path) {
        if (part == ".." || part == "." || part.empty())
            return false;
    }
    return true;
}

// Unpacks into a sibling folder and renames the runtime folder into place only once it is
// complete, so a half runtime never counts as installed.
Result<void> unpack_runtime(const LocalBrainSettings& settings, const fs::path& archive)
{
    // A staging folder left by an earlier run is removed first, so its files cannot join the new
    // unpack.
    auto staging = settings.dir / (settings.runtime_folder().filename().string() + ".unpacking");
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    auto unpacked = unpack_tar_gz(archive, staging);
    auto cleanup = [&] { fs::remove_all(staging, ignored); };
    if (unpacked.is_error()) {
        cleanup();
        return unpacked;
    }
    auto server = staging / settings.server_path;
    std::error_code error;
    if (!fs::is_regular_file(server, error)) {
        cleanup();
        return Error("解压运行环境失败：压缩包里没有 " + settings.server_path.string());
    }
    fs::permissions(server, fs::perms(0755), error);
    if (error) {
        cleanup();
        return Error(error.message());
    }
    // What an interrupted older installation left has no server program: it is not kept.
    fs::remove_all(settings.runtime_folder(), ignored);
    // The first component of server_path is taken as the archive's top folder. With
    // "rt/bin/server", staging/rt becomes the runtime folder and cleanup removes the rest of
    // staging.
    fs::rename(staging / *settings.server_path.begin(), settings.runtime_folder(), error);
    cleanup();
    if (error)
        return Error("解压运行环境失败：" + error.message());
    return ok();
}

bool model_file_is_whole(const LocalBrainSettings& settings)
{
    std::error_code error;
    // Only the size is compared with model_size; the content is not hashed here.
    auto size = fs::file_size(settings.model_path(), error);
    return !error && size == settings.model_size;
}

}

Result<void> install_local_brain_now(LocalBrainState& state, const ProgressSink& progress)
{
    bool idle = false;
    // Only one install runs at a time. A caller arriving while downloading is set gets
    // installing_error at once, and FlagReset clears the flag on every later return.
    if (!state.downloading.compare_exchange_strong(idle, true))
        return Error(std::string(installing_error));
    struct FlagReset {
        std::atomic<bool>& flag;
        ~FlagReset() { flag.store(false, std::memory_order_release); }
    } reset { state.downloading };

    const auto& settings = state.settings;
    if (!safe_inner_path(settings.server_path))
        return Error("本地大脑的程序路径无效：" + settings.server_path.string());
    std::error_code error;
    bool need_runtime = !fs::is_regular_file(settings.server_program(), error);
    bool need_model = !model_file_is_whole(settings);
    // A SHA-256 is required only for the parts that will be downloaded. An installed runtime
    // therefore needs no hash set.
    if (need_runtime && !is_sha256_hex(settings.runtime.sha256))
        return unverifiable("运行环境");
    if (need_model && !is_sha256_hex(settings.model.sha256))
        return unverifiable("本地大脑模型");

    fs::create_directories(settings.dir, error);
    if (error)
        return Error("创建目录失败：" + error.message());

    // Only our own runtime serving the old model is stopped, never a process found by name.
    stop_servers_of_model(settings.server_program(), old_model_file, settings.stop_grace);

    if (need_runtime) {
        // The archive is removed whether unpacking worked or not. The unpack error is returned
        // only after that.
        auto archive = settings.runtime_archive();
        DownloadRequest request { settings.runtime.url, archive, settings.runtime.sha256,
            "下载运行环境", 0, settings.model_size, settings.model_size, settings.download_limits };
        TRY(download_verified(request, progress));
        auto unpacked = unpack_runtime(settings, archive);
        std::error_code ignored;
        fs::remove(archive, ignored);
        TRY(unpacked);
    }
    if (!model_file_is_whole(settings)) {
        DownloadRequest request { settings.model.url, settings.model_path(), settings.model.sha256,
            "下载本地大脑", 0, settings.model_size, settings.model_size, settings.download_limits };
        TRY(download_verified(request, progress));
    }
    std::error_code ignored;
    // The old model file is removed only once both the runtime and the model are in place.
    fs::remove(settings.old_model_path(), ignored);
    if (progress)
        progress({ "安装完成", settings.model_size, settings.model_size, 1.0 });
    return ok();
}

boost::asio::awaitable<Result<void>> install_local_brain(LocalBrainState& state, AppHandle app)
{
    auto* shell = app.shell;
    // The sink copies the shell pointer and drops progress when there is none. job and sink live
    // in this coroutine's frame for the whole offload.
    ProgressSink sink = [shell](const DownloadProgress& progress) {
        if (shell)
            emit_local_brain_progress(*shell, progress);
    };
    auto job = [&state, &sink] { return install_local_brain_now(state, sink); };
    auto installed = co_await app.runtime->offload(std::move(job));
    co_return installed;
}

boost::asio::awaitable<Result<void>> start_local_brain(LocalBrainState& state, Runtime& runtime)
{
    const auto& settings = state.settings;
    if (!is_local_brain_installed(settings))
        co_return Error("本地大脑尚未安装");
    auto url = settings.health_url();
    auto check = [&url, &settings] { return health_check(url, settings.health_deadline); };
    // A server already answering the health check is accepted, whether or not this program started
    // it.
    if (co_await runtime.offload(check))
        co_return ok();

    enum class Start { AlreadyRunning, Started };
    auto start = [&state, &settings]() -> Result<Start> {
        // The child slot is checked and filled under its lock, so two starts cannot both launch a
        // server. A child of ours that has not exited answers ok at once, without polling.
        return state.child.with_locked([&](std::optional<Child>& running) -> Result<Start> {
            if (running && !running->try_wait())
                return Start::AlreadyRunning;
            std::vector<std::string> arguments { "-m", settings.model_path().string(), "--host",
                "127.0.0.1", "--port", std::to_string(settings.port), "-c", "4096", "--jinja",
                "--sleep-idle-seconds", "300", "-ngl", "99" };
            auto program = settings.server_program();
            auto child = start_model_server(program, arguments, program.parent_path());
            if (child.is_error())
                return Error("启动本地大脑失败：" + child.error().message());
            running = child.release_value();
            return Start::Started;
        });
    };
    auto started = co_await runtime.offload(start);
    if (started.is_error())
        co_return started.release_error();
    if (started.value() == Start::AlreadyRunning)
        co_return ok();

    // Each poll waits health_interval first, so the wait is at most health_polls intervals plus
    // the checks' deadlines. For example, 20 polls of 0.5 s give about 10 s before the timeout
    // error.
    for (int poll = 0; poll < settings.health_polls; ++poll) {
        co_await Runtime::sleep_for(settings.health_interval);
        if (co_await runtime.offload(check))
            co_return ok();
    }
    co_return Error("本地大脑启动超时");
}

void use_local_brain(brain::BrainState& state, const LocalBrainSettings& settings)
{
    // A user's remote base_url is saved in user_endpoint before being replaced. When base_url
    // already names a local server nothing is saved, so an earlier user endpoint stays.
    auto& config = state.config;
    // The endpoint the user set is kept for when they choose one of its models again.
    if (config.base_url != settings.base_url() && !brain::names_local_server(config.base_url))
        config.user_endpoint
            = brain::EndpointSetting { config.base_url, config.model, config.ollama_native };
    config.onboarding_done = true;
    config.preferred_agent.reset();
    config.provider = "local";
    config.base_url = settings.base_url();
    config.model = std::string(local_model_file);
    config.api_key.clear();
    config.ollama_native = false;
    // Both callers here run this inside with_brain_lock. The change is saved at once.
    state.endpoint_retry_at = 0;
    brain::save_brain_config(state);
}

boost::asio::awaitable<void> local_brain_startup(AppHandle app)
{
    auto local = app.states ? app.states->try_get<LocalBrainState>() : nullptr;
    auto brain = app.states ? app.states->try_get<brain::BrainState>() : nullptr;
    if (!local || !brain || !app.runtime)
        co_return;
    const auto& settings = local->settings;

    std::error_code error;
    // The upgrade runs only when both the old model file and the server program exist but the
    // local brain does not count as installed.
    if (fs::is_regular_file(settings.old_model_path(), error)
        && fs::is_regular_file(settings.server_program(), error) && !is_local_brain_installed(settings)) {
        // The brain lock is held only to read the provider. It is released before the long
        // install.
        auto guard = co_await brain->mutex.lock();
        bool uses_local = brain->config.provider == "local";
        guard.unlock();
        if (uses_local) {
            platform::say_line(*app.shell, "我正在把本地大脑升级到更聪明的 4B 版本，下载完成后会自动连接～", "excited");
            auto installing = install_local_brain(*local, app);
            auto installed = co_await std::move(installing);
            // An upgrade failure is only logged. The installed check below then decides whether to
            // go on.
            if (installed.is_error())
                std::fprintf(stderr, "[local-brain] automatic 4B upgrade failed: %s\n",
                    installed.error().message().c_str());
        }
    }

    if (!is_local_brain_installed(settings))
        co_return;
    // Once the server starts, the brain is switched to it whatever provider was set before. The
    // page and the tray are then told.
    auto starting = start_local_brain(*local, *app.runtime);
    if ((co_await std::move(starting)).is_error())
        co_return;
    auto job = [&brain = *brain, &settings] { use_local_brain(brain, settings); };
    co_await brain::with_brain_lock(*app.runtime, *brain, std::move(job));
    brain::emit_brain_options_changed(*app.shell);
    brain::refresh_tray_menu(app);
}

}
