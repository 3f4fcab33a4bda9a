/*
 * Tests the one-time notice that saves in the data folder are failing. A listener set by
 * watch_data_folder_saves sees each failed files::write_atomically. The notice either waits until
 * the page asks through take_storage_notice or, once the page has asked, is said at once as a
 * local, sad pbp-command. In each test it is given only once, however many saves fail.
 */
#include "shell/storage_notice.h"
#include "shell_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::shell {
namespace {

using testing::ShellTest;

class StorageNoticeTest : public ShellTest {
protected:
    StorageNoticeTest()
    {
        // The data folder cannot be made: a file stands where it belongs.
        std::filesystem::create_directories(home.data_folder().parent_path());
        // With a file standing where the folder should be, every save under it fails.
        std::ofstream(home.data_folder()) << "not a folder";
        watch_data_folder_saves(app, home.data_folder());
    }
    // The listener outlives no test: the next one's shell is another.
    ~StorageNoticeTest() override { files::listen_for_save_failures({}); }

    void fail_a_save(const std::string& name = "petstate.json")
    {
        ASSERT_TRUE(files::write_atomically(home.data_folder() / name, "{}").is_error());
    }

    std::vector<std::string> lines_said()
    {
        std::vector<std::string> said;
        for (auto& event : shell.events_named("pbp-command")) {
            auto command = nlohmann::json::parse(event.payload);
            EXPECT_EQ(command["type"], "say");
            EXPECT_EQ(command["local"], true);
            EXPECT_EQ(command["emotion"], "sad");
            said.push_back(command["text"]);
        }
        return said;
    }

    // take_storage_notice answers JSON text, so the line is compared in its quoted JSON form.
    const std::string line = nlohmann::json(std::string(storage_notice_line)).dump();
};

TEST_F(
    StorageNoticeTest, a_save_that_fails_before_the_page_is_up_waits_for_its_ask_and_is_told_once)
{
    fail_a_save();
    fail_a_save("ui.json");
    EXPECT_TRUE(lines_said().empty());
    EXPECT_EQ(take_storage_notice(app).value(), line);
    // A page loaded again asks again: once a run is enough.
    EXPECT_EQ(take_storage_notice(app).value(), "null");
    fail_a_save();
    EXPECT_TRUE(lines_said().empty());
}

TEST_F(StorageNoticeTest, a_save_that_fails_while_the_page_is_up_is_said_at_once_and_only_the_first)
{
    // The page asks first, with nothing to tell, and that is what makes later failures be said at
    // once.
    EXPECT_EQ(take_storage_notice(app).value(), "null");
    fail_a_save();
    fail_a_save("agents.json");
    EXPECT_EQ(lines_said(), std::vector<std::string> { std::string(storage_notice_line) });
    EXPECT_EQ(take_storage_notice(app).value(), "null");
}

TEST_F(StorageNoticeTest, a_save_that_fails_outside_the_data_folder_is_no_concern_of_it)
{
    auto beside = home.data_folder().parent_path() / "com.quillmoss.desktop-other";
    std::ofstream(beside) << "a file";
    for (auto path : { beside / "x.json",
             home.data_folder().parent_path() / "com.quillmoss.desktop" / ".." / "y" / "z.json" })
        (void)files::write_atomically(path, "{}");
    EXPECT_EQ(take_storage_notice(app).value(), "null");
}

}
}
