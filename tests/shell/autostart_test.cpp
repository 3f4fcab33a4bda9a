/*
 * Tests the autostart switch. AutostartService writes and reads a desktop entry in the autostart
 * folder, and get_autostart and set_autostart reach it through the app's managed states. The tests
 * cover the written entry's text, how hand-edited entries are judged, failures that leave the
 * setting off, quoting in the Exec line, and the folder's dependence on XDG_CONFIG_HOME.
 */
#include "shell/autostart.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

namespace fs = std::filesystem;
using testing::ShellTest;

class AutostartTest : public ShellTest {
protected:
    // The folder the entry is expected in when XDG_CONFIG_HOME does not point elsewhere.
    fs::path folder() const { return home.path() / ".config" / "autostart"; }
    fs::path entry() const { return folder() / "quillmoss.desktop"; }
    // Builds a fresh service on each call, so tests that call enable or is_enabled on it bypass
    // the registered one.
    AutostartService service(fs::path program = "/opt/quillmoss/current/quillmoss") const
    {
        return AutostartService::for_program(std::move(program));
    }
    // The commands find the service only once it is managed in states; one test leaves it out on
    // purpose.
    void register_service(fs::path program = "/opt/quillmoss/current/quillmoss")
    {
        states.manage(std::make_shared<AutostartService>(service(std::move(program))));
    }
    std::string get() { return get_autostart(app).value(); }
};

// The entry must hold the desktop group, Type=Application, and the program path quoted in Exec.
// Setting the same value twice, on or off, is no error.
TEST_F(AutostartTest, switching_on_writes_an_entry_that_starts_the_program_and_off_removes_it)
{
    register_service();
    EXPECT_EQ(get(), "false");

    ASSERT_FALSE(set_autostart(app, true).is_error());
    EXPECT_EQ(get(), "true");
    auto text = files::read_if_exists(entry()).value();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text->find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text->find("\nExec=\"/opt/quillmoss/current/quillmoss\"\n"), std::string::npos);

    // The same value twice is no error and changes nothing.
    ASSERT_FALSE(set_autostart(app, true).is_error());
    EXPECT_EQ(get(), "true");

    ASSERT_FALSE(set_autostart(app, false).is_error());
    EXPECT_EQ(get(), "false");
    EXPECT_FALSE(fs::exists(entry()));
    ASSERT_FALSE(set_autostart(app, false).is_error());
    EXPECT_EQ(get(), "false");
}

TEST_F(
    AutostartTest, a_hand_edited_entry_that_is_hidden_disabled_or_for_another_program_counts_as_off)
{
    register_service();
    struct Case {
        const char* what;
        std::string text;
        bool on;
    };
    // head.substr(16) drops the 16-character group line and its newline, so the localised case can
    // put Name[de] between the group header and the rest.
    std::string head
        = "[Desktop Entry]\nType=Application\nExec=\"/opt/quillmoss/current/quillmoss\"\n";
    // Only keys in the Desktop Entry group count. Hidden=true or X-GNOME-Autostart-enabled=false
    // turns the setting off, but Hidden in another group does not. Exec must name this program,
    // which may appear with or without quotes, with spaces around =, after a leading escaped
    // space, or followed by arguments.
    std::vector<Case> cases {
        { "as written", head, true },
        { "hidden", head + "Hidden=true\n", false },
        { "hidden false", head + "Hidden=false\n", true },
        { "off for GNOME", head + "X-GNOME-Autostart-enabled=false\n", false },
        { "another program", "[Desktop Entry]\nExec=/usr/bin/other\n", false },
        { "no quotes, spaces around =",
            "[Desktop Entry]\nExec = /opt/quillmoss/current/quillmoss\n", true },
        { "Hidden in another group", head + "[Desktop Action x]\nHidden=true\n", true },
        { "no Exec", "[Desktop Entry]\nType=Application\n", false },
        { "comments and a localised name",
            "# made by hand\n[Desktop Entry]\nName[de]=Haustier\n" + head.substr(16), true },
        { "an escaped space before the quotes",
            "[Desktop Entry]\nExec=\\s\"/opt/quillmoss/current/quillmoss\" --quiet\n", true },
        { "no desktop entry at all", "just some words\n", false },
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(files::write_atomically(entry(), c.text).is_error());
        EXPECT_EQ(get(), c.on ? "true" : "false") << c.what;
    }
    // Switching on puts a sound entry over a hidden one.
    ASSERT_FALSE(files::write_atomically(entry(), head + "Hidden=true\n").is_error());
    ASSERT_FALSE(set_autostart(app, true).is_error());
    EXPECT_EQ(get(), "true");
}

// With a plain file where the folder should be, enable fails. set_autostart still reports no
// error, but the setting reads as off.
TEST_F(AutostartTest, an_autostart_folder_that_cannot_be_made_leaves_it_off_and_says_so)
{
    register_service();
    // A file where the folder should be: nothing can be written inside it.
    ASSERT_FALSE(files::write_atomically(folder(), "not a folder").is_error());
    EXPECT_TRUE(service().enable().is_error());
    ASSERT_FALSE(set_autostart(app, true).is_error());
    EXPECT_EQ(get(), "false");
}

TEST_F(AutostartTest, an_entry_that_cannot_be_read_counts_as_off)
{
    register_service();
    // A directory at the entry path makes reading fail; is_enabled reports the error, and
    // get_autostart turns it into false.
    fs::create_directories(entry());
    EXPECT_TRUE(service().is_enabled().is_error());
    EXPECT_EQ(get(), "false");
}

// entry_program must undo autostart_entry_text for paths holding spaces, quotes, dollar signs,
// backquotes, backslashes and percent signs. Inside the quotes each backslash becomes four and
// each percent sign becomes two, as the exec_argument checks show.
TEST_F(AutostartTest, program_paths_with_spaces_and_reserved_characters_survive_the_exec_line)
{
    for (std::string program :
        { "/home/me/My Programs/quillmoss", "/opt/a\"b/$HOME/`x`/back\\slash/100%/quillmoss" }) {
        auto text = autostart_entry_text(program);
        EXPECT_EQ(entry_program(text), program) << text;
        ASSERT_FALSE(service(program).enable().is_error());
        EXPECT_TRUE(service(program).is_enabled().value()) << program;
        // is_enabled compares the entry with its own program, so a service for another path reads
        // as off.
        EXPECT_FALSE(service("/elsewhere/quillmoss").is_enabled().value());
    }
    EXPECT_EQ(exec_argument("/a b/c"), "\"/a b/c\"");
    EXPECT_EQ(exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
    EXPECT_EQ(exec_argument("/50%"), "\"/50%%\"");
}

// No service is registered: the setting reads as false and switching it on still returns no error.
TEST_F(AutostartTest, without_the_service_the_setting_reads_as_off_and_switching_is_quiet)
{
    EXPECT_EQ(get(), "false");
    EXPECT_FALSE(set_autostart(app, true).is_error());
}

// An absolute XDG_CONFIG_HOME moves the folder. A relative one is ignored, and HOME/.config is
// used instead.
TEST_F(AutostartTest, the_folder_follows_xdg_config_home)
{
    auto elsewhere = home.path() / "cfg";
    ::setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
    EXPECT_EQ(service().entry_path(), elsewhere / "autostart" / "quillmoss.desktop");
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
    EXPECT_EQ(service().entry_path(), home.path() / ".config" / "autostart" / "quillmoss.desktop");
}

}
}
