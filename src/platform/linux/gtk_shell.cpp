#include "platform/linux/gtk_shell.h"

#include "platform/linux/desktop/click_through.h"
#include "platform/linux/embedded_pages.h"
#include "platform/linux/gtk_menu.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/page_channel.h"
#include "platform/linux/page_window_operations.h"
#include "platform/linux/x11_drag.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <nlohmann/json.hpp>

namespace qm::platform::linux_shell {

namespace {

// Test builds carry the hooks the end-to-end tests drive (page console on standard output, a
// bridge probe, WebKit automation), but switch them on only when the test harness asks, so the
// program a user starts from the same build has none of them.
bool test_hooks_enabled()
{
#ifdef QM_WEBKIT_AUTOMATION
    static const bool enabled = [] {
        const char* value = std::getenv("QM_TEST_HOOKS");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
#else
    return false;
#endif
}

#ifdef QM_PAGE_TEST_SEAM
// Builds for the end-to-end tests hand the pages a fixed clock offset and chance draws from
// QM_PAGE_SEAM (a JSON object, see web/src/pet/test_seam.js); anything else is ignored.
std::string page_seam_script()
{
    const char* value = std::getenv("QM_PAGE_SEAM");
    if (value == nullptr)
        return {};
    auto setting = nlohmann::json::parse(value, nullptr, false);
    if (!setting.is_object()) {
        g_warning("QM_PAGE_SEAM is not a JSON object; ignored");
        return {};
    }
    return "Object.defineProperty(globalThis, '__quillmossPageSeam', { value: Object.freeze("
        + setting.dump() + ") });\n";
}
#endif

constexpr const char* page_scheme = "quillmoss";
constexpr std::string_view page_origin = "quillmoss://localhost/";
// How often the page is asked, how long it may take to answer, and how many fresh starts of its
// web process an hour allows before the window is left as it is.
constexpr guint page_watch_interval_s = 5;
constexpr gint64 page_answer_limit_us = gint64(30) * G_USEC_PER_SEC;
constexpr gint64 page_reload_window_us = gint64(3600) * G_USEC_PER_SEC;
constexpr std::size_t page_reloads_allowed = 5;
// A page that never finishes loading must not hold events without end.
constexpr std::size_t held_events_kept = 256;
#ifdef QM_DEV_SERVER_URL
constexpr std::string_view dev_server_origin = QM_DEV_SERVER_URL "/";
#endif
constexpr std::string_view watcher_name = "org.kde.StatusNotifierWatcher";

Error closed_window(const std::string& label)
{
    return Error("the window " + label + " is closed");
}

std::int32_t to_physical(double logical, double scale)
{
    return std::int32_t(std::lround(logical * scale));
}

guint32 server_time(GdkWindow* window)
{
    return window ? gdk_x11_get_server_time(window) : GDK_CURRENT_TIME;
}

bool tray_host_present()
{
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* answer
        = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", watcher_name.data()),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!answer) {
        g_clear_error(&error);
        return false;
    }
    gboolean present = FALSE;
    g_variant_get(answer, "(b)", &present);
    g_variant_unref(answer);
    return present;
}

// Without a tray host AppIndicator falls back to a GtkStatusIcon, which crashes inside the library
// when the icon comes from a theme path; desktops without a host simply get no icon.
void disable_status_icon_fallback()
{
    static bool done = false;
    if (std::exchange(done, true))
        return;
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
}

void serve_page(WebKitURISchemeRequest* request, gpointer)
{
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    auto respond = [&](int status, std::string_view type, std::string body) {
        auto* bytes = g_bytes_new(body.data(), body.size());
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), gint64(body.size())));
        webkit_uri_scheme_response_set_status(response.get(), guint(status), nullptr);
        webkit_uri_scheme_response_set_content_type(response.get(), std::string(type).c_str());
        // Fetch answers of a custom scheme carry only the headers set here; WebAssembly's
        // streaming compile reads the type from the Content-Type header. The response owns them.
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", std::string(type).c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    };
    auto* file = find_embedded_file(path);
    if (!file)
        return respond(404, "text/plain", "not found: " + path);
    auto bytes = read_embedded_file(*file);
    if (bytes.is_error())
        return respond(500, "text/plain", bytes.error().message());
    respond(200, mime_type_for(path), bytes.release_value());
}

}

// AppIndicator tries to register with the tray host again only when its menu changes, and not at
// all once it began without a bus connection, which on a loaded machine it sometimes does (GLib's
// critical "g_dbus_proxy_new: assertion ... failed"): the icon never shows. So the shell looks a
// while after each start and makes the indicator anew while a host is there and it has not
// registered. The one it gives up stays on the bus at its path, so each new one takes an id of its
// own.
struct LinuxShell::Tray {
    static constexpr guint check_seconds = 15;
    static constexpr int most_checks = 8;

