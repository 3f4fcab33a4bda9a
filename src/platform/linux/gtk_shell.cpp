/*
 * Implements the Shell interface on GTK. Public calls from any thread hop to the main thread
 * through call_on_main or the liveness queue, then act on windows found in a map ordered by id.
 * start creates the configured windows and runs the setup step; only after that does it show them
 * and release page calls that arrived early. Page calls are also held while the media registry is
 * awaited. Page messages are JSON objects dispatched by kind to window operations, a report line,
 * a test console or the command handler. Events are queued and delivered in batches from the loop,
 * and closed windows stay in the map until an idle callback frees them.
 */
#include "platform/linux/gtk_shell.h"

#include "platform/linux/gtk_menu.h"
#include "platform/linux/linux_window.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/media_registry.h"
#include "platform/linux/page_channel.h"
#include "platform/linux/page_scheme.h"
#include "platform/linux/page_window_operations.h"
#include "platform/linux/tray_icon.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace qm::platform::linux_shell {

namespace {

// Shared wording for handle-based calls that find their window gone.
Error closed_window(const std::string& label)
{
    return Error("the window " + label + " is closed");
}

}

LinuxShell::LinuxShell(ShellConfig config, CommandHandler handler, ShellOptions options)
    : m_config(std::move(config))
    , m_handler(std::move(handler))
    , m_options(std::move(options))
    , m_trays(std::make_unique<TrayIcons>(m_config.product_name))
{
}

LinuxShell::~LinuxShell() = default;

WebKitWebContext* LinuxShell::web_context()
{
    // The web context is made on first use and then kept. Automation is decided once, from whether
    // test hooks are on at that moment.
    if (!m_context)
        m_context = make_page_context(test_hooks_enabled() ? Automation::On : Automation::Off);
    return m_context.get();
}

// ---------------------------------------------------------------------------------------------
// Windows and their handles

LinuxWindow* LinuxShell::open_window(std::uint64_t id) const
{
    auto found = m_windows.find(id);
    // Closed windows stay in the map until free_when_idle removes them, so every lookup filters
    // them out.
    if (found == m_windows.end() || found->second->closed())
        return nullptr;
    return found->second.get();
}

LinuxWindow* LinuxShell::open_window(std::string_view label) const
{
    // A linear scan in creation order. create_window_now refuses a label already held by an open
    // window, so at most one open window matches.
    for (auto& [id, window] : m_windows)
        if (!window->closed() && window->label() == label)
            return window.get();
    return nullptr;
}

std::vector<LinuxWindow*> LinuxShell::open_windows() const
{
    std::vector<LinuxWindow*> open;
    for (auto& [id, window] : m_windows)
        if (!window->closed())
            open.push_back(window.get());
    return open;
}

LinuxWindow* LinuxShell::active_window() const
{
    // The first active window in creation order wins.
    for (auto* window : open_windows())
        if (window->active())
            return window;
    return nullptr;
}

std::optional<Window> LinuxShell::window(std::string_view label)
{
    auto found = call_on_main<std::optional<Window>>([&]() -> Result<std::optional<Window>> {
        if (auto* window = open_window(label))
            return std::optional<Window>(Window(*this, window->label(), window->id()));
        return std::optional<Window> {};
    });
    // A failure of the main-thread call is folded into "no window", the same answer as an unknown
    // label.
    return found.is_error() ? std::nullopt : found.release_value();
}

Result<void> LinuxShell::with_window(
    const Window& handle, const std::function<void(NativeWindow&)>& work)
{
    return call_on_main<void>([&]() -> Result<void> {
        auto* window = open_window(handle.id());
        if (!window)
            return closed_window(handle.label());
        work(*window);
        return ok();
    });
}

Result<Window> LinuxShell::create_window(const WindowSpec& spec)
{
    return call_on_main<Window>([&]() { return create_window_now(spec); });
}

Result<Window> LinuxShell::create_window_now(const WindowSpec& spec)
{
    // The checks run in this order: empty label, zero width or height, label held by an open
    // window. A closed window's label may be reused.
    if (spec.label.empty())
        return Error("a window needs a label");
    if (spec.width == 0 || spec.height == 0)
        return Error("the window " + spec.label + " needs a size");
    if (open_window(spec.label))
        return Error("a window with the label " + spec.label + " already exists");

    // Ids start at 1 and only grow. The map therefore iterates in creation order, and an id is
    // never handed out twice, even after its window is freed.
    auto id = ++m_last_window_id;
    auto& window
        = *m_windows.emplace(id, std::make_unique<LinuxWindow>(*this, id, spec)).first->second;
    // Before start has finished the setup step, the window is built but not shown. It is shown
    // when start calls finish_initial_show.
    window.build(
        m_setup_done ? LinuxWindow::InitialShow::Now : LinuxWindow::InitialShow::AfterSetup);
    return Window(*this, spec.label, id);
}

