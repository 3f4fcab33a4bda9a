/*
 * Wraps one GTK toplevel window holding a WebKit view: build creates the widgets from the
 * WindowSpec, loads the page and connects the static signal callbacks, which reach the object
 * through their data pointer. Position, size and moves are given in physical pixels, converted
 * with the widget's scale factor. close_now marks the window closed, runs the closing handler once
 * and hands the widget to the shell to free later. From then on, page deliveries and shown events
 * are dropped.
 */
#include "platform/linux/linux_window.h"

#include "platform/linux/desktop/click_through.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/page_channel.h"
#include "platform/linux/page_scheme.h"
#include "platform/linux/page_window_operations.h"

#include <algorithm>
#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>

namespace qm::platform::linux_shell {

namespace {

// GDK_CURRENT_TIME is used when there is no GDK window yet.
guint32 server_time(GdkWindow* window)
{
    return window ? gdk_x11_get_server_time(window) : GDK_CURRENT_TIME;
}

}

// Creates no widgets; nothing else here may be called before build.
LinuxWindow::LinuxWindow(LinuxShell& shell, std::uint64_t id, WindowSpec spec)
    : m_shell(shell)
    , m_id(id)
    , m_spec(std::move(spec))
{
}

LinuxWindow::~LinuxWindow()
{
    // The watchdog was made with the view, so it goes before the widget tree holding the view is
    // destroyed.
    m_watchdog.reset();
    if (m_window) {
        // Destroying a mapped widget emits unmap, which must not reach an object that is half
        // destroyed.
        disconnect_signals();
        gtk_widget_destroy(m_window);
    }
}

void LinuxWindow::disconnect_signals()
{
    // Only handlers connected with this as data; the create, context-menu and permission-request
    // callbacks carry no data and stay connected.
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_content.get(), this);
}

void LinuxWindow::build(InitialShow show)
{
    // Noted before the new window exists, while the current holder can still be read from the
    // shell.
    m_keyboard.note_holder(m_shell, *this);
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
    // delete-event goes through on_delete_event, so a close from the window manager takes the same
    // path as one from the page.
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure_event), this);
    g_signal_connect(m_window, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(m_window, "map", G_CALLBACK(on_map_changed), this);
    g_signal_connect(m_window, "unmap", G_CALLBACK(on_map_changed), this);

    m_content.reset(webkit_user_content_manager_new());
    // Injected in the top frame at document start, so the page's own scripts find the channel
    // already present.
    auto script = page_start_script(m_spec.label, m_shell.options().extra_page_script);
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
    m_view
        = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_shell.web_context(),
            "user-content-manager", m_content.get(), "settings", settings.get(), nullptr));
    if (m_spec.transparent) {
        GdkRGBA clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(m_view, &clear);
    }
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // No page opens windows of its own.
    g_signal_connect(m_view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
            return nullptr;
        }),
        nullptr);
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
    // The watchdog calls load_page_again when it decides the page must be loaded again.
    webkit_web_view_load_uri(m_view, page_url(m_spec.page).c_str());
    m_watchdog
        = std::make_unique<PageWatchdog>(m_view, m_spec.label, [this] { load_page_again(); });

    gtk_widget_show(GTK_WIDGET(m_view));
    // Realized but not shown: the GDK window now exists, so on_realize has set the window manager
    // functions and position_now has a value to compare moves against.
    gtk_widget_realize(m_window);
    m_last_reported = position_now();
    // A window built with InitialShow::Later stays hidden until finish_initial_show is called,
    // even when its spec says Shown.
    m_show_pending = m_spec.visibility == Visibility::Shown;
    if (show == InitialShow::Now)
        finish_initial_show();
}

void LinuxWindow::finish_initial_show()
{
    // Runs at most once, and not for a window closed or shown or hidden by an explicit call in the
    // meantime.
    if (!std::exchange(m_show_pending, false) || m_closed)
        return;
    gtk_widget_show_all(m_window);
    if (m_spec.focused)
        gtk_window_present_with_time(GTK_WINDOW(m_window), server_time(gdk_window()));
}