    GObjectPtr<AppIndicator> indicator;
    GObjectPtr<GtkWidget> menu;
    MenuHandler handler;
    std::string name;
    std::string icon_name;
    std::string icon_folder;
    std::string title;
    bool registered { false };
    int checks { 0 };
    int made { 0 };
    guint check_source { 0 };

    Tray() = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray()
    {
        if (check_source)
            g_source_remove(check_source);
    }

    void make_indicator()
    {
        if (indicator) {
            // Its registration may still be under way: should it end, the host hides a passive item.
            g_signal_handlers_disconnect_by_data(indicator.get(), this);
            app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
        }
        auto id = made++ ? name + "-" + std::to_string(made) : name;
        indicator.reset(app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
        // Once registered, the indicator registers again by itself when the host comes back.
        g_signal_connect(indicator.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
            G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                if (connected)
                    static_cast<Tray*>(self)->registered = true;
            }),
            this);
        if (!icon_folder.empty())
            app_indicator_set_icon_theme_path(indicator.get(), icon_folder.c_str());
        app_indicator_set_title(indicator.get(), title.c_str());
        app_indicator_set_menu(indicator.get(), GTK_MENU(menu.get()));
        app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    }

    void watch_registration()
    {
        check_source = g_timeout_add_seconds(check_seconds,
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<Tray*>(data);
                if (self->registered || ++self->checks > most_checks) {
                    self->check_source = 0;
                    return G_SOURCE_REMOVE;
                }
                if (tray_host_present()) {
                    std::fprintf(stderr, "[tray] the tray icon has not registered with the tray host; registering it anew\n");
                    self->make_indicator();
                }
                return G_SOURCE_CONTINUE;
            },
            this);
    }
};

// ---------------------------------------------------------------------------------------------
// Windows

LinuxWindow::LinuxWindow(LinuxShell& shell, std::uint64_t id, WindowSpec spec)
    : m_shell(shell)
    , m_id(id)
    , m_spec(std::move(spec))
{
}

LinuxWindow::~LinuxWindow() { stop_watching_page(); }

void LinuxWindow::build(InitialShow show)
{
    note_keyboard_holder();
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, m_spec.title.c_str());
    gtk_window_set_default_size(window, gint(m_spec.width), gint(m_spec.height));
    gtk_window_set_resizable(window, m_spec.resizable);
    gtk_window_set_decorated(window, m_spec.decorations);
    gtk_window_set_keep_above(window, m_spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, m_spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, m_spec.skip_taskbar);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_window_set_focus_on_map(window, m_spec.focused);
    gtk_window_set_deletable(window, m_spec.closable);
    if (m_spec.centered)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (m_spec.transparent) {
        // Without an RGBA visual (no compositing screen) the window is simply opaque.
        if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window)))
            gtk_widget_set_visual(m_window, visual);
        gtk_widget_set_app_paintable(m_window, TRUE);
    }
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure_event), this);
    g_signal_connect(m_window, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(m_window, "map", G_CALLBACK(on_map_changed), this);
    g_signal_connect(m_window, "unmap", G_CALLBACK(on_map_changed), this);

    m_content.reset(webkit_user_content_manager_new());
    auto hooks = test_hooks_enabled() ? TestHooks::On : TestHooks::Off;
    auto script = channel_script(m_spec.label, hooks) + m_shell.options().extra_page_script;
#ifdef QM_PAGE_TEST_SEAM
    script += page_seam_script();
#endif
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content.get(), user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        m_content.get(), channel_name, nullptr);
    g_signal_connect(m_content.get(), "script-message-with-reply-received::quillmoss",
        G_CALLBACK(on_script_message), this);

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    g_object_set(settings.get(), "enable-webgl", TRUE, "javascript-can-open-windows-automatically",
        FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);
    if (test_hooks_enabled())
        g_object_set(settings.get(), "enable-developer-extras", TRUE, nullptr);
    // Every window gets a web process of its own (no related view): when a window closes, its
    // process ends and takes the page's memory with it. A page closed inside a shared process
    // left several MiB behind on every opening of the room window.
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_shell.web_context(),
        "user-content-manager", m_content.get(), "settings", settings.get(), nullptr));
    if (m_spec.transparent) {
        GdkRGBA clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(m_view, &clear);
    }
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(m_view, "button-release-event", G_CALLBACK(on_button_release), this);
    // The pages draw their own menus; WebKit's (reload, inspect) has no place on a pet.
    g_signal_connect(m_view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                        gpointer) -> gboolean { return TRUE; }),
        nullptr);
    g_signal_connect(m_view, "permission-request",
        G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
            webkit_permission_request_deny(request);
            return TRUE;
        }),
        nullptr);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    webkit_web_view_load_uri(m_view, m_shell.page_url(m_spec.page).c_str());
    watch_page();

    gtk_widget_show(GTK_WIDGET(m_view));
    gtk_widget_realize(m_window);
    m_last_reported = position_now();
    m_show_pending = m_spec.visibility == Visibility::Shown;
    if (show == InitialShow::Now)
        finish_initial_show();
}

