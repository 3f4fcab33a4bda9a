#include "platform/linux/desktop/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <glib.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::platform::linux_desktop {

namespace {

// A walk never looks at more windows than this.
constexpr std::size_t max_walked_windows = 512;
constexpr std::size_t max_owner_bytes = 255;

std::string lower(std::string_view text)
{
    char* down = g_utf8_strdown(text.data(), gssize(text.size()));
    std::string result = down ? down : "";
    g_free(down);
    return result;
}

// Xlib's error handler is process-wide: errors on our query connection are collected and
// ignored, every other connection keeps the handler it had.
std::atomic<Display*> trapped_display { nullptr };
std::atomic<int> trapped_errors { 0 };
XErrorHandler previous_handler = nullptr;

int trap_errors(Display* display, XErrorEvent* event)
{
    if (display == trapped_display.load()) {
        trapped_errors.fetch_add(1);
        return 0;
    }
    return previous_handler ? previous_handler(display, event) : 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display)
        : m_display(display)
    {
        XSync(m_display, False);
        trapped_display = m_display;
        m_previous = XSetErrorHandler(trap_errors);
        if (m_previous != trap_errors)
            previous_handler = m_previous;
    }
    ~ErrorTrap()
    {
        XSync(m_display, False);
        XSetErrorHandler(m_previous == trap_errors ? previous_handler : m_previous);
        trapped_display = nullptr;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

private:
    Display* m_display;
    XErrorHandler m_previous;
};

// One property as a list of 32-bit items (Xlib hands them out as longs).
std::vector<unsigned long> cardinals(
    Display* display, Window window, Atom property, Atom type, long max_items = 1024)
{
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, property, 0, max_items, False, type, &actual_type,
            &format, &count, &after, &data)
            == Success
        && data && format == 32 && actual_type == type) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data)
        XFree(data);
    return items;
}

// WM_CLASS is Latin-1: its class part converted to UTF-8.
std::optional<std::string> class_name(Display* display, Window window)
{
    XClassHint hint {};
    if (!XGetClassHint(display, window, &hint))
        return std::nullopt;
    std::optional<std::string> result;
    if (hint.res_class) {
        std::string utf8;
        for (const char* c = hint.res_class; *c; ++c) {
            auto byte = static_cast<unsigned char>(*c);
            if (byte < 0x80) {
                utf8 += char(byte);
            } else {
                utf8 += char(0xC0 | (byte >> 6));
                utf8 += char(0x80 | (byte & 0x3F));
            }
        }
        result = std::move(utf8);
    }
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return result;
}

class X11Desktop final : public Desktop {
public:
    X11Desktop(Display* query, Display* listener)
        : m_query(query)
        , m_listen(listener)
    {
        auto atom = [&](const char* name) { return XInternAtom(m_query, name, False); };
        m_stacking = atom("_NET_CLIENT_LIST_STACKING");
        m_current_desktop = atom("_NET_CURRENT_DESKTOP");
        m_wm_desktop = atom("_NET_WM_DESKTOP");
        m_wm_type = atom("_NET_WM_WINDOW_TYPE");
        m_type_normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
        m_type_dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");
        m_wm_state = atom("_NET_WM_STATE");
        m_state_hidden = atom("_NET_WM_STATE_HIDDEN");
        m_state_above = atom("_NET_WM_STATE_ABOVE");
        m_wm_pid = atom("_NET_WM_PID");
        m_frame_extents = atom("_NET_FRAME_EXTENTS");
        m_gtk_frame_extents = atom("_GTK_FRAME_EXTENTS");
        if (pipe(m_wake.data()) != 0)
            m_wake = { -1, -1 };
        m_listener = std::thread([this] { listen(); });
    }

    ~X11Desktop() override
    {
        m_stopping.store(true);
        wake_listener();
        m_listener.join();
        for (int fd : m_wake)
            if (fd >= 0)
                close(fd);
        XCloseDisplay(m_listen);
        XCloseDisplay(m_query);
    }

