/*
 * Remembers which of our windows last held the keyboard, by label, so that a closing window can
 * give focus back to it.
 */
#include "platform/linux/keyboard_handback.h"

#include "platform/linux/gtk_shell.h"
#include "platform/linux/linux_window.h"

namespace qm::platform::linux_shell {

void KeyboardHandBack::note_holder(const LinuxShell& shell, const LinuxWindow& taking)
{
    // Nothing is noted when the taking window already holds the keyboard, so the earlier holder
    // stays.
    if (auto* active = shell.active_window(); active && active != &taking)
        m_from = active->label();
}

void KeyboardHandBack::hand_back(const LinuxShell& shell) const
{
    auto* back = shell.open_window(m_from);
    if (back && back->visible_now())
        (void)back->set_focus();
}

}
