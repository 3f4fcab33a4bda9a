#pragma once

// The chat history and the long-term memories: their writers and the memory operations.
// The history functions are called with the brain lock held; the memory functions that take a
// BrainState lock its memories themselves (see BrainState) and need not hold the brain lock.

#include "brain/brain_reply.h"
#include "brain/brain_state.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::brain {

inline constexpr std::size_t history_limit = 12;
inline constexpr std::size_t memory_limit = 200;
inline constexpr std::size_t memory_max_chars = 500;
inline constexpr std::uint32_t memory_unlock_level = 6;

// Files the reply's memories, appends the exchange, keeps the last 12 entries, saves. Brain lock
// held.
void append_history(BrainState&, std::string_view user_text, const BrainReply&);
// Writes history.json (compact); errors are ignored. Brain lock held.
void save_history(BrainState&);
// Adds the new, non-empty, short-enough texts, keeps the newest 200, writes memories.json.
// Returns how many of the texts were added.
std::size_t add_memories(BrainState&, const std::vector<std::string>& texts);

struct StoredMemories {
    std::size_t added { 0 };
    // Why memories.json could not be written; the memories stay and the next write carries them.
    std::optional<std::string> save_failure;
};
// add_memories, telling also whether memories.json was written.
StoredMemories store_memories(BrainState&, const std::vector<std::string>& texts);
// join_recent_memories of the state's memories.
std::string recent_memories_text(const BrainState&);

// The category of a trimmed memory text by its keywords.
std::string memory_category(std::string_view text);
// The last 15 memories' contents, oldest first, joined with "；".
std::string join_recent_memories(const std::vector<MemoryItem>&);

// The memory recall picks among the candidates of a context by this number (the nanoseconds
// of the wall clock).
const MemoryItem* pick_memory(
    const std::vector<MemoryItem>&, std::string_view context, std::uint64_t pick);

}