void LinuxShell::free_when_idle(std::uint64_t id)
{
    // Posted rather than done at once, so the window is destroyed only after the signal it closed
    // in has returned.
    m_liveness.post([this, id] {
        auto found = m_windows.find(id);
        if (found == m_windows.end())
            return;
        // Out of the map before it goes: taking its widgets down may run code that looks there.
        auto window = std::move(found->second);
        // The moved-out pointer destroys the window when this lambda ends, by which time the map
        // no longer lists it.
        m_windows.erase(found);
    });
}

void LinuxShell::close_all_windows()
{
    // open_windows returns a snapshot, so closing windows does not disturb this walk. Closed
    // windows leave the map only later, from the loop.
    for (auto* window : open_windows())
        window->close_now(LinuxWindow::Closing::Program);
}

// ---------------------------------------------------------------------------------------------
// Monitors

std::vector<Monitor> LinuxShell::monitors_now() const
{
    std::vector<Monitor> monitors;
    auto* display = gdk_display_get_default();
    if (!display)
        return monitors;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        auto* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        // Position and size are converted by to_physical with each monitor's own integer scale
        // factor.
        double scale = gdk_monitor_get_scale_factor(monitor);
        const char* model = gdk_monitor_get_model(monitor);
        // A monitor without a model string is named by its index, as "monitor-0" or "monitor-1".
        // Two monitors with the same model string get the same name.
        monitors.push_back({
            model && *model ? std::string(model) : "monitor-" + std::to_string(i),
            { to_physical(geometry.x, scale), to_physical(geometry.y, scale) },
            { std::uint32_t(to_physical(geometry.width, scale)),
                std::uint32_t(to_physical(geometry.height, scale)) },
            scale,
        });
    }
    return monitors;
}

std::optional<Monitor> LinuxShell::primary_now() const
{
    auto* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    auto* primary = gdk_display_get_primary_monitor(display);
    int count = gdk_display_get_n_monitors(display);
    auto monitors = monitors_now();
    // Finds the primary GdkMonitor by index in the list just built, which monitors_now fills in
    // GDK's index order. Yields nullopt when no monitor matches the primary.
    for (int i = 0; i < count && std::size_t(i) < monitors.size(); ++i)
        if (gdk_display_get_monitor(display, i) == primary)
            return monitors[std::size_t(i)];
    return std::nullopt;
}

Result<std::vector<Monitor>> LinuxShell::monitors()
{
    return call_on_main<std::vector<Monitor>>(
        [this]() -> Result<std::vector<Monitor>> { return monitors_now(); });
}

Result<std::optional<Monitor>> LinuxShell::primary_monitor()
{
    return call_on_main<std::optional<Monitor>>(
        [this]() -> Result<std::optional<Monitor>> { return primary_now(); });
}

// ---------------------------------------------------------------------------------------------
// The tray and menus

Result<void> LinuxShell::create_tray(TraySpec spec)
{
    return call_on_main<void>([&]() { return m_trays->create(std::move(spec)); });
}

Result<void> LinuxShell::set_tray_menu(std::string_view tray_id, Menu menu)
{
    return call_on_main<void>([&]() { return m_trays->set_menu(tray_id, menu); });
}

Result<void> LinuxShell::popup_menu(std::string_view window_label, Menu menu, MenuHandler handler)
{
    return call_on_main<void>([&]() -> Result<void> {
        auto* window = open_window(window_label);
        if (!window || !window->gdk_window())
            return Error("no window with the label " + std::string(window_label));
        // Replacing m_popup drops the previous menu's reference, so the shell keeps at most one
        // popup alive.
        m_popup = popup_at_pointer(window->gdk_window(), menu, handler);
        return ok();
    });
}

// ---------------------------------------------------------------------------------------------
// Events

void LinuxShell::emit(std::string_view event, std::string payload_json)
{
    emit_to({}, event, std::move(payload_json));
}

void LinuxShell::emit_to(std::string_view label, std::string_view event, std::string payload_json)
{
    // A delivery is posted only when push reports true. deliver_events then takes everything
    // queued at once, so one posted delivery can carry many events.
    if (m_events.push({ std::string(label), std::string(event), std::move(payload_json) }))
        m_liveness.post([this] { deliver_events(); });
}

void LinuxShell::deliver_events()
{
    auto events = m_events.take();
    // Each open window receives only the entries meant for its label, all from the same batch.
    for (auto* window : open_windows())
        window->deliver(PageInbox::entries_for(events, window->label()));
}

// ---------------------------------------------------------------------------------------------
// The loop

void LinuxShell::run_on_main(std::function<void()> work) { m_liveness.post(std::move(work)); }

void LinuxShell::on_started_again(std::function<void()> handler)
{
    std::lock_guard lock(m_started_again_mutex);
    m_on_started_again = std::move(handler);
}

void LinuxShell::started_again()
{
    // The handler is copied under the lock and called outside it, so it may itself call
    // on_started_again without deadlocking.
    std::function<void()> handler;
    {
        std::lock_guard lock(m_started_again_mutex);
        handler = m_on_started_again;
    }
    // Before the setup step has given a handler there is nothing to bring forward yet: the pet
    // window appears by itself once it is placed.
    if (handler)
        handler();
}

