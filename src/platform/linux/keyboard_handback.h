#pragma once

// Our window that held the keyboard when another of ours was made or brought forward. Closed while
// it holds the keyboard, that one hands it back there: the window manager's own fallback skips
// windows kept off the taskbar, as the pet's is.

#include <string>

namespace qm::platform::linux_shell {

class LinuxShell;
class LinuxWindow;

class KeyboardHandBack {
public:
    // Before `taking` takes the keyboard. Main thread, as every call here.
    void note_holder(const LinuxShell&, const LinuxWindow& taking);
    // As the window closes, if it held the keyboard: the window noted gets it back, when it is
    // still open and on screen.
    void hand_back(const LinuxShell&) const;

private:
    // A label, not a window: the one noted may have closed since.
    std::string m_from;
};

}
