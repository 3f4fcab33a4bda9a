/*
 * Builds the tray icon's menu and the settings menu as plain data. Three private helpers each
 * build one submenu: brain models, skins, and agents with their approval marks.
 * build_settings_menu puts the fixed actions and those submenus in a set order. It is filled from
 * a SettingsMenuInput and touches no other state. build_tray_menu has no failure path and always
 * returns the same three actions.
 */
#include "shell/menus.h"

namespace qm::shell {

using platform::Menu;
using platform::MenuItem;

namespace {

MenuItem brain_submenu(const std::vector<MenuChoice>& options)
{
    Menu items;
    for (const auto& option : options)
        items.push_back(MenuItem::check(option.id, option.label, option.checked));
    // With no options yet, a disabled placeholder sits above the refresh action, which is always
    // appended last.
    if (options.empty())
        items.push_back(MenuItem::action("no-models", "（正在探测大脑…）", false));
    items.push_back(MenuItem::action("refresh-models", "刷新大脑列表"));
    return MenuItem::submenu("大脑模型", std::move(items));
}

MenuItem skin_submenu(const SkinChoices& skins)
{
    Menu items;
    // Each id becomes "skin:<id>" and is checked only when equal to selected; ids {a, b} with
    // selected b check only "skin:b". An empty id list gives an empty submenu.
    for (const auto& id : skins.ids)
        items.push_back(MenuItem::check("skin:" + id, id, id == skins.selected));
    return MenuItem::submenu("皮肤", std::move(items));
}

// Approved wins over denied when both are set; neither gives the waiting mark.
std::string_view approval_mark(const AgentEntry& agent)
{
    if (agent.approved)
        return "✅";
    if (agent.denied)
        return "⛔";
    return "⏳";
}

MenuItem agents_submenu(const std::optional<std::vector<AgentEntry>>& agents)
{
    Menu items;
    if (agents) {
        for (const auto& agent : *agents)
            items.push_back(MenuItem::action(
                "agent:" + agent.name, std::string(approval_mark(agent)) + " " + agent.name));
    }
    // Covers both an unregistered agents state (nullopt) and an empty list with one disabled
    // placeholder.
    if (items.empty())
        items.push_back(MenuItem::action("no-agents", "（还没有 agent 来敲过门）", false));
    return MenuItem::submenu("Agents 接入状态", std::move(items));
}

}

Result<Menu> build_tray_menu()
{
    return Menu {
        MenuItem::action("open-settings", "打开Bibo设置"),
        MenuItem::action("bring-pet-back", "找回Bibo"),
        MenuItem::action("quit", "退出Bibo"),
    };
}

Menu build_settings_menu(const SettingsMenuInput& input)
{
    Menu menu {
        MenuItem::action("open-chat", "💬 和Bibo说说话"),
        MenuItem::action("toggle", "显示 / 隐藏"),
        MenuItem::action("brain-status", input.status, false),
        brain_submenu(input.options),
    };
    // When skins is nullopt the submenu is skipped, so the menu has nine entries instead of ten.
    if (input.skins)
        menu.push_back(skin_submenu(*input.skins));
    menu.push_back(agents_submenu(input.agents));
    menu.push_back(MenuItem::check("toggle-think", "深思模式（回复变慢但更聪明）", input.think));
    menu.push_back(MenuItem::check("toggle-autostart", "开机自启", input.autostart));
    menu.push_back(MenuItem::action(
        "connect-agents", "一键接入 Agents（Claude / Codex / OpenClaw / Hermes）"));
    menu.push_back(MenuItem::action("quit", "退出"));
    return menu;
}

}