void LinuxWindow::finish_initial_show()
{
    if (!std::exchange(m_show_pending, false) || m_closed)
        return;
    gtk_widget_show_all(m_window);
    if (m_spec.focused)
        gtk_window_present_with_time(GTK_WINDOW(m_window), server_time(gdk_window()));
}

GdkWindow* LinuxWindow::gdk_window() const
{
    return m_window ? gtk_widget_get_window(m_window) : nullptr;
}

bool LinuxWindow::active() const
{
    return m_window && gtk_window_is_active(GTK_WINDOW(m_window));
}

void LinuxWindow::note_keyboard_holder()
{
    if (auto* active = m_shell.active_window_now(); active && active != this)
        m_focus_from = active->label();
}

double LinuxWindow::scale_factor() const
{
    return m_window ? gtk_widget_get_scale_factor(m_window) : 1.0;
}

Point LinuxWindow::position_now() const
{
    gint x = 0;
    gint y = 0;
    // North-west gravity: the outer (frame) corner, in root coordinates.
    gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
    double scale = scale_factor();
    return { to_physical(x, scale), to_physical(y, scale) };
}

Size LinuxWindow::size_now() const
{
    double scale = scale_factor();
    if (auto* gdk = gdk_window(); gdk && gtk_widget_get_mapped(m_window)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return { std::uint32_t(to_physical(frame.width, scale)),
            std::uint32_t(to_physical(frame.height, scale)) };
    }
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
    return { std::uint32_t(to_physical(width, scale)), std::uint32_t(to_physical(height, scale)) };
}

void LinuxWindow::on_realize(GtkWidget* widget, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    auto& spec = self->m_spec;
    int functions = GDK_FUNC_MOVE;
    if (spec.resizable)
        functions |= GDK_FUNC_RESIZE;
    if (spec.minimizable)
        functions |= GDK_FUNC_MINIMIZE;
    if (spec.maximizable)
        functions |= GDK_FUNC_MAXIMIZE;
    if (spec.closable)
        functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(functions));
}

gboolean LinuxWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    if (self->m_spec.closable)
        self->close_now(true);
    return TRUE;
}

gboolean LinuxWindow::on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer data)
{
    static_cast<LinuxWindow*>(data)->report_position();
    return FALSE;
}

void LinuxWindow::report_position()
{
    auto position = position_now();
    if (m_last_reported == position)
        return;
    m_last_reported = position;
    m_shell.emit_to(m_spec.label, moved_event, point_json(position).dump());
    std::function<void(Point)> handler;
    {
        std::lock_guard lock(m_handlers_mutex);
        handler = m_on_moved;
    }
    if (handler)
        handler(position);
}

gboolean LinuxWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    if (event->type == GDK_BUTTON_PRESS)
        self->m_last_press
            = Press { event->button, gint(event->x_root), gint(event->y_root), event->time };
    // A right click opens the pet's chat bar: the window takes the keyboard with the click's own
    // time, so the window manager's focus-stealing rules let it and the user can type at once.
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_SECONDARY)
        gtk_window_present_with_time(GTK_WINDOW(self->m_window), event->time);
    return FALSE;
}

gboolean LinuxWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data)
{
    // Not the release handed to the view after a move the window manager ran: that one says
    // where the move ended, which the window already stands at.
    if (!event->send_event)
        static_cast<LinuxWindow*>(data)->m_last_release
            = Press { event->button, gint(event->x_root), gint(event->y_root), event->time };
    return FALSE;
}

gboolean LinuxWindow::on_script_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    std::string message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = text;
        g_free(text);
    }
    self->m_shell.handle_page_message(*self, message, reply, jsc_value_get_context(value));
    return TRUE;
}

gboolean LinuxWindow::on_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
        && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri
        && self->m_shell.navigation_allowed(uri))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* LinuxWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

void LinuxWindow::on_map_changed(GtkWidget* widget, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    bool shown = gtk_widget_get_mapped(widget);
    if (shown)
        self->start_page_timer();
    else
        self->stop_watching_page();
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(self->m_handlers_mutex);
        handler = self->m_on_shown;
    }
    if (handler && !self->m_closed)
        handler(shown);
}

void LinuxWindow::watch_page()
{
    m_page_watch = std::make_shared<PageWatch>();
    if (gtk_widget_get_mapped(m_window))
        start_page_timer();
}

