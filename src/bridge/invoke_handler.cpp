/*
 * Builds the page-call handler: a name index over a command table, plus a dispatcher that runs
 * sync routes on the calling thread and spawns async routes as runtime tasks. Both paths first
 * parse the arguments text, turn any exception into an error naming the command, and answer
 * through the call's responder with resolve or reject. An unknown name returns false and nothing
 * answers the call here.
 */
#include "bridge/invoke_handler.h"

#include "bridge/command_table.h"
#include "support/runtime.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qm::bridge {

namespace {

using Routes = std::unordered_map<std::string_view, const CommandRoute*>;

// Rethrowing is the only way to read what() from an exception_ptr; a thrown value that is not a
// std::exception keeps "unknown exception".
std::string failure_text(std::string_view command, std::exception_ptr error)
{
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        what = exception.what();
    } catch (...) {
    }
    return "command `" + std::string(command) + "` failed: " + what;
}

void deliver(platform::Responder& responder, Answer answer)
{
    if (answer.is_error())
        responder.reject(answer.release_error().message());
    else
        responder.resolve(answer.release_value());
}

CommandContext context_of(const AppHandle& app, const platform::PageCall& call)
{
    return { app, call.command, call.window_label };
}

// Each failure path returns an empty ticket, so its error is answered immediately.
SyncAnswer run_sync(const CommandRoute& route, const AppHandle& app, const platform::PageCall& call)
{
    try {
        auto args = CommandArgs::parse(call.command, call.arguments);
        if (args.is_error())
            return { args.release_error(), {} };
        return route.run_sync(context_of(app, call), args.value());
    } catch (...) {
        return { Error(failure_text(call.command, std::current_exception())), {} };
    }
}

// Owns the whole call until it has answered.
boost::asio::awaitable<void> run_async(
    const CommandRoute* route, AppHandle app, platform::PageCall call)
{
    // The answer is set on exactly one of three paths and delivered after the try, so an exception
    // from the body still gets an answer.
    std::optional<Answer> answer;
    try {
        auto args = CommandArgs::parse(call.command, call.arguments);
        if (args.is_error()) {
            answer.emplace(args.release_error());
        } else {
            // The context and arguments live in this frame across the await, as run_async's routes
            // require.
            auto context = context_of(app, call);
            answer.emplace(co_await route->run_async(context, args.value()));
        }
    } catch (...) {
        answer.emplace(Error(failure_text(call.command, std::current_exception())));
    }
    deliver(*call.responder, std::move(*answer));
}

bool dispatch(const Routes& routes, const AppHandle& app, platform::PageCall call)
{
    auto found = routes.find(call.command);
    if (found == routes.end())
        return false;
    const CommandRoute& route = *found->second;
    // A call with no responder is claimed as known, but its body never runs.
    if (!call.responder)
        return true;
    if (route.mode == Mode::Sync) {
        auto outcome = run_sync(route, app, call);
        // Answered at once unless a save is still on its way to the disk; then the saver's thread
        // answers when it is written. A failed write is not the page's to hear of: the change
        // holds in memory and the next save tries again.
        outcome.after.when_written(
            [responder = call.responder, answer = std::move(outcome.answer)](
                Result<void>) mutable { deliver(*responder, std::move(answer)); });
        return true;
    }
    // An async call with no runtime is rejected at once, not dropped.
    if (!app.runtime) {
        call.responder->reject(
            "command `" + call.command + "` failed: the async runtime is not running");
        return true;
    }
    // The route pointer points into the table, which must outlive the task; the call, with its
    // responder, moves into the task.
    app.runtime->spawn(run_async(&route, app, std::move(call)));
    return true;
}

}

platform::CommandHandler invoke_handler(const AppHandle& app)
{
    // The static table lives for the whole process, so the route pointers stored by the overload
    // below never dangle.
    return invoke_handler(app, command_table());
}

platform::CommandHandler invoke_handler(const AppHandle& app, std::span<const CommandRoute> table)
{
    // Shared ownership lets every copy of the returned handler use one map; with duplicate names,
    // emplace keeps the first route.
    auto routes = std::make_shared<Routes>();
    for (const auto& route : table)
        routes->emplace(route.name, &route);
    // Only the address of app is kept, so the AppHandle passed in must outlive every use of the
    // handler.
    return [routes, app = &app](
               platform::PageCall call) { return dispatch(*routes, *app, std::move(call)); };
}

}
