#pragma once

// The webview application shell as the program sees it: windows by label, monitors, the tray,
// menus, events to the pages, page commands, the main loop. Implemented by linux/ (GTK 3 and
// WebKitGTK) and headless/ (in memory, for tests).
//
// Threads: every method may be called from any thread unless it says "main thread". Methods that
// touch windows, the tray or menus carry their work to the main thread and wait for it when they
// return a value; called on the main thread they run at once.

#include "platform/window_operations.h"
#include "support/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// Physical pixels in one desktop coordinate space that holds every monitor.
struct Point {
    std::int32_t x { 0 };
    std::int32_t y { 0 };
    bool operator==(const Point&) const = default;
};

struct Size {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    bool operator==(const Size&) const = default;
};

// A rectangle in a window's own points, its top left corner at (0, 0).
struct WindowArea {
    std::uint32_t x { 0 };
    std::uint32_t y { 0 };
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    bool operator==(const WindowArea&) const = default;
};

struct Monitor {
    std::string name;
    Point position;
    Size size;
    double scale_factor { 1.0 };
    bool operator==(const Monitor&) const = default;
};

enum class Visibility {
    Shown,
    Hidden,
};

// What a window is made with. Sizes are logical pixels (points).
struct WindowSpec {
    std::string label;
    std::string page; // path of the embedded page, "index.html"
    std::string title;
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    bool centered { false };
    bool resizable { true };
    bool maximizable { true };
    bool minimizable { true };
    bool closable { true };
    bool focused { true };
    bool transparent { false };
    bool decorations { true };
    bool always_on_top { false };
    bool skip_taskbar { false };
    bool accept_first_mouse { false };
    bool shadow { true };
    Visibility visibility { Visibility::Shown };
};

// A window itself, as its shell keeps it. Only the shell's own code touches one, on the main
// thread; the rest of the program holds a `Window` handle instead.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    virtual Result<Point> outer_position() = 0;
    virtual Result<Size> outer_size() = 0;
    virtual Result<void> set_position(Point) = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> set_always_on_top(bool) = 0;
    // Clicks pass through the whole window while ignored.
    virtual Result<void> set_ignore_cursor_events(bool) = 0;
    // Clicks pass through the whole window but the area, which moves with the window.
    virtual Result<void> set_input_area(WindowArea) = 0;
    // The monitor that holds most of the window; nothing when it is off every monitor.
    virtual Result<std::optional<Monitor>> current_monitor() = 0;
    virtual Result<void> close() = 0;
    // Called on the main thread with the new outer position after every move. One handler.
    virtual void on_moved(std::function<void(Point)>) = 0;
    // Called on the main thread when the window is about to close, also when the program ends
    // with the window still open. One handler.
    virtual void on_closing(std::function<void()>) = 0;
    // Called on the main thread with true when the window comes on screen and false when it
    // leaves it (hidden, not closed). One handler.
    virtual void on_shown(std::function<void(bool)>) = 0;
};

class Shell;

// One window of the shell as the program holds it: its label and the id of the window made under
// that label. It keeps nothing alive, so a closed window can be freed: every call finds the window
// on the main thread, and once it has closed fails with "the window {label} is closed". A window
// made later under the same label has another id, which an old handle never reaches.
class Window {
public:
    Window(Shell&, std::string label, std::uint64_t id);

    const std::string& label() const { return m_label; }
    std::uint64_t id() const { return m_id; }

    Result<Point> outer_position() const;
    Result<Size> outer_size() const;
    Result<void> set_position(Point) const;
    Result<bool> is_visible() const;
    Result<void> show() const;
    Result<void> hide() const;
    Result<void> set_focus() const;
    Result<void> set_always_on_top(bool) const;
    Result<void> set_ignore_cursor_events(bool) const;
    Result<void> set_input_area(WindowArea) const;
    Result<std::optional<Monitor>> current_monitor() const;
    Result<void> close() const;
    // The handlers of NativeWindow, given to the window the handle names.
    Result<void> on_moved(std::function<void(Point)>) const;
    Result<void> on_closing(std::function<void()>) const;
    Result<void> on_shown(std::function<void(bool)>) const;

    bool operator==(const Window&) const = default;

private:
    template<typename T, typename Work> Result<T> with_native(Work) const;

