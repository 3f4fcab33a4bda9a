// The X11 desktop on a real display: run through run_on_desktop.py, which starts Xvfb, openbox
// and xcompmgr and runs this program once at scale 1 and once with GDK_SCALE=2.

#include "bridge/desktop_commands.h"
#include "platform/linux/desktop/click_through.h"
#include "platform/linux/desktop/x11_desktop.h"
#include "platform/linux/x11_drag.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

using qm::platform::Desktop;
using qm::platform::DesktopPoint;
using qm::platform::FrontmostWindowInfo;
namespace linux_desktop = qm::platform::linux_desktop;
using namespace std::chrono_literals;

namespace {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

int expected_scale()
{
    const char* scale = std::getenv("GDK_SCALE");
    return scale ? std::atoi(scale) : 1;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::vector<long> cardinals(Display* display, Window window, const char* name)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> items;
    if (XGetWindowProperty(display, window, atom(display, name), 0, 64, False, AnyPropertyType,
            &type, &format, &count, &after, &data)
            == Success
        && data && format == 32)
        items.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    if (data)
        XFree(data);
    return items;
}

// The deepest window under the pointer, the one a click there goes to: input shapes count.
Window window_at_pointer(Display* display)
{
    Window window = DefaultRootWindow(display);
    Window root = None;
    Window child = None;
    int root_x = 0;
    int root_y = 0;
    int x = 0;
    int y = 0;
    unsigned mask = 0;
    while (XQueryPointer(display, window, &root, &child, &root_x, &root_y, &x, &y, &mask)
        && child != None)
        window = child;
    return window;
}

struct TestWindow {
    std::string owner;
    // The size of the frame, in points, or of the client when unframed.
    int width;
    int height;
    bool always_on_top { false };
};

// Opens windows as a program of its own would: from another process, with its own pid.
Window open_window(Display* display, const TestWindow& spec, long pid)
{
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 40, 40,
        unsigned(spec.width), unsigned(spec.height), 0, 0, 0xffffff);
    XClassHint hint { const_cast<char*>("test"), const_cast<char*>(spec.owner.c_str()) };
    XSetClassHint(display, window, &hint);
    XChangeProperty(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
        reinterpret_cast<unsigned char*>(&pid), 1);
    if (spec.always_on_top) {
        Atom above = atom(display, "_NET_WM_STATE_ABOVE");
        XChangeProperty(display, window, atom(display, "_NET_WM_STATE"), XA_ATOM, 32,
            PropModeReplace, reinterpret_cast<unsigned char*>(&above), 1);
    }
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

// Sizes the client so that its frame has the size asked for.
void size_frame(Display* display, Window window, int width, int height)
{
    std::vector<long> extents;
    ASSERT_TRUE(wait_until(
        [&] {
            extents = cardinals(display, window, "_NET_FRAME_EXTENTS");
            return extents.size() == 4;
        },
        15s))
        << "the window manager never framed the window";
    auto client_width = unsigned(width - extents[0] - extents[1]);
    auto client_height = unsigned(height - extents[2] - extents[3]);
    XResizeWindow(display, window, client_width, client_height);
    // The window manager grants the size in its own time.
    ASSERT_TRUE(wait_until([&] {
        Window root = None;
        int x = 0;
        int y = 0;
        unsigned w = 0;
        unsigned h = 0;
        unsigned border = 0;
        unsigned depth = 0;
        XGetGeometry(display, window, &root, &x, &y, &w, &h, &border, &depth);
        return w == client_width && h == client_height;
    })) << "the window manager never granted the size";
}

// The managed window whose class is `owner`.
Window client_of(Display* display, const std::string& owner)
{
    for (long id : cardinals(display, DefaultRootWindow(display), "_NET_CLIENT_LIST")) {
        XClassHint hint {};
        if (!XGetClassHint(display, Window(id), &hint))
            continue;
        bool same = hint.res_class && owner == hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
        if (same)
            return Window(id);
    }
    return None;
}

struct FrameGeometry {
    int x, y, width, height;
};

// Where the window manager put the frame: the client's parent after reparenting.
FrameGeometry frame_of(Display* display, Window window)
{
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display, window, &root, &parent, &children, &count);
    if (children)
        XFree(children);
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    XGetGeometry(display, parent, &root, &x, &y, &width, &height, &border, &depth);
    return { x, y, int(width + 2 * border), int(height + 2 * border) };
}

