/*
 * Drives the command bridge through a headless shell: the Bridge fixture loads pet state from a
 * temporary home, starts a shell with one pet window and installs an invoke handler built from the
 * default command table or from test routes. Tests call commands by name with raw JSON argument
 * text and read back each Answer's ok flag and text. They cover strict argument decoding that
 * leaves state untouched on failure, the table's exact set of names, pet commands that answer only
 * once saved without the main thread writing or waiting, async commands running on the runtime
 * while sync ones answer at once, exceptions turned into rejections, and pointer moves gated on
 * window visibility.
 */
#include "bridge/command_route.h"
#include "bridge/command_table.h"
#include "bridge/desktop_commands.h"
#include "bridge/invoke_handler.h"
#include "common/gated_write.h"
#include "common/temp_home.h"
#include "petcore/pet_record.h"
#include "platform/headless/headless_desktop.h"
#include "platform/headless/headless_shell.h"
#include "shell/ui_config.h"
#include "support/files.h"
#include "support/json.h"
#include "support/managed_states.h"
#include "support/runtime.h"
#include "support/thread_role.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qm::platform::headless::Answer;
using qm::platform::headless::HeadlessShell;
using testing::StartsWith;

namespace {

// Bounds a hang; never a timing assertion.
constexpr auto hang_bound = 60s;

// Waits at most hang_bound, so a lost answer fails the test with an exception instead of hanging
// it; get() also rethrows any exception stored in the future.
template<typename T> T wait_for(std::future<T>& future)
{
    if (future.wait_for(hang_bound) != std::future_status::ready)
        throw std::runtime_error("timed out waiting for an answer");
    return future.get();
}

// Members are built in declaration order, so m_states and m_runtime exist before m_app takes their
// addresses, and destroyed in reverse, so m_pet and m_shell go before m_app, m_runtime and
// m_states.
class Bridge : public testing::Test {
protected:
    // An empty table selects the bridge's default command table; otherwise only the given routes
    // answer. The pet state is managed and the UI state registered before the shell starts, so
    // commands find both from their first call. The shell pointer reaches m_app only through the
    // setup callback.
    void start(std::span<const qm::bridge::CommandRoute> table = {})
    {
        m_pet = std::make_shared<qm::petcore::AppState>(
            qm::petcore::load_pet_state(m_home.data_folder()));
        m_states.manage(m_pet);
        qm::shell::register_ui_state(m_app, m_home.data_folder());
        qm::platform::ShellConfig config;
        qm::platform::WindowSpec pet_window;
        pet_window.label = "pet";
        pet_window.page = "index.html";
        config.windows.push_back(pet_window);
        auto handler = table.empty() ? qm::bridge::invoke_handler(m_app)
                                     : qm::bridge::invoke_handler(m_app, table);
        auto started = m_shell.start(
            config,
            [this](qm::platform::Shell& shell) -> qm::Result<void> {
                m_app.shell = &shell;
                return {};
            },
            std::move(handler));
        // A failed start ends the test here; every later call needs the shell.
        ASSERT_FALSE(started.is_error());
    }

    // Stops the runtime after every test, including those that never call start.
    void TearDown() override { m_runtime.stop(); }

    std::uint32_t acorns()
    {
        return m_pet->with_locked([](const qm::petcore::PetCore& core) { return core.pet.acorns; });
    }

    // Snapshot of the whole pet as text; two equal snapshots show a call changed nothing at all.
    std::string serialized()
    {
        return m_pet->with_locked(
            [](const qm::petcore::PetCore& core) { return qm::petcore::serialize_pet(core.pet); });
    }

    // Gives each case the same known balance, so a purchase cost is checked against it.
    void set_acorns(std::uint32_t value)
    {
        m_pet->with_locked([&](qm::petcore::PetCore& core) { core.pet.acorns = value; });
    }