    std::optional<DesktopPoint> cursor_point() override
    {
        std::lock_guard lock(m_mutex);
        auto pointer = query_pointer();
        if (!pointer)
            return std::nullopt;
        double scale = scale_factor();
        return DesktopPoint { pointer->x / scale, pointer->y / scale };
    }

    bool mouse_left_down() override
    {
        std::lock_guard lock(m_mutex);
        auto pointer = query_pointer();
        return pointer && (pointer->mask & Button1Mask);
    }

    InputCounts input_activity() override
    {
        return { m_key_presses.load(std::memory_order_relaxed),
            m_clicks.load(std::memory_order_relaxed) };
    }

    std::optional<FrontmostWindowInfo> frontmost_window() override
    {
        std::lock_guard lock(m_mutex);
        ErrorTrap trap(m_query);
        Window root = DefaultRootWindow(m_query);
        auto stacking = cardinals(m_query, root, m_stacking, XA_WINDOW, long(max_walked_windows));
        auto current = cardinals(m_query, root, m_current_desktop, XA_CARDINAL, 1);
        double scale = scale_factor();
        // The list runs from the bottom to the top.
        for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
            if (auto info = window_info(Window(*it), current.empty() ? 0 : current[0], scale))
                return info;
        }
        return std::nullopt;
    }

    void on_pointer_moved(std::function<void(DesktopPoint)> moved) override
    {
        // Read here, on the toolkit's thread: the listener must not touch the toolkit.
        m_listen_scale.store(scale_factor(), std::memory_order_relaxed);
        {
            std::lock_guard lock(m_moved_mutex);
            m_moved = std::move(moved);
        }
        // It may be waiting without a timeout, with nobody to report to.
        wake_listener();
    }

