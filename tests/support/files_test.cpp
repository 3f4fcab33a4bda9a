#include "common/temp_home.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

}
