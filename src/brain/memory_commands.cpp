/*
 * Answers the two memory page commands with compact JSON text. Both look up the pet and brain
 * states from the app handle and fail with an error text while either is missing. The pet's level,
 * read under the pet lock, decides whether memories are unlocked. recall_memory picks one memory
 * under the memories' lock and copies it out; get_memory_info counts the memories under that same
 * lock.
 */
#include "brain/memory_commands.h"

#include "brain/brain_state.h"
#include "brain/chat_memory.h"
#include "petcore/pet_record.h"
#include "petcore/pet_view.h"
#include "support/json.h"

#include <chrono>
#include <optional>

namespace qm::brain {

namespace {

Result<std::uint32_t> pet_level(const AppHandle& app)
{
    auto pet = app.states ? app.states->try_get<petcore::AppState>() : nullptr;
    if (!pet)
        return Error("the program is still starting: the pet is not ready");
    // Only the level is copied out, so the pet lock is released before anything else runs.
    return pet->with_locked([](const petcore::PetCore& core) { return core.pet.level; });
}

Result<std::shared_ptr<BrainState>> brain_state(const AppHandle& app)
{
    auto brain = app.states ? app.states->try_get<BrainState>() : nullptr;
    if (!brain)
        return Error("the program is still starting: the brain is not ready");
    return brain;
}

// The nanosecond part of the wall clock, 0 before 1970.
std::uint64_t clock_nanoseconds()
{
    // For example, 1700000000.123456789 seconds since the epoch gives 123456789; the result is
    // always below 1000000000.
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return nanoseconds < 0 ? 0 : static_cast<std::uint64_t>(nanoseconds % 1'000'000'000);
}

}

boost::asio::awaitable<Result<std::string>> recall_memory(AppHandle app, std::string context)
{
    auto level = pet_level(app);
    if (level.is_error())
        co_return level.release_error();
    // Below the unlock level the answer is the JSON literal null, the same as when no memory fits,
    // and the brain state is not looked up at all.
    if (level.value() < memory_unlock_level)
        co_return std::string("null");
    auto brain = brain_state(app);
    if (brain.is_error())
        co_return brain.release_error();
    auto& state = *brain.value();

    // The memories' own lock: a recall never waits for a chat.
    auto picked = state.memories.with_locked([&](const std::vector<MemoryItem>& memories) {
        // The picked item is copied before the lock is released, since the vector may change as
        // soon as another holder takes the lock.
        auto* memory = pick_memory(memories, context, clock_nanoseconds());
        return memory ? std::optional<MemoryItem>(*memory) : std::nullopt;
    });
    if (!picked)
        co_return std::string("null");
    // Keys are written in insertion order: {"category":…,"content":…}.
    json::Ordered answer = json::Ordered::object();
    answer["category"] = picked->category;
    answer["content"] = picked->content;
    co_return json::write_compact(answer);
}

boost::asio::awaitable<Result<std::string>> get_memory_info(AppHandle app)
{
    auto level = pet_level(app);
    if (level.is_error())
        co_return level.release_error();
    auto brain = brain_state(app);
    if (brain.is_error())
        co_return brain.release_error();
    auto& state = *brain.value();

    auto count = state.memories.with_locked(
        [](const std::vector<MemoryItem>& memories) { return memories.size(); });
    json::Ordered answer = json::Ordered::object();
    // The count is reported whatever the level, alongside whether memories are unlocked.
    answer["count"] = count;
    answer["unlocked"] = level.value() >= memory_unlock_level;
    answer["unlock_level"] = memory_unlock_level;
    co_return json::write_compact(answer);
}

}