void LinuxWindow::load_page_again()
{
    // The new page starts out believing the window takes the mouse and sends only changes: a
    // window the old page had made click-through would pass every press on the pet to the desktop.
    linux_desktop::set_click_through(m_window, false);
    // Reloads the page's original URL, not whatever the view last showed.
    webkit_web_view_load_uri(m_view, page_url(m_spec.page).c_str());
}

GdkWindow* LinuxWindow::gdk_window() const
{
    return m_window ? gtk_widget_get_window(m_window) : nullptr;
}

bool LinuxWindow::active() const { return m_window && gtk_window_is_active(GTK_WINDOW(m_window)); }

bool LinuxWindow::visible_now() const { return m_window && gtk_widget_get_visible(m_window); }

double LinuxWindow::scale_factor() const
{
    return m_window ? gtk_widget_get_scale_factor(m_window) : 1.0;
}

// Needs a realized window.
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
    // A mapped window reports its frame extents, decorations included. Before mapping only the
    // client size is known, so an undecorated window gives the same answer either way.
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
    auto& spec = static_cast<LinuxWindow*>(data)->m_spec;
    // Moving is always allowed; each other window manager function is offered only when the spec
    // allows it.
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
    // Always returns TRUE, so GTK never destroys the window itself; a window that is not closable
    // simply ignores the request.
    if (self->m_spec.closable)
        self->close_now(Closing::Window);
    return TRUE;
}

gboolean LinuxWindow::on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer data)
{
    static_cast<LinuxWindow*>(data)->report_position();
    // FALSE lets GTK's own configure handling go on.
    return FALSE;
}

void LinuxWindow::report_position()
{
    auto position = position_now();
    // configure-event also fires for resizes and restacking; only a real change of position is
    // reported.
    if (m_last_reported == position)
        return;
    m_last_reported = position;
    m_shell.emit_to(m_spec.label, moved_event, point_json(position).dump());
    // A copy: the handler may give the window another.
    if (auto handler = m_on_moved)
        handler(position);
}

gboolean LinuxWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    // Returning FALSE below leaves the click to the page as well.
    self->m_drag.pressed(*event);
    // A right click opens the pet's chat bar: the window takes the keyboard with the click's own
    // time, so the window manager's focus-stealing rules let it and the user can type at once.
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_SECONDARY)
        gtk_window_present_with_time(GTK_WINDOW(self->m_window), event->time);
    return FALSE;
}

gboolean LinuxWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data)
{
    static_cast<LinuxWindow*>(data)->m_drag.released(*event);
    return FALSE;
}

gboolean LinuxWindow::on_script_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    std::string message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        // A message that is not a string reaches the shell as an empty string.
        message = text;
        g_free(text);
    }
    self->m_shell.handle_page_message(*self, message, reply, jsc_value_get_context(value));
    return TRUE;
}

gboolean LinuxWindow::on_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    // Other decisions, such as responses, keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
        && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // New-window requests are always refused; a navigation is allowed only with a URI that
    // navigation_allowed accepts.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && navigation_allowed(uri))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void LinuxWindow::on_map_changed(GtkWidget* widget, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    // Shared by map and unmap, so the widget's mapped state tells which one fired.
    bool shown = gtk_widget_get_mapped(widget);
    if (self->m_watchdog)
        self->m_watchdog->set_shown(shown);
    if (auto handler = self->m_on_shown; handler && !self->m_closed)
        handler(shown);
}

void LinuxWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* self = static_cast<LinuxWindow*>(data);
    // Other load events, such as committed or redirected, are ignored.
    if (event == WEBKIT_LOAD_STARTED)
        self->m_inbox.page_loading();
    else if (event == WEBKIT_LOAD_FINISHED)
        self->m_inbox.page_loaded(view);
}

void LinuxWindow::deliver(std::vector<std::string> entries)
{
    // Entries for a closed window are dropped rather than queued.
    if (!m_closed)
        m_inbox.deliver(m_view, std::move(entries));
}