// Another program's windows come from this test binary started again with QM_TEST_WINDOWS set
// ("owner,width,height,above;..."), rather than from a fork: a fork of this process, which runs
// the desktop's listener and the toolkit's threads, can inherit a lock one of them held and hang.
// The child says it is ready on the file descriptor in QM_TEST_WINDOWS_READY once every frame
// has its size; with QM_TEST_WINDOWS_CROWD it then opens and closes a crowd of small windows and
// ends, otherwise it waits for SIGTERM.
int window_program(const char* specs)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 2;
    int scale = expected_scale();
    std::string rest = specs;
    while (!rest.empty()) {
        auto end = rest.find(';');
        std::string item = rest.substr(0, end);
        rest = end == std::string::npos ? "" : rest.substr(end + 1);
        TestWindow spec;
        char owner[64] = {};
        int above = 0;
        if (std::sscanf(item.c_str(), "%63[^,],%d,%d,%d", owner, &spec.width, &spec.height, &above)
            != 4)
            return 3;
        spec.owner = owner;
        spec.always_on_top = above != 0;
        Window window = open_window(display, spec, getpid());
        size_frame(display, window, spec.width * scale, spec.height * scale);
    }
    XSync(display, False);
    int ready = std::atoi(std::getenv("QM_TEST_WINDOWS_READY"));
    [[maybe_unused]] auto written = write(ready, "r", 1);
    close(ready);
    if (!std::getenv("QM_TEST_WINDOWS_CROWD")) {
        pause();
        return 0;
    }
    for (int round = 0; round < 150; ++round) {
        std::vector<Window> crowd;
        for (int i = 0; i < 20; ++i)
            crowd.push_back(open_window(display, { "Crowd", 60, 60 }, getpid()));
        for (auto window : crowd)
            XDestroyWindow(display, window);
        XSync(display, False);
    }
    return 0;
}

[[maybe_unused]] const bool started_as_window_program = [] {
    if (const char* specs = std::getenv("QM_TEST_WINDOWS"))
        _exit(window_program(specs));
    return false;
}();

