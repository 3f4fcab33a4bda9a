/*
 * Tests ui.json and the UI state set up by register_ui_state. set_ui_config and set_token_warn
 * change the in-memory UiConfig, save it pretty-printed to ui.json and, when a pet window exists,
 * send a ui-config event. read_ui_config parses the file strictly and falls back to defaults for
 * anything malformed. A file that cannot be read is moved aside only when the next change is
 * saved, and saves that fail still change the state.
 */
#include "common/disk_limit.h"
#include "shell/ui_config.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace qm::shell {
namespace {

using testing::ShellTest;

class UiConfigTest : public ShellTest {
protected:
    // Registers before every test so that app.state<UiState>() exists; current() reads its
    // snapshot.
    void SetUp() override { register_ui_state(app, home.data_folder()); }
    UiConfig current() { return app.state<UiState>().snapshot(); }
};

TEST_F(UiConfigTest, set_ui_config_limits_scale_and_opacity_to_their_ranges)
{
    struct Case {
        float scale, opacity;
        float stored_scale, stored_opacity;
    };
    // Scale is held to 0.6–1.8 and opacity to 0.3–1.0. So 0.1 becomes 0.6, 5.0 becomes 1.8, 2.0
    // becomes 1.0 and 0.0 becomes 0.3, while values inside the range, and both ends, pass
    // unchanged.
    for (auto c : { Case { 0.1f, 2.0f, 0.6f, 1.0f }, Case { 1.8f, 0.3f, 1.8f, 0.3f },
             Case { 5.0f, 0.0f, 1.8f, 0.3f }, Case { 1.2f, 0.85f, 1.2f, 0.85f },
             Case { 0.6f, 1.0f, 0.6f, 1.0f } }) {
        SCOPED_TRACE(::testing::Message() << c.scale << " " << c.opacity);
        ASSERT_EQ(set_ui_config(app, c.scale, c.opacity, false).value(), "null");
        EXPECT_EQ(current().scale, c.stored_scale);
        EXPECT_EQ(current().opacity, c.stored_opacity);
        EXPECT_FALSE(current().always_on_top);
        // After every call, the saved file reads back equal to the state.
        EXPECT_EQ(read_ui_config(home.data_folder()), current());
    }
}

TEST_F(UiConfigTest, ui_json_is_pretty_printed_with_no_trailing_newline)
{
    ASSERT_FALSE(set_ui_config(app, 1.2f, 0.85f, true).is_error());
    // The file has a two-space indent, keys in a fixed order and no newline after the closing
    // brace. get_ui_config answers the same fields in compact form.
    EXPECT_EQ(data_file("ui.json"),
        "{\n  \"scale\": 1.2,\n  \"opacity\": 0.85,\n  \"always_on_top\": true,\n  \"token_warn\": "
        "500000\n}");
    EXPECT_EQ(get_ui_config(app).value(),
        R"({"scale":1.2,"opacity":0.85,"always_on_top":true,"token_warn":500000})");
}

TEST_F(UiConfigTest, each_setter_keeps_what_the_other_one_owns)
{
    ASSERT_FALSE(set_token_warn(app, 1234).is_error());
    ASSERT_FALSE(set_ui_config(app, 0.7f, 0.5f, false).is_error());
    // set_ui_config left the 1234 in place, and its own fields survive set_token_warn, which also
    // accepts 0.
    EXPECT_EQ(current(), (UiConfig { 0.7f, 0.5f, false, 1234 }));
    ASSERT_EQ(set_token_warn(app, 0).value(), "null");
    EXPECT_EQ(current(), (UiConfig { 0.7f, 0.5f, false, 0 }));
    EXPECT_EQ(read_ui_config(home.data_folder()), current());
}

TEST_F(UiConfigTest, ui_config_event_goes_out_only_while_the_pet_window_exists)
{
    // Without a pet window the file is still written, but no event is sent.
    ASSERT_FALSE(set_ui_config(app, 0.1f, 2.0f, false).is_error());
    EXPECT_TRUE(shell.events().empty());
    EXPECT_TRUE(data_file("ui.json").has_value());

    open_pet_window();
    ASSERT_FALSE(set_ui_config(app, 0.1f, 2.0f, false).is_error());
    auto sent = shell.events_named("ui-config");
    ASSERT_EQ(sent.size(), 1u);
    // The event carries the clamped values, not the ones asked for.
    EXPECT_EQ(sent[0].payload,
        R"({"scale":0.6,"opacity":1.0,"always_on_top":false,"token_warn":500000})");

    ASSERT_FALSE(set_token_warn(app, 7).is_error());
    // set_token_warn sends no ui-config event, so the count stays at one.
    EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(UiConfigTest, ui_json_is_read_strictly_and_never_used_in_part)
{
    // The defaults are 1.0, 1.0, true and 500000, as the cases that set only one field show.
    UiConfig defaults;
    struct Case {
        const char* text;
        UiConfig expected;
    };
    // An object may hold any subset of the four keys plus unknown ones, and an array gives them in
    // order and may stop early. A duplicate key, a wrong type, null, a negative, fractional or too
    // large token_warn, a fifth element, trailing text or a cut-off file makes the whole file fall
    // back to defaults. 18446744073709551616 is one past the largest 64-bit unsigned value.
    const Case cases[] = {
        { R"({"scale":1.5})", { 1.5f, 1.0f, true, 500000 } },
        { "[1.2]", { 1.2f, 1.0f, true, 500000 } },
        { "[]", defaults },
        { R"([1.2,0.5,false,7])", { 1.2f, 0.5f, false, 7 } },
        { " \t\r\n{\"token_warn\":9,\"extra\":{\"a\":[1]},\"always_on_top\":false}\n ",
            { 1.0f, 1.0f, false, 9 } },
        // Not clamped on reading.
        { R"({"scale":3,"opacity":0})", { 3.0f, 0.0f, true, 500000 } },
        { R"({"scale":1.5,"scale":1.2})", defaults },
        { R"({"scale":"1.5"})", defaults },
        { R"({"scale":null})", defaults },
        { R"({"always_on_top":1})", defaults },
        { R"({"token_warn":-1})", defaults },
        { R"({"token_warn":2.5})", defaults },
        { R"({"token_warn":18446744073709551616})", defaults },
        { R"([1.2,0.5,false,7,1])", defaults },
        { R"({"scale":1.5} x)", defaults },
        { "1.5", defaults },
        { "null", defaults },
        { "", defaults },
        { "{\"scale\":1.5", defaults },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_data_file("ui.json", c.text);
        EXPECT_EQ(read_ui_config(home.data_folder()), c.expected);
    }
}

TEST_F(UiConfigTest, a_float_past_its_range_stops_at_the_largest_and_survives_a_save)
{
    write_data_file("ui.json", R"({"scale":1e39,"opacity":-1e39,"token_warn":7})");
    auto read = read_ui_config(home.data_folder());
    // 1e39 is past the largest float, so it is read as FLT_MAX and -1e39 as -FLT_MAX, not as
    // infinities.
    EXPECT_EQ(read, (UiConfig { FLT_MAX, -FLT_MAX, true, 7 }));

    // A start with that file: the next save (here the token warning's) writes numbers, and the
    // file reads back whole.
    ManagedStates restarted;
    AppHandle again { &shell, &restarted, nullptr };
    register_ui_state(again, home.data_folder());
    // Neither the answer nor the saved file holds a null: the extreme floats are written as
    // numbers, so the file reads back whole.
    EXPECT_EQ(get_ui_config(again).value().find("null"), std::string::npos);
    ASSERT_FALSE(set_token_warn(again, 8).is_error());
    EXPECT_EQ(data_file("ui.json")->find("null"), std::string::npos) << *data_file("ui.json");
    EXPECT_EQ(read_ui_config(home.data_folder()), (UiConfig { FLT_MAX, -FLT_MAX, true, 8 }));
}

TEST_F(UiConfigTest, a_missing_ui_json_yields_defaults_and_is_not_written_back)
{
    // A missing file is read as defaults, and registering writes nothing.
    EXPECT_EQ(current(), UiConfig {});
    EXPECT_FALSE(data_file("ui.json").has_value());
}

TEST(UiConfigRegistration, the_state_starts_from_ui_json)
{
    // A plain TEST with its own home, shell and states. Only opacity comes from the file; the rest
    // are defaults.
    testing::TempHome home;
    ASSERT_FALSE(
        files::write_atomically(home.data_folder() / "ui.json", R"({"opacity":0.4})").is_error());
    platform::headless::HeadlessShell shell;
    ManagedStates states;
    AppHandle app { &shell, &states, nullptr };
    register_ui_state(app, home.data_folder());
    EXPECT_EQ(get_ui_config(app).value(),
        R"({"scale":1.0,"opacity":0.4,"always_on_top":true,"token_warn":500000})");
}

}
}