    qm::testing::TempHome m_home;
    qm::ManagedStates m_states;
    qm::Runtime m_runtime { 2, 2 };
    // Starts with no shell; start fills it in from the setup callback.
    qm::AppHandle m_app { nullptr, &m_states, &m_runtime };
    HeadlessShell m_shell;
    std::shared_ptr<qm::petcore::AppState> m_pet;
};

enum class Outcome {
    // Resolves with JSON.
    Answers,
    // The arguments were taken; what the body answers is its own business.
    Decoded,
    // Rejects with exactly `error`.
    Fails,
    // Rejects with a text that starts with `error`.
    FailsStartingWith,
};

// error is read only for Fails and FailsStartingWith rows; the others leave it empty.
struct ArgumentCase {
    const char* what;
    const char* command;
    const char* arguments;
    Outcome outcome;
    const char* error { "" };
};

using enum Outcome;

// Range edges: 3.4028234663852886e38 is the largest float and passes, while 1e39 in either sign
// narrows to infinity and is refused; 1e400 overflows even a double; 4294967296 is one past the
// largest u32; 18446744073709551615 is exactly the largest u64 and one more is refused, reported
// as a float. Name lookup is exact, so a case change or a trailing space gives an unknown command
// whose name appears verbatim in the error.
const ArgumentCase argument_cases[] = {
    { "f32 arguments accept integers", "feed_pet",
        R"({"cost":5,"moodUp":1,"energyUp":0,"bondUp":0.5,"label":"松果"})", Answers },
    { "f32 arguments accept the largest float", "feed_pet",
        R"({"cost":0,"moodUp":3.4028234663852886e38,"energyUp":0,"bondUp":0,"label":"x"})",
        Answers },
    { "f32 arguments accept integers of any command", "set_ui_config",
        R"({"scale":1,"opacity":0.5,"alwaysOnTop":false})", Answers },
    { "an f32 that narrows to infinity is refused", "feed_pet",
        R"({"cost":5,"moodUp":1e39,"energyUp":0,"bondUp":0,"label":"x"})", FailsStartingWith,
        "invalid args `moodUp` for command `feed_pet`: expected a number within the "
        "single-precision range at /moodUp" },
    { "a negative f32 past the range is refused too", "feed_pet",
        R"({"cost":5,"moodUp":0,"energyUp":-1e39,"bondUp":0,"label":"x"})", FailsStartingWith,
        "invalid args `energyUp` for command `feed_pet`: expected a number within the "
        "single-precision range" },
    { "a number past the double range is refused", "feed_pet",
        R"({"cost":5,"moodUp":1e400,"energyUp":0,"bondUp":0,"label":"x"})", FailsStartingWith,
        "invalid args " },
    { "the first failing argument stops the call", "feed_pet", R"({"cost":"5","label":3})",
        FailsStartingWith,
        "invalid args `cost` for command `feed_pet`: expected an unsigned 32-bit integer, found a "
        "string at /cost" },
    { "a negative u32 is refused", "buy_outfit", R"({"id":"scarf","cost":-1})", FailsStartingWith,
        "invalid args `cost` for command `buy_outfit`: expected an unsigned 32-bit integer, found "
        "-1 at /cost" },
    { "a fractional u32 is refused", "buy_outfit", R"({"id":"scarf","cost":2.5})",
        FailsStartingWith,
        "invalid args `cost` for command `buy_outfit`: expected an unsigned 32-bit integer, found "
        "a float at /cost" },
    { "a u32 past its range is refused", "buy_outfit", R"({"id":"scarf","cost":4294967296})",
        FailsStartingWith,
        "invalid args `cost` for command `buy_outfit`: expected an unsigned 32-bit integer, found "
        "4294967296" },
    { "the largest u64 is accepted", "set_token_warn", R"({"value":18446744073709551615})",
        Answers },
    { "a u64 past its range is refused", "set_token_warn", R"({"value":18446744073709551616})",
        FailsStartingWith,
        "invalid args `value` for command `set_token_warn`: expected an unsigned 64-bit integer, "
        "found a float" },
    { "a missing key names the command and the key", "load_anim", "{}", Fails,
        "invalid args `name` for command `load_anim`: command load_anim missing required key "
        "name" },
    { "null is not a text", "set_pet_name", R"({"name":null})", FailsStartingWith,
        "invalid args `name` for command `set_pet_name`: expected a string, found null at /name" },
    { "a string is not a boolean", "set_ignore_cursor_events", R"({"ignore":"true"})",
        FailsStartingWith,
        "invalid args `ignore` for command `set_ignore_cursor_events`: expected a boolean, found a "
        "string" },
    { "a boolean is", "set_ignore_cursor_events", R"({"ignore":true})", Decoded },
    { "JSON arguments take any value, null too", "save_skin_draft",
        R"({"skinId":"moss","draft":null})", Decoded },
    { "extra keys are ignored by a command without arguments", "get_ui_config",
        R"({"anything":[1,2]})", Answers },
    { "an empty arguments text decodes as {}", "get_ui_config", "", Answers },
    { "arguments that are not an object are refused", "get_state", "[1]", FailsStartingWith,
        "invalid args for command `get_state`: expected an object, found an array at the top "
        "level" },
    { "arguments that are not JSON are refused", "get_state", "{", FailsStartingWith,
        "invalid args for command `get_state`: " },
    { "duplicate keys are refused", "set_pet_name", R"({"name":"a","name":"b"})", FailsStartingWith,
        "invalid args for command `set_pet_name`: " },
    { "a name differing only in case is not a command", "Get_state", "{}", Fails,
        "Command Get_state not found" },
    { "a name with a trailing space is not a command", "get_state ", "{}", Fails,
        "Command get_state  not found" },
    { "an empty name is not a command", "", "{}", Fails, "Command  not found" },
    { "async commands decode their arguments the same way", "chat_message", R"({"text":7})",
        FailsStartingWith,
        "invalid args `text` for command `chat_message`: expected a string, found an integer" },
    { "async commands report a missing key", "resolve_brain_provider",
        R"({"agentId":"a","agentName":"b"})", Fails,
        "invalid args `approved` for command `resolve_brain_provider`: command "
        "resolve_brain_provider missing required key approved" },
    { "async commands take well-typed arguments", "chat_message", R"({"text":"hi"})", Decoded },
};

}

