/*
 * Keeps BrainState's conversation history and long-term memories and writes them to history.json
 * and memories.json. append_history files a reply's memories through store_memories, which works
 * under the memories' own lock. It then appends the user and assistant turns and keeps only the
 * last history_limit entries. Each new memory gets the category of the first keyword rule it
 * matches. pick_memory later prefers the categories that suit a context, and join_recent_memories
 * gives the newest fifteen as one text.
 */
#include "brain/chat_memory.h"

#include "brain/state_files.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>
#include <span>
#include <unordered_set>

namespace qm::brain {

namespace {

struct CategoryRule {
    std::string_view category;
    std::vector<std::string_view> keywords;
};

// Rules are tried in this order and the first match wins, so "每天写代码" is "project", not "habit".
const std::array<CategoryRule, 5> category_rules { {
    { "project",
        { "项目", "功能", "bug", "Bug", "BUG", "代码", "上线", "部署", "写完", "实现", "接口",
            "报错", "编译", "需求", "版本" } },
    { "preference", { "喜欢", "最爱", "讨厌", "偏好", "口味", "不喜欢", "爱吃", "爱喝" } },
    { "habit", { "每天", "习惯", "总是", "经常", "熬夜", "晚睡", "早起", "作息", "早睡" } },
    { "promise", { "约定", "说好", "答应", "记得", "下次", "计划", "打算", "目标", "一定" } },
    { "emotion", { "开心", "难过", "累", "压力", "烦", "加油", "辛苦", "焦虑", "emo", "崩溃" } },
} };

constexpr std::size_t recent_memories = 15;

// Any other context gives an empty span, which makes pick_memory choose among all memories.
std::span<const std::string_view> context_categories(std::string_view context)
{
    static constexpr std::array<std::string_view, 2> morning { "promise", "project" };
    static constexpr std::array<std::string_view, 4> night { "habit", "promise", "project",
        "emotion" };
    static constexpr std::array<std::string_view, 1> agent { "project" };
    if (context == "morning")
        return morning;
    if (context == "night")
        return night;
    if (context == "agent")
        return agent;
    return {};
}

// With the memories locked: the flag of an unreadable file is theirs.
std::optional<std::string> save_memories(BrainState& state, const std::vector<MemoryItem>& memories)
{
    return write_brain_file(state.data_dir, memories_file_name, state.unreadable.memories,
        serialize_memories(memories));
}

}

void append_history(BrainState& state, std::string_view user_text, const BrainReply& reply)
{
    // The memory lock is taken here inside the brain lock, the order that BrainState allows.
    if (reply.memory)
        add_memories(state, *reply.memory);
    state.history.push_back(
        json::Sorted { { "role", "user" }, { "content", std::string(user_text) } });
    // An absent say is stored as empty content.
    state.history.push_back(
        json::Sorted { { "role", "assistant" }, { "content", reply.say.value_or("") } });
    // With 12 entries, an exchange makes 14 and the oldest 2 are erased.
    if (state.history.size() > history_limit)
        state.history.erase(state.history.begin(), state.history.end() - history_limit);
    save_history(state);
}

void save_history(BrainState& state)
{
    json::Sorted array = json::Sorted::array();
    for (auto& entry : state.history)
        array.push_back(entry);
    (void)write_brain_file(
        state.data_dir, history_file_name, state.unreadable.history, json::write_compact(array));
}

std::size_t add_memories(BrainState& state, const std::vector<std::string>& texts)
{
    return store_memories(state, texts).added;
}

StoredMemories store_memories(BrainState& state, const std::vector<std::string>& texts)
{
    return state.memories.with_locked([&](std::vector<MemoryItem>& memories) -> StoredMemories {
        // Views into the stored strings; the set is used only inside the loop, before anything is
        // pushed onto `memories`, so they stay valid.
        std::unordered_set<std::string_view> known;
        for (auto& memory : memories)
            known.insert(memory.content);
        std::vector<MemoryItem> added;
        for (auto& text : texts) {
            auto trimmed = text::trim(text);
            // Matching is exact after trimming, against both stored memories and earlier texts of
            // the same call.
            if (trimmed.empty() || text::count_chars(trimmed) > memory_max_chars
                || known.contains(trimmed))
                continue;
            added.push_back(MemoryItem {
                std::string(trimmed), clock::now_or_zero(), memory_category(trimmed) });
            // Views into `texts`, which outlives the loop; the stored copies come after it.
            known.insert(trimmed);
        }
        const auto count = added.size();
        for (auto& memory : added)
            memories.push_back(std::move(memory));
        // The oldest are dropped: 195 stored plus 10 added keeps the last 200 and erases the first
        // 5.
        if (memories.size() > memory_limit)
            memories.erase(memories.begin(), memories.end() - memory_limit);
        // Saved inside the lock, so the file is written from the same list that was just changed.
        return { count, save_memories(state, memories) };
    });
}

std::string recent_memories_text(const BrainState& state)
{
    return state.memories.with_locked(
        [](const std::vector<MemoryItem>& memories) { return join_recent_memories(memories); });
}

std::string memory_category(std::string_view text)
{
    for (auto& rule : category_rules) {
        for (auto keyword : rule.keywords) {
            if (text.find(keyword) != std::string_view::npos)
                return std::string(rule.category);
        }
    }
    return "general";
}

std::string join_recent_memories(const std::vector<MemoryItem>& memories)
{
    std::string joined;
    // With 20 memories, joining starts at index 5.
    auto first
        = memories.size() > recent_memories ? memories.end() - recent_memories : memories.begin();
    for (auto memory = first; memory != memories.end(); ++memory) {
        if (memory != first)
            joined += "；";
        joined += memory->content;
    }
    return joined;
}

const MemoryItem* pick_memory(
    const std::vector<MemoryItem>& memories, std::string_view context, std::uint64_t pick)
{
    if (memories.empty())
        return nullptr;
    auto preferred = context_categories(context);
    std::vector<const MemoryItem*> candidates;
    for (auto& memory : memories) {
        // Categories are compared exactly.
        if (std::find(preferred.begin(), preferred.end(), memory.category) != preferred.end())
            candidates.push_back(&memory);
    }
    if (candidates.empty()) {
        for (auto& memory : memories)
            candidates.push_back(&memory);
    }
    // With 3 candidates and pick 10, index 1 is chosen.
    return candidates[pick % candidates.size()];
}

}