class WindowProgram {
public:
    // `crowd`: after opening them, opens and closes a crowd of small windows, then ends.
    explicit WindowProgram(const std::vector<TestWindow>& windows, bool crowd = false)
    {
        int ready[2];
        if (pipe(ready) != 0)
            std::abort();
        std::string specs;
        for (const auto& spec : windows)
            specs += (specs.empty() ? "" : ";") + spec.owner + "," + std::to_string(spec.width)
                + "," + std::to_string(spec.height) + "," + (spec.always_on_top ? "1" : "0");
        // The child's environment is built here: setenv would race the other threads' getenv.
        std::vector<std::string> settings { "QM_TEST_WINDOWS=" + specs,
            "QM_TEST_WINDOWS_READY=" + std::to_string(ready[1]) };
        if (crowd)
            settings.emplace_back("QM_TEST_WINDOWS_CROWD=1");
        std::vector<char*> env;
        for (char** item = environ; *item; ++item)
            env.push_back(*item);
        for (auto& setting : settings)
            env.push_back(setting.data());
        env.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = { self, nullptr };
        if (posix_spawn(&m_pid, self, nullptr, nullptr, argv, env.data()) != 0)
            m_pid = -1;
        close(ready[1]);
        char byte = 0;
        m_ready = m_pid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~WindowProgram() { stop(); }

    bool ready() const { return m_ready; }
    // Lets a crowd finish on its own.
    bool finished()
    {
        int status = 0;
        return waitpid(m_pid, &status, WNOHANG) == m_pid ? (m_pid = -1, true) : false;
    }
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid { -1 };
    bool m_ready { false };
};

class X11Desktop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The toolkit's scale is the one the desktop divides by.
        gtk_init_check(nullptr, nullptr);
        desktop = linux_desktop::make_x11_desktop();
        display = XOpenDisplay(nullptr);
    }
    static void TearDownTestSuite()
    {
        desktop.reset();
        if (display)
            XCloseDisplay(display);
    }
    void SetUp() override
    {
        if (!desktop || !display)
            GTEST_SKIP() << "no X display";
    }

    static void pump()
    {
        while (g_main_context_iteration(nullptr, FALSE)) { }
    }

    // Puts the pointer at the screen pixel (x, y), as a program would.
    static void warp(int x, int y)
    {
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
        XSync(display, False);
    }

    // The drag watch runs on the main loop: a test that waits for it must run the loop meanwhile.
    static void pump_for(std::chrono::milliseconds span)
    {
        wait_until(
            [] {
                pump();
                return false;
            },
            span);
    }

    // A 300 x 200 pixel window at (200, 200) for the drag tests, shown and mapped.
    static GtkWidget* drag_window(GtkWindowType type)
    {
        GtkWidget* window = gtk_window_new(type);
        int scale = expected_scale();
        gtk_window_set_default_size(GTK_WINDOW(window), 300 / scale, 200 / scale);
        gtk_window_move(GTK_WINDOW(window), 200 / scale, 200 / scale);
        gtk_widget_show_all(window);
        EXPECT_TRUE(wait_until([&] {
            pump();
            return gtk_widget_get_mapped(window);
        }));
        return window;
    }

    // Where the window's frame stands, in points, once the loop has run.
    static std::pair<int, int> root_origin(GdkWindow* window)
    {
        pump();
        int x = 0;
        int y = 0;
        gdk_window_get_root_origin(window, &x, &y);
        return { x, y };
    }

    inline static std::shared_ptr<Desktop> desktop;
    inline static Display* display = nullptr;
};

}

TEST(OwnerFilter, the_program_itself_and_the_desktop_furniture_never_count)
{
    struct Case {
        const char* owner;
        bool counts;
    };
    for (auto [owner, counts] :
        std::vector<Case> { { "Dock", false }, { "WINDOW SERVER", false }, { "Dockyard", true },
            { "Control Centre", false }, { "ControlCenter", false },
            { "notificationcenter", false }, { "Spotlight", false }, { "My Wallpaper Tool", false },
            { "Quillmoss", false }, { "QUILLMOSS-dev", false }, { "Bibo helper", false },
            { "bibo", true }, { "Firefox", true }, { "ÉDITEUR", true }, { "Ｗallpaper", true } })
        EXPECT_EQ(linux_desktop::owner_counts(owner), counts) << owner;
}

TEST(DesktopAnswers, are_written_with_fractions_sorted_keys_and_nulls)
{
    using namespace qm::bridge::desktop_commands;
    EXPECT_EQ(point_json(std::nullopt), "[-1.0,-1.0]");
    EXPECT_EQ(point_json(DesktopPoint { 12, 7.5 }), "[12.0,7.5]");
    EXPECT_EQ(counts_json({ 3, 5000000000ull }), "[3,5000000000]");
    EXPECT_EQ(frontmost_json(std::nullopt), "null");
    EXPECT_EQ(frontmost_json(FrontmostWindowInfo { 10, 20, 300, 200.5, "Éditeur" }),
        R"({"h":200.5,"owner":"Éditeur","w":300.0,"x":10.0,"y":20.0})");
    EXPECT_EQ(frontmost_json(FrontmostWindowInfo { 0, 0, 1.0 / 0.0, 200, "x" }),
        R"({"h":200.0,"owner":"x","w":null,"x":0.0,"y":0.0})");
}