TEST_F(Bridge, arguments_are_decoded_strictly_and_bad_ones_change_nothing)
{
    start();
    for (const auto& test : argument_cases) {
        SCOPED_TRACE(test.what);
        set_acorns(10);
        auto before = serialized();
        // Calls through the shell as the page would, with the raw argument text.
        Answer answer = m_shell.call(test.command, test.arguments);
        switch (test.outcome) {
        case Answers:
            EXPECT_TRUE(answer.ok) << answer.text;
            EXPECT_FALSE(qm::json::parse(answer.text).is_error()) << answer.text;
            break;
        // Only proves decoding passed and the name was known; the body may still reject for its
        // own reasons, so ok is not checked.
        case Decoded:
            EXPECT_THAT(answer.text, testing::Not(StartsWith("invalid args")));
            EXPECT_THAT(answer.text, testing::Not(StartsWith("Command ")));
            break;
        case Fails:
        case FailsStartingWith:
            EXPECT_FALSE(answer.ok);
            if (test.outcome == Fails)
                EXPECT_EQ(answer.text, test.error);
            else
                EXPECT_THAT(answer.text, StartsWith(test.error));
            // A refused call must leave the pet exactly as it was, and the balance set above still
            // at 10.
            EXPECT_EQ(serialized(), before);
            EXPECT_EQ(acorns(), 10u);
            break;
        }
    }
}

TEST_F(Bridge, extra_keys_change_nothing_about_a_call)
{
    start();
    Answer plain = m_shell.call("load_anim", R"({"name":"wave"})");
    Answer with_extra = m_shell.call("load_anim", R"({"name":"wave","speed":2,"name2":null})");
    EXPECT_EQ(with_extra.ok, plain.ok);
    // Extra keys are dropped before the command runs, so ok and text both match the call without
    // them.
    EXPECT_EQ(with_extra.text, plain.text);
}

