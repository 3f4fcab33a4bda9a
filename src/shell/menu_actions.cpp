/*
 * Dispatches menu item ids from the tray and from popped-up settings menus to their actions. Each
 * action looks up its managed state (autostart service, agents table, menu wiring, menu cache)
 * with try_get and does nothing when that state is absent. Actions that change what a menu shows
 * end with refresh_tray_menu. The settings popup copies the cache on the caller's thread and
 * defers building and showing the menu to the main thread. The skin commands check the id against
 * the installed skins and then take the same dispatch path as a menu click.
 */
#include "shell/menu_actions.h"

#include "mcp/agents_state.h"
#include "platform/events.h"
#include "shell/autostart.h"
#include "shell/brain_menu_hooks.h"
#include "shell/menu_cache.h"
#include "shell/menu_refresh.h"
#include "shell/window_commands.h"
#include "support/files.h"
#include "support/json.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

namespace qm::shell {

namespace {

void open_chat(const AppHandle& app)
{
    if (auto window = app.shell->window(pet_window_label)) {
        (void)window->show();
        (void)window->set_focus();
    }
    // The event is emitted even when there is no pet window; failures to show or focus it are
    // ignored.
    app.shell->emit(platform::events::open_chat, "null");
}

// The pet says what happened, not what was asked for; the next menu reads the entry again.
void toggle_autostart(const AppHandle& app)
{
    auto service = app.states->try_get<AutostartService>();
    // The current state is read from the entry itself; a read error counts as off, so the click
    // then tries to enable.
    bool on = service && service->is_enabled().value_or(false);
    Result<void> switched = service ? (on ? service->disable() : service->enable())
                                    : Result<void>(Error("start at login is not available"));
    if (switched.is_error()) {
        std::fprintf(stderr, "Cannot switch start at login %s: %s\n", on ? "off" : "on",
            switched.error().message().c_str());
        // The line follows the direction that was attempted, so a failed switch names the state
        // the user wanted.
        platform::say_line(*app.shell, on ? "没能关闭开机自启" : "没能打开开机自启", "sad");
    } else if (on) {
        platform::say_line(*app.shell, "已关闭开机自启", "idle");
    } else {
        platform::say_line(*app.shell, "以后开机我就在～", "happy");
    }
    refresh_tray_menu(app);
}

void toggle_agent(const AppHandle& app, std::string_view name)
{
    auto agents = app.states->try_get<mcp::AgentsState>();
    if (!agents)
        return;
    // Read and flipped under one lock: two clicks never both see the old decision.
    bool was_approved = agents->table.with_locked([&](mcp::AgentsTable& table) {
        bool approved = mcp::agent_status(table, name).approved;
        mcp::upsert_agent_record(table, name, !approved);
        return approved;
    });
    // The message follows the state before the flip.
    if (was_approved)
        platform::say_line(*app.shell, "已撤销「" + std::string(name) + "」的授权", "alert");
    else
        platform::say_line(*app.shell, "已允许「" + std::string(name) + "」接入！", "happy");
    refresh_tray_menu(app);
}

void choose_skin(const AppHandle& app, std::string_view skin_id)
{
    auto wiring = app.states->try_get<MenuWiring>();
    // Without the data folder or the saver nothing happens, not even the skin-changed event.
    if (!wiring || !wiring->data_folder || !wiring->save_skin_config)
        return;
    auto data = wiring->data_folder();
    if (data.is_error())
        return;
    // The pet window is told even when skin.json could not be written: it shows the skin now.
    (void)wiring->save_skin_config(data.value(), skin_id);
    // The skin id is sent to the pages as a JSON string.
    platform::emit_event(
        *app.shell, platform::events::skin_changed, json::Sorted(std::string(skin_id)));
    refresh_tray_menu(app);
}

void open_settings(const AppHandle& app)
{
    auto wiring = app.states->try_get<MenuWiring>();
    if (wiring && wiring->open_settings)
        wiring->open_settings();
}

void connect_agents(const AppHandle& app)
{
    auto wiring = app.states->try_get<MenuWiring>();
    if (!wiring || !wiring->connect_agents)
        return;
    try {
        // The std::function is copied into the thread; detaching lets the main thread return at
        // once.
        std::thread(wiring->connect_agents).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the click is dropped like any other failed action.
    }
}

// The rest of the id after the prefix, or nothing when it does not start so.
std::optional<std::string_view> after(std::string_view id, std::string_view prefix)
{
    if (!id.starts_with(prefix))
        return std::nullopt;
    // after("skin:dark", "skin:") gives "dark"; a bare "skin:" gives an empty id, which is passed
    // on as it is.
    return id.substr(prefix.size());
}

}

void on_tray_menu_event(const AppHandle& app, std::string_view id)
{
    // Exact ids are tried first, then the prefixes; "brain-agent:x" does not start with "agent:",
    // so the two prefixes never clash. Any other id does nothing.
    if (id == "quit")
        (void)quit_app(app);
    else if (id == "toggle")
        (void)toggle_pet(app);
    else if (id == "open-chat")
        open_chat(app);
    else if (id == "toggle-think")
        start_brain_menu_action(app, id);
    else if (id == "open-settings")
        open_settings(app);
    else if (id == "brain-offline" || id == "brain-local")
        start_brain_menu_action(app, id);
    else if (id == "bring-pet-back")
        (void)bring_pet_back(app);
    else if (id == "refresh-models")
        refresh_tray_menu(app);
    else if (id == "connect-agents")
        connect_agents(app);
    else if (id == "toggle-autostart")
        toggle_autostart(app);
    else if (auto skin = after(id, "skin:"))
        choose_skin(app, *skin);
    else if (auto agent = after(id, "agent:"))
        toggle_agent(app, *agent);
    else if (id.starts_with("brain-agent:") || id.starts_with("model:"))
        start_brain_menu_action(app, id);
}

platform::MenuHandler tray_menu_handler(const AppHandle& app)
{
    // `app` is captured by value, so the handler outlives the caller's reference.
    return [app](const std::string& id) { on_tray_menu_event(app, id); };
}

CachedMenu copy_menu_cache(const AppHandle& app)
{
    auto cache = app.states->try_get<MenuCache>();
    if (!cache)
        return {};
    // The menu is copied while the lock is held, and only the copy leaves.
    return cache->entry.with_locked([](const MenuCache::Entry& entry) { return entry.menu; });
}

SettingsMenuInput settings_menu_input(const AppHandle& app, CachedMenu cached)
{
    SettingsMenuInput input;
    input.options = std::move(cached.options);
    input.think = cached.think;
    input.status = std::move(cached.status);
    // The agents, start at login and skins are read at call time rather than cached; the skins
    // stay default when the wiring is incomplete or the data folder fails.
    if (auto agents = app.states->try_get<mcp::AgentsState>())
        input.agents = agents->table.with_locked(
            [](const mcp::AgentsTable& table) { return mcp::list_agent_records(table); });
    input.autostart = autostart_enabled(app);
    if (auto wiring = app.states->try_get<MenuWiring>();
        wiring && wiring->data_folder && wiring->skin_choices) {
        auto data = wiring->data_folder();
        if (!data.is_error())
            input.skins = wiring->skin_choices(data.value());
    }
    return input;
}

Result<void> open_settings_menu(const AppHandle& app, const std::string& window_label)
{
    // Only the copy happens here: the menu is built on the main thread, where the agents and
    // start at login are read.
    auto cached = copy_menu_cache(app);
    // mutable so `cached` can be moved into settings_menu_input when the lambda runs.
    auto show = [app, window_label, cached = std::move(cached)]() mutable {
        auto menu = build_settings_menu(settings_menu_input(app, std::move(cached)));
        (void)app.shell->popup_menu(window_label, std::move(menu), tray_menu_handler(app));
    };
    // Returns before the menu shows; an error from popping it up is dropped on the main thread.
    app.shell->run_on_main(std::move(show));
    return ok();
}

namespace {

Result<SkinChoices> installed_skins(const AppHandle& app)
{
    auto wiring = app.states->try_get<MenuWiring>();
    // A missing wiring and a failed data folder give the same error.
    if (!wiring || !wiring->data_folder || !wiring->skin_choices)
        return Error("找不到皮肤");
    auto data = wiring->data_folder();
    if (data.is_error())
        return Error("找不到皮肤");
    return wiring->skin_choices(data.value());
}

}

Result<std::string> list_skins(const AppHandle& app)
{
    auto skins = installed_skins(app);
    if (skins.is_error())
        return skins.release_error();
    json::Sorted answer = json::Sorted::object();
    answer["ids"] = skins.value().ids;
    answer["selected"] = skins.value().selected;
    return json::write_compact(answer);
}

Result<std::string> choose_skin(const AppHandle& app, std::string skin_id)
{
    auto skins = installed_skins(app);
    if (skins.is_error())
        return skins.release_error();
    // An exact match against the installed ids, so the click path below only runs for a known
    // skin.
    if (std::ranges::find(skins.value().ids, skin_id) == skins.value().ids.end())
        return Error("没有这件皮肤");
    // The id goes back through the dispatcher, which picks the string_view overload, so the write,
    // the event and the refresh match a menu click.
    on_tray_menu_event(app, "skin:" + skin_id);
    return std::string("null");
}

}
