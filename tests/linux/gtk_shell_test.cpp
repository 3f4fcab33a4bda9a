// The GTK shell itself, with real windows and WebKit pages. These need a desktop: the test
// `linux_desktop` runs them on a virtual one (tests/linux/run_on_desktop.py); elsewhere they are
// skipped.

#include "platform/linux/gtk_shell.h"
#include "platform/linux/linux_window.h"
#include "platform/linux/main_thread.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using namespace qm::platform;
using namespace qm::platform::linux_shell;

namespace {

// Long enough for a web process to start on a machine loaded by parallel builds and suites.
constexpr auto patience = std::chrono::seconds(120);

bool desktop_ready()
{
    static const bool ready = [] {
        const char* asked = std::getenv("QM_TEST_DESKTOP");
        return asked && std::string(asked) == "1" && gtk_init_check(nullptr, nullptr);
    }();
    return ready;
}

// Runs the main loop until the condition holds; false when it still does not after `patience`.
bool serve_until(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    return true;
}

// Runs the work on a thread of its own while this thread serves the main loop, as the program's
// other threads reach the shell.
template<typename Work> auto while_serving(Work work)
{
    std::atomic<bool> done { false };
    std::optional<decltype(work())> result;
    std::thread worker([&] {
        result.emplace(work());
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    worker.join();
    return std::move(*result);
}

WindowSpec window_spec(std::string label, std::string page)
{
    WindowSpec spec;
    spec.label = std::move(label);
    spec.page = std::move(page);
    spec.title = "Test " + spec.label;
    spec.width = 480;
    spec.height = 300;
    spec.decorations = false;
    return spec;
}

// What the pages reported through the command "test_report", in order.
struct Reports {
    std::vector<nlohmann::json> received;

    CommandHandler handler()
    {
        return [this](PageCall call) {
            if (call.command != "test_report")
                return false;
            received.push_back(nlohmann::json::parse(call.arguments));
            call.responder->resolve("null");
            return true;
        };
    }
};

class GtkShellOnDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!desktop_ready())
            GTEST_SKIP() << "needs a desktop: ctest -R linux_desktop runs it on a virtual one";
        mark_main_thread();
    }

    static ShellConfig config(PagePermissions permissions)
    {
        ShellConfig config;
        config.product_name = "Quillmoss shell test";
        config.identifier = "com.quillmoss.desktop.shell-test";
        config.permissions = std::move(permissions);
        return config;
    }
};

void count_finalized(gpointer count, GObject*) { ++*static_cast<int*>(count); }

TEST_F(
    GtkShellOnDesktop, a_room_opened_and_closed_twenty_times_is_freed_with_its_web_view_each_time)
{
    // Half the rooms close from their page, as its close button does; the others from a handle on
    // another thread, as the program's tasks do.
    constexpr const char* close_from_page = R"JS(
addEventListener('load', () => {
  if (location.hash === '#close') globalThis.__quillmoss.post('window', 'close', '{}');
});
)JS";
    Reports reports;
    LinuxShell shell(config({ { "settings" }, { WindowOperation::Close } }), reports.handler(),
        { close_from_page });
    ASSERT_TRUE(shell.start([](Shell&) { return qm::ok(); }));
    ASSERT_EQ(shell.windows_held(), 0u);

    int finalized = 0;
    std::optional<Window> first;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        bool by_page = round % 2 == 0;
        auto room = shell.create_window(
            window_spec("settings", by_page ? "settings.html#close" : "settings.html"));
        ASSERT_FALSE(room.is_error()) << room.error().message();
        ASSERT_EQ(shell.window("settings"), room.value());
        if (!first)
            first = room.value();
        auto* view = shell.open_window(room.value().id())->web_view();
        g_object_weak_ref(G_OBJECT(view), count_finalized, &finalized);
        if (!by_page) {
            auto closed = while_serving([&] { return room.value().close(); });
            ASSERT_FALSE(closed.is_error()) << closed.error().message();
        }
        ASSERT_TRUE(serve_until([&] {
            return shell.windows_held() == 0 && finalized == round + 1;
        })) << shell.windows_held()
            << " windows held, " << finalized << " views finalized";
        EXPECT_FALSE(shell.window("settings"));
        auto late = room.value().show();
        ASSERT_TRUE(late.is_error());
        EXPECT_EQ(late.error().message(), "the window settings is closed");
    }

    // A handle from the first round reaches none of the nineteen rooms opened under its label
    // since.
    auto last = shell.create_window(window_spec("settings", "settings.html"));
    ASSERT_FALSE(last.is_error());
    ASSERT_NE(first->id(), last.value().id());
    auto hidden = while_serving([&] { return first->hide(); });
    ASSERT_TRUE(hidden.is_error());
    EXPECT_EQ(hidden.error().message(), "the window settings is closed");
    EXPECT_TRUE(last.value().is_visible().value());
    EXPECT_EQ(shell.windows_held(), 1u);
}