TEST_F(Bridge, every_command_of_the_table_is_known_and_answers_once)
{
    start();
    // Argument-free calls: a command with arguments answers with its missing-key text, the others
    // run; either way the name is known and the call is answered.
    const char* names[] = { "get_state", "set_pet_name", "record_interaction", "get_growth_detail",
        "feed_pet", "buy_outfit", "equip_outfit", "get_owned_outfits", "get_milestones",
        "get_identity_profile", "update_owner_profile", "get_ui_config", "set_ui_config",
        "set_token_warn", "toggle_pet", "bring_pet_back", "get_autostart", "set_autostart",
        "open_settings_menu", "open_settings_window", "check_update_now", "load_skin", "load_model",
        "save_skin_draft", "list_anims", "load_anim", "cursor_point", "mouse_left_down",
        "input_activity", "frontmost_window", "set_ignore_cursor_events", "set_input_area",
        "chat_message", "recall_memory", "get_memory_info", "get_think", "set_think",
        "list_brain_options", "get_brain_status", "choose_brain", "resolve_brain_provider",
        "list_agents", "resolve_agent", "set_agent_approval", "connect_agents_cmd", "list_skins",
        "choose_skin", "take_storage_notice" };
    // quit_app is the 49th; calling it would end the main loop.
    std::set<std::string_view> expected(std::begin(names), std::end(names));
    expected.insert("quit_app");
    std::set<std::string_view> routed;
    for (const auto& route : qm::bridge::command_table())
        routed.insert(route.name);
    // Compares both ways: no routed name is missing from the list and no listed name is unrouted.
    EXPECT_EQ(routed, expected);
    // The size check also catches a name routed twice, which the set would fold into one.
    EXPECT_EQ(qm::bridge::command_table().size(), 49u);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        Answer answer = m_shell.call(name, "{}");
        // Only an unknown name answers with the Command prefix; any other answer, success or
        // missing-key error, proves the name is routed.
        EXPECT_THAT(answer.text, testing::Not(StartsWith("Command ")));
    }
}

TEST_F(Bridge, a_pet_command_answers_the_view_and_changes_the_pet)
{
    start();
    set_acorns(10);
    // 10 acorns minus cost 4 leaves 6, both in the returned view and in the live state.
    Answer answer = m_shell.call("buy_outfit", R"({"id":"scarf","cost":4})");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto view = qm::json::parse(answer.text);
    ASSERT_FALSE(view.is_error());
    EXPECT_EQ(view.value().root().at("acorns"), 6);
    EXPECT_EQ(acorns(), 6u);
    // 400 exceeds the 6 left, so the purchase is refused with the shop's message and the balance
    // stays 6.
    Answer short_of_acorns = m_shell.call("buy_outfit", R"({"id":"crown","cost":400})");
    EXPECT_FALSE(short_of_acorns.ok);
    EXPECT_EQ(short_of_acorns.text, "橡果不够啦");
    EXPECT_EQ(acorns(), 6u);
}

TEST_F(Bridge,
    a_pet_command_answers_once_its_change_is_on_disk_without_the_main_thread_writing_or_waiting)
{
    start();
    set_acorns(10);
    // Flushes first so any earlier pending write is done before the counts are taken, and only the
    // three calls below add to them.
    ASSERT_FALSE(m_pet->flush().is_error());
    auto before = m_pet->save_counts();
    for (auto [command, arguments] : { std::pair { "buy_outfit", R"({"id":"scarf","cost":4})" },
             std::pair { "equip_outfit", R"({"id":"scarf"})" },
             std::pair { "set_pet_name", R"({"name":"豆豆"})" } }) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(m_shell.call(command, arguments).ok);
    }
    // Read as the next start would, without waiting for anything: the answers said it is kept.
    auto text = qm::files::read_if_exists(m_home.data_folder() / "petstate.json").value().value();
    auto saved = qm::petcore::parse_pet(text).value();
    EXPECT_EQ(saved.owned_outfits, std::vector<std::string> { "scarf" });
    EXPECT_EQ(saved.equipped, "scarf");
    EXPECT_EQ(saved.name, "豆豆");
    auto after = m_pet->save_counts();
    // save_counts keeps writes and blocking waits per thread role; the main thread's entries must
    // not move across the three calls.
    auto main = std::size_t(qm::ThreadRole::Main);
    EXPECT_EQ(after.writes[main], before.writes[main]);
    EXPECT_EQ(after.blocking_waits[main], before.blocking_waits[main]);
}

