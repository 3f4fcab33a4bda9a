#pragma once

// Putting the pet's entry, the mapping mcp_servers.pet, into Hermes's config.yaml: first under a
// block mcp_servers indented like its other entries, or in a section of its own at the end. Only
// the entry's bytes change.
//
// Threads: any thread; pure.

#include "mcp/connectors_text.h"

#include <string>
#include <string_view>
#include <vector>

namespace qm::mcp {

// A field of the entry: a scalar `value` as YAML text ("\"http://...\""), or a mapping of
// `children` when they are given. Written in this order.
struct YamlField {
    std::string key;
    std::string value;
    std::vector<YamlField> children;
};
using YamlEntry = std::vector<YamlField>;

ConfigEdit edit_hermes_config(std::string_view text, const YamlEntry&, const EntryMarks&);

}
