#pragma once

// What the items of the tray menu and of the settings menu do, and the command that pops the
// settings menu up over a page window.
//
// Threads: on_tray_menu_event runs on the main thread (the shell calls it there for every menu
// click); anything that may take long leaves it as a task or a thread of its own.

#include "platform/app_handle.h"
#include "platform/shell.h"
#include "shell/menu_cache.h"
#include "shell/menus.h"
#include "support/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

// Carries out a clicked item of either menu. Every error of an action is dropped.
void on_tray_menu_event(const AppHandle&, std::string_view item_id);

// The handler given to the tray icon and to every popped-up menu.
platform::MenuHandler tray_menu_handler(const AppHandle&);

// The three fields of the menu cache, copied under its lock (empty when none is registered).
CachedMenu copy_menu_cache(const AppHandle&);

// What the settings menu is built from: the cache's copies plus the agents, start at login and
// the skins, read now. Main thread (or a test).
SettingsMenuInput settings_menu_input(const AppHandle&, CachedMenu);

// The command: copies the cache and hands building and popping up the menu over the calling
// window to the main thread. Answers null once that is queued.
Result<void> open_settings_menu(const AppHandle&, const std::string& window_label);

// The room's skin control. list_skins answers {"ids": [built-in skins, then folder skins],
// "selected": the skin chosen now}, as the settings menu's skin submenu offers them. choose_skin
// takes one of those ids through the same road as the menu's "skin:" items (skin.json, then
// "skin-changed" to the pages, then a menu refresh) and answers null; any other id is refused and
// changes nothing. Main thread.
Result<std::string> list_skins(const AppHandle&);
Result<std::string> choose_skin(const AppHandle&, std::string skin_id);

}