bool LinuxShell::request_exit(int code)
{
    // Once the loop has ended, nothing would run the posted work, so the request is refused.
    if (loop_ended())
        return false;
    m_liveness.post([this, code] {
        // Only the first request's code is kept, and each request still quits the loop. For
        // example, request_exit(3) followed by request_exit(0) exits with 3.
        if (!m_exit_requested) {
            m_exit_requested = true;
            m_exit_code = code;
        }
        gtk_main_quit();
    });
    return true;
}

bool LinuxShell::start(const SetupStep& setup)
{
    for (auto& spec : m_config.windows) {
        // A window that cannot be created is reported and skipped, and start goes on with the rest
        // and the setup step.
        if (auto created = create_window_now(spec); created.is_error())
            std::fprintf(stderr, "cannot create the window %s: %s\n", spec.label.c_str(),
                created.error().message().c_str());
    }
    auto done = setup(*this);
    if (done.is_error()) {
        std::fprintf(stderr, "Failed to setup app: %s\n", done.error().message().c_str());
        // A failed setup records exit code 101. m_setup_done stays false, so page calls remain
        // held.
        m_exit_requested = true;
        m_exit_code = 101;
        return false;
    }
    m_setup_done = true;
    // Shown only now, so that the window manager maps them where the setup placed them.
    for (auto* window : open_windows())
        window->finish_initial_show();
    // Released only after the windows are shown. Calls stay held if a media registry wait is still
    // running.
    release_pending_calls();
    return true;
}

void LinuxShell::wait_for_media_registry(std::chrono::milliseconds limit)
{
    // Page calls are held from here until media_registry_ready runs, which
    // when_media_registry_ready is asked to bring about within the limit.
    m_media_registry_ready = false;
    when_media_registry_ready(m_liveness.while_alive([this] { media_registry_ready(); }), limit);
}

void LinuxShell::media_registry_ready()
{
    m_media_registry_ready = true;
    release_pending_calls();
}

void LinuxShell::release_pending_calls()
{
    if (calls_held())
        return;
    // Moved out first, so this loop walks its own list even if handling a call appends to
    // m_pending_calls.
    auto pending = std::move(m_pending_calls);
    for (auto& call : pending) {
        if (auto* window = open_window(call.window_id))
            handle_page_message(*window, call.message, call.reply, call.context);
        else
            webkit_script_message_reply_return_error_message(call.reply, "the window is closed");
        // Each held call owned one reference to its reply and one to its context, taken when it
        // was queued. Both are released whether the call was answered or refused.
        webkit_script_message_reply_unref(call.reply);
        g_object_unref(call.context);
    }
}

// ---------------------------------------------------------------------------------------------
// Page messages

void LinuxShell::handle_page_message(LinuxWindow& window, const std::string& message,
    WebKitScriptMessageReply* reply, JSCContext* context)
{
    if (calls_held()) {
        // Nothing from a page is handled before the setup step has returned, nor on a first start
        // before the media registry is built: a page that played a clip meanwhile would have its
        // web process build another one from the start.
        m_pending_calls.push_back({ window.id(), message, webkit_script_message_reply_ref(reply),
            JSC_CONTEXT(g_object_ref(context)) });
        return;
    }
    auto responder = make_page_responder(reply, context);
    std::string kind;
    std::string name;
    std::string arguments;
    try {
        // The message must be a JSON object with string fields kind, name and args. args is itself
        // a string, not a nested object, as in {"kind":"invoke","name":"x","args":"{}"}. A missing
        // or non-string field rejects the call.
        auto parsed = nlohmann::json::parse(message);
        kind = parsed.at("kind").get<std::string>();
        name = parsed.at("name").get<std::string>();
        arguments = parsed.at("args").get<std::string>();
    } catch (const std::exception&) {
        responder->reject("the page sent a malformed message");
        return;
    }
    if (kind == "window")
        return run_page_window_operation(*this, window, name, arguments, *responder);
    // The one line a page may put on standard error, in every build: what the pet page's
    // watchdog says when it brings a vanished pet back.
    if (kind == "report") {
        if (auto line = page_report_line(arguments)) {
            std::fprintf(stderr, "%s\n", line->c_str());
            std::fflush(stderr);
        }
        return responder->resolve("null");
    }
    // Console lines are printed only when test hooks are on. Otherwise a console message falls
    // through and is rejected as malformed.
    if (kind == "console" && test_hooks_enabled()) {
        std::printf("[page %s] %s: %s\n", window.label().c_str(), name.c_str(), arguments.c_str());
        std::fflush(stdout);
        return responder->resolve("null");
    }
    if (kind != "invoke")
        return responder->reject("the page sent a malformed message");

    bool known = false;
    try {
        // A missing handler counts as an unknown command. An exception thrown by the handler
        // becomes a rejection carrying its message.
        known = m_handler && m_handler(PageCall { name, arguments, window.label(), responder });
    } catch (const std::exception& error) {
        responder->reject(error.what());
        return;
    }
    // The handler returning false means it did not know the name, for example "Command foo not
    // found".
    if (!known)
        responder->reject("Command " + name + " not found");
}

}