namespace qm::shell {
namespace {

TEST_F(UiConfigTest, a_failed_save_still_changes_the_preferences)
{
    {
        // While the limit holds, both setters still answer null and their values stay in the
        // state, but no ui.json is left behind.
        testing::DiskLimit full(16);
        EXPECT_EQ(set_ui_config(app, 1.5f, 0.5f, false).value(), "null");
        EXPECT_EQ(set_token_warn(app, 3).value(), "null");
    }
    EXPECT_EQ(current(), (UiConfig { 1.5f, 0.5f, false, 3 }));
    EXPECT_FALSE(data_file("ui.json"));
}

TEST_F(UiConfigTest, an_unreadable_ui_json_stays_until_a_change_and_is_then_kept_aside)
{
    // The unreadable forms are a cut-off object, an empty file, a five-element array and a folder
    // in the file's place.
    for (std::string unreadable : { "{\"scale\":", "", "[1,2,3,4,5]", "(folder)" }) {
        SCOPED_TRACE(unreadable);
        std::filesystem::remove_all(home.data_folder());
        if (unreadable == "(folder)")
            std::filesystem::create_directories(home.data_folder() / "ui.json" / "inside");
        else
            write_data_file("ui.json", unreadable);
        ManagedStates fresh_states;
        AppHandle fresh { &shell, &fresh_states, nullptr };
        // Registering gives defaults but leaves the bad file where it is, with nothing kept aside
        // yet.
        register_ui_state(fresh, home.data_folder());
        EXPECT_EQ(fresh.state<UiState>().snapshot(), UiConfig {});
        EXPECT_TRUE(kept_aside("ui.json").empty());

        // The first change saves a readable file and keeps the old contents aside once, with a
        // folder reported as "(folder)".
        EXPECT_EQ(set_token_warn(fresh, 7).value(), "null");
        EXPECT_EQ(read_ui_config(home.data_folder()), (UiConfig { 1.0f, 1.0f, true, 7 }));
        EXPECT_EQ(kept_aside("ui.json"), std::vector<std::string> { unreadable });
        // Kept once: the file written since is readable.
        EXPECT_EQ(set_token_warn(fresh, 8).value(), "null");
        EXPECT_EQ(kept_aside("ui.json").size(), 1u);
    }
}

}
}
