/*
 * Checks the brain's long-term memory and the commands built on it. The unit tests cover keyword
 * categories, adding with trimming, deduplication and a 200-item cap, the twelve-entry history,
 * joining recent memories, and picking one memory for a context. fresh_state loads a BrainState
 * from a TempHome with an in-memory credential store, so loading again shows what was saved. The
 * MemoryCommands fixture registers pet and brain state with ManagedStates and reaches them through
 * app(). It runs recall_memory and get_memory_info as coroutines on a Runtime, turning each Result
 * into plain text that a test can compare or wait on.
 */
#include "brain/brain_state.h"
#include "brain/chat_memory.h"
#include "brain/memory_commands.h"
#include "common/temp_home.h"
#include "common/unguarded.h"
#include "petcore/pet_record.h"
#include "platform/headless/memory_credentials.h"
#include "support/clock.h"
#include "support/managed_states.h"
#include "support/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

using qm::brain::BrainReply;
using qm::brain::BrainState;
using qm::brain::MemoryItem;

std::shared_ptr<BrainState> fresh_state(const qm::testing::TempHome& home)
{
    return qm::brain::load_brain_state(home.data_folder(), home.path(),
        std::make_shared<qm::platform::headless::MemoryCredentialStore>());
}

// Keeps only the text of each memory, in order, for whole-list comparisons.
std::vector<std::string> contents(const std::vector<MemoryItem>& memories)
{
    std::vector<std::string> result;
    for (auto& memory : memories)
        result.push_back(memory.content);
    return result;
}

// Categories come from keywords in the text, and the first matching row wins. Matching is
// case-sensitive: "emo" gives emotion, but "EMO" falls back to general, as does text with no
// keyword.
TEST(Memories, categories_come_from_the_first_row_with_a_keyword)
{
    struct Case {
        std::string_view text;
        std::string_view category;
    };
    const Case cases[] = {
        { "我喜欢猫", "preference" },
        { "我明天一定写完这个项目", "project" },
        { "I feel emo today", "emotion" },
        { "I feel EMO today", "general" },
        { "修了一个BUG", "project" },
        { "每天早起跑步", "habit" },
        { "下次一起去看海", "promise" },
        { "今天好累", "emotion" },
        { "用户的名字是小明", "general" },
    };
    for (auto& entry : cases)
        EXPECT_EQ(qm::brain::memory_category(entry.text), entry.category) << entry.text;
}

// Items are trimmed. Empty and blank items are dropped, as are items over 500 characters. A
// duplicate after trimming is kept once, even across calls. ts comes from the clock: 1700000000
// under the fake clock, and 0 once the clock yields no time.
TEST(Memories, new_memories_are_trimmed_short_and_known_once)
{
    qm::testing::TempHome home;
    auto state = fresh_state(home);
    qm::clock::ScopedFakeClock clock(1700000000);
    // 500 characters is the longest text kept; 501 is rejected.
    std::string longest(500, 'a');
    std::string too_long(501, 'b');
    qm::brain::add_memories(
        *state, { " 我喜欢猫 ", "", "   ", too_long, longest, "我喜欢猫", "每天早起" });
    qm::brain::add_memories(*state, { "每天早起", "新的一件事" });
    EXPECT_EQ(contents(qm::testing::unguarded(state->memories)),
        (std::vector<std::string> { "我喜欢猫", longest, "每天早起", "新的一件事" }));
    EXPECT_EQ(qm::testing::unguarded(state->memories)[0].category, "preference");
    EXPECT_EQ(qm::testing::unguarded(state->memories)[0].ts, 1700000000u);

    clock.set(std::nullopt);
    qm::brain::add_memories(*state, { "时钟坏了" });
    EXPECT_EQ(qm::testing::unguarded(state->memories).back().ts, 0u);
}

