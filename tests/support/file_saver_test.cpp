/*
 * Tests the FileSaver, which writes successive texts to one file on its own thread and gives each
 * save a rising generation number. Waiters ask for a generation by callback, by blocking wait or
 * by coroutine, and are answered once a write that covers that generation finishes. A gated write
 * lets the tests hold a write open so that more texts queue behind it.
 */
#include "common/disk_limit.h"
#include "common/gated_write.h"
#include "common/temp_home.h"
#include "support/file_saver.h"
#include "support/files.h"
#include "support/guarded.h"
#include "support/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qm::FileSaver;
using qm::Result;
using qm::ThreadRole;
using qm::testing::GatedWrite;

std::string contents(const fs::path& path)
{
    return qm::files::read_if_exists(path).value().value_or("<missing>");
}

class FileSaverTest : public ::testing::Test {
protected:
    fs::path file() const { return m_home.path() / "state.json"; }
    qm::testing::TempHome m_home;
};

TEST_F(FileSaverTest,
    texts_queued_behind_a_write_are_written_once_as_the_newest_and_answer_every_waiter)
{
    GatedWrite gate;
    // Generations start at 1 with the first save.
    FileSaver saver(file(), "test-saver", gate.write());
    EXPECT_EQ(saver.save("one"), 1u);
    // Blocks until the first write has reached the gate.
    gate.wait_for_arrivals(1);
    // The first write is under way: these three wait behind it.
    std::vector<std::future<Result<void>>> answers;
    for (std::string text : { "two", "three", "four" }) {
        auto generation = saver.save(text);
        auto answer = std::make_shared<std::promise<Result<void>>>();
        answers.push_back(answer->get_future());
        saver.when_written(
            generation, [answer](Result<void> outcome) { answer->set_value(outcome); });
    }
    // Saves two to four got generations 2 to 4, and latest reports the newest.
    EXPECT_EQ(saver.latest(), 4u);
    for (auto& answer : answers)
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    gate.open();
    // All three waiters are answered after a single further write.
    for (auto& answer : answers)
        EXPECT_FALSE(answer.get().is_error());
    EXPECT_EQ(contents(file()), "four");
    // Only "one" and "four" reached the writer: the queued texts were merged into the newest.
    EXPECT_EQ(gate.arrived(), (std::vector<std::string> { "one", "four" }));
    // Written already: answered at once, on the caller's thread.
    bool answered = false;
    // Generation 2 was covered by the write of "four", so the callback runs before when_written
    // returns.
    saver.when_written(2, [&](Result<void> outcome) { answered = !outcome.is_error(); });
    EXPECT_TRUE(answered);
}

TEST_F(FileSaverTest, a_failed_write_is_told_to_its_waiters_and_a_later_one_keeps_everything)
{
    FileSaver saver(file(), "test-saver");
    EXPECT_FALSE(saver.wait(saver.save("first")).is_error());
    std::uint64_t failed = 0;
    {
        // A 4-byte limit fails the write of this longer text and leaves the earlier file.
        qm::testing::DiskLimit full(4);
        failed = saver.save("far too long for the disk");
        auto outcome = saver.wait(failed);
        ASSERT_TRUE(outcome.is_error());
        // The error message names the file.
        EXPECT_THAT(outcome.error().message(), ::testing::HasSubstr("state.json"));
    }
    EXPECT_EQ(contents(file()), "first");
    auto later = saver.save("second");
    EXPECT_FALSE(saver.wait(later).is_error());
    // The failed generation's change is in the newer text, which is on disk now.
    EXPECT_FALSE(saver.wait(failed).is_error());
    EXPECT_EQ(contents(file()), "second");
}

TEST_F(FileSaverTest, a_coroutine_waiting_for_a_write_resumes_on_its_io_thread)
{
    GatedWrite gate;
    FileSaver saver(file(), "test-saver", gate.write());
    qm::Runtime runtime(1, 1);
    auto generation = saver.save("text");
    auto task = [&]() -> boost::asio::awaitable<ThreadRole> {
        auto outcome = co_await saver.written(generation);
        EXPECT_FALSE(outcome.is_error());
        co_return qm::current_thread_role();
    };
    // The check that the coroutine resumes with the Io role shows that the answer is delivered
    // back to its executor, not on the saver's thread.
    auto resumed = boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future);
    gate.wait_for_arrivals(1);
    gate.open();
    EXPECT_EQ(resumed.get(), ThreadRole::Io);
    EXPECT_EQ(contents(file()), "text");
    auto counts = saver.counts();
    // Counts are kept by thread role: the one write ran on the saver's thread, and the Io thread
    // neither wrote nor blocked.
    EXPECT_EQ(counts.writes[std::size_t(ThreadRole::Saver)], 1u);
    EXPECT_EQ(counts.writes[std::size_t(ThreadRole::Io)], 0u);
    EXPECT_EQ(counts.blocking_waits[std::size_t(ThreadRole::Io)], 0u);
}

TEST_F(FileSaverTest, what_is_queued_when_the_saver_ends_is_written)
{
    GatedWrite gate;
    {
        FileSaver saver(file(), "test-saver", gate.write());
        (void)saver.save("one");
        gate.wait_for_arrivals(1);
        (void)saver.save("two");
        // The saver leaves scope while "two" is still queued, and its destructor must write it
        // first.
        gate.open();
    }
    EXPECT_EQ(contents(file()), "two");
}

#if QM_LOCK_CHECKS

// Built only with lock checks on: a blocking wait from the Main or Io role must abort with this
// message.
TEST(FileSaverDeathTest, the_main_thread_or_an_io_thread_that_waits_for_a_write_ends_the_program)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qm::testing::TempHome home;
    for (auto role : { ThreadRole::Main, ThreadRole::Io }) {
        SCOPED_TRACE(std::string(qm::thread_role_name(role)));
        EXPECT_DEATH(
            {
                FileSaver saver(home.path() / "state.json", "test-saver");
                qm::ScopedThreadRole playing(role);
                (void)saver.wait(saver.save("text"));
            },
            "thread waits for a file to be written");
    }
}

#endif

}
