/*
 * Starts the app headless in child processes and checks the first run, a second start, the pet
 * window declaration, the home-folder fallbacks, and that the pet file survives a kill mid-save or
 * an unreadable file. Each child body returns a distinct exit code for each failed check. The
 * parent's exit-code assertion therefore names the check that failed, with the child's standard
 * error as its message. Files written by a child are read back by the parent from the shared
 * temporary home.
 */
#include "app/app_config.h"
#include "app/run.h"
#include "child_process.h"
#include "common/temp_home.h"
#include "petcore/pet_record.h"
#include "platform/headless/headless_shell.h"
#include "support/clock.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qm::platform::headless::HeadlessShell;
using qm::testing::run_in_child;
using qm::testing::start_headless;

TEST(Startup, a_first_run_creates_the_pet_and_puts_up_the_tray_icon)
{
    qm::testing::TempHome home;
    auto outcome = run_in_child([] {
        return start_headless([](HeadlessShell& shell) {
            auto tray = shell.tray("main");
            // The tray icon must be 32×32 RGBA at 4 bytes per pixel, which is 4096 bytes.
            if (!tray || tray->tooltip != "Quillmoss" || tray->icon_rgba.size() != 32 * 32 * 4)
                return 3;
            return shell.window("pet") ? 0 : 4;
        });
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;

    auto saved = qm::files::read_if_exists(home.data_folder() / "petstate.json");
    ASSERT_FALSE(saved.is_error());
    ASSERT_TRUE(saved.value().has_value());
    auto pet = qm::petcore::parse_pet(*saved.value());
    ASSERT_FALSE(pet.is_error()) << pet.error().message();
    EXPECT_EQ(pet.value().name, "Bibo");
    // The first run also sets up a daily quest for today.
    EXPECT_EQ(pet.value().daily_quest_day, qm::clock::day_number());
    EXPECT_FALSE(pet.value().daily_quest_kind.empty());
}

TEST(Startup, a_second_start_shows_the_hidden_pet_and_brings_it_forward)
{
    qm::testing::TempHome home;
    auto outcome = run_in_child([] {
        return start_headless([](HeadlessShell& shell) {
            auto* pet = shell.headless_window("pet");
            // Hiding must succeed and leave the pet hidden, so the second start has a hidden pet
            // to bring back.
            if (!pet || pet->hide().is_error() || pet->is_visible().value())
                return 3;
            // A second start must make the pet visible and focus it; codes 4 and 5 tell those two
            // cases apart.
            shell.start_again();
            if (!pet->is_visible().value())
                return 4;
            return pet->focused() ? 0 : 5;
        });
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
}

TEST(Startup, the_pet_window_is_declared_with_its_attributes)
{
    auto spec = qm::app::pet_window_spec();
    EXPECT_EQ(spec.label, "pet");
    EXPECT_EQ(spec.page, "index.html");
    EXPECT_EQ(spec.width, 360u);
    EXPECT_EQ(spec.height, 250u);
    EXPECT_TRUE(
        spec.transparent && spec.always_on_top && spec.skip_taskbar && spec.accept_first_mouse);
    EXPECT_FALSE(spec.decorations || spec.resizable || spec.shadow);
    auto permissions = qm::app::page_permissions();
    EXPECT_TRUE(permissions.allows("settings", "start_dragging"));
    EXPECT_TRUE(permissions.allows("pet", "set_position"));
    // Permissions are granted per page: the pet page lacks install_update, and an unknown page
    // gets nothing.
    EXPECT_FALSE(permissions.allows("pet", "install_update"));
    EXPECT_FALSE(permissions.allows("other", "show"));
}

TEST(Startup, without_any_home_folder_setup_fails_with_its_error)
{
    // Switching to a uid the user database does not know needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take an account that the user database does not know";
    qm::testing::TempHome home;
    auto outcome = run_in_child([] {
        ::unsetenv("HOME");
        // An account without an entry in the user database, so it has no home directory either.
        if (::setgid(54321) != 0 || ::setuid(54321) != 0)
            return 99;
        return start_headless();
    });
    // Exit code 101 is what a failed setup is expected to produce.
    EXPECT_EQ(outcome.exit_code, 101);
    // The account cannot write the test's data folder either: the pet says so on a line before.
    auto last_line = outcome.standard_error.rfind('\n', outcome.standard_error.size() - 2);
    last_line = last_line == std::string::npos ? 0 : last_line + 1;
    // rfind with position 0 can only match at the start, so this checks that the line begins with
    // the prefix.
    EXPECT_EQ(outcome.standard_error.substr(last_line).rfind("Failed to setup app: ", 0), 0u)
        << outcome.standard_error;
    EXPECT_NE(outcome.standard_error.find("home"), std::string::npos) << outcome.standard_error;
}

TEST(Startup, without_HOME_the_user_database_gives_the_home_folder)
{
    qm::testing::TempHome home;
    auto outcome = run_in_child([] {
        ::unsetenv("HOME");
        // With HOME unset but the account known, startup must still find a home folder and save
        // the pet there.
        return start_headless();
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    EXPECT_TRUE(fs::exists(home.data_folder() / "petstate.json"));
}

TEST(Startup, a_crash_in_the_middle_of_saving_never_costs_the_pet)
{
    qm::testing::TempHome home;
    auto core = qm::petcore::load_pet_state(home.data_folder());
    // 200 milestones with 200-character texts make each save write a large file, so a kill is
    // likely to land during a write.
    for (int i = 0; i < 200; ++i)
        core.pet.milestones.push_back(
            { static_cast<std::uint64_t>(i), "kind_" + std::to_string(i), std::string(200, 'x') });
    qm::petcore::save_pet_state(core);

    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        // The child saves in an endless loop and never returns; only the SIGKILL below ends it.
        if (pid == 0) {
            for (std::uint32_t n = 0;; ++n) {
                core.pet.acorns = n;
                qm::petcore::save_pet_state(core);
            }
        }
        // Let the child get into its loop, a different distance each round.
        ::usleep(static_cast<useconds_t>(2000 + round * 500));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        // After each kill the file must parse with all 200 milestones, meaning a save is either
        // complete or not visible at all.
        auto saved = qm::files::read_if_exists(core.file_path);
        ASSERT_FALSE(saved.is_error());
        ASSERT_TRUE(saved.value().has_value());
        auto pet = qm::petcore::parse_pet(*saved.value());
        ASSERT_FALSE(pet.is_error()) << "round " << round << ": " << pet.error().message();
        EXPECT_EQ(pet.value().milestones.size(), 200u);
    }
}

TEST(Startup, an_unreadable_pet_file_is_moved_aside_before_a_fresh_pet_replaces_it)
{
    qm::testing::TempHome home;
    fs::create_directories(home.data_folder());
    auto path = home.data_folder() / "petstate.json";
    // load_pet_state does not accept this content as a pet. It must copy the file aside and start
    // a fresh pet at level 1 in its place.
    ASSERT_FALSE(
        qm::files::write_atomically(path, R"({"mood":0.5,"energy":0.5,"last_interaction":1})")
            .is_error());

    auto core = qm::petcore::load_pet_state(home.data_folder());
    EXPECT_EQ(core.pet.level, 1u);

    std::vector<fs::path> aside;
    // Exactly one file with the ".unreadable-" prefix is expected, and it must hold the original
    // bytes unchanged.
    for (auto& entry : fs::directory_iterator(home.data_folder()))
        if (entry.path().filename().string().starts_with("petstate.json.unreadable-"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    auto kept = qm::files::read_if_exists(aside[0]);
    ASSERT_FALSE(kept.is_error());
    EXPECT_EQ(*kept.value(), R"({"mood":0.5,"energy":0.5,"last_interaction":1})");
}

}
