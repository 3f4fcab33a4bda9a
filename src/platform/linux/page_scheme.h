#pragma once

// Where the pages come from: the embedded pages, served from memory under the program's own URI
// scheme to a web context that keeps nothing on disk. No other page may be navigated to.

#include "platform/linux/gobject_ptr.h"

#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace qm::platform::linux_shell {

enum class Automation {
    Off,
    // WebKit's automation, which the test hooks use.
    On,
};

// The web context every window's view is made in. Main thread.
GObjectPtr<WebKitWebContext> make_page_context(Automation);

// The address of an embedded page ("index.html").
std::string page_url(std::string_view page);

// Whether a view may navigate to the address: only to the pages.
bool navigation_allowed(std::string_view uri);

}
