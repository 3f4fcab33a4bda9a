#include "app/run.h"

#include "app/app_config.h"
#include "app/call_points.h"
#include "app/setup.h"
#include "petcore/pet_record.h"
#include "support/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <pthread.h>

namespace qm::app {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct ContextBuild {
    std::optional<platform::ShellConfig> config;
    std::string failure;
};

void* build_context(void* argument)
{
    auto* build = static_cast<ContextBuild*>(argument);
    try {
        build->config = shell_config();
    } catch (const std::exception& error) {
        build->failure = error.what();
    }
    return nullptr;
}

// The configuration is built on a thread of its own with a large stack, as its size is not
// bounded by what the main thread happens to have.
platform::ShellConfig build_context_on_big_stack()
{
    ContextBuild build;
    pthread_attr_t attributes;
    pthread_t thread;
    if (::pthread_attr_init(&attributes) != 0
        || ::pthread_attr_setstacksize(&attributes, context_stack_size) != 0
        || ::pthread_create(&thread, &attributes, build_context, &build) != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    ::pthread_attr_destroy(&attributes);
    ::pthread_join(thread, nullptr);
    if (!build.config) {
        std::fprintf(stderr, "failed to build the generated application context: %s\n",
            build.failure.c_str());
        std::exit(101);
    }
    return std::move(*build.config);
}

}

int run(const ShellRunner& run_shell)
{
    // Everything here lives until the process ends: detached tasks and the life-tick thread
    // hold on to it.
    static ManagedStates states;
    static Runtime runtime;
    static AppHandle app { nullptr, &states, &runtime };

    call_points::install_autostart_plugin(app);
    call_points::install_updater_plugin(app);
    auto setup = [](platform::Shell& shell) -> Result<void> {
        app.shell = &shell;
        return setup_app(app);
    };
    auto dispatcher = call_points::command_dispatcher(app);

    auto config = build_context_on_big_stack();
    int code = 101;
    try {
        code = run_shell(config, setup, std::move(dispatcher));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error while running the application: %s\n", error.what());
    }
    // The pet's latest changes may still be on their way to the disk, and what they promised
    // must be what the next start reads.
    if (auto pet = states.try_get<petcore::AppState>())
        (void)pet->flush();
    return code;
}

}
