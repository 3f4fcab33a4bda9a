// A child saves every state file in a loop and is killed with SIGKILL, again and again, at a
// different point of its loop each time. After every kill each file must still read back whole;
// after the next start no temporary file of an interrupted save may be left.
//
// QM_CRASH_TRIAL_KILLS sets the number of kills (a quick run by default).

#include "brain/brain_config.h"
#include "brain/memory_item.h"
#include "brain/state_files.h"
#include "bridge/skins.h"
#include "child_process.h"
#include "common/temp_home.h"
#include "mcp/agents_state.h"
#include "petcore/pet_record.h"
#include "shell/ui_config.h"
#include "shell/window_placement.h"
#include "support/files.h"
#include "support/json.h"
#include "usage_scan/usage_cursors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each state file and the reader the program reads it with at start.
const std::map<std::string, std::function<bool(std::string_view)>>& readers()
{
    static const std::map<std::string, std::function<bool(std::string_view)>> table {
        { "petstate.json",
            [](std::string_view text) { return !qm::petcore::parse_pet(text).is_error(); } },
        { "ui.json",
            [](std::string_view text) { return !qm::shell::parse_ui_config(text).is_error(); } },
        { "winpos.json",
            [](std::string_view text) {
                return qm::shell::parse_window_position(text).has_value();
            } },
        { "usage-cursors.json",
            [](std::string_view text) { return !qm::usage_scan::parse_cursors(text).is_error(); } },
        { "agents.json",
            [](std::string_view text) { return !qm::mcp::parse_agents(text).is_error(); } },
        { "skin.json",
            [](std::string_view text) {
                return qm::bridge::skins::parse_skin_config(text).has_value();
            } },
        { "brain.json",
            [](std::string_view text) { return !qm::brain::parse_brain_config(text).is_error(); } },
        { "memories.json",
            [](std::string_view text) { return !qm::brain::parse_memories(text).is_error(); } },
    };
    return table;
}

// The child: saves every file through the program's own writers, round after round, and writes
// one byte to `progress` as each save begins. Never returns.
[[noreturn]] void save_forever(const fs::path& data, int progress)
{
    auto core = qm::petcore::load_pet_state(data);
    // A full story, as large as the file gets; the child before may have written it already.
    for (auto i = core.pet.milestones.size(); i < qm::petcore::milestone_cap; ++i)
        core.pet.milestones.push_back(
            { std::uint64_t(i), "kind_" + std::to_string(i), std::string(200, 'x') });

    qm::platform::headless::HeadlessShell shell;
    qm::platform::WindowSpec spec;
    spec.label = "pet";
    (void)shell.create_window(spec).value();
    auto* window = shell.headless_window("pet");
    // Every move is written: the clock jumps past the 250 ms between writes.
    auto now = std::chrono::steady_clock::time_point {};
    qm::shell::install_pet_window_move_handler(
        *window, data, [&now] { return now += std::chrono::seconds(1); });

    qm::mcp::AgentsTable agents(data / "agents.json", {});
    qm::usage_scan::CursorState cursors;
    std::vector<qm::brain::MemoryItem> memories;
    bool never_unreadable = false;
    std::uint32_t round = 0;
    const std::vector<std::function<void()>> saves {
        [&] {
            core.pet.acorns = round;
            qm::petcore::save_pet_state(core);
        },
        [&] {
            qm::shell::save_ui_config(data, { 1.0f + float(round % 8) / 10, 1.0f, true, round });
        },
        [&] {
            window->simulate_move({ std::int32_t(round % 1000), -std::int32_t(round % 700) });
        },
        [&] {
            cursors.offsets["/home/u/.claude/projects/p/s" + std::to_string(round % 500) + ".jsonl"]
                = round;
            qm::usage_scan::save_usage_cursors(data, cursors);
        },
        [&] {
            qm::mcp::upsert_agent_record(
                agents, "agent " + std::to_string(round % 50), round % 2 == 0);
        },
        [&] { (void)qm::bridge::skins::save_skin_config(data, round % 2 ? "jelly" : "dog"); },
        [&] {
            auto config = qm::brain::default_brain_config();
            config.model = "model-" + std::to_string(round);
            qm::brain::write_brain_file(data, qm::brain::brain_file_name, never_unreadable,
                qm::brain::serialize_brain_config(config));
        },
        [&] {
            if (memories.size() < 100)
                memories.push_back(
                    { "记住第 " + std::to_string(round) + " 件事", round, "general" });
            qm::brain::write_brain_file(data, qm::brain::memories_file_name, never_unreadable,
                qm::brain::serialize_memories(memories));
        },
    };
    for (;; ++round) {
        for (auto& save : saves) {
            char tick = 1;
            (void)!::write(progress, &tick, 1);
            save();
        }
    }
}

// The child: changes the managed pet on two threads, as the life tick and an agent's tool call
// do. Every change adds one acorn. One thread never waits; the other waits for each change's save
// and then tells `acknowledged` the count it was told is kept. Never returns.
[[noreturn]] void acknowledge_forever(const fs::path& data, int acknowledged)
{
    qm::petcore::AppState pet(qm::petcore::load_pet_state(data));
    auto add_acorn = [](qm::petcore::PetCore& core) {
        ++core.pet.acorns;
        qm::petcore::save_pet_state(core);
        return core.pet.acorns;
    };
    std::thread([&] {
        for (;;)
            pet.with_locked(add_acorn);
    }).detach();
    for (;;) {
        auto change = pet.change(add_acorn);
        if (!change.saved.wait().is_error())
            (void)!::write(acknowledged, &change.result, sizeof change.result);
    }
}