void LinuxWindow::start_page_timer()
{
    if (m_page_watch_timer || !m_page_watch || m_closed)
        return;
    m_page_watch_timer = g_timeout_add_seconds(
        page_watch_interval_s,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<LinuxWindow*>(data);
            auto& watch = *self->m_page_watch;
            if (self->m_closed || !self->m_view || !watch.loaded)
                return G_SOURCE_CONTINUE;
            auto now = g_get_monotonic_time();
            if (watch.asked_at) {
                if (now - watch.asked_at >= page_answer_limit_us) {
                    watch.asked_at = 0;
                    std::fprintf(stderr,
                        "[watchdog] the %s page has not answered for %lld s; starting its web "
                        "process again\n",
                        self->m_spec.label.c_str(),
                        (long long)(page_answer_limit_us / G_USEC_PER_SEC));
                    // Ends in web-process-terminated, which loads the page again.
                    webkit_web_view_terminate_web_process(self->m_view);
                }
                return G_SOURCE_CONTINUE;
            }
            watch.asked_at = now;
            // The answer may come after the window is gone: it holds the watch, not the window.
            webkit_web_view_evaluate_javascript(
                self->m_view, "0", -1, nullptr, nullptr, nullptr,
                +[](GObject* view, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<std::shared_ptr<PageWatch>> watch(
                        static_cast<std::shared_ptr<PageWatch>*>(data));
                    if (auto* value = webkit_web_view_evaluate_javascript_finish(
                            WEBKIT_WEB_VIEW(view), result, nullptr))
                        g_object_unref(value);
                    // Answered, or failed because the process went away: either way no longer
                    // waiting on this question.
                    (*watch)->asked_at = 0;
                },
                new std::shared_ptr<PageWatch>(self->m_page_watch));
            return G_SOURCE_CONTINUE;
        },
        this);
}

void LinuxWindow::stop_watching_page()
{
    if (m_page_watch_timer)
        g_source_remove(std::exchange(m_page_watch_timer, 0));
}

void LinuxWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && self->m_page_watch)
        self->m_page_watch->loaded = true;
    if (event == WEBKIT_LOAD_STARTED) {
        self->m_page_loaded = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        self->m_page_loaded = true;
        std::vector<std::string> held(std::make_move_iterator(self->m_held_events.begin()),
            std::make_move_iterator(self->m_held_events.end()));
        self->m_held_events.clear();
        self->deliver(std::move(held));
    }
}

void LinuxWindow::deliver(std::vector<std::string> events)
{
    if (events.empty() || m_closed || !m_view)
        return;
    if (!m_page_loaded) {
        for (auto& event : events)
            m_held_events.push_back(std::move(event));
        while (m_held_events.size() > held_events_kept)
            m_held_events.pop_front();
        return;
    }
    // One script per batch: the page runs the listeners in the order sent.
    std::string script = "globalThis.__quillmoss&&globalThis.__quillmoss.deliver([";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0)
            script += ',';
        script += events[i];
    }
    script += "]);";
    webkit_web_view_evaluate_javascript(
        m_view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void LinuxWindow::on_web_process_terminated(
    WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    if (self->m_closed || view != self->m_view)
        return;
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        self->reload_page("ended unexpectedly");
        break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        self->reload_page("went over its memory limit");
        break;
    default:
        self->reload_page("was ended");
        break;
    }
}

void LinuxWindow::reload_page(const char* why)
{
    auto now = g_get_monotonic_time();
    std::erase_if(m_reloads, [now](gint64 at) { return now - at >= page_reload_window_us; });
    if (m_reloads.size() >= page_reloads_allowed) {
        std::fprintf(stderr,
            "[watchdog] the %s page's web process %s; it was started again %zu times this hour, "
            "so the window stays empty until the next start\n",
            m_spec.label.c_str(), why, m_reloads.size());
        return;
    }
    m_reloads.push_back(now);
    if (m_page_watch)
        *m_page_watch = {};
    std::fprintf(stderr, "[watchdog] the %s page's web process %s; loading the page again\n",
        m_spec.label.c_str(), why);
    // The new page starts out believing the window takes the mouse and sends only changes: a
    // window the old page had made click-through would pass every press on the pet to the desktop.
    linux_desktop::set_click_through(m_window, false);
    webkit_web_view_load_uri(m_view, m_shell.page_url(m_spec.page).c_str());
}

void LinuxWindow::close_now(bool destroy)
{
    if (m_closed.exchange(true))
        return;
    stop_watching_page();
    std::function<void()> handler;
    {
        std::lock_guard lock(m_handlers_mutex);
        handler = std::move(m_on_closing);
    }
    if (handler)
        handler();
    if (destroy && m_window) {
        bool had_keyboard = active();
        // Destroyed from the loop, not here: the close may come from this window's own page,
        // inside one of its webview's signals.
        gtk_widget_hide(m_window);
        if (auto* back = had_keyboard ? m_shell.window_now(m_focus_from) : nullptr;
            back && gtk_widget_get_visible(back->m_window))
            (void)back->set_focus();
        auto* window = std::exchange(m_window, nullptr);
        m_view = nullptr;
        post_to_main([window] { gtk_widget_destroy(window); });
    }
}

