#pragma once

// The window operations of platform/window_operations.h as pages ask them: checked against the
// permission grant, their arguments read, run on the window whose page asked. Main thread.

#include "platform/shell.h"

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qm::platform::linux_shell {

class LinuxShell;
class LinuxWindow;

// Answers through the responder: the operation's JSON value, or the reason it was refused.
void run_page_window_operation(LinuxShell&, LinuxWindow&, std::string_view operation,
    const std::string& arguments, Responder&);

// Geometry as the pages read it.
nlohmann::json point_json(Point);
nlohmann::json size_json(Size);
nlohmann::json monitor_json(const std::optional<Monitor>&);

}
