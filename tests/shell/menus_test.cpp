/*
 * Exercises the tray and settings menus against a headless shell. Menus are built from a cached
 * brain state plus what a MenuWiring answers, flattened to text lines by describe, and compared
 * whole. Each tray id is fed to on_tray_menu_event, and its effect is read back from the wiring's
 * fields, the events the shell recorded, the files under the temporary data folder or the
 * autostart service. SetUp installs the wiring and an AutostartService before any test runs, and
 * later calls such as list_skins, choose_skin and open_settings_menu reach them through the same
 * app handle.
 */
#include "shell/autostart.h"
#include "shell/menu_actions.h"
#include "shell/menu_cache.h"
#include "shell/menu_refresh.h"
#include "shell/menus.h"
#include "shell_fixture.h"
#include "support/json.h"
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using platform::Menu;
using platform::MenuItem;
using testing::ShellTest;

// One line per item, submenus indented: "kind id text [off] [x]".
void describe(const Menu& menu, std::vector<std::string>& lines, const std::string& indent = "")
{
    // Walks the items in order and recurses into submenu children with two more spaces of indent,
    // so nesting and order are both part of what the tests compare.
    for (const auto& item : menu) {
        std::string kind = item.kind == MenuItem::Kind::Check ? "check"
            : item.kind == MenuItem::Kind::Submenu            ? "submenu"
            : item.kind == MenuItem::Kind::Separator          ? "separator"
                                                              : "item";
        // An empty id drops out, but the space before the text stays. A disabled item with id
        // brain-status and empty text becomes "item brain-status  [off]", with two spaces.
        std::string line = indent + kind + (item.id.empty() ? "" : " " + item.id) + " " + item.text;
        if (!item.enabled)
            line += " [off]";
        if (item.checked)
            line += " [x]";
        lines.push_back(line);
        if (item.kind == MenuItem::Kind::Submenu)
            describe(item.children, lines, indent + "  ");
    }
}

// Flattens a whole menu from the top level, with no indent.
std::vector<std::string> describe(const Menu& menu)
{
    std::vector<std::string> lines;
    describe(menu, lines);
    return lines;
}

// A folder skin id never matches a built-in one, and ids outside the folder are left alone.
SkinChoices test_skin_choices(const fs::path& data)
{
    // Starts from the three built-in ids with dog selected. Entries of data/skins are appended
    // after them, with no check against the built-ins, and a missing skins folder sets the error
    // and ends the loop at once.
    SkinChoices choices { { "dog", "jelly", "dev-penguin" }, "dog" };
    std::error_code error;
    for (fs::directory_iterator it(data / "skins", error), end; !error && it != end;
         it.increment(error))
        choices.ids.push_back(it->path().filename().string());
    auto text = files::read_if_exists(data / "skin.json");
    // The selection is taken only when skin.json reads without error and exists; otherwise dog
    // stays.
    if (!text.is_error() && text.value()) {
        auto at = text.value()->find("\"selected\": \"");
        if (at != std::string::npos) {
            // 13 is the length of the searched text "selected": " (quote, eight letters, quote,
            // colon, space, quote), so start points at the value's first character. The value ends
            // at the next quote; with no closing quote, the rest of the file is taken.
            auto start = at + 13;
            choices.selected = text.value()->substr(start, text.value()->find('"', start) - start);
        }
    }
    return choices;
}