Result<void> LinuxWindow::set_size_logical(std::uint32_t width, std::uint32_t height)
{
    if (width == 0 || height == 0 || width > 100000 || height > 100000)
        return Error("the window size must be between 1 and 100000 pixels");
    gtk_window_resize(GTK_WINDOW(m_window), gint(width), gint(height));
    return ok();
}

Result<void> LinuxWindow::start_dragging()
{
    // The page asks only after the pointer has moved a few pixels: by then the button may be up
    // again, and a move started after the release would follow the pointer until the next click.
    if (!m_last_press)
        return Error("dragging starts only while the first mouse button is held on the window");
    MoveWatch watch;
    // The window manager sends no configure event while it moves the window: without these
    // reports the page would go on placing its click-through on the spot the drag began.
    watch.step = [this] {
        if (!m_closed && m_window)
            report_position();
    };
    watch.released = [this](int root_x, int root_y) { release_after_move(root_x, root_y); };
    // The hand dragged all the same: the window goes where it was let go.
    watch.missed = [this](int dx, int dy) {
        if (m_closed || !m_window)
            return;
        gint x = 0;
        gint y = 0;
        gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
        gtk_window_move(GTK_WINDOW(m_window), x + dx, y + dy);
        std::fprintf(stderr,
            "[drag] the window manager did not move the %s window; moved it to the drop\n",
            m_spec.label.c_str());
    };
    if (begin_move_while_pressed(
            gdk_window(), m_last_press->time, m_last_press->root_x, m_last_press->root_y, watch))
        return ok();
    // On a busy machine the ask may be served only after the button has come up: the hand has
    // dragged all the same, and the window goes where it was let go.
    if (m_last_press->button == GDK_BUTTON_PRIMARY && gdk_window()) {
        auto drop = m_last_release;
        if (!drop || drop->button != GDK_BUTTON_PRIMARY || drop->time < m_last_press->time) {
            // The release is still on its way: the pointer rests where it let go.
            drop = Press { GDK_BUTTON_PRIMARY, 0, 0, m_last_press->time };
            auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(m_window));
            gdk_device_get_position(
                gdk_seat_get_pointer(seat), nullptr, &drop->root_x, &drop->root_y);
        }
        gint x = 0;
        gint y = 0;
        gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
        gtk_window_move(GTK_WINDOW(m_window), x + drop->root_x - m_last_press->root_x,
            y + drop->root_y - m_last_press->root_y);
        return ok();
    }
    return Error("dragging starts only while the first mouse button is held on the window");
}

void LinuxWindow::release_after_move(int root_x, int root_y)
{
    // The window manager took the release of the press that began the move. The view would hold
    // the button down for good and take the next press for a second button, with no pointerdown:
    // the next drag, click or pat would come to nothing. It hears the release after all.
    GdkWindow* target = m_view && !m_closed ? gtk_widget_get_window(GTK_WIDGET(m_view)) : nullptr;
    if (!target)
        return;
    gint origin_x = 0;
    gint origin_y = 0;
    gdk_window_get_origin(target, &origin_x, &origin_y);
    GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = root_x - origin_x;
    event->button.y = root_y - origin_y;
    event->button.x_root = root_x;
    event->button.y_root = root_y;
    event->button.state = GDK_BUTTON1_MASK;
    event->button.button = GDK_BUTTON_PRIMARY;
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target))));
    gtk_widget_event(GTK_WIDGET(m_view), event);
    gdk_event_free(event);
}

Result<Point> LinuxWindow::outer_position()
{
    return call_on_main<Point>([this]() -> Result<Point> {
        if (m_closed)
            return closed_window(m_spec.label);
        return position_now();
    });
}

Result<Size> LinuxWindow::outer_size()
{
    return call_on_main<Size>([this]() -> Result<Size> {
        if (m_closed)
            return closed_window(m_spec.label);
        return size_now();
    });
}

Result<void> LinuxWindow::set_position(Point position)
{
    return call_on_main<void>([this, position]() -> Result<void> {
        if (m_closed)
            return closed_window(m_spec.label);
        double scale = scale_factor();
        gtk_window_move(GTK_WINDOW(m_window), gint(std::floor(position.x / scale)),
            gint(std::floor(position.y / scale)));
        return ok();
    });
}

Result<bool> LinuxWindow::is_visible()
{
    return call_on_main<bool>([this]() -> Result<bool> {
        if (m_closed)
            return closed_window(m_spec.label);
        return bool(gtk_widget_get_visible(m_window));
    });
}