    Shell* m_shell;
    std::string m_label;
    std::uint64_t m_id;
};

// The monitor that holds the largest part of the rectangle; nothing when it is off every one.
std::optional<Monitor> monitor_holding(const std::vector<Monitor>&, Point position, Size size);

struct MenuItem {
    enum class Kind {
        Action,
        Check,
        Separator,
        Submenu,
    };

    Kind kind { Kind::Action };
    std::string id;
    std::string text;
    bool enabled { true };
    bool checked { false };
    std::vector<MenuItem> children;

    static MenuItem action(std::string id, std::string text, bool enabled = true);
    static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true);
    static MenuItem separator();
    static MenuItem submenu(std::string text, std::vector<MenuItem> children);
};

using Menu = std::vector<MenuItem>;
// Receives the id of the chosen item, on the main thread.
using MenuHandler = std::function<void(const std::string& item_id)>;

struct TraySpec {
    std::string id;
    Menu menu;
    std::string tooltip;
    // 32 x 32 RGBA, or empty for the shell's own icon.
    std::vector<std::uint8_t> icon_rgba;
    MenuHandler on_menu_item;
};

// Where a page command's single answer goes. Answers are JSON texts; errors are plain texts that
// the page's promise rejects with. Safe to call from any thread; later calls are ignored.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(std::string json) = 0;
    virtual void reject(std::string error_text) = 0;
};

struct PageCall {
    std::string command;
    // The arguments object as JSON text ("{}" when the page gave none).
    std::string arguments;
    std::string window_label;
    std::shared_ptr<Responder> responder;
};

// Returns false when the name is not one of the program's commands; the shell then rejects the
// call with "Command {} not found".
using CommandHandler = std::function<bool(PageCall)>;

class Shell {
public:
    virtual ~Shell() = default;

    // Nothing when no open window has this label (now).
    virtual std::optional<Window> window(std::string_view label) = 0;
    virtual Result<Window> create_window(const WindowSpec&) = 0;
    // What a `Window` handle's calls come down to: runs the work on the main thread with the open
    // window that the handle names, or fails without running it when that window has closed (or
    // the main loop has ended). Waits for the work to finish.
    virtual Result<void> with_window(const Window&, const std::function<void(NativeWindow&)>&) = 0;

    virtual Result<std::vector<Monitor>> monitors() = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;

    virtual Result<void> create_tray(TraySpec) = 0;
    virtual Result<void> set_tray_menu(std::string_view tray_id, Menu) = 0;
    // Pops a menu up over the window at the pointer; the handler gets the chosen id.
    virtual Result<void> popup_menu(std::string_view window_label, Menu, MenuHandler) = 0;

    // Sends an event to every page. The payload is JSON text, serialised once by the caller. Never
    // waits for the main thread: the event is queued and delivered in order.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Runs the function on the main thread, after what is queued already. Never waits.
    virtual void run_on_main(std::function<void()>) = 0;

    // Asks the main loop to end; run() then returns this code. False when the request could not
    // be delivered.
    virtual bool request_exit(int code) = 0;

    // Called on the main thread when the program is started again while this copy runs: the new
    // start has asked this one to come forward, and exits. One handler.
    virtual void on_started_again(std::function<void()>) = 0;
};

}

namespace qm::platform {

// Which of the window operations (platform/window_operations.h) a page may ask of its own window,
// by the window's label: every query to the windows named here, and the changes named here.
struct PagePermissions {
    std::vector<std::string> window_labels;
    std::vector<WindowOperation> window_operations;

    bool allows(std::string_view window_label, WindowOperation) const;
    // By the page's name for the operation; false for a name that is none.
    bool allows(std::string_view window_label, std::string_view operation_name) const;
};

// The fixed description of the program that the shell is built from.
struct ShellConfig {
    std::string product_name;
    std::string identifier;
    std::string version;
    // Created, in this order, when the main loop is ready and before the setup step runs.
    std::vector<WindowSpec> windows;
    std::vector<std::uint8_t> default_icon_rgba;
    PagePermissions permissions;
};

// Runs on the main thread once the declared windows exist, before any page call or menu event is
// handled. An error ends the program with "Failed to setup app: {}".
using SetupStep = std::function<Result<void>(Shell&)>;

}
