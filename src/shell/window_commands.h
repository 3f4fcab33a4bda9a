#pragma once

// The window commands that the pages and the tray menu share. Any thread: the shell carries the
// window work to the main thread.

#include "platform/app_handle.h"
#include "support/result.h"

#include <string>
#include <string_view>

namespace qm::shell {

inline constexpr std::string_view pet_window_label = "pet";

// Moves the pet window to the lower right of the primary monitor, shows and focuses it, and
// sends "bring-pet-back". Errors: "找不到宠物窗口", "没有可用显示器" or the shell's own text.
Result<std::string> bring_pet_back(const AppHandle&);
// Hides the pet window when it is visible (or its visibility is unknown), else shows it.
Result<std::string> toggle_pet(const AppHandle&);
// Shows the pet window where it is and brings it forward (a second start of the program asks
// for this). Without the window, nothing.
void show_pet(const AppHandle&);
// Ends the program with exit code 0. Answers "null" only when the main loop took the request;
// otherwise the process has already ended.
Result<std::string> quit_app(const AppHandle&);

}