// Keeps a page call's one answer.
class PromisedAnswer final : public qm::platform::Responder {
public:
    // A std::promise takes one value, so a second resolve or reject would throw; each
    // PromisedAnswer serves exactly one call.
    void resolve(std::string json) override { m_answer.set_value({ true, std::move(json) }); }
    void reject(std::string error) override { m_answer.set_value({ false, std::move(error) }); }
    // get_future may be called only once per promise.
    std::future<Answer> answer() { return m_answer.get_future(); }

private:
    std::promise<Answer> m_answer;
};

TEST_F(
    Bridge, a_sync_command_whose_save_is_under_way_returns_at_once_and_answers_when_it_is_written)
{
    // The gate holds the saver's write until opened, so the test can see the answer still pending
    // while the save is under way.
    qm::testing::GatedWrite gate;
    auto saver
        = std::make_shared<qm::FileSaver>(m_home.path() / "kept.json", "test-saver", gate.write());
    std::vector<qm::bridge::CommandRoute> routes {
        qm::bridge::sync_command("keep",
            [saver](const qm::AppHandle&) -> qm::Result<qm::AnswerAfterSave> {
                // Pairs the answer text with the saver and the pending result of its save, so the
                // answer waits on that write.
                return qm::AnswerAfterSave { "\"kept\"", { saver, saver->save("{}") } };
            }),
    };
    auto handler = qm::bridge::invoke_handler(m_app, routes);
    auto responder = std::make_shared<PromisedAnswer>();
    auto answer = responder->answer();
    {
        // As the shell hands the call over: on the main thread, which must not wait for the write.
        qm::ScopedThreadRole main(qm::ThreadRole::Main);
        // The handler returns true at once, even though the write is still held at the gate.
        EXPECT_TRUE(handler({ "keep", "{}", "pet", responder }));
    }
    // Waits until the write has reached the gate, so the pending answer below is seen during the
    // save, not before it starts.
    gate.wait_for_arrivals(1);
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    // Letting the write finish is what releases the answer.
    gate.open();
    auto given = wait_for(answer);
    EXPECT_TRUE(given.ok);
    EXPECT_EQ(given.text, "\"kept\"");
    // The file holds exactly what saver->save was given.
    EXPECT_EQ(qm::files::read_if_exists(m_home.path() / "kept.json").value(),
        std::optional<std::string>("{}"));
}

namespace {

// Coordinates the test routes with the test body.
struct Gate {
    // Each promise is set once, so a Gate serves a single wait_here call.
    std::promise<void> entered;
    std::promise<void> release;
    // Built from release in its initializer, which works because release is declared above it and
    // so is constructed first.
    std::shared_future<void> released { release.get_future().share() };
    std::promise<std::thread::id> thread;
    std::promise<bool> on_runtime;
};

// Routes capture gate by reference, so the Gate must outlive the handler built from them and any
// call still running on the runtime.
std::vector<qm::bridge::CommandRoute> test_routes(Gate& gate)
{
    using qm::bridge::async_command;
    using qm::bridge::sync_command;
    using Reply = qm::bridge::Answer;
    return {
        async_command(
            "wait_here",
            [&gate](const qm::AppHandle& app, std::string text) -> Reply {
                // Records where the body runs so the test can check it is not the caller's thread
                // and is inside the runtime's executor.
                gate.thread.set_value(std::this_thread::get_id());
                gate.on_runtime.set_value(
                    app.runtime->context().get_executor().running_in_this_thread());
                gate.entered.set_value();
                // Blocks its runtime thread until the test releases it; meanwhile the test shows
                // sync commands still answer.
                gate.released.wait();
                return Reply("\"" + text + "\"");
            },
            qm::bridge::arg::text("text")),
        sync_command("ping", [](const qm::AppHandle&) -> Reply { return std::string("\"pong\""); }),
        sync_command("nothing", [](const qm::AppHandle&) -> qm::Result<void> { return {}; }),
        sync_command(
            "throws", [](const qm::AppHandle&) -> Reply { throw std::runtime_error("boom"); }),
        async_command(
            "throws_too", [](const qm::AppHandle&) -> Reply { throw std::logic_error("bang"); }),
        async_command(
            "coroutine",
            [](const qm::AppHandle&, bool on) -> boost::asio::awaitable<Reply> {
                // Awaits a 1 ms timer on the runtime, so the answer comes after a real suspension.
                co_await qm::Runtime::sleep_for(1ms);
                co_return std::string(on ? "true" : "false");
            },
            qm::bridge::arg::boolean("on")),
    };
}

}