TEST_F(GtkShellOnDesktop, what_a_shell_left_queued_for_the_loop_does_nothing_once_it_is_destroyed)
{
    // Quitting destroys the shell with its posts still queued; the loop goes on (here, into the
    // next test) and must not reach the freed shell through them.
    struct Case {
        const char* what;
        std::function<void(LinuxShell&, bool& work_ran)> leave_queued;
    };
    const std::vector<Case> cases {
        { "an event sent from another thread",
            [](LinuxShell& shell, bool&) {
                std::thread([&] { shell.emit("test-event", "1"); }).join();
            } },
        { "an event for one window sent from another thread",
            [](LinuxShell& shell, bool&) {
                std::thread([&] { shell.emit_to("pet", "test-event", "1"); }).join();
            } },
        { "a request to exit", [](LinuxShell& shell, bool&) { shell.request_exit(3); } },
        { "a window that closed",
            [](LinuxShell& shell, bool&) {
                auto room = shell.create_window(window_spec("settings", "settings.html"));
                ASSERT_FALSE(room.is_error()) << room.error().message();
                ASSERT_FALSE(room.value().close().is_error());
                ASSERT_EQ(shell.windows_held(), 1u);
            } },
        { "the wait for the media registry",
            [](LinuxShell& shell, bool&) {
                shell.wait_for_media_registry(std::chrono::seconds(5));
            } },
        { "work given to run on the main thread",
            [](LinuxShell& shell, bool& work_ran) {
                shell.run_on_main([&work_ran] { work_ran = true; });
            } },
    };
    for (auto& each : cases) {
        SCOPED_TRACE(each.what);
        bool work_ran = false;
        auto shell = std::make_unique<LinuxShell>(config({}), CommandHandler {}, ShellOptions {});
        ASSERT_TRUE(shell->start([](Shell&) { return qm::ok(); }));
        each.leave_queued(*shell, work_ran);
        shell.reset();
        // Below every priority the shell posts at: once it has run, so has all it left.
        bool served = false;
        g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer data) -> gboolean {
                *static_cast<bool*>(data) = true;
                return G_SOURCE_REMOVE;
            },
            &served, nullptr);
        ASSERT_TRUE(serve_until([&] { return served; }));
        EXPECT_FALSE(work_ran);
    }
}

TEST_F(GtkShellOnDesktop, a_page_s_window_operations_are_checked_read_and_answered_by_the_shell)
{
    struct Case {
        const char* window;
        const char* operation;
        // The arguments as the page sends them: JSON text, or not.
        const char* arguments;
        // The answer, or the error text when it is refused.
        bool ok;
        nlohmann::json answer;
    };
    const std::vector<Case> cases {
        { "pet", "is_visible", "{}", true, true },
        { "pet", "scale_factor", "{}", true,
            double(gdk_monitor_get_scale_factor(
                gdk_display_get_monitor(gdk_display_get_default(), 0))) },
        { "pet", "set_position", R"({"x":200,"y":120})", true, nullptr },
        { "pet", "set_position", R"({"x":"200","y":120})", false,
            "window.set_position needs integer x and y" },
        { "pet", "set_position", R"({"x":4294967296,"y":0})", false,
            "window.set_position needs integer x and y" },
        { "pet", "set_size", R"({"width":0,"height":10})", false,
            "window.set_size needs a width and a height between 1 and 100000" },
        { "pet", "set_size", R"({"width":360,"height":250})", true, nullptr },
        { "pet", "set_always_on_top", R"({"on":1})", false,
            "window.set_always_on_top needs a boolean on" },
        { "pet", "start_dragging", "{}", false,
            "dragging starts only while the first mouse button is held on the window" },
        { "pet", "outer_position", "not json", false,
            "window.outer_position: the arguments are not JSON" },
        // Granted queries and changes only; a name that is no operation is refused the same way.
        { "pet", "set_focus", "{}", false, "window.set_focus is not allowed for the window pet" },
        { "pet", "set_title", "{}", false, "window.set_title is not allowed for the window pet" },
        { "pet", "Close", "{}", false, "window.Close is not allowed for the window pet" },
        { "other", "outer_position", "{}", false,
            "window.outer_position is not allowed for the window other" },
        { "other", "set_position", R"({"x":0,"y":0})", false,
            "window.set_position is not allowed for the window other" },
    };
    // Each page asks its cases one after another and reports every answer.
    std::map<std::string, nlohmann::json> asked;
    for (std::size_t i = 0; i < cases.size(); ++i)
        asked[cases[i].window].push_back({ i, cases[i].operation, cases[i].arguments });
    std::string script = "const cases = " + nlohmann::json(asked).dump() + R"JS(;
addEventListener('load', async () => {
  const bridge = globalThis.__quillmoss;
  for (const [index, operation, args] of cases[bridge.label] || []) {
    let report;
    try {
      report = { index, ok: true, answer: JSON.parse(await bridge.post('window', operation, args)) };
    } catch (error) {
      report = { index, ok: false, answer: String(error && error.message !== undefined ? error.message : error) };
    }
    await bridge.post('invoke', 'test_report', JSON.stringify(report));
  }
});
)JS";
    Reports reports;
    using enum WindowOperation;
    LinuxShell shell(config({ { "pet" }, { SetPosition, SetSize, SetAlwaysOnTop, StartDragging } }),
        reports.handler(), { script });
    ASSERT_TRUE(shell.start([](Shell&) { return qm::ok(); }));
    for (auto label : { "pet", "other" })
        ASSERT_FALSE(shell.create_window(window_spec(label, "settings.html")).is_error());

    ASSERT_TRUE(serve_until([&] { return reports.received.size() == cases.size(); }))
        << reports.received.size() << " of " << cases.size() << " answered";
    for (auto& report : reports.received) {
        auto& expected = cases.at(report.at("index").get<std::size_t>());
        SCOPED_TRACE(
            std::string(expected.window) + " " + expected.operation + " " + expected.arguments);
        EXPECT_EQ(report.at("ok").get<bool>(), expected.ok);
        EXPECT_EQ(report.at("answer"), expected.answer);
    }
}

}