void LinuxWindow::close_now(Closing closing)
{
    // A second call does nothing, whether it came from the window manager, the page or the
    // program.
    if (std::exchange(m_closed, true))
        return;
    m_watchdog.reset();
    // Exchanged out before running, so the handler runs at most once.
    if (auto handler = std::exchange(m_on_closing, nullptr))
        handler();
    // When the program closes, the widgets are left for the destructor.
    if (closing == Closing::Program || !m_window)
        return;
    // Read before hiding, since a hidden window no longer holds the keyboard.
    bool had_keyboard = active();
    // Nothing of the window reaches it any more, and it is destroyed from the loop, not here:
    // the close may come from this window's own page, inside one of its webview's signals.
    disconnect_signals();
    gtk_widget_hide(m_window);
    if (had_keyboard)
        m_keyboard.hand_back(m_shell);
    m_shell.free_when_idle(m_id);
}

Result<void> LinuxWindow::set_size_logical(std::uint32_t width, std::uint32_t height)
{
    // Rejected before reaching GTK, which takes int sizes.
    if (width == 0 || height == 0 || width > 100000 || height > 100000)
        return Error("the window size must be between 1 and 100000 pixels");
    gtk_window_resize(GTK_WINDOW(m_window), gint(width), gint(height));
    return ok();
}

Result<void> LinuxWindow::start_dragging() { return m_drag.start(m_shell, *this); }

Result<Point> LinuxWindow::outer_position() { return position_now(); }

Result<Size> LinuxWindow::outer_size() { return size_now(); }

Result<void> LinuxWindow::set_position(Point position)
{
    double scale = scale_factor();
    // Physical pixels to logical, rounded down: at scale 2, (301, 151) moves the window to (150,
    // 75).
    gtk_window_move(GTK_WINDOW(m_window), gint(std::floor(position.x / scale)),
        gint(std::floor(position.y / scale)));
    return ok();
}

Result<bool> LinuxWindow::is_visible() { return visible_now(); }

Result<void> LinuxWindow::show()
{
    // An explicit show or hide cancels any pending initial show, so finish_initial_show later
    // changes nothing.
    m_show_pending = false;
    gtk_widget_show_all(m_window);
    return ok();
}

Result<void> LinuxWindow::hide()
{
    m_show_pending = false;
    gtk_widget_hide(m_window);
    return ok();
}

Result<void> LinuxWindow::set_focus()
{
    // Noted first, so closing this window later hands the keyboard back to whoever held it.
    m_keyboard.note_holder(m_shell, *this);
    gtk_window_present_with_time(GTK_WINDOW(m_window), server_time(gdk_window()));
    return ok();
}

Result<void> LinuxWindow::set_always_on_top(bool on)
{
    gtk_window_set_keep_above(GTK_WINDOW(m_window), on);
    return ok();
}

Result<void> LinuxWindow::set_ignore_cursor_events(bool ignore)
{
    linux_desktop::set_click_through(m_window, ignore);
    return ok();
}

Result<void> LinuxWindow::set_input_area(WindowArea area)
{
    // Points past the toolkit's int are off the window anyway.
    auto clamp = [](std::uint32_t value) { return int(std::min<std::uint32_t>(value, 1u << 20)); };
    linux_desktop::set_click_area(
        m_window, { clamp(area.x), clamp(area.y), clamp(area.width), clamp(area.height) });
    return ok();
}

Result<std::optional<Monitor>> LinuxWindow::current_monitor()
{
    // Uses the current position and size, so a window between monitors gets whatever
    // monitor_holding chooses from both.
    return monitor_holding(m_shell.monitors_now(), position_now(), size_now());
}

Result<void> LinuxWindow::close()
{
    close_now(Closing::Window);
    return ok();
}

void LinuxWindow::on_moved(std::function<void(Point)> handler) { m_on_moved = std::move(handler); }

void LinuxWindow::on_closing(std::function<void()> handler) { m_on_closing = std::move(handler); }

void LinuxWindow::on_shown(std::function<void(bool)> handler) { m_on_shown = std::move(handler); }

}
