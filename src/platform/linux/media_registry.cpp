#include "platform/linux/media_registry.h"

#include "support/file_descriptor.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::platform::linux_shell {

namespace {

// Reaches end-of-file when the process building the registry has ended.
FileDescriptor& warmup_done()
{
    static FileDescriptor done;
    return done;
}

[[noreturn]] void build_registry()
{
    // The same library the web processes load, so the same registry file: GStreamer finds it from
    // the same environment (GST_REGISTRY, else the user's cache folder).
    using InitCheck = int (*)(int*, char***, void**);
    if (void* gstreamer = ::dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_LOCAL))
        if (auto init = reinterpret_cast<InitCheck>(::dlsym(gstreamer, "gst_init_check")))
            init(nullptr, nullptr, nullptr);
    ::_exit(0);
}

struct Waiter {
    std::function<void()> ready;
    guint watch { 0 };
    guint timer { 0 };
};

// From the source that fired, which has been cleared and is removed by its own return.
void finish(Waiter* waiter)
{
    if (waiter->watch)
        g_source_remove(waiter->watch);
    if (waiter->timer)
        g_source_remove(waiter->timer);
    auto ready = std::move(waiter->ready);
    delete waiter;
    warmup_done().reset();
    ready();
}

}

void start_media_registry_warmup()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    FileDescriptor read_end(ends[0]);
    FileDescriptor write_end(ends[1]);
    // A fork copies only the calling thread. The one other thread by now is JavaScriptCore's,
    // started by its library and waiting for work; glibc makes the loader and malloc whole again
    // in the child, which needs nothing else. Twice, so that the builder is nobody's child here and
    // is never left a zombie: the first child ends at once and is reaped below. The builder holds
    // the write end until it ends (the scanner it runs does not: close-on-exec).
    pid_t child = ::fork();
    if (child < 0)
        return;
    if (child == 0) {
        read_end.reset();
        if (::fork() == 0)
            build_registry();
        ::_exit(0);
    }
    write_end.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    warmup_done() = std::move(read_end);
}

void when_media_registry_ready(std::function<void()> ready, std::chrono::milliseconds limit)
{
    auto& done = warmup_done();
    if (!done) {
        g_idle_add_once(
            [](gpointer data) {
                std::unique_ptr<std::function<void()>> call(
                    static_cast<std::function<void()>*>(data));
                (*call)();
            },
            new std::function<void()>(std::move(ready)));
        return;
    }
    auto* waiter = new Waiter { std::move(ready) };
    waiter->watch = g_unix_fd_add(
        done.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](int fd, GIOCondition, gpointer data) -> gboolean {
            char byte;
            if (::read(fd, &byte, 1) < 0 && errno == EINTR)
                return G_SOURCE_CONTINUE;
            auto* waiter = static_cast<Waiter*>(data);
            waiter->watch = 0;
            finish(waiter);
            return G_SOURCE_REMOVE;
        },
        waiter);
    waiter->timer = g_timeout_add(
        guint(limit.count()),
        [](gpointer data) -> gboolean {
            auto* waiter = static_cast<Waiter*>(data);
            waiter->timer = 0;
            finish(waiter);
            return G_SOURCE_REMOVE;
        },
        waiter);
}

}
