#pragma once

#include "support/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::brain {

// One long-term memory about the user.
struct MemoryItem {
    std::string content;
    // Unix seconds when it was stored.
    std::uint64_t ts { 0 };
    // "project", "preference", "habit", "promise", "emotion" or "general" ("" from an old file).
    std::string category;

    bool operator==(const MemoryItem&) const = default;
};

// memories.json: an array of {content, ts, category}, pretty, "[]" when empty.
std::string serialize_memories(const std::vector<MemoryItem>&);
// `content` and `ts` are required, `category` defaults to ""; any fault refuses the whole file.
Result<std::vector<MemoryItem>> parse_memories(std::string_view text);

}