// Adding the 201st item drops the oldest, so 记忆0 is gone and the list runs from 记忆1 to 记忆200.
TEST(Memories, the_two_hundred_and_first_memory_drops_the_oldest)
{
    qm::testing::TempHome home;
    auto state = fresh_state(home);
    std::vector<std::string> texts;
    for (int i = 0; i < 201; ++i)
        texts.push_back("记忆" + std::to_string(i));
    qm::brain::add_memories(*state, std::vector<std::string>(texts.begin(), texts.begin() + 200));
    qm::brain::add_memories(*state, { texts[200] });
    ASSERT_EQ(qm::testing::unguarded(state->memories).size(), 200u);
    EXPECT_EQ(qm::testing::unguarded(state->memories).front().content, "记忆1");
    EXPECT_EQ(qm::testing::unguarded(state->memories).back().content, "记忆200");
}

// Seven exchanges make 14 entries. Only the last 12 stay, so the list starts at the second
// question "问2". The memory carried by the last reply is stored as well.
TEST(Memories, the_history_keeps_the_last_twelve_entries_and_files_the_reply_memories)
{
    qm::testing::TempHome home;
    auto state = fresh_state(home);
    for (int i = 1; i <= 7; ++i) {
        BrainReply reply;
        reply.say = "答" + std::to_string(i);
        if (i == 7)
            reply.memory = std::vector<std::string> { "用户喜欢猫" };
        qm::brain::append_history(*state, "问" + std::to_string(i), reply);
    }
    ASSERT_EQ(state->history.size(), 12u);
    EXPECT_EQ(
        state->history.front(), (qm::json::Sorted { { "role", "user" }, { "content", "问2" } }));
    EXPECT_EQ(state->history.back(),
        (qm::json::Sorted { { "role", "assistant" }, { "content", "答7" } }));
    EXPECT_EQ(contents(qm::testing::unguarded(state->memories)),
        std::vector<std::string> { "用户喜欢猫" });
    // Loading a new state from the same home proves the history was written to disk.
    EXPECT_EQ(fresh_state(home)->history, state->history);
}

// An empty list gives an empty string. Seventeen items keep only the last 15 ("2" to "16"), joined
// by "；". A single item comes back without a separator.
TEST(Memories, recent_memories_are_the_last_fifteen_joined)
{
    std::vector<MemoryItem> memories;
    EXPECT_EQ(qm::brain::join_recent_memories(memories), "");
    for (int i = 0; i < 17; ++i)
        memories.push_back({ std::to_string(i), 0, "general" });
    EXPECT_EQ(qm::brain::join_recent_memories(memories),
        "2；3；4；5；6；7；8；9；10；11；12；13；14；15；16");
    memories.resize(1);
    EXPECT_EQ(qm::brain::join_recent_memories(memories), "0");
}

// pick is a number from the caller that chooses among the memories suited to the context; the
// expected content is fixed for each pair. When no memory fits the context's categories, as with
// only general items at night, one is still returned. An empty list gives nullptr.
TEST(Memories, a_recall_prefers_the_categories_of_its_context)
{
    const std::vector<MemoryItem> memories {
        { "习惯", 1, "habit" },
        { "项目", 2, "project" },
        { "心情", 3, "emotion" },
        { "约定", 4, "promise" },
    };
    struct Case {
        std::string_view context;
        std::uint64_t pick;
        std::string_view content;
    };
    const Case cases[] = {
        { "morning", 0, "项目" },
        { "morning", 1, "约定" },
        { "night", 2, "心情" },
        { "agent", 7, "项目" },
        { "idle", 5, "项目" },
        { "", 3, "约定" },
    };
    for (auto& entry : cases) {
        auto* memory = qm::brain::pick_memory(memories, entry.context, entry.pick);
        ASSERT_NE(memory, nullptr);
        EXPECT_EQ(memory->content, entry.content) << entry.context << " " << entry.pick;
    }
    const std::vector<MemoryItem> general { { "a", 1, "general" }, { "b", 2, "general" } };
    EXPECT_EQ(qm::brain::pick_memory(general, "night", 1)->content, "b");
    EXPECT_EQ(qm::brain::pick_memory({}, "idle", 0), nullptr);
}

class MemoryCommands : public ::testing::Test {
protected:
    MemoryCommands()
    {
        // The pet is loaded from the same temporary home, so both states share one data folder.
        m_pet = std::make_shared<qm::petcore::AppState>(
            qm::petcore::load_pet_state(m_home.data_folder()));
        m_brain = fresh_state(m_home);
        m_states.manage(m_pet);
        m_states.manage(m_brain);
    }