class MenusTest : public ShellTest {
protected:
    // Every wiring callback captures this, so tests steer what the menus see by changing the
    // fixture's fields and observe the callbacks by reading them back.
    void SetUp() override
    {
        MenuWiring wiring;
        wiring.data_folder = [this]() -> Result<fs::path> { return home.data_folder(); };
        wiring.skin_choices = test_skin_choices;
        // Writes exactly the pretty text that the skin tests compare byte for byte.
        wiring.save_skin_config = [](const fs::path& data, std::string_view id) {
            return files::write_atomically(
                data / "skin.json", "{\n  \"selected\": \"" + std::string(id) + "\"\n}");
        };
        wiring.open_settings = [this] { ++settings_opened; };
        wiring.connect_agents = [this] { connected = true; };
        wiring.start_brain_action = [this](std::string_view id) { brain_actions.emplace_back(id); };
        wiring.agents = [this] { return agents; };
        // Returns the approval from before the flip, or nothing when there is no agents state. An
        // unknown name is appended as {name, true, false} and answers false. In the agent test,
        // new gamma answers false, alpha flips from true and answers true, and beta flips from
        // false and answers false.
        wiring.flip_agent_approval = [this](std::string_view name) -> std::optional<bool> {
            if (!agents)
                return std::nullopt;
            for (auto& agent : *agents) {
                if (agent.name == name) {
                    agent.approved = !agent.approved;
                    return !agent.approved;
                }
            }
            agents->push_back({ std::string(name), true, false });
            return false;
        };
        // The menu table test later finds this wiring in states through try_get<MenuWiring> and
        // shares it into its fresh states.
        register_menu_cache(app, std::move(wiring));
        // The autostart test interferes with this service's entry under the temporary HOME's
        // .config/autostart.
        states.manage(std::make_shared<AutostartService>(
            AutostartService::for_program("/opt/q/current/quillmoss")));
    }

    std::vector<std::string> settings_menu()
    {
        return describe(build_settings_menu(settings_menu_input(app, copy_menu_cache(app))));
    }

    // Turns each pbp-command event into "text / emotion", in the order sent, so a whole exchange
    // compares as one vector.
    std::vector<std::string> said()
    {
        std::vector<std::string> lines;
        for (auto& event : shell.events_named("pbp-command")) {
            auto command = json::parse(event.payload).value().root();
            lines.push_back(command.at("text").get<std::string>() + " / "
                + command.at("emotion").get<std::string>());
        }
        return lines;
    }

    // The connect-agents test polls connected from the test thread while the handler may still
    // run, so these flags are atomic.
    std::atomic<int> settings_opened { 0 };
    std::atomic<bool> connected { false };
    std::vector<std::string> brain_actions;
    // What the wiring answers for the agent clients; nothing: no agents state.
    std::optional<std::vector<AgentEntry>> agents;
};

