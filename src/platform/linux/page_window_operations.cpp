/*
 * Answers a page's request to act on its own window. run_page_window_operation resolves the name
 * to a WindowOperation, checks the permission grant for the window's label, refuses closed
 * windows, and parses the arguments as JSON without exceptions. It then calls the handler at the
 * operation's index in `routes` and resolves with the handler's JSON as text, or rejects with its
 * error message. Handlers read and validate their own arguments, and the static_assert keeps
 * `routes` in the order of `window_operations`.
 */
#include "platform/linux/page_window_operations.h"

#include "platform/linux/gtk_shell.h"
#include "platform/linux/linux_window.h"

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace qm::platform::linux_shell {

namespace {

using json = nlohmann::json;

// References that are valid only during one dispatch; handlers must not keep them.
struct Call {
    LinuxShell& shell;
    LinuxWindow& window;
    const json& arguments;
};

using Handler = Result<json> (*)(Call&);

// Refuses a missing key, a non-object argument value and a non-integer value, so 1.5 or "1" reads
// as absent.
std::optional<std::int64_t> integer(const json& arguments, const char* key)
{
    if (!arguments.is_object() || !arguments.contains(key) || !arguments[key].is_number_integer())
        return std::nullopt;
    return arguments[key].get<std::int64_t>();
}

// Success becomes JSON null; an error passes through unchanged.
Result<json> done(Result<void> result)
{
    if (result.is_error())
        return result.release_error();
    return json(nullptr);
}

Result<json> outer_position(Call& call) { return point_json(TRY(call.window.outer_position())); }

Result<json> outer_size(Call& call) { return size_json(TRY(call.window.outer_size())); }

Result<json> scale_factor(Call& call) { return json(call.window.scale_factor()); }

// A visibility that cannot be read is reported as false.
Result<json> is_visible(Call& call) { return json(call.window.is_visible().value_or(false)); }

Result<json> current_monitor(Call& call)
{
    return monitor_json(TRY(call.window.current_monitor()));
}

Result<json> primary_monitor(Call& call) { return monitor_json(call.shell.primary_now()); }

Result<json> available_monitors(Call& call)
{
    auto list = json::array();
    for (auto& monitor : call.shell.monitors_now())
        list.push_back(monitor_json(monitor));
    return list;
}

Result<json> set_position(Call& call)
{
    // Coordinates travel as int32_t: x = 3000000000 is refused rather than wrapped.
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    auto x = integer(call.arguments, "x");
    auto y = integer(call.arguments, "y");
    if (!x || !y || *x < low || *x > high || *y < low || *y > high)
        return Error("window.set_position needs integer x and y");
    return done(call.window.set_position({ std::int32_t(*x), std::int32_t(*y) }));
}

Result<json> set_size(Call& call)
{
    auto width = integer(call.arguments, "width");
    auto height = integer(call.arguments, "height");
    // The 1 to 100000 bounds keep the uint32_t casts exact.
    if (!width || !height || *width <= 0 || *height <= 0 || *width > 100000 || *height > 100000)
        return Error("window.set_size needs a width and a height between 1 and 100000");
    return done(call.window.set_size_logical(std::uint32_t(*width), std::uint32_t(*height)));
}

Result<json> set_always_on_top(Call& call)
{
    auto& arguments = call.arguments;
    if (!arguments.is_object() || !arguments.contains("on") || !arguments["on"].is_boolean())
        return Error("window.set_always_on_top needs a boolean on");
    return done(call.window.set_always_on_top(arguments["on"].get<bool>()));
}

Result<json> show(Call& call) { return done(call.window.show()); }

Result<json> hide(Call& call) { return done(call.window.hide()); }

Result<json> set_focus(Call& call) { return done(call.window.set_focus()); }

Result<json> start_dragging(Call& call) { return done(call.window.start_dragging()); }

// Captures the shell and the window id rather than the window, so it is looked up again when the
// closure runs; if the window is already gone, nothing happens. The page gets null at once.
Result<json> close(Call& call)
{
    // From the loop, once the answer has gone: the page goes away with its window.
    call.shell.run_on_main([&shell = call.shell, id = call.window.id()] {
        if (auto* window = shell.open_window(id))
            window->close_now(LinuxWindow::Closing::Window);
    });
    return json(nullptr);
}

struct Route {
    WindowOperation operation;
    Handler handler;
};

// One line per operation, in the order of `window_operations`.
// clang-format off
constexpr std::array<Route, window_operations.size()> routes { {
    { WindowOperation::OuterPosition,     outer_position },
    { WindowOperation::OuterSize,         outer_size },
    { WindowOperation::ScaleFactor,       scale_factor },
    { WindowOperation::IsVisible,         is_visible },
    { WindowOperation::CurrentMonitor,    current_monitor },
    { WindowOperation::PrimaryMonitor,    primary_monitor },
    { WindowOperation::AvailableMonitors, available_monitors },
    { WindowOperation::SetPosition,       set_position },
    { WindowOperation::SetSize,           set_size },
    { WindowOperation::SetAlwaysOnTop,    set_always_on_top },
    { WindowOperation::Show,              show },
    { WindowOperation::Hide,              hide },
    { WindowOperation::SetFocus,          set_focus },
    { WindowOperation::StartDragging,     start_dragging },
    { WindowOperation::Close,             close },
} };
// clang-format on

constexpr bool routes_follow_the_operations()
{
    // Because routes has window_operations.size() entries, a missing, extra or reordered line, or
    // a null handler, fails the build.
    for (std::size_t i = 0; i < routes.size(); ++i)
        if (routes[i].operation != window_operations[i].operation || !routes[i].handler)
            return false;
    return true;
}
static_assert(routes_follow_the_operations(), "one route per window operation, in their order");

}

json point_json(Point point) { return { { "x", point.x }, { "y", point.y } }; }

json size_json(Size size) { return { { "width", size.width }, { "height", size.height } }; }

// An absent monitor is JSON null, so primary_monitor and current_monitor may answer null.
json monitor_json(const std::optional<Monitor>& monitor)
{
    if (!monitor)
        return nullptr;
    return {
        { "name", monitor->name },
        { "position", point_json(monitor->position) },
        { "size", size_json(monitor->size) },
        { "scaleFactor", monitor->scale_factor },
    };
}

void run_page_window_operation(LinuxShell& shell, LinuxWindow& window,
    std::string_view operation_name, const std::string& arguments, Responder& responder)
{
    auto operation = window_operation_named(operation_name);
    auto& label = window.label();
    // An unknown name and a forbidden operation are refused with the same message.
    if (!operation || !shell.config().permissions.allows(label, *operation))
        return responder.reject(
            "window." + std::string(operation_name) + " is not allowed for the window " + label);
    if (window.closed())
        return responder.reject("the window " + label + " is closed");
    // With exceptions off, bad text such as an empty string yields a discarded value instead of
    // throwing.
    auto parsed = json::parse(arguments, nullptr, false);
    if (parsed.is_discarded())
        return responder.reject(
            "window." + std::string(operation_name) + ": the arguments are not JSON");
    Call call { shell, window, parsed };
    // The index is the operation's enum value, so the route at that index must belong to that
    // operation.
    auto answer = routes[std::size_t(*operation)].handler(call);
    if (answer.is_error())
        responder.reject(answer.error().message());
    else
        responder.resolve(answer.value().dump());
}

}