Result<void> LinuxWindow::show()
{
    return call_on_main<void>([this]() -> Result<void> {
        if (m_closed)
            return closed_window(m_spec.label);
        m_show_pending = false;
        gtk_widget_show_all(m_window);
        return ok();
    });
}

Result<void> LinuxWindow::hide()
{
    return call_on_main<void>([this]() -> Result<void> {
        if (m_closed)
            return closed_window(m_spec.label);
        m_show_pending = false;
        gtk_widget_hide(m_window);
        return ok();
    });
}

Result<void> LinuxWindow::set_focus()
{
    return call_on_main<void>([this]() -> Result<void> {
        if (m_closed)
            return closed_window(m_spec.label);
        note_keyboard_holder();
        gtk_window_present_with_time(GTK_WINDOW(m_window), server_time(gdk_window()));
        return ok();
    });
}

Result<void> LinuxWindow::set_always_on_top(bool on)
{
    return call_on_main<void>([this, on]() -> Result<void> {
        if (m_closed)
            return closed_window(m_spec.label);
        gtk_window_set_keep_above(GTK_WINDOW(m_window), on);
        return ok();
    });
}

Result<void> LinuxWindow::set_ignore_cursor_events(bool ignore)
{
    return call_on_main<void>([this, ignore]() -> Result<void> {
        if (m_closed)
            return closed_window(m_spec.label);
        linux_desktop::set_click_through(m_window, ignore);
        return ok();
    });
}

Result<void> LinuxWindow::set_input_area(WindowArea area)
{
    return call_on_main<void>([this, area]() -> Result<void> {
        if (m_closed)
            return closed_window(m_spec.label);
        // Points past the toolkit's int are off the window anyway.
        auto clamp
            = [](std::uint32_t value) { return int(std::min<std::uint32_t>(value, 1u << 20)); };
        linux_desktop::set_click_area(
            m_window, { clamp(area.x), clamp(area.y), clamp(area.width), clamp(area.height) });
        return ok();
    });
}

Result<std::optional<Monitor>> LinuxWindow::current_monitor()
{
    return call_on_main<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
        if (m_closed)
            return closed_window(m_spec.label);
        return monitor_holding(m_shell.monitors_now(), position_now(), size_now());
    });
}

Result<void> LinuxWindow::close()
{
    return call_on_main<void>([this]() -> Result<void> {
        close_now(true);
        return ok();
    });
}

void LinuxWindow::on_moved(std::function<void(Point)> handler)
{
    std::lock_guard lock(m_handlers_mutex);
    m_on_moved = std::move(handler);
}

void LinuxWindow::on_closing(std::function<void()> handler)
{
    std::lock_guard lock(m_handlers_mutex);
    m_on_closing = std::move(handler);
}

void LinuxWindow::on_shown(std::function<void(bool)> handler)
{
    std::lock_guard lock(m_handlers_mutex);
    m_on_shown = std::move(handler);
}

// ---------------------------------------------------------------------------------------------
// The shell

LinuxShell::LinuxShell(ShellConfig config, CommandHandler handler, ShellOptions options)
    : m_config(std::move(config))
    , m_handler(std::move(handler))
    , m_options(std::move(options))
{
}

LinuxShell::~LinuxShell()
{
    if (!m_icon_folder.empty()) {
        for (auto& [id, tray] : m_trays)
            g_remove((m_icon_folder + "/quillmoss-" + id + ".png").c_str());
        g_rmdir(m_icon_folder.c_str());
    }
}