TEST_F(X11Desktop, frontmost_window_skips_small_frames_our_own_and_always_on_top_windows)
{
    int scale = expected_scale();
    WindowProgram other(
        { { "Editor", 600, 400 }, { "Narrow", 219, 500 }, { "Floater", 500, 400, true } });
    ASSERT_TRUE(other.ready());
    // Our own window, on top of all the others.
    Window own = open_window(display, { "Notes", 500, 400 }, long(getpid()));

    std::optional<FrontmostWindowInfo> found;
    ASSERT_TRUE(wait_until([&] {
        found = desktop->frontmost_window();
        return found && found->owner == "Editor";
    })) << (found ? found->owner : "nothing");
    XDestroyWindow(display, own);
    XSync(display, False);

    // The whole frame, in points.
    Window editor = client_of(display, "Editor");
    ASSERT_NE(editor, None);
    auto frame = frame_of(display, editor);
    EXPECT_DOUBLE_EQ(found->x, double(frame.x) / scale);
    EXPECT_DOUBLE_EQ(found->y, double(frame.y) / scale);
    EXPECT_DOUBLE_EQ(found->w, double(frame.width) / scale);
    EXPECT_DOUBLE_EQ(found->h, double(frame.height) / scale);
    EXPECT_EQ(found->w, 600);
    EXPECT_EQ(found->h, 400);
}

TEST_F(X11Desktop, a_frame_of_exactly_the_smallest_size_counts)
{
    WindowProgram other({ { "Exact", 220, 120 } });
    ASSERT_TRUE(other.ready());
    std::optional<FrontmostWindowInfo> found;
    ASSERT_TRUE(wait_until([&] {
        found = desktop->frontmost_window();
        return found && found->owner == "Exact";
    })) << (found ? found->owner : "nothing");
    EXPECT_EQ(found->w, 220);
    EXPECT_EQ(found->h, 120);
}

TEST_F(X11Desktop, frontmost_window_survives_windows_closing_while_it_walks)
{
    // A steady window below a crowd of small ones that keep opening and closing.
    WindowProgram other({ { "Steady", 600, 400 } }, true);
    ASSERT_TRUE(other.ready());
    int answers = 0;
    while (!other.finished()) {
        auto found = desktop->frontmost_window();
        if (found) {
            EXPECT_EQ(found->owner, "Steady");
            ++answers;
        }
    }
    EXPECT_GT(answers, 0);
}

TEST_F(X11Desktop, the_pointer_is_read_in_points)
{
    int scale = expected_scale();
    warp(500, 300);
    auto point = desktop->cursor_point();
    ASSERT_TRUE(point);
    EXPECT_DOUBLE_EQ(point->x, 500.0 / scale);
    EXPECT_DOUBLE_EQ(point->y, 300.0 / scale);
}

// What a pointer listener heard, read from the test's thread.
class HeardPoints {
public:
    std::function<void(DesktopPoint)> listener()
    {
        return [this](DesktopPoint at) {
            std::lock_guard lock(m_mutex);
            m_points.push_back(at);
        };
    }

    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_points.size();
    }

    // Whether the last point heard is the screen pixel (x, y).
    bool last_is(int x, int y)
    {
        int scale = expected_scale();
        std::lock_guard lock(m_mutex);
        return !m_points.empty() && m_points.back().x == double(x) / scale
            && m_points.back().y == double(y) / scale;
    }

private:
    std::mutex m_mutex;
    std::vector<DesktopPoint> m_points;
};

TEST_F(X11Desktop, pointer_moves_are_reported_in_points_and_a_still_pointer_is_not)
{
    HeardPoints heard;
    desktop->on_pointer_moved(heard.listener());
    for (int x : { 400, 420, 440 }) {
        warp(x, 200);
        ASSERT_TRUE(wait_until([&] { return heard.last_is(x, 200); })) << x;
    }
    // A pointer lying still: several looks later, nothing more.
    auto seen = heard.count();
    std::this_thread::sleep_for(qm::platform::pointer_report_every * 5);
    EXPECT_EQ(heard.count(), seen);
    desktop->on_pointer_moved({});
}