TEST_F(MenusTest, the_settings_menu_shows_the_cache_the_agents_start_at_login_and_the_skins)
{
    // One case per menu state: the cache to build from, what the wiring answers for agents,
    // whether start at login is on, and the exact lines expected.
    struct Case {
        const char* what;
        CachedMenu cache;
        std::optional<std::vector<AgentEntry>> agents;
        bool autostart;
        std::vector<std::string> expected;
    };
    // With no skin.json, the built-in dog is the checked skin.
    std::vector<std::string> skins { "submenu 皮肤", "  check skin:dog dog [x]",
        "  check skin:jelly jelly", "  check skin:dev-penguin dev-penguin" };
    std::vector<std::string> top { "item open-chat 💬 和Bibo说说话", "item toggle 显示 / 隐藏" };
    std::vector<std::string> bottom_off { "check toggle-think 深思模式（回复变慢但更聪明）",
        "check toggle-autostart 开机自启",
        "item connect-agents 一键接入 Agents（Claude / Codex / OpenClaw / Hermes）",
        "item quit 退出" };
    // Having no agents state and having an empty client list both end in this single disabled
    // placeholder, as the first and third cases show.
    std::vector<std::string> no_agents { "submenu Agents 接入状态",
        "  item no-agents （还没有 agent 来敲过门） [off]" };

    std::vector<Case> cases;
    {
        // Default cache: an empty status gives a blank, disabled brain-status. With no options,
        // the brain submenu holds only a disabled placeholder before the refresh item.
        auto expected = top;
        expected.insert(expected.end(),
            { "item brain-status  [off]", "submenu 大脑模型",
                "  item no-models （正在探测大脑…） [off]", "  item refresh-models 刷新大脑列表" });
        expected.insert(expected.end(), skins.begin(), skins.end());
        expected.insert(expected.end(), no_agents.begin(), no_agents.end());
        expected.insert(expected.end(), bottom_off.begin(), bottom_off.end());
        cases.push_back(
            { "before the first refresh, no agents state", {}, std::nullopt, false, expected });
    }
    {
        // Each option carries an id, a text and whether it is checked. The true after the list
        // turns the think item on, and the string becomes the brain-status text.
        CachedMenu cache { { { "brain-agent:codex", "🤖 Codex", true }, { "model:a", "a", false },
                               { "brain-offline", "🌙 离线小脑（无需联网）", false } },
            true, "🟢 当前大脑：Codex" };
        // Each record's two flags choose the mark before its name: true,false shows ✅, false,true
        // shows ⛔, and false,false shows ⏳.
        std::vector<AgentEntry> records { { "alpha", true, false }, { "beta", false, true },
            { "gamma", false, false } };
        auto expected = top;
        expected.insert(expected.end(),
            { "item brain-status 🟢 当前大脑：Codex [off]", "submenu 大脑模型",
                "  check brain-agent:codex 🤖 Codex [x]", "  check model:a a",
                "  check brain-offline 🌙 离线小脑（无需联网）",
                "  item refresh-models 刷新大脑列表" });
        expected.insert(expected.end(), skins.begin(), skins.end());
        expected.insert(expected.end(),
            { "submenu Agents 接入状态", "  item agent:alpha ✅ alpha", "  item agent:beta ⛔ beta",
                "  item agent:gamma ⏳ gamma", "check toggle-think 深思模式（回复变慢但更聪明） [x]",
                "check toggle-autostart 开机自启 [x]",
                "item connect-agents 一键接入 Agents（Claude / Codex / OpenClaw / Hermes）",
                "item quit 退出" });
        cases.push_back(
            { "options, think, agents and start at login", cache, records, true, expected });
    }
    {
        auto expected = top;
        expected.insert(expected.end(),
            { "item brain-status  [off]", "submenu 大脑模型",
                "  item no-models （正在探测大脑…） [off]", "  item refresh-models 刷新大脑列表" });
        expected.insert(expected.end(), skins.begin(), skins.end());
        expected.insert(expected.end(), no_agents.begin(), no_agents.end());
        expected.insert(expected.end(), bottom_off.begin(), bottom_off.end());
        cases.push_back(
            { "an agents state with no clients", {}, std::vector<AgentEntry> {}, false, expected });
    }

    for (auto& c : cases) {
        // Fresh states per case keep one case's autostart and cache from reaching the next. Only
        // the wiring is shared, so the fixture's agents field still answers for each case.
        ManagedStates fresh;
        AppHandle fresh_app { &shell, &fresh, nullptr };
        fresh.manage(states.try_get<MenuWiring>());
        auto service = std::make_shared<AutostartService>(
            AutostartService::for_program("/opt/q/current/quillmoss"));
        fresh.manage(service);
        (void)(c.autostart ? service->enable() : service->disable());
        agents = c.agents;
        EXPECT_EQ(
            describe(build_settings_menu(settings_menu_input(fresh_app, c.cache))), c.expected)
            << c.what;
    }
}

TEST_F(MenusTest, the_skin_submenu_lists_folder_skins_and_checks_the_selected_one)
{
    // A folder under skins makes neon a choice, and skin.json selects it, so dog loses its check.
    fs::create_directories(home.data_folder() / "skins" / "neon");
    write_data_file("skin.json", "{\n  \"selected\": \"neon\"\n}");
    auto menu = build_settings_menu(settings_menu_input(app, copy_menu_cache(app)));
    // There are ten top-level entries. The two window items, brain-status and the brain submenu
    // come first, so index 4 is the skin submenu.
    ASSERT_EQ(menu.size(), 10u);
    EXPECT_EQ(describe(Menu { menu[4] }),
        (std::vector<std::string> { "submenu 皮肤", "  check skin:dog dog",
            "  check skin:jelly jelly", "  check skin:dev-penguin dev-penguin",
            "  check skin:neon neon [x]" }));
}

TEST_F(MenusTest, choosing_a_skin_writes_skin_json_and_tells_the_pages)
{
    // Goes through the save_skin_config wiring, so the file holds exactly that wiring's text.
    on_tray_menu_event(app, "skin:jelly");
    EXPECT_EQ(data_file("skin.json"), "{\n  \"selected\": \"jelly\"\n}");
    auto sent = shell.events_named("skin-changed");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, "\"jelly\"");

    // skin.json cannot be written (a folder stands in its way): the pages are told all the same.
    fs::remove(home.data_folder() / "skin.json");
    fs::create_directories(home.data_folder() / "skin.json");
    // "skin:" carries an empty id, and the tray does not refuse it. The save fails on the folder,
    // yet a second event still goes out carrying an empty string.
    on_tray_menu_event(app, "skin:");
    sent = shell.events_named("skin-changed");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].payload, "\"\"");
}

