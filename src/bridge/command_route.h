#pragma once

// One line of the command table: a name, where the command runs, and a handler that decodes the
// arguments in the table's order and calls the body. Bodies take the call's CommandContext (or
// just its AppHandle) and the decoded values, and return Result<std::string> (JSON text) or
// Result<void> (answered as null); an async body may also return an awaitable of either. A sync
// body that changes a state file may return Result<AnswerAfterSave>: its answer is then given
// once that save is on disk, without the main thread waiting for it.

#include "bridge/command_args.h"
#include "bridge/command_context.h"
#include "support/file_saver.h"
#include "support/json.h"
#include "support/result.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qm::bridge {

enum class Mode {
    // Runs to completion inside the dispatcher, on the main thread.
    Sync,
    // Runs as one task on the async runtime, which then owns the whole call.
    Async,
};

using Answer = Result<std::string>;

// A sync command's answer and the save that must be on disk before it is given (an empty ticket
// for none).
struct SyncAnswer {
    Answer answer;
    SaveTicket after;
};

struct CommandRoute {
    std::string_view name;
    Mode mode;
    // Set for Mode::Sync.
    std::function<SyncAnswer(const CommandContext&, const CommandArgs&)> run_sync;
    // Set for Mode::Async. The context and arguments outlive the returned task: the dispatcher
    // keeps them in its own frame while it waits.
    std::function<boost::asio::awaitable<Answer>(const CommandContext&, const CommandArgs&)>
        run_async;
};

// One argument: its key and, by its type, how it is read.
template<typename T> struct Arg {
    std::string_view key;
};

namespace arg {

inline Arg<std::string> text(std::string_view key) { return { key }; }
inline Arg<bool> boolean(std::string_view key) { return { key }; }
inline Arg<std::uint32_t> u32(std::string_view key) { return { key }; }
inline Arg<std::uint64_t> u64(std::string_view key) { return { key }; }
inline Arg<float> f32(std::string_view key) { return { key }; }
inline Arg<json::Ordered> json_value(std::string_view key) { return { key }; }

}

namespace detail {

inline Result<std::string> decode(const CommandArgs& args, Arg<std::string> spec)
{
    return args.text(spec.key);
}
inline Result<bool> decode(const CommandArgs& args, Arg<bool> spec)
{
    return args.boolean(spec.key);
}
inline Result<std::uint32_t> decode(const CommandArgs& args, Arg<std::uint32_t> spec)
{
    return args.u32(spec.key);
}
inline Result<std::uint64_t> decode(const CommandArgs& args, Arg<std::uint64_t> spec)
{
    return args.u64(spec.key);
}
inline Result<float> decode(const CommandArgs& args, Arg<float> spec) { return args.f32(spec.key); }
inline Result<json::Ordered> decode(const CommandArgs& args, Arg<json::Ordered> spec)
{
    return args.value(spec.key);
}

// Decodes in order and stops at the first failure, so a later key is never looked at.
template<typename... Ts, std::size_t... I>
Result<std::tuple<Ts...>> decode_all(
    const CommandArgs& args, const std::tuple<Arg<Ts>...>& specs, std::index_sequence<I...>)
{
    std::tuple<std::optional<Ts>...> values;
    std::optional<Error> failure;
    [[maybe_unused]] auto step = [&]<std::size_t N>() {
        auto decoded = decode(args, std::get<N>(specs));
        if (decoded.is_error()) {
            failure = decoded.release_error();
            return false;
        }
        std::get<N>(values).emplace(decoded.release_value());
        return true;
    };
    (void)(step.template operator()<I>() && ...);
    if (failure)
        return std::move(*failure);
    return std::tuple<Ts...> { std::move(*std::get<I>(values))... };
}

template<typename Body, typename... Ts>
auto call_body(const Body& body, const CommandContext& context, std::tuple<Ts...>& values)
{
    return std::apply(
        [&](Ts&... value) {
            if constexpr (std::is_invocable_v<const Body&, const CommandContext&, Ts...>)
                return std::invoke(body, context, std::move(value)...);
            else
                return std::invoke(body, context.app, std::move(value)...);
        },
        values);
}

template<typename R> Answer to_answer(R result)
{
    if constexpr (std::is_same_v<R, Result<void>>) {
        if (result.is_error())
            return result.release_error();
        return std::string("null");
    } else {
        static_assert(std::is_same_v<R, Answer>,
            "a command body returns Result<std::string> or Result<void>");
        return result;
    }
}

template<typename R> SyncAnswer to_sync_answer(R result)
{
    if constexpr (std::is_same_v<R, Result<AnswerAfterSave>>) {
        if (result.is_error())
            return { result.release_error(), {} };
        auto answer = result.release_value();
        return { std::move(answer.json), std::move(answer.saved) };
    } else {
        return { to_answer(std::move(result)), {} };
    }
}

template<typename T> struct IsAwaitable : std::false_type {
};
template<typename T> struct IsAwaitable<boost::asio::awaitable<T>> : std::true_type {
};

}

template<typename Body, typename... Ts>
CommandRoute sync_command(std::string_view name, Body body, Arg<Ts>... args)
{
    auto run = [body = std::move(body), specs = std::make_tuple(args...)](
                   const CommandContext& context, const CommandArgs& arguments) -> SyncAnswer {
        auto decoded = detail::decode_all(arguments, specs, std::index_sequence_for<Ts...> {});
        if (decoded.is_error())
            return { decoded.release_error(), {} };
        auto values = decoded.release_value();
        return detail::to_sync_answer(detail::call_body(body, context, values));
    };
    return { name, Mode::Sync, std::move(run), {} };
}

template<typename Body, typename... Ts>
CommandRoute async_command(std::string_view name, Body body, Arg<Ts>... args)
{
    // The table owns this closure for the life of the process, so the coroutine may read its
    // captures after it first suspends.
    auto run
        = [body = std::move(body), specs = std::make_tuple(args...)](const CommandContext& context,
              const CommandArgs& arguments) -> boost::asio::awaitable<Answer> {
        auto decoded = detail::decode_all(arguments, specs, std::index_sequence_for<Ts...> {});
        if (decoded.is_error())
            co_return decoded.release_error();
        auto values = decoded.release_value();
        using Returned = decltype(detail::call_body(body, context, values));
        if constexpr (detail::IsAwaitable<Returned>::value)
            co_return detail::to_answer(co_await detail::call_body(body, context, values));
        else
            co_return detail::to_answer(detail::call_body(body, context, values));
    };
    return { name, Mode::Async, {}, std::move(run) };
}

}