TEST_F(Bridge, an_async_command_answers_from_the_runtime_while_sync_commands_answer_at_once)
{
    Gate gate;
    auto routes = test_routes(gate);
    start(routes);
    // Runs the blocking call on another thread, since wait_here answers only after gate.release is
    // set below.
    auto waiting = std::async(
        std::launch::async, [&] { return m_shell.call("wait_here", R"({"text":"done"})"); });
    auto entered = gate.entered.get_future();
    // Ensures the async body has started before ping, so ping is answered while it runs.
    wait_for(entered);

    // The async body is still running: a sync command is answered on this thread meanwhile.
    Answer ping = m_shell.call("ping");
    EXPECT_TRUE(ping.ok);
    EXPECT_EQ(ping.text, "\"pong\"");
    // Still pending: the gate is closed.
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    gate.release.set_value();
    Answer answer = wait_for(waiting);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, "\"done\"");
    auto thread = gate.thread.get_future();
    // The async body ran on a runtime thread, not on the test thread that made the call.
    EXPECT_NE(wait_for(thread), std::this_thread::get_id());
    auto on_runtime = gate.on_runtime.get_future();
    EXPECT_TRUE(wait_for(on_runtime));

    Answer awaited = m_shell.call("coroutine", R"({"on":true})");
    EXPECT_TRUE(awaited.ok);
    EXPECT_EQ(awaited.text, "true");
    // Stops the runtime while gate is still in scope, as the routes hold references to it.
    m_runtime.stop();
}

TEST_F(Bridge, exceptions_become_rejections_and_nothing_answers_null)
{
    Gate gate;
    auto routes = test_routes(gate);
    start(routes);
    Answer sync_failure = m_shell.call("throws");
    EXPECT_FALSE(sync_failure.ok);
    // Both sync and async exceptions are caught and rejected with the command name and the
    // exception's message.
    EXPECT_EQ(sync_failure.text, "command `throws` failed: boom");
    Answer async_failure = m_shell.call("throws_too");
    EXPECT_FALSE(async_failure.ok);
    EXPECT_EQ(async_failure.text, "command `throws_too` failed: bang");
    Answer nothing = m_shell.call("nothing");
    EXPECT_TRUE(nothing.ok);
    // A void result resolves with the text null rather than an empty answer.
    EXPECT_EQ(nothing.text, "null");
    // The dispatcher goes on serving.
    EXPECT_TRUE(m_shell.call("ping").ok);
    // Stops the runtime before gate leaves scope, for the same reason as above.
    m_runtime.stop();
}

TEST_F(Bridge, pointer_moves_reach_the_pet_page_only_while_its_window_is_shown)
{
    start();
    auto desktop = std::make_shared<qm::platform::headless::HeadlessDesktop>();
    qm::platform::install_desktop(desktop);
    // Moves are reported only once a desktop is installed and report_pointer_moves has hooked it
    // to the app.
    qm::bridge::desktop_commands::report_pointer_moves(m_app);
    auto* pet = m_shell.headless_window("pet");
    ASSERT_NE(pet, nullptr);
    auto reported = [&] {
        std::vector<std::string> payloads;
        for (const auto& event : m_shell.events_named("cursor-moved"))
            payloads.push_back(event.payload);
        return payloads;
    };

    // Window shown: this move is reported.
    desktop->move_pointer({ 10, 20 });
    ASSERT_FALSE(pet->hide().is_error());
    // Window hidden: this move is dropped.
    desktop->move_pointer({ 30, 40 });
    // Hiding twice, or showing a shown window, changes nothing.
    ASSERT_FALSE(pet->hide().is_error());
    ASSERT_FALSE(pet->show().is_error());
    ASSERT_FALSE(pet->show().is_error());
    // Shown again, so reported; 50.5 keeps its fraction while whole numbers print with .0.
    desktop->move_pointer({ 50.5, 60 });
    // Exactly the two moves made while shown, in order.
    EXPECT_EQ(reported(), (std::vector<std::string> { "[10.0,20.0]", "[50.5,60.0]" }));
    desktop->on_pointer_moved({});
}