TEST_F(MenusTest, the_rooms_skin_control_lists_the_menus_skins_and_chooses_through_its_road)
{
    fs::create_directories(home.data_folder() / "skins" / "neon");
    write_data_file("skin.json", "{\n  \"selected\": \"neon\"\n}");
    // list_skins answers JSON holding the ids in skin_choices order, built-ins before folder
    // skins, and the selected id.
    auto listed = list_skins(app);
    ASSERT_FALSE(listed.is_error());
    EXPECT_EQ(listed.value(), R"({"ids":["dog","jelly","dev-penguin","neon"],"selected":"neon"})");

    // On success choose_skin answers "null" and leaves the same file text and single skin-changed
    // event as the tray item does.
    auto chosen = choose_skin(app, "jelly");
    ASSERT_FALSE(chosen.is_error());
    EXPECT_EQ(chosen.value(), "null");
    EXPECT_EQ(data_file("skin.json"), "{\n  \"selected\": \"jelly\"\n}");
    auto sent = shell.events_named("skin-changed");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, "\"jelly\"");
    EXPECT_EQ(list_skins(app).value(),
        R"({"ids":["dog","jelly","dev-penguin","neon"],"selected":"jelly"})");

    // Only an installed skin: anything else (a path, a skin that is not there) changes nothing.
    for (auto id : { "moss", "../neon", "" }) {
        SCOPED_TRACE(id);
        // Each refusal is an error with a fixed message. The checks after the loop show that no
        // refusal wrote the file or sent an event.
        auto refused = choose_skin(app, id);
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().message(), "没有这件皮肤");
    }
    EXPECT_EQ(data_file("skin.json"), "{\n  \"selected\": \"jelly\"\n}");
    EXPECT_EQ(shell.events_named("skin-changed").size(), 1u);
}

TEST_F(MenusTest, an_agent_item_flips_its_approval_and_the_pet_says_so)
{
    // With agents unset the wiring returns nothing, and nothing is said.
    on_tray_menu_event(app, "agent:alpha");
    EXPECT_TRUE(said().empty()) << "no agents state: nothing to flip";
    agents = std::vector<AgentEntry> { { "alpha", true, false }, { "beta", false, true } };
    // gamma is unknown and gets added, so it is announced as allowed. alpha was approved and is
    // revoked, and beta was not approved and is allowed.
    on_tray_menu_event(app, "agent:gamma");
    on_tray_menu_event(app, "agent:alpha");
    on_tray_menu_event(app, "agent:beta");
    EXPECT_EQ(said(),
        (std::vector<std::string> { "已允许「gamma」接入！ / happy",
            "已撤销「alpha」的授权 / alert", "已允许「beta」接入！ / happy" }));
}

TEST_F(MenusTest, brain_items_go_to_the_brain_and_other_ids_do_not)
{
    // Only the three bare brain ids, and ids with something after brain-agent: or model:, are
    // passed on. The bare prefixes and refresh-models are not.
    for (auto id : { "toggle-think", "brain-offline", "brain-local", "brain-agent:codex", "model:a",
             "model", "brain-agent", "refresh-models" })
        on_tray_menu_event(app, id);
    EXPECT_EQ(brain_actions,
        (std::vector<std::string> {
            "toggle-think", "brain-offline", "brain-local", "brain-agent:codex", "model:a" }));
}

TEST_F(MenusTest, the_start_at_login_item_switches_and_the_pet_says_which_way)
{
    // Each toggle flips the service and the pet says the new state; these two toggles give the
    // first two said lines checked below.
    on_tray_menu_event(app, "toggle-autostart");
    EXPECT_TRUE(autostart_enabled(app));
    on_tray_menu_event(app, "toggle-autostart");
    EXPECT_FALSE(autostart_enabled(app));
    // A service that cannot tell (the entry is unreadable) counts as off: the item switches on,
    // and when that fails too the pet says so and the menu still shows it off.
    fs::create_directories(
        home.path() / ".config" / "autostart" / "quillmoss.desktop" / "in-the-way");
    ::testing::internal::CaptureStderr();
    // A folder in place of the desktop entry makes it unreadable, so the service counts as off and
    // this toggle tries to switch on. That fails, and the failure goes to the captured stderr and
    // yields the sad line.
    on_tray_menu_event(app, "toggle-autostart");
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("Cannot switch start at login on: ")) << err;
    EXPECT_EQ(said(),
        (std::vector<std::string> {
            "以后开机我就在～ / happy", "已关闭开机自启 / idle", "没能打开开机自启 / sad" }));
    // An empty cache is enough, because the autostart flag comes from the service.
    EXPECT_FALSE(settings_menu_input(app, {}).autostart);
}