WebKitWebContext* LinuxShell::web_context()
{
    if (!m_context) {
        // Ephemeral: the pages keep their state in memory only and WebKit writes nothing to disk.
        m_context.reset(webkit_web_context_new_ephemeral());
        webkit_web_context_set_cache_model(m_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(
            m_context.get(), page_scheme, serve_page, nullptr, nullptr);
        auto* security = webkit_web_context_get_security_manager(m_context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
        if (test_hooks_enabled())
            webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
    }
    return m_context.get();
}

std::string LinuxShell::page_url(std::string_view page) const
{
#ifdef QM_DEV_SERVER_URL
    return std::string(dev_server_origin) + std::string(page);
#else
    return std::string(page_origin) + std::string(page);
#endif
}

bool LinuxShell::navigation_allowed(std::string_view uri) const
{
#ifdef QM_DEV_SERVER_URL
    if (uri.starts_with(dev_server_origin))
        return true;
#endif
    return uri.starts_with(page_origin);
}

LinuxWindow* LinuxShell::window_now(std::string_view label) const
{
    std::lock_guard lock(m_windows_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end() || found->second->closed())
        return nullptr;
    return found->second.get();
}

std::optional<Window> LinuxShell::window(std::string_view label)
{
    if (auto* window = window_now(label))
        return Window(*this, window->label(), window->id());
    return std::nullopt;
}

Result<void> LinuxShell::with_window(
    const Window& handle, const std::function<void(NativeWindow&)>& work)
{
    return call_on_main<void>([&]() -> Result<void> {
        auto* window = window_now(handle.label());
        if (!window || window->id() != handle.id())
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
    if (spec.label.empty())
        return Error("a window needs a label");
    if (spec.width == 0 || spec.height == 0)
        return Error("the window " + spec.label + " needs a size");
    if (window_now(spec.label))
        return Error("a window with the label " + spec.label + " already exists");

    {
        std::lock_guard lock(m_windows_mutex);
        if (auto found = m_windows.find(spec.label); found != m_windows.end()) {
            m_closed_windows.push_back(std::move(found->second));
            m_windows.erase(found);
        }
    }
    auto id = ++m_last_window_id;
    auto window = std::make_unique<LinuxWindow>(*this, id, spec);
    auto* raw = window.get();
    {
        std::lock_guard lock(m_windows_mutex);
        m_windows.emplace(spec.label, std::move(window));
    }
    raw->build(m_setup_done ? LinuxWindow::InitialShow::Now : LinuxWindow::InitialShow::AfterSetup);
    return Window(*this, spec.label, id);
}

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
        double scale = gdk_monitor_get_scale_factor(monitor);
        const char* model = gdk_monitor_get_model(monitor);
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

Result<void> LinuxShell::create_tray(TraySpec spec)
{
    return call_on_main<void>([&]() -> Result<void> {
        if (spec.id.empty())
            return Error("a tray icon needs an id");
        if (m_trays.contains(spec.id))
            return Error("a tray icon with the id " + spec.id + " already exists");
        if (!spec.icon_rgba.empty() && spec.icon_rgba.size() != 32 * 32 * 4)
            return Error("the tray icon must be 32 x 32 RGBA pixels");

        std::string icon_name = "application-x-executable";
        if (!spec.icon_rgba.empty()) {
            // The tray host reads the icon from a file: write it once, where only we look.
            if (m_icon_folder.empty()) {
                GError* error = nullptr;
                char* folder = g_dir_make_tmp("quillmoss-XXXXXX", &error);
                if (!folder) {
                    std::string message = error->message;
                    g_error_free(error);
                    return Error("cannot make a folder for the tray icon: " + message);
                }
                m_icon_folder = folder;
                g_free(folder);
            }
            icon_name = "quillmoss-" + spec.id;
            GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(spec.icon_rgba.data(),
                GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr));
            GError* error = nullptr;
            auto path = m_icon_folder + "/" + icon_name + ".png";
            if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) {
                std::string message = error->message;
                g_error_free(error);
                return Error("cannot write the tray icon: " + message);
            }
        }

        disable_status_icon_fallback();
        auto tray = std::make_unique<Tray>();
        tray->handler = std::move(spec.on_menu_item);
        tray->name = "quillmoss-" + spec.id;
        tray->icon_name = icon_name;
        tray->icon_folder = m_icon_folder;
        tray->title = spec.tooltip;
        tray->menu = adopt_floating(build_gtk_menu(spec.menu, tray->handler));
        tray->make_indicator();
        tray->watch_registration();
        m_trays.emplace(spec.id, std::move(tray));

        // Stock GNOME has no tray host: the pet runs on without the icon. AppIndicator registers
        // by itself should a host appear later.
        if (!m_said_no_tray_host && !tray_host_present()) {
            m_said_no_tray_host = true;
            std::fprintf(stderr,
                "%s: no tray host is running (no StatusNotifierWatcher); the tray icon is absent\n",
                m_config.product_name.c_str());
        }
        return ok();
    });
}

Result<void> LinuxShell::set_tray_menu(std::string_view tray_id, Menu menu)
{
    return call_on_main<void>([&]() -> Result<void> {
        auto found = m_trays.find(tray_id);
        if (found == m_trays.end())
            return Error("no tray icon with the id " + std::string(tray_id));
        auto& tray = *found->second;
        auto fresh = adopt_floating(build_gtk_menu(menu, tray.handler));
        app_indicator_set_menu(tray.indicator.get(), GTK_MENU(fresh.get()));
        tray.menu = std::move(fresh);
        return ok();
    });
}

Result<void> LinuxShell::popup_menu(std::string_view window_label, Menu menu, MenuHandler handler)
{
    return call_on_main<void>([&]() -> Result<void> {
        auto* window = window_now(window_label);
        if (!window || !window->gdk_window())
            return Error("no window with the label " + std::string(window_label));
        auto* gdk = window->gdk_window();
        auto* pointer
            = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
        gint x = 0;
        gint y = 0;
        gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);

        m_popup = adopt_floating(build_gtk_menu(menu, handler));
        // GTK wants a triggering event with a real time to grab the pointer for the menu.
        GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
        trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
        trigger->button.time = server_time(gdk);
        trigger->button.button = 3;
        gdk_event_set_device(trigger, pointer);
        GdkRectangle under_pointer { x, y, 1, 1 };
        gtk_menu_popup_at_rect(GTK_MENU(m_popup.get()), gdk, &under_pointer, GDK_GRAVITY_NORTH_WEST,
            GDK_GRAVITY_NORTH_WEST, trigger);
        gdk_event_free(trigger);
        return ok();
    });
}

void LinuxShell::emit(std::string_view event, std::string payload_json)
{
    emit_to({}, event, std::move(payload_json));
}

void LinuxShell::emit_to(std::string_view label, std::string_view event, std::string payload_json)
{
    bool schedule = false;
    {
        std::lock_guard lock(m_events_mutex);
        m_events.push_back({ std::string(label), std::string(event), std::move(payload_json) });
        schedule = !std::exchange(m_delivery_scheduled, true);
    }
    if (schedule)
        post_to_main([this] { deliver_events(); });
}

void LinuxShell::deliver_events()
{
    std::deque<QueuedEvent> events;
    {
        std::lock_guard lock(m_events_mutex);
        events.swap(m_events);
        m_delivery_scheduled = false;
    }
    std::vector<LinuxWindow*> open;
    {
        std::lock_guard lock(m_windows_mutex);
        for (auto& [label, window] : m_windows)
            if (!window->closed() && window->web_view())
                open.push_back(window.get());
    }
    for (auto* window : open) {
        std::vector<std::string> batch;
        for (auto& event : events) {
            if (!event.target.empty() && event.target != window->label())
                continue;
            batch.push_back('[' + nlohmann::json(event.name).dump() + ','
                + (event.payload.empty() ? std::string("null") : event.payload) + ']');
        }
        window->deliver(std::move(batch));
    }
}

void LinuxShell::run_on_main(std::function<void()> work) { post_to_main(std::move(work)); }

void LinuxShell::on_started_again(std::function<void()> handler)
{
    std::lock_guard lock(m_started_again_mutex);
    m_on_started_again = std::move(handler);
}

void LinuxShell::started_again()
{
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
    if (loop_ended())
        return false;
    post_to_main([this, code] {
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
        if (auto created = create_window_now(spec); created.is_error())
            std::fprintf(stderr, "cannot create the window %s: %s\n", spec.label.c_str(),
                created.error().message().c_str());
    }
    auto done = setup(*this);
    if (done.is_error()) {
        std::fprintf(stderr, "Failed to setup app: %s\n", done.error().message().c_str());
        m_exit_requested = true;
        m_exit_code = 101;
        return false;
    }
    m_setup_done = true;
    // Shown only now, so that the window manager maps them where the setup placed them.
    for (auto* window : open_windows())
        window->finish_initial_show();
    auto pending = std::move(m_pending_calls);
    for (auto& call : pending) {
        if (auto* window = window_now(call.label))
            handle_page_message(*window, call.message, call.reply, call.context);
        else
            webkit_script_message_reply_return_error_message(call.reply, "the window is closed");
        webkit_script_message_reply_unref(call.reply);
        g_object_unref(call.context);
    }
    return true;
}

LinuxWindow* LinuxShell::active_window_now() const
{
    for (auto* window : open_windows())
        if (window->active())
            return window;
    return nullptr;
}

std::vector<LinuxWindow*> LinuxShell::open_windows() const
{
    std::vector<LinuxWindow*> open;
    std::lock_guard lock(m_windows_mutex);
    for (auto& [label, window] : m_windows)
        if (!window->closed())
            open.push_back(window.get());
    return open;
}

void LinuxShell::close_all_windows()
{
    for (auto* window : open_windows())
        window->close_now(false);
}

void LinuxShell::handle_page_message(LinuxWindow& window, const std::string& message,
    WebKitScriptMessageReply* reply, JSCContext* context)
{
    if (!m_setup_done) {
        // Nothing from a page is handled before the setup step has returned.
        m_pending_calls.push_back({ window.label(), message, webkit_script_message_reply_ref(reply),
            JSC_CONTEXT(g_object_ref(context)) });
        return;
    }
    auto responder = make_page_responder(reply, context);
    std::string kind;
    std::string name;
    std::string arguments;
    try {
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
    if (kind == "console" && test_hooks_enabled()) {
        std::printf("[page %s] %s: %s\n", window.label().c_str(), name.c_str(), arguments.c_str());
        std::fflush(stdout);
        return responder->resolve("null");
    }
    if (kind != "invoke")
        return responder->reject("the page sent a malformed message");

    bool known = false;
    try {
        known = m_handler && m_handler(PageCall { name, arguments, window.label(), responder });
    } catch (const std::exception& error) {
        responder->reject(error.what());
        return;
    }
    if (!known)
        responder->reject("Command " + name + " not found");
}

}
