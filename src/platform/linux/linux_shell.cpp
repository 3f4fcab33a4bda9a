#include "platform/linux/linux_shell.h"

#include "platform/folders.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/instance_door.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/single_instance.h"
#include "support/thread_role.h"

#include <chrono>
#include <cstdio>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <memory>
#include <signal.h>
#include <string>

namespace qm::platform::linux_shell {

namespace {

gboolean on_exit_signal(gpointer data)
{
    static_cast<LinuxShell*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

}

int run(const ShellConfig& config, SetupStep setup, CommandHandler handler)
{
    return run_with_options(config, std::move(setup), std::move(handler), {});
}

int run_with_options(
    const ShellConfig& config, SetupStep setup, CommandHandler handler, ShellOptions options)
{
    // Before any state file is read: two copies would overwrite each other's files. A second
    // start asks the running copy to show its pet, as a desktop program does when started again.
    FileDescriptor door;
    if (auto folder = data_folder(config.identifier); !folder.is_error()) {
        auto lock = take_instance_lock(folder.value());
        if (lock.is_error()) {
            std::fprintf(stderr, "%s: %s; running without the single-instance lock\n",
                config.product_name.c_str(), lock.error().message().c_str());
        } else if (lock.value().other_instance) {
            auto pid = *lock.value().other_instance;
            auto running = pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string();
            auto asked = ask_running_copy_to_show(folder.value(), std::chrono::seconds(5));
            if (asked.is_error())
                std::fprintf(stderr,
                    "%s is already running%s; asking it to show Bibo failed: %s; this copy exits\n",
                    config.product_name.c_str(), running.c_str(), asked.error().message().c_str());
            else
                std::fprintf(stderr,
                    "%s is already running%s; asked it to show Bibo; this copy exits\n",
                    config.product_name.c_str(), running.c_str());
            return 0;
        } else if (auto opened = open_instance_door(folder.value()); opened.is_error()) {
            std::fprintf(stderr, "%s: %s; a second start cannot bring this one forward\n",
                config.product_name.c_str(), opened.error().message().c_str());
        } else {
            door = opened.release_value();
        }
    }

    // Without a GPU, Mesa's software rasteriser splits every frame among one thread per core;
    // for windows as small as ours, waking them all many times a second costs more than drawing
    // in the thread that asks. The web processes inherit this; a value the user set stays.
    g_setenv("LP_NUM_THREADS", "0", FALSE);
    // WebKit paints its layers with Skia on the GPU by default: GL textures and GPU painting
    // threads that cost a web process tens of MiB, while our pages are small enough to paint on
    // the CPU for no more time. WebGL canvases and the compositor stay on GL.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    // The clip pet's video frames are drawn into its own WebGL canvas, never by WebKit: its GL
    // video sink only adds a GL upload and colour conversion per frame, and textures that cost
    // the web process about 30 MiB.
    g_setenv("WEBKIT_GST_DISABLE_GL_SINK", "1", FALSE);
    // Every clip played builds a video pipeline whose frame-sized buffers glibc, raising its mmap
    // threshold to each one freed, would keep in arenas that never shrink (90 MiB more in five
    // minutes of play). A fixed threshold gives them back when freed; two arenas keep each
    // streaming thread from holding one of its own. Only with the sink above: the GL sink frees
    // and allocates such buffers every frame, which a fixed threshold turns into page faults.
    g_setenv("MALLOC_MMAP_THRESHOLD_", "262144", FALSE);
    g_setenv("MALLOC_ARENA_MAX", "2", FALSE);

    // Wayland gives programs neither global window positions nor the window list.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s: cannot open the X display (is DISPLAY set?)\n",
            config.product_name.c_str());
        return 1;
    }
    mark_main_thread();
    set_thread_role(ThreadRole::Main);

    // Lives until the process ends: detached threads may still call it after the loop is over.
    static std::unique_ptr<LinuxShell> shell;
    shell = std::make_unique<LinuxShell>(config, std::move(handler), std::move(options));
    g_unix_signal_add(SIGINT, on_exit_signal, shell.get());
    g_unix_signal_add(SIGTERM, on_exit_signal, shell.get());
    // A builder held up longer than this (a loaded machine, a plugin that hangs) is left to it:
    // the web process then builds the registry itself, as it would without one.
    shell->wait_for_media_registry(std::chrono::seconds(5));
    static std::unique_ptr<InstanceDoor> second_starts;
    if (door)
        second_starts
            = std::make_unique<InstanceDoor>(std::move(door), [] { shell->started_again(); });

    post_to_main([setup = std::move(setup)] {
        if (!shell->start(setup))
            gtk_main_quit();
    });
    gtk_main();

    // Every window still open hears that it closes, so that its last state is written.
    shell->close_all_windows();
    mark_loop_ended();
    // Nothing waits on this thread any more: what is left to save may be waited for here.
    set_thread_role(ThreadRole::Other);
    return shell->exit_code();
}

}