private:
    void wake_listener()
    {
        if (m_wake[1] >= 0) {
            char byte = 0;
            [[maybe_unused]] auto written = write(m_wake[1], &byte, 1);
        }
    }

    bool reporting()
    {
        std::lock_guard lock(m_moved_mutex);
        return bool(m_moved);
    }

    struct Pointer {
        int x;
        int y;
        unsigned mask;
    };

    std::optional<Pointer> query_pointer() { return query_pointer(m_query); }

    static std::optional<Pointer> query_pointer(Display* display)
    {
        Window root_return = None;
        Window child = None;
        int root_x = 0;
        int root_y = 0;
        int win_x = 0;
        int win_y = 0;
        unsigned mask = 0;
        // False only when the pointer is on another screen; its coordinates are then meaningless.
        if (!XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x,
                &root_y, &win_x, &win_y, &mask))
            return std::nullopt;
        return Pointer { root_x, root_y, mask };
    }

    // The toolkit's one scale factor for the whole screen; its environment setting before the
    // toolkit has opened its display.
    static double scale_factor()
    {
        if (GdkDisplay* display = gdk_display_get_default();
            display && GDK_IS_X11_DISPLAY(display)) {
            GdkScreen* screen = gdk_display_get_default_screen(display);
            if (GdkWindow* root = gdk_screen_get_root_window(screen)) {
                int scale = gdk_window_get_scale_factor(root);
                if (scale >= 1)
                    return scale;
            }
        }
        if (const char* env = std::getenv("GDK_SCALE")) {
            int scale = std::atoi(env);
            if (scale >= 1)
                return scale;
        }
        return 1;
    }

    static bool contains(const std::vector<unsigned long>& items, Atom atom)
    {
        for (auto item : items)
            if (item == atom)
                return true;
        return false;
    }

    std::optional<FrontmostWindowInfo> window_info(
        Window window, unsigned long current, double scale)
    {
        // A window without a type is a normal one (or a dialog when transient).
        auto types = cardinals(m_query, window, m_wm_type, XA_ATOM, 16);
        if (!types.empty() && types[0] != m_type_normal && types[0] != m_type_dialog)
            return std::nullopt;
        XWindowAttributes attributes {};
        if (!XGetWindowAttributes(m_query, window, &attributes)
            || attributes.map_state != IsViewable)
            return std::nullopt;
        auto states = cardinals(m_query, window, m_wm_state, XA_ATOM, 32);
        if (contains(states, m_state_hidden) || contains(states, m_state_above))
            return std::nullopt;
        auto desktop = cardinals(m_query, window, m_wm_desktop, XA_CARDINAL, 1);
        if (!desktop.empty() && desktop[0] != 0xFFFFFFFFul && desktop[0] != current)
            return std::nullopt;
        auto pid = cardinals(m_query, window, m_wm_pid, XA_CARDINAL, 1);
        if (!pid.empty() && pid[0] == static_cast<unsigned long>(getpid()))
            return std::nullopt;
        auto owner = class_name(m_query, window);
        if (!owner || owner->empty() || owner->size() > max_owner_bytes || !owner_counts(*owner))
            return std::nullopt;

        Window child = None;
        int x = 0;
        int y = 0;
        if (!XTranslateCoordinates(
                m_query, window, DefaultRootWindow(m_query), 0, 0, &x, &y, &child))
            return std::nullopt;
        double left = x;
        double top = y;
        double width = attributes.width;
        double height = attributes.height;
        // Order: left, right, top, bottom. The window manager's frame is added...
        if (auto frame = cardinals(m_query, window, m_frame_extents, XA_CARDINAL, 4);
            frame.size() == 4) {
            left -= double(frame[0]);
            top -= double(frame[2]);
            width += double(frame[0] + frame[1]);
            height += double(frame[2] + frame[3]);
        }
        // ...and a client-side frame's shadow taken off.
        if (auto shadow = cardinals(m_query, window, m_gtk_frame_extents, XA_CARDINAL, 4);
            shadow.size() == 4) {
            left += double(shadow[0]);
            top += double(shadow[2]);
            width -= double(shadow[0] + shadow[1]);
            height -= double(shadow[2] + shadow[3]);
        }
        FrontmostWindowInfo info { left / scale, top / scale, width / scale, height / scale,
            std::move(*owner) };
        if (info.w < frontmost_min_width || info.h < frontmost_min_height)
            return std::nullopt;
        return info;
    }

    void listen()
    {
        int opcode = 0;
        int event = 0;
        int error = 0;
        if (!XQueryExtension(m_listen, "XInputExtension", &opcode, &event, &error))
            return;
        int major = 2;
        int minor = 1;
        if (XIQueryVersion(m_listen, &major, &minor) != Success)
            return;
        // Raw motion only while the pointer rests: it wakes the listener on the first move of a
        // mouse or a touchpad, and a moving pointer is looked at on a clock anyway.
        auto select = [this](bool motion) {
            std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits {};
            XISetMask(bits.data(), XI_RawKeyPress);
            XISetMask(bits.data(), XI_RawButtonPress);
            if (motion)
                XISetMask(bits.data(), XI_RawMotion);
            XIEventMask mask { XIAllMasterDevices, int(bits.size()), bits.data() };
            XISelectEvents(m_listen, DefaultRootWindow(m_listen), &mask, 1);
            XFlush(m_listen);
        };
        bool resting = false;
        select(resting);

        std::array<pollfd, 2> fds { pollfd { ConnectionNumber(m_listen), POLLIN, 0 },
            pollfd { m_wake[0], POLLIN, 0 } };
        // Where the pointer was last seen and since when, and when it is looked at next.
        std::optional<Pointer> seen;
        auto due = std::chrono::steady_clock::now();
        auto still_since = due;
        for (;;) {
            bool woken = false;
            while (XPending(m_listen)) {
                XEvent ev;
                XNextEvent(m_listen, &ev);
                if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode
                    || !XGetEventData(m_listen, &ev.xcookie))
                    continue;
                if (ev.xcookie.evtype == XI_RawKeyPress) {
                    m_key_presses.fetch_add(1, std::memory_order_relaxed);
                } else if (ev.xcookie.evtype == XI_RawButtonPress) {
                    int button = static_cast<XIRawEvent*>(ev.xcookie.data)->detail;
                    if (button == 1 || button == 3)
                        m_clicks.fetch_add(1, std::memory_order_relaxed);
                } else if (ev.xcookie.evtype == XI_RawMotion) {
                    woken = true;
                }
                XFreeEventData(m_listen, &ev.xcookie);
            }
            // The pointer is looked at here rather than by the pages: a query on this thread's
            // own connection costs a fraction of a page's round trip, and only a move wakes the
            // pages. Absolute moves (XTest's, a tablet's) bring no raw motion, so a resting pointer
            // is still looked at, only less often. With nobody to report to (the pet window
            // hidden) it waits for events alone.
            auto now = std::chrono::steady_clock::now();
            int timeout = -1;
            if (reporting()) {
                if (woken && resting)
                    due = now;
                if (now >= due) {
                    if (report_pointer(seen))
                        still_since = now;
                    bool rest = now - still_since >= pointer_rest_after;
                    if (rest != resting)
                        select(resting = rest);
                    due = now + (resting ? pointer_rest_every : pointer_report_every);
                }
                timeout = int(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
            } else {
                // Reported afresh once someone listens again.
                seen.reset();
                due = now;
                still_since = now;
                if (resting)
                    select(resting = false);
            }
            if (poll(fds.data(), m_wake[0] >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR)
                return;
            if (fds[0].revents & (POLLERR | POLLHUP))
                return;
            if (fds[1].revents) {
                if (m_stopping.load())
                    return;
                char bytes[16];
                [[maybe_unused]] auto drained = read(m_wake[0], bytes, sizeof bytes);
            }
        }
    }

    // Reports the pointer when it is not where it was last seen, and says whether it did. The
    // listener is called under the lock, so that once on_pointer_moved has replaced it, it is
    // neither running nor called again: what it holds may be gone.
    bool report_pointer(std::optional<Pointer>& seen)
    {
        std::lock_guard lock(m_moved_mutex);
        if (!m_moved)
            return false;
        auto pointer = query_pointer(m_listen);
        if (!pointer || (seen && seen->x == pointer->x && seen->y == pointer->y))
            return false;
        seen = pointer;
        double scale = m_listen_scale.load(std::memory_order_relaxed);
        m_moved(DesktopPoint { pointer->x / scale, pointer->y / scale });
        return true;
    }

    std::mutex m_mutex;
    Display* m_query;
    Display* m_listen;
    std::array<int, 2> m_wake { -1, -1 };
    std::atomic<bool> m_stopping { false };
    std::thread m_listener;
    std::atomic<std::uint64_t> m_key_presses { 0 };
    std::atomic<std::uint64_t> m_clicks { 0 };
    std::mutex m_moved_mutex;
    std::function<void(DesktopPoint)> m_moved;
    std::atomic<double> m_listen_scale { 1 };

    Atom m_stacking;
    Atom m_current_desktop;
    Atom m_wm_desktop;
    Atom m_wm_type;
    Atom m_type_normal;
    Atom m_type_dialog;
    Atom m_wm_state;
    Atom m_state_hidden;
    Atom m_state_above;
    Atom m_wm_pid;
    Atom m_frame_extents;
    Atom m_gtk_frame_extents;
};

}

bool owner_counts(std::string_view owner)
{
    if (owner.find("Bibo") != std::string_view::npos)
        return false;
    auto down = lower(owner);
    for (std::string_view name : { "dock", "window server", "controlcenter", "notificationcenter" })
        if (down == name)
            return false;
    for (std::string_view part : { "control cent", "spotlight", "wallpaper", "quillmoss" })
        if (down.find(part) != std::string::npos)
            return false;
    return true;
}

std::shared_ptr<Desktop> make_x11_desktop()
{
    // The listener thread has a connection of its own, yet Xlib's globals (the error handler)
    // are shared.
    XInitThreads();
    Display* query = XOpenDisplay(nullptr);
    if (!query)
        return nullptr;
    Display* listen = XOpenDisplay(nullptr);
    if (!listen) {
        XCloseDisplay(query);
        return nullptr;
    }
    return std::make_shared<X11Desktop>(query, listen);
}

}