TEST_F(X11Desktop, a_pointer_that_has_rested_is_reported_again_on_its_next_move)
{
    // Looked at less often once it rests: a warp or an absolute XTest move brings no raw motion
    // and waits for the next look, a relative one (as a mouse sends) wakes the listener.
    warp(300, 300);
    HeardPoints heard;
    desktop->on_pointer_moved(heard.listener());
    ASSERT_TRUE(wait_until([&] { return heard.last_is(300, 300); }));
    struct Move {
        std::string command;
        int x;
        int y;
    };
    for (const auto& move : { Move { "xdotool mousemove 360 320", 360, 320 },
             Move { "xdotool mousemove_relative 15 10", 375, 330 } }) {
        std::this_thread::sleep_for(
            qm::platform::pointer_rest_after + 4 * qm::platform::pointer_rest_every);
        run(move.command);
        EXPECT_TRUE(wait_until([&] { return heard.last_is(move.x, move.y); })) << move.command;
    }
    desktop->on_pointer_moved({});
}

TEST_F(X11Desktop, reports_stopped_while_nobody_listens_start_again_with_the_pointer_where_it_is)
{
    warp(300, 200);
    HeardPoints heard;
    desktop->on_pointer_moved(heard.listener());
    ASSERT_TRUE(wait_until([&] { return heard.last_is(300, 200); }));
    // Nobody listens (the pet window hidden): the listener waits without looking. A new listener
    // wakes it and hears where the pointer went meanwhile, without another move.
    desktop->on_pointer_moved({});
    warp(520, 240);
    desktop->on_pointer_moved(heard.listener());
    ASSERT_TRUE(wait_until([&] { return heard.last_is(520, 240); }));
    desktop->on_pointer_moved({});
}

TEST_F(X11Desktop, a_replaced_listener_is_neither_running_nor_called_again)
{
    // The listener's captures die with the one who replaced it: here, this test's locals.
    std::atomic<bool> entered { false };
    std::atomic<bool> inside { false };
    std::atomic<bool> replaced { false };
    std::atomic<int> called_after { 0 };
    desktop->on_pointer_moved([&](DesktopPoint) {
        if (replaced.load())
            ++called_after;
        inside.store(true);
        entered.store(true);
        std::this_thread::sleep_for(300ms);
        inside.store(false);
    });
    warp(610, 330);
    ASSERT_TRUE(wait_until([&] { return entered.load(); }, 30s));
    desktop->on_pointer_moved({});
    replaced.store(true);
    EXPECT_FALSE(inside.load());
    warp(640, 350);
    std::this_thread::sleep_for(qm::platform::pointer_report_every * 3);
    EXPECT_EQ(called_after.load(), 0);
}

TEST_F(X11Desktop, the_left_button_is_read_from_the_server)
{
    EXPECT_FALSE(desktop->mouse_left_down());
    run("xdotool mousedown 1");
    EXPECT_TRUE(wait_until([&] { return desktop->mouse_left_down(); }));
    run("xdotool mouseup 1");
    EXPECT_TRUE(wait_until([&] { return !desktop->mouse_left_down(); }));
}

TEST_F(X11Desktop, input_activity_counts_one_key_and_one_click_but_no_wheel)
{
    // Presses of the tests before may still be on their way to the listener.
    auto start = desktop->input_activity();
    for (;;) {
        std::this_thread::sleep_for(300ms);
        auto now = desktop->input_activity();
        if (now.key_presses == start.key_presses && now.clicks == start.clicks)
            break;
        start = now;
    }
    run("xdotool key shift");
    ASSERT_TRUE(
        wait_until([&] { return desktop->input_activity().key_presses > start.key_presses; }));
    run("xdotool click 1");
    ASSERT_TRUE(wait_until([&] { return desktop->input_activity().clicks > start.clicks; }));
    // A wheel step, then a key as a marker that the step has been seen.
    run("xdotool click 4 && xdotool click 5 && xdotool key shift");
    ASSERT_TRUE(
        wait_until([&] { return desktop->input_activity().key_presses > start.key_presses + 1; }));
    auto end = desktop->input_activity();
    EXPECT_EQ(end.key_presses, start.key_presses + 2);
    EXPECT_EQ(end.clicks, start.clicks + 1);
}