std::vector<std::string> temporaries(const fs::path& data)
{
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

// The number of kills a trial makes: QM_CRASH_TRIAL_KILLS (divided among the trials by `share`)
// or `usual`.
int trial_kills(int usual, int share)
{
    if (const char* wanted = std::getenv("QM_CRASH_TRIAL_KILLS"))
        return std::max(1, std::atoi(wanted) / share);
    return usual;
}

// A child that runs `body` with the write end of a pipe it reports through, and never returns.
struct Trial {
    pid_t child;
    int reports;
};

Trial start_trial(const std::function<void(int)>& body)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        std::abort();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        body(pipe_fds[1]);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    return { child, pipe_fds[0] };
}

// Lets the child go a little further, by a chance amount of work, then kills it; whether it was
// the kill that ended it.
bool kill_after_a_while(const Trial& trial, std::mt19937& chance)
{
    for (auto spin = chance() % 300000; spin > 0; --spin)
        asm volatile("" ::: "memory");
    ::kill(trial.child, SIGKILL);
    int status = 0;
    ::waitpid(trial.child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(CrashTrial, killed_mid_save_again_and_again_every_file_reads_back_and_the_next_start_tidies_up)
{
    int kills = trial_kills(40, 1);
    qm::testing::TempHome home;
    auto data = home.data_folder();
    std::mt19937 chance(20251216);
    std::size_t files_checked = 0;

    for (int kill = 0; kill < kills; ++kill) {
        auto trial = start_trial([&](int reports) { save_forever(data, reports); });
        // Into its loop first, at a save picked by chance, then a little further into that save,
        // so that the kill falls on a different save, and a different moment of it, each time.
        int saves = 1 + int(chance() % 24);
        char tick;
        for (int seen = 0; seen < saves && ::read(trial.reports, &tick, 1) == 1; ++seen) { }
        bool killed = kill_after_a_while(trial, chance);
        ::close(trial.reports);
        ASSERT_TRUE(killed) << "the child ended by itself";

        for (auto& [name, readable] : readers()) {
            auto text = qm::files::read_if_exists(data / name);
            ASSERT_FALSE(text.is_error()) << name;
            if (!text.value())
                continue; // not reached before the first kill
            ++files_checked;
            ASSERT_TRUE(readable(*text.value()))
                << "after kill " << kill << ", " << name << " reads:\n"
                << *text.value();
        }
    }
    auto left_by_kills = temporaries(data).size();

    auto outcome = qm::testing::run_in_child([] { return qm::testing::start_headless(); });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    EXPECT_EQ(temporaries(data), std::vector<std::string> {});
    for (auto& [name, readable] : readers()) {
        auto text = qm::files::read_if_exists(data / name);
        ASSERT_TRUE(!text.is_error() && text.value()) << name;
        EXPECT_TRUE(readable(*text.value())) << name;
    }
    // Nothing was unreadable, so nothing was kept aside.
    for (auto& entry : fs::directory_iterator(data))
        EXPECT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos)
            << entry.path();
    std::printf("crash trial: %d kills, %zu files checked, %zu temporaries left by the kills, "
                "none after the next start\n",
        kills, files_checked, left_by_kills);
    std::fflush(stdout);
}

}

TEST(
    CrashTrial, killed_while_changes_queue_for_the_disk_the_file_holds_every_change_it_acknowledged)
{
    int kills = trial_kills(20, 2);
    qm::testing::TempHome home;
    auto data = home.data_folder();
    std::mt19937 chance(20260101);
    std::uint32_t acknowledged_in_all = 0;

    for (int kill = 0; kill < kills; ++kill) {
        auto trial = start_trial([&](int reports) { acknowledge_forever(data, reports); });
        std::uint32_t acknowledged = 0;
        int wanted = 1 + int(chance() % 40);
        for (int seen = 0; seen < wanted
             && ::read(trial.reports, &acknowledged, sizeof acknowledged) == sizeof acknowledged;
             ++seen) { }
        bool killed = kill_after_a_while(trial, chance);
        // What it said before it died is all in the pipe.
        for (std::uint32_t later = 0; ::read(trial.reports, &later, sizeof later) == sizeof later;)
            acknowledged = std::max(acknowledged, later);
        ::close(trial.reports);
        ASSERT_TRUE(killed);

        auto text = qm::files::read_if_exists(data / "petstate.json");
        ASSERT_TRUE(!text.is_error() && text.value());
        auto pet = qm::petcore::parse_pet(*text.value());
        ASSERT_FALSE(pet.is_error()) << "after kill " << kill;
        ASSERT_GE(pet.value().acorns, acknowledged)
            << "after kill " << kill << ": a change said to be kept is missing";
        acknowledged_in_all += acknowledged > 0;
    }
    // Most rounds got as far as acknowledging a change before the kill.
    EXPECT_GT(acknowledged_in_all, 0u);
}
