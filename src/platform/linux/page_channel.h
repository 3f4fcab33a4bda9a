#pragma once

// The pages' channel to the shell: the script injected into every page and the answers to its
// messages.

#include "platform/shell.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace qm::platform::linux_shell {

inline constexpr const char* channel_name = "quillmoss";
// Sent to one window only, with its new outer position.
inline constexpr std::string_view moved_event = "quillmoss:moved";

enum class TestHooks {
    Off,
    // Test builds: console lines also travel to the shell as "console" messages, and a probe
    // logs a command round trip, window queries and the events it hears.
    On,
};

// Test builds carry the hooks the end-to-end tests drive (page console on standard output, a
// bridge probe, WebKit automation), but switch them on only when the test harness asks
// (QM_TEST_HOOKS=1), so the program a user starts from the same build has none of them.
bool test_hooks_enabled();

// Defines `globalThis.__quillmoss` (post, listen, deliver, label) at document start.
std::string channel_script(std::string_view window_label, TestHooks);

// All that runs in a window's page at document start: the channel (with the test hooks when they
// are on), then the extra script, then in builds with the page test seam its settings.
std::string page_start_script(std::string_view window_label, std::string_view extra_script);

// Answers one page message through WebKit's reply; the reply and its context are referenced here
// and released after the answer, on the main thread. Answering from another thread posts there.
std::shared_ptr<Responder> make_page_responder(WebKitScriptMessageReply*, JSCContext*);

// What a page asks to have printed on the program's standard error (the kind "report", with the
// text under "line" in its arguments): one line of at most 300 bytes, control characters turned
// into spaces, never cut inside a character. Nothing when there is no text.
std::optional<std::string> page_report_line(std::string_view arguments);

}
