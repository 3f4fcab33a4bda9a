#pragma once

// A page's startDragging: the move is handed to the window manager while the first button is
// held (x11_drag.h), and what the toolkit misses of it is made good: the page hears where the
// window goes, the view hears the release the manager took, and a move the manager never made, or
// that is asked for only after the release, still ends at the drop.

#include "support/result.h"

#include <gtk/gtk.h>
#include <optional>

namespace qm::platform::linux_shell {

class LinuxShell;
class LinuxWindow;

class WindowDrag {
public:
    // The window's view was pressed or released (every press; releases the user made). Main
    // thread, as every call here.
    void pressed(const GdkEventButton&);
    void released(const GdkEventButton&);

    Result<void> start(LinuxShell&, LinuxWindow&);

private:
    struct Press {
        guint button { 1 };
        gint root_x { 0 };
        gint root_y { 0 };
        guint32 time { 0 };
    };

    // The press that a page's startDragging follows, and the last release, which on a busy
    // machine may come before the page's ask is served.
    std::optional<Press> m_last_press;
    std::optional<Press> m_last_release;
};

}