TEST_F(GtkShellOnDesktop, events_reach_the_pages_in_order_and_intact_also_those_sent_before_load)
{
    // Each page reports every "probe" event it hears, with the payload as it arrived.
    constexpr const char* hear = R"JS(
globalThis.__quillmoss.listen('probe', ({ payload }) => {
  globalThis.__quillmoss.post('invoke', 'test_report',
    JSON.stringify({ label: globalThis.__quillmoss.label, payload: payload === undefined ? 'undefined' : payload }));
});
)JS";
    // Payloads whose text a page could misread: quotes and backslashes, the line and paragraph
    // separators, markup, control characters, characters beyond the basic plane, and no payload.
    const std::vector<std::string> payloads = {
        R"({"text":"she said \"hi\" \\ and left","n":1})",
        R"("a\u2028b\u2029c")",
        "\"a\xe2\x80\xa8"
        "b\xe2\x80\xa9"
        "c\"",
        R"("</script><script>throw 1</script>")",
        R"("tab\t newline\n nul-free \u0001\u001f end")",
        "\"\xf0\x9f\x90\xa7 \xe6\x89\x93\xe5\xbc\x80\"",
        R"([1.5,-0.0,1e300,true,false,null,{"":[]}])",
        "",
        R"("'); globalThis.broken = true; ('")",
    };
    auto expected_of = [](const std::string& payload) {
        return payload.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(payload);
    };

    Reports reports;
    LinuxShell shell(config({ { "pet" }, {} }), reports.handler(), { hear });
    ASSERT_TRUE(shell.start([](Shell&) { return qm::ok(); }));
    for (auto label : { "pet", "other" })
        ASSERT_FALSE(shell.create_window(window_spec(label, "settings.html")).is_error());

    // Sent while the pages are still loading: held until they can be heard.
    for (auto& payload : payloads)
        shell.emit("probe", payload);
    ASSERT_TRUE(serve_until([&] { return reports.received.size() == 2 * payloads.size(); }))
        << reports.received.size() << " of " << 2 * payloads.size() << " heard";
    // Sent to loaded pages, one event at a time and one window only.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        shell.emit_to("pet", "probe", payloads[i]);
        ASSERT_TRUE(
            serve_until([&] { return reports.received.size() == 2 * payloads.size() + i + 1; }));
    }

    std::map<std::string, std::vector<nlohmann::json>> heard;
    for (auto& report : reports.received)
        heard[report.at("label").get<std::string>()].push_back(report.at("payload"));
    ASSERT_EQ(heard["pet"].size(), 2 * payloads.size());
    ASSERT_EQ(heard["other"].size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(payloads[i]);
        EXPECT_EQ(heard["other"][i], expected_of(payloads[i]));
        EXPECT_EQ(heard["pet"][i], expected_of(payloads[i]));
        EXPECT_EQ(heard["pet"][payloads.size() + i], expected_of(payloads[i]));
    }
}

TEST_F(GtkShellOnDesktop, a_page_that_stops_answering_has_its_web_process_ended_and_loads_again)
{
    // The first load's page spins for good once it has loaded, as a page stuck in a library
    // would; the page loaded again stays well.
    constexpr const char* spin_when_told = R"JS(
addEventListener('load', async () => {
  if (await globalThis.__quillmoss.post('invoke', 'test_loaded', '{}') === 'spin') for (;;) {}
});
)JS";
    int loads = 0;
    CommandHandler handler = [&](PageCall call) {
        if (call.command != "test_loaded")
            return false;
        call.responder->resolve(++loads == 1 ? "spin" : "stay");
        return true;
    };
    LinuxShell shell(config({ { "pet" }, {} }), handler, { spin_when_told });
    ASSERT_TRUE(shell.start([](Shell&) { return qm::ok(); }));
    ASSERT_FALSE(shell.create_window(window_spec("pet", "settings.html")).is_error());
    ASSERT_TRUE(serve_until([&] { return loads == 2; })) << loads << " loads";
}