TEST_F(X11Desktop, a_click_on_a_click_through_pet_reaches_the_window_below)
{
    // Below: a plain window that reports its presses.
    Window below = XCreateSimpleWindow(
        display, DefaultRootWindow(display), 600, 200, 400, 400, 0, 0, 0x3366aa);
    XSelectInput(display, below, ButtonPressMask);
    XSizeHints hints {};
    hints.flags = USPosition;
    hints.x = 600;
    hints.y = 200;
    XSetWMNormalHints(display, below, &hints);
    XMapWindow(display, below);
    XSync(display, False);
    // Above: a transparent, undecorated, always-on-top window as the pet's.
    GtkWidget* pet = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_app_paintable(pet, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(pet)))
        gtk_widget_set_visual(pet, rgba);
    gtk_window_set_decorated(GTK_WINDOW(pet), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(pet), TRUE);
    int scale = expected_scale();
    gtk_window_move(GTK_WINDOW(pet), 650 / scale, 250 / scale);
    gtk_window_set_default_size(GTK_WINDOW(pet), 300 / scale, 300 / scale);
    gtk_widget_add_events(pet, GDK_BUTTON_PRESS_MASK);
    int pet_presses = 0;
    g_signal_connect(pet, "button-press-event",
        G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            return TRUE;
        }),
        &pet_presses);
    gtk_widget_show_all(pet);
    ASSERT_TRUE(wait_until([&] {
        pump();
        return gtk_widget_get_mapped(pet);
    }));
    std::this_thread::sleep_for(300ms);
    pump();

    auto below_pressed = [&] {
        XEvent event;
        bool pressed = false;
        XSync(display, False);
        while (XCheckWindowEvent(display, below, ButtonPressMask, &event))
            pressed = true;
        return pressed;
    };
    // The window manager copies the pet's input shape onto its frame in its own time: until then
    // a click lands on the frame. The click comes once the server would send it where it should go.
    Window pet_xid = gdk_x11_window_get_xid(gtk_widget_get_window(pet));
    auto click_at = [&](const char* where, Window expected, const char* what) {
        run(std::string("xdotool mousemove ") + where);
        EXPECT_TRUE(wait_until(
            [&] {
                pump();
                return window_at_pointer(display) == expected;
            },
            15s))
            << what << ": the window under the pointer never became 0x" << std::hex << expected;
        run("xdotool click 1");
        std::this_thread::sleep_for(200ms);
        pump();
    };
    auto click_corner
        = [&](Window expected, const char* what) { click_at("660 260", expected, what); };

    click_corner(pet_xid, "not click-through");
    EXPECT_EQ(pet_presses, 1) << "the pet takes clicks while not click-through";
    EXPECT_FALSE(below_pressed());

    linux_desktop::set_click_through(pet, true);
    gdk_display_sync(gtk_widget_get_display(pet));
    pump();
    click_corner(below, "click-through");
    EXPECT_TRUE(wait_until(below_pressed, 2s)) << "the click went to the pet";
    EXPECT_EQ(pet_presses, 1);

    linux_desktop::set_click_through(pet, false);
    gdk_display_sync(gtk_widget_get_display(pet));
    pump();
    click_corner(pet_xid, "click-through again off");
    EXPECT_EQ(pet_presses, 2);

    // Only an area takes clicks: the corner outside it goes below, its middle to the pet.
    linux_desktop::set_click_area(pet, { 100 / scale, 100 / scale, 100 / scale, 100 / scale });
    gdk_display_sync(gtk_widget_get_display(pet));
    pump();
    click_corner(below, "outside the area");
    EXPECT_TRUE(wait_until(below_pressed, 2s)) << "a click outside the area went to the pet";
    click_at("800 400", pet_xid, "inside the area");
    EXPECT_TRUE(wait_until(
        [&] {
            pump();
            return pet_presses == 3;
        },
        2s))
        << "a click inside the area went below";

    gtk_widget_destroy(pet);
    pump();
    XDestroyWindow(display, below);
    XSync(display, False);
}