TEST_F(MenusTest, window_items_show_hide_and_open_the_chat)
{
    // There is no pet window yet; the event still goes out, though there is nothing to show.
    on_tray_menu_event(app, "open-chat");
    EXPECT_EQ(shell.events_named("open-chat").size(), 1u) << "sent even without a pet window";

    auto& pet = open_pet_window();
    on_tray_menu_event(app, "toggle");
    EXPECT_FALSE(pet.is_visible().value());
    on_tray_menu_event(app, "toggle");
    EXPECT_TRUE(pet.is_visible().value());
    ASSERT_FALSE(pet.hide().is_error());
    // open-chat on a hidden pet shows and focuses it, and the second event carries a null payload.
    on_tray_menu_event(app, "open-chat");
    EXPECT_TRUE(pet.is_visible().value());
    EXPECT_TRUE(pet.focused());
    EXPECT_EQ(shell.events_named("open-chat")[1].payload, "null");

    // quit leaves the shell with exit code 0.
    on_tray_menu_event(app, "quit");
    EXPECT_EQ(shell.exit_code(), 0);
}

TEST_F(MenusTest, the_room_and_connect_items_reach_their_wiring_and_unknown_ids_do_nothing)
{
    on_tray_menu_event(app, "open-settings");
    EXPECT_EQ(settings_opened, 1);
    on_tray_menu_event(app, "connect-agents");
    // connect-agents may finish after on_tray_menu_event returns, so the flag is polled for up to
    // 500 × 10 ms, five seconds in all.
    for (int i = 0; i < 500 && !connected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(connected);

    // Bare prefixes without a colon, an unknown id and an empty id send no event and write no
    // skin.json.
    for (auto id : { "model", "skin", "agent", "nothing", "" })
        on_tray_menu_event(app, id);
    EXPECT_TRUE(shell.events().empty());
    EXPECT_FALSE(data_file("skin.json"));
}

TEST_F(MenusTest, open_settings_menu_pops_the_menu_up_over_the_calling_window)
{
    open_pet_window();
    ASSERT_FALSE(open_settings_menu(app, "pet").is_error());
    // open_settings_menu only queues the popup. shell.drain runs the queued work, after which the
    // ten-entry settings menu is up with open-chat first.
    EXPECT_FALSE(shell.last_popup()) << "built on the main thread, not in the command";
    shell.drain();
    ASSERT_TRUE(shell.last_popup());
    EXPECT_EQ(shell.last_popup()->size(), 10u);
    EXPECT_EQ(shell.last_popup()->front().id, "open-chat");
}

TEST_F(MenusTest, an_older_refresh_that_finishes_late_does_not_replace_a_newer_one)
{
    ASSERT_FALSE(shell
                     .create_tray({ .id = "main",
                         .menu = {},
                         .tooltip = "Quillmoss",
                         .icon_rgba = {},
                         .on_menu_item = {} })
                     .is_error());
    // Generation 7 arrives first and 6 after it. The older update is dropped whole, so status,
    // think and options all stay as 7 left them.
    apply_tray_menu_update(app, { 7, { { "model:new", "new", true } }, true, "newer" });
    apply_tray_menu_update(app, { 6, { { "model:old", "old", true } }, false, "older" });
    auto cached = copy_menu_cache(app);
    EXPECT_EQ(cached.status, "newer");
    EXPECT_TRUE(cached.think);
    ASSERT_EQ(cached.options.size(), 1u);
    EXPECT_EQ(cached.options[0].id, "model:new");
    // After the updates, the tray carries the short three-entry tray menu rather than the cached
    // settings entries.
    EXPECT_EQ(describe(shell.tray("main")->menu),
        (std::vector<std::string> { "item open-settings 打开Bibo设置",
            "item bring-pet-back 找回Bibo", "item quit 退出Bibo" }));
}

}
}
