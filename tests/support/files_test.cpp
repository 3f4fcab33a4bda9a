#include "common/disk_limit.h"
#include "common/temp_home.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(Files, a_save_replaces_the_whole_file_and_leaves_no_temporary_behind)
{
    qm::testing::TempHome home;
    auto path = home.path() / "made/on/demand/state.json";
    ASSERT_FALSE(qm::files::write_atomically(path, "first, and longer").is_error());
    ASSERT_FALSE(qm::files::write_atomically(path, "second").is_error());
    EXPECT_EQ(*qm::files::read_if_exists(path).value(), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator {}), 1);
}

TEST(Files, a_missing_file_reads_as_nothing_and_an_unreadable_one_as_an_error)
{
    qm::testing::TempHome home;
    auto missing = qm::files::read_if_exists(home.path() / "absent.json");
    ASSERT_FALSE(missing.is_error());
    EXPECT_FALSE(missing.value().has_value());

    auto folder = home.path() / "a-folder";
    fs::create_directories(folder);
    EXPECT_TRUE(qm::files::read_if_exists(folder).is_error());
}

TEST(Files, a_failed_save_keeps_the_old_file)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    qm::testing::TempHome home;
    auto path = home.path() / "state.json";
    ASSERT_FALSE(qm::files::write_atomically(path, "old").is_error());
    ::chmod(home.path().c_str(), 0500);
    EXPECT_TRUE(qm::files::write_atomically(path, "new").is_error());
    ::chmod(home.path().c_str(), 0700);
    EXPECT_EQ(*qm::files::read_if_exists(path).value(), "old");
}

TEST(Files, moving_aside_keeps_every_earlier_copy)
{
    qm::testing::TempHome home;
    auto path = home.path() / "pet.json";
    for (std::string contents : { "one", "two" }) {
        ASSERT_FALSE(qm::files::write_atomically(path, contents).is_error());
        auto aside = qm::files::move_aside_unreadable(path);
        ASSERT_FALSE(aside.is_error());
        EXPECT_EQ(*qm::files::read_if_exists(aside.value()).value(), contents);
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator {}), 2);
}

TEST(Files, a_full_disk_fails_the_save_keeps_the_old_file_and_leaves_no_temporary)
{
    qm::testing::TempHome home;
    auto path = home.path() / "state.json";
    ASSERT_FALSE(qm::files::write_atomically(path, "old").is_error());
    {
        qm::testing::DiskLimit full(64);
        EXPECT_TRUE(qm::files::write_atomically(path, std::string(100, 'n')).is_error());
    }
    EXPECT_EQ(*qm::files::read_if_exists(path).value(), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator {}), 1);
}

TEST(Files, every_failed_save_is_heard_with_what_it_was_saving_and_a_good_one_is_not)
{
    qm::testing::TempHome home;
    std::vector<std::string> heard;
    qm::files::listen_for_save_failures([&](const fs::path& path, const qm::Error& error) {
        heard.push_back(path.filename().string() + ": " + error.message());
    });
    auto blocked = home.path() / "a-file";
    ASSERT_FALSE(qm::files::write_atomically(blocked, "not a folder").is_error());
    {
        qm::testing::DiskLimit full(64);
        EXPECT_TRUE(qm::files::write_atomically(home.path() / "full.json", std::string(100, 'n')).is_error());
    }
    EXPECT_TRUE(qm::files::write_atomically(blocked / "inside.json", "{}").is_error());
    ASSERT_FALSE(qm::files::write_atomically(home.path() / "fine.json", "{}").is_error());
    qm::files::listen_for_save_failures({});
    EXPECT_TRUE(qm::files::write_atomically(blocked / "unheard.json", "{}").is_error());

    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0].starts_with("full.json: cannot ")) << heard[0];
    EXPECT_TRUE(heard[1].starts_with("inside.json: cannot save")) << heard[1];
}

TEST(Files, an_unreadable_file_is_moved_aside_before_the_first_write_over_it)
{
    qm::testing::TempHome home;
    auto path = home.path() / "ui.json";
    auto readable = [](std::string_view text) { return text.starts_with("{"); };
    auto asides = [&] {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(home.path()))
            if (entry.path().filename().string().starts_with("ui.json.unreadable-"))
                names.push_back(entry.path().filename().string());
        return names;
    };

    // Missing, then readable: written in place, nothing kept aside.
    ASSERT_FALSE(qm::files::write_keeping_unreadable(path, "{1}", readable).is_error());
    ASSERT_FALSE(qm::files::write_keeping_unreadable(path, "{2}", readable).is_error());
    EXPECT_TRUE(asides().empty());

    // Text the reader refuses, and a folder in its place: each is kept, then replaced.
    ASSERT_FALSE(qm::files::write_atomically(path, "garbage").is_error());
    ASSERT_FALSE(qm::files::write_keeping_unreadable(path, "{3}", readable).is_error());
    fs::remove(path);
    fs::create_directories(path / "inside");
    ASSERT_FALSE(qm::files::write_keeping_unreadable(path, "{4}", readable).is_error());
    EXPECT_EQ(*qm::files::read_if_exists(path).value(), "{4}");
    ASSERT_EQ(asides().size(), 2u);
    bool kept_text = false, kept_folder = false;
    for (auto& name : asides()) {
        kept_folder |= fs::is_directory(home.path() / name / "inside");
        auto text = qm::files::read_if_exists(home.path() / name);
        kept_text |= !text.is_error() && text.value() == "garbage";
    }
    EXPECT_TRUE(kept_text && kept_folder);
}

TEST(Files, stale_temporaries_of_saves_are_removed_and_live_ones_kept)
{
    qm::testing::TempHome home;
    // A process that has ended: its id is free until something else takes it.
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    pid_t alive = ::getppid();
    auto dead_tmp = "petstate.json.tmp-" + std::to_string(gone) + "-3";
    std::vector<std::string> kept { "ui.json.tmp-" + std::to_string(::getpid()) + "-0",
        "ui.json.tmp-" + std::to_string(alive) + "-7",
        "notes.txt.tmp-" + std::to_string(gone) + "-1", "petstate.json.tmp-" + std::to_string(gone),
        "petstate.json.tmp-x-1", "petstate.json" };
    for (auto& name : kept)
        ASSERT_FALSE(qm::files::write_atomically(home.path() / name, "x").is_error());
    ASSERT_FALSE(qm::files::write_atomically(home.path() / dead_tmp, "half").is_error());
    fs::create_directories(home.path() / ("winpos.json.tmp-" + std::to_string(gone) + "-1"));

    EXPECT_EQ(qm::files::remove_stale_temporaries(home.path()), 1u);
    EXPECT_FALSE(fs::exists(home.path() / dead_tmp));
    for (auto& name : kept)
        EXPECT_TRUE(fs::exists(home.path() / name)) << name;
    EXPECT_EQ(qm::files::remove_stale_temporaries(home.path() / "absent"), 0u);
}

}