    // The command's answer, or its error text.
    std::future<std::string> start(boost::asio::awaitable<qm::Result<std::string>> command)
    {
        // Shared so that the completion handler, which can run after start returns, can still set
        // the value.
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        // co_spawn needs a default-constructible value, which a Result is not.
        auto as_text = [](boost::asio::awaitable<qm::Result<std::string>> command)
            -> boost::asio::awaitable<std::string> {
            auto result = co_await std::move(command);
            co_return result.is_error() ? "error: " + result.error().message() : result.value();
        };
        boost::asio::co_spawn(m_runtime.executor(), as_text(std::move(command)),
            [answer](std::exception_ptr, std::string text) { answer->set_value(std::move(text)); });
        return future;
    }
    std::string run(boost::asio::awaitable<qm::Result<std::string>> command)
    {
        // Blocks until the command has finished on the runtime's executor.
        return start(std::move(command)).get();
    }
    // Builds a handle over m_states and m_runtime; its first field is left null.
    qm::AppHandle app() { return qm::AppHandle { nullptr, &m_states, &m_runtime }; }
    void set_level(std::uint32_t level)
    {
        m_pet->with_locked([&](qm::petcore::PetCore& core) { core.pet.level = level; });
    }

    // Declared first, so the home exists before the states load from it and is destroyed last.
    qm::testing::TempHome m_home;
    qm::Runtime m_runtime;
    qm::ManagedStates m_states;
    std::shared_ptr<qm::petcore::AppState> m_pet;
    std::shared_ptr<BrainState> m_brain;
};

// Below level 6, recall answers null. At level 6 it returns the project memory for the morning
// context.
TEST_F(MemoryCommands, recall_answers_from_level_six_on)
{
    qm::brain::add_memories(*m_brain, { "每天熬夜", "项目要上线" });
    set_level(5);
    EXPECT_EQ(run(qm::brain::recall_memory(app(), "morning")), "null");
    set_level(6);
    EXPECT_EQ(run(qm::brain::recall_memory(app(), "morning")),
        R"({"category":"project","content":"项目要上线"})");
}

TEST_F(MemoryCommands, recall_with_no_memories_is_null)
{
    set_level(9);
    EXPECT_EQ(run(qm::brain::recall_memory(app(), "idle")), "null");
}

// The count is the number of stored memories. unlocked flips to true once the pet reaches
// unlock_level 6.
TEST_F(MemoryCommands, memory_info_counts_and_says_whether_recall_is_unlocked)
{
    qm::brain::add_memories(*m_brain, { "一", "二", "三" });
    set_level(5);
    EXPECT_EQ(
        run(qm::brain::get_memory_info(app())), R"({"count":3,"unlocked":false,"unlock_level":6})");
    set_level(6);
    EXPECT_EQ(
        run(qm::brain::get_memory_info(app())), R"({"count":3,"unlocked":true,"unlock_level":6})");
}

// Holds the brain mutex for the whole test, as a reply in progress would. add_memories still
// returns 1 because the duplicate and the blank item are dropped, and both commands complete.
TEST_F(MemoryCommands, the_commands_answer_while_a_reply_holds_the_brain_lock)
{
    set_level(6);
    auto guard = m_brain->mutex.lock_blocking();
    // Stored and read under the memories' own lock: nothing waits for the reply to end.
    EXPECT_EQ(
        qm::brain::add_memories(*m_brain, { "锁着的时候记下的", "锁着的时候记下的", " " }), 1u);
    auto info = start(qm::brain::get_memory_info(app()));
    auto recalled = start(qm::brain::recall_memory(app(), "idle"));
    // Only a bound on a hang: a command that waited for the lock would never be ready.
    ASSERT_EQ(info.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(recalled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(info.get(), R"({"count":1,"unlocked":true,"unlock_level":6})");
    EXPECT_EQ(recalled.get(), R"({"category":"general","content":"锁着的时候记下的"})");
    // Released only after both commands finished, so they ran entirely while the lock was held.
    guard.unlock();
}

}
