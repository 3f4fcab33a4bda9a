#pragma once

// Putting the pet's entry, the table mcp_servers.pet, into Codex's config.toml in the shape the
// file already gives it: a table of its own after the rest, a key of an inline mcp_servers, an
// inline table or dotted keys where the user wrote pet so. Only the entry's bytes change.
//
// Threads: any thread; pure.

#include "mcp/connectors_text.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::mcp {

// The entry's keys in the order written, each with its value as TOML text:
// { "command", "\"npx\"" }.
using TomlEntry = std::vector<std::pair<std::string, std::string>>;

ConfigEdit edit_codex_config(std::string_view text, const TomlEntry&, const EntryMarks&);

}