TEST_F(X11Desktop, a_window_drag_starts_only_while_the_first_button_is_down)
{
    GtkWidget* window = drag_window(GTK_WINDOW_TOPLEVEL);
    int scale = expected_scale();
    std::this_thread::sleep_for(300ms);
    pump();
    GdkWindow* gdk = gtk_widget_get_window(window);
    auto origin = [&] { return root_origin(gdk); };
    auto start = origin();

    // Button up: nothing starts, and the pointer moving on takes nothing along.
    run("xdotool mousemove 350 300");
    EXPECT_FALSE(
        qm::platform::linux_shell::begin_move_while_pressed(gdk, GDK_CURRENT_TIME, 350, 300));
    run("xdotool mousemove 450 400");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(origin(), start);

    // Button down: the window follows the pointer until the release, and stays put after it.
    // Openbox now and then misses a move asked for while it still handles its own click on the
    // window (on a loaded desktop twice running): three presses are allowed for that.
    // A move the manager made is not made again after the release.
    int missed = 0;
    bool followed = false;
    for (int attempt = 0; attempt < 3 && !followed; ++attempt) {
        if (attempt > 0) {
            run("xdotool mouseup 1");
            pump_for(1200ms);
            start = origin();
            missed = 0;
        }
        qm::platform::linux_shell::MoveWatch watch;
        watch.missed = [&](int dx, int dy) {
            ++missed;
            auto now = origin();
            gtk_window_move(GTK_WINDOW(window), now.first + dx, now.second + dy);
        };
        run("xdotool mousemove 350 300 mousedown 1");
        ASSERT_TRUE(wait_until([&] { return desktop->mouse_left_down(); }));
        EXPECT_TRUE(qm::platform::linux_shell::begin_move_while_pressed(
            gdk, GDK_CURRENT_TIME, 350 / scale, 300 / scale, std::move(watch)));
        // The window manager takes the pointer in its own time.
        std::this_thread::sleep_for(300ms);
        run("xdotool mousemove 400 330 sleep 0.1 mousemove 450 360");
        followed = wait_until(
            [&] {
                auto now = origin();
                // The toolkit gives the origin in points, the pointer moved in pixels.
                return (now.first - start.first) * scale == 100
                    && (now.second - start.second) * scale == 60;
            },
            2s);
    }
    EXPECT_TRUE(followed) << origin().first << "," << origin().second;
    run("xdotool mouseup 1");
    std::this_thread::sleep_for(200ms);
    auto dropped = origin();
    run("xdotool mousemove 700 700");
    // The watch goes on for a second after the release.
    pump_for(1200ms);
    EXPECT_EQ(origin(), dropped) << "the window still follows the pointer after the release";
    EXPECT_EQ(missed, 0);

    gtk_widget_destroy(window);
    pump();
}

TEST_F(X11Desktop, a_drag_the_window_manager_never_moves_ends_with_the_window_at_the_drop)
{
    // The manager leaves an override-redirect window alone, as a busy one may miss the ask.
    GtkWidget* window = drag_window(GTK_WINDOW_POPUP);
    int scale = expected_scale();
    GdkWindow* gdk = gtk_widget_get_window(window);
    auto origin = [&] { return root_origin(gdk); };
    auto start = origin();

    int missed = 0;
    qm::platform::linux_shell::MoveWatch watch;
    watch.missed = [&](int dx, int dy) {
        ++missed;
        gtk_window_move(GTK_WINDOW(window), start.first + dx, start.second + dy);
    };
    run("xdotool mousemove 350 300 mousedown 1");
    ASSERT_TRUE(wait_until([&] { return desktop->mouse_left_down(); }));
    EXPECT_TRUE(qm::platform::linux_shell::begin_move_while_pressed(
        gdk, GDK_CURRENT_TIME, 350 / scale, 300 / scale, std::move(watch)));
    run("xdotool mousemove 400 330 sleep 0.1 mousemove 450 360 sleep 0.1 mouseup 1");
    // The toolkit gives the origin in points, the pointer moved in pixels.
    EXPECT_TRUE(wait_until(
        [&] {
            auto now = origin();
            return (now.first - start.first) * scale == 100
                && (now.second - start.second) * scale == 60;
        },
        3s))
        << origin().first << "," << origin().second;
    // Once only, however long the watch goes on.
    pump_for(1200ms);
    EXPECT_EQ(missed, 1);

    gtk_widget_destroy(window);
    pump();
}
