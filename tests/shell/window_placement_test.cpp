/*
 * Tests how the pet window's position is saved to and restored from winpos.json in the data
 * folder. The saved text is a JSON array of exactly two 32-bit integers. A saved corner is used
 * only if it lies within fixed margins of some monitor; otherwise the window goes to its monitor's
 * lower right. A move handler installed on the window writes at most once per 250 ms, measured by
 * an injected clock, and writes the last dropped move when the window closes. A file that gave no
 * position is moved aside at the first write, not when it is read.
 */
#include "common/disk_limit.h"
#include "shell/window_placement.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>
#include <limits>

namespace qm::shell {
namespace {

using platform::Monitor;
using platform::Point;
using testing::ShellTest;

// Only the position and size matter to these tests; the name and the scale of 1.0 are fixed.
Monitor monitor_at(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height)
{
    return Monitor { "m", { x, y }, { width, height }, 1.0 };
}

TEST(WindowPosition, winpos_json_holds_exactly_two_signed_32_bit_integers)
{
    struct Case {
        const char* text;
        std::optional<Point> expected;
    };
    // Accepted: white space around the tokens, and both ends of the int32 range. Refused: the
    // wrong element count, objects, any fraction (even 2.0), values one past int32, strings, null,
    // trailing text, and truncated input.
    const Case cases[] = {
        { "[2310,1305]", Point { 2310, 1305 } },
        { " [ -5 ,\n 7 ]\t", Point { -5, 7 } },
        { "[2147483647,-2147483648]",
            Point { std::numeric_limits<std::int32_t>::max(),
                std::numeric_limits<std::int32_t>::min() } },
        { "[1,2,3]", std::nullopt },
        { "[1]", std::nullopt },
        { "[]", std::nullopt },
        { R"({"x":1,"y":2})", std::nullopt },
        { "[1.5,2]", std::nullopt },
        { "[1,2.0]", std::nullopt },
        { "[2147483648,0]", std::nullopt },
        { "[0,-2147483649]", std::nullopt },
        { R"(["1",2])", std::nullopt },
        { "[null,2]", std::nullopt },
        { "[1,2] [3,4]", std::nullopt },
        { "[1,2", std::nullopt },
        { "", std::nullopt },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_window_position(c.text), c.expected);
    }
    // Serializing writes no spaces.
    EXPECT_EQ(serialize_window_position({ -12, 1305 }), "[-12,1305]");
}

TEST(WindowPosition, a_saved_corner_counts_as_visible_only_inside_the_margins)
{
    std::vector<Monitor> one { monitor_at(0, 0, 1920, 1080) };
    struct Case {
        std::int32_t x, y;
        bool visible;
    };
    // On a 1920x1080 monitor at the origin, accepted corners run from x=-240 to 1799 and from
    // y=-170 to 1034. Each pair of rows checks one side of an edge, and extreme int32 values must
    // also come out as not visible.
    const Case cases[] = {
        { -240, 0, true },
        { -241, 0, false },
        { 0, -170, true },
        { 0, -171, false },
        { 1920 - 121, 0, true },
        { 1920 - 120, 0, false },
        { 0, 1080 - 46, true },
        { 0, 1080 - 45, false },
        { std::numeric_limits<std::int32_t>::max(), 0, false },
        { std::numeric_limits<std::int32_t>::min(), 0, false },
        { 0, std::numeric_limits<std::int32_t>::max(), false },
    };
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(position_on_some_monitor(one, c.x, c.y), c.visible);
    }

    std::vector<Monitor> two { monitor_at(0, 0, 1920, 1080), monitor_at(1920, -200, 1280, 1024) };
    // The second monitor starts at y=-200, so its top limit is -200-170 = -370. That makes -300
    // visible and -371 not.
    EXPECT_TRUE(position_on_some_monitor(two, 2500, -300));
    EXPECT_FALSE(position_on_some_monitor(two, 2500, -371));
    // An empty monitor list accepts no position.
    EXPECT_FALSE(position_on_some_monitor({}, 0, 0));
}

class PlacementTest : public ShellTest { };

TEST_F(PlacementTest, a_saved_position_on_a_monitor_is_restored)
{
    auto& window = open_pet_window();
    // -240 lies exactly on the left margin and still counts as visible.
    write_data_file("winpos.json", "[-240,30]");
    place_pet_window(shell, window, home.data_folder());
    EXPECT_EQ(window.outer_position().value(), (Point { -240, 30 }));
}

TEST_F(PlacementTest, without_a_usable_saved_position_the_window_goes_to_the_lower_right)
{
    // 1920 - 360 - 48, 1080 - 250 - 96.
    const Point lower_right { 1512, 734 };
    struct Case {
        const char* name;
        std::optional<std::string> winpos;
        bool fail_monitor_list;
    };
    // No case has a usable position: there is no file, text that does not parse, a corner one past
    // the left margin, or a monitor list that cannot be read.
    const Case cases[] = {
        { "no file", std::nullopt, false },
        { "malformed", "[1.5,2]", false },
        { "off every monitor", "[-241,0]", false },
        { "monitor list unavailable", "[100,100]", true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the data folder, so the previous case's file is removed first.
        std::filesystem::remove(home.data_folder() / "winpos.json");
        if (c.winpos)
            write_data_file("winpos.json", *c.winpos);
        platform::headless::HeadlessShell fresh;
        auto spec = testing::pet_window_spec();
        auto window = fresh.create_window(spec).value();
        // The monitor list fails but the window still knows its own monitor.
        fresh.fail_monitor_queries(c.fail_monitor_list);
        place_pet_window(fresh, window, home.data_folder());
        EXPECT_EQ(window.outer_position().value(), lower_right);
        // Placement only reads: the file's text, or its absence, is left as it was.
        EXPECT_EQ(data_file("winpos.json"), c.winpos);
    }
}

TEST_F(PlacementTest, a_window_larger_than_its_monitor_may_start_off_its_top_left)
{
    shell.set_monitors({ monitor_at(0, 0, 300, 200) });
    auto& window = open_pet_window();
    place_pet_window(shell, window, home.data_folder());
    // 300-360-48 = -108 and 200-250-96 = -146. Here the room is not stopped at zero, so the corner
    // lands above and left of the monitor.
    EXPECT_EQ(window.outer_position().value(), (Point { 300 - 360 - 48, 200 - 250 - 96 }));
}

TEST_F(PlacementTest, a_window_off_every_monitor_stays_where_the_shell_put_it)
{
    // With no monitors there is no lower right to go to, so the shell's position is kept.
    shell.set_monitors({});
    auto& window = open_pet_window();
    ASSERT_FALSE(window.set_position({ 5, 6 }).is_error());
    place_pet_window(shell, window, home.data_folder());
    EXPECT_EQ(window.outer_position().value(), (Point { 5, 6 }));
}

// A clock the test steps by hand.
class MoveHandlerTest : public ShellTest {
protected:
    void SetUp() override
    {
        window = &open_pet_window();
        // The clock returns m_now, which starts at the clock's epoch, so installing the handler
        // counts as time 0.
        install_pet_window_move_handler(*window, home.data_folder(), [this] { return m_now; });
    }

    void move_at(int milliseconds, Point position)
    {
        // The time is set before the move so that the handler reads this step's time.
        m_now = std::chrono::steady_clock::time_point(std::chrono::milliseconds(milliseconds));
        window->simulate_move(position);
    }

    std::optional<std::string> winpos() const { return data_file("winpos.json"); }

    // Points into the fixture's shell and is set in SetUp.
    platform::headless::HeadlessWindow* window { nullptr };

private:
    std::chrono::steady_clock::time_point m_now {};
};

TEST_F(MoveHandlerTest, moves_are_written_at_most_once_per_250_ms)
{
    struct Step {
        int at_ms;
        Point position;
        std::optional<std::string> file_after;
    };
    // A write needs 250 ms since the last one, and installing counts as one at 0. So 100 is
    // dropped, 250 writes, 350 and 499 are dropped, and 500 is exactly 250 ms after the write and
    // goes through.
    const Step steps[] = {
        { 100, { 1, 1 }, std::nullopt }, // too soon after the handler was installed
        { 250, { 2, 2 }, "[2,2]" },
        { 350, { 3, 3 }, "[2,2]" }, // 100 ms after a write
        { 499, { 4, 4 }, "[2,2]" },
        { 500, { 5, 5 }, "[5,5]" }, // 250 ms after the write
        { 10000, { -6, 6 }, "[-6,6]" },
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.at_ms);
        move_at(step.at_ms, step.position);
        EXPECT_EQ(winpos(), step.file_after);
    }
    // Nothing is left over from the dropped moves once a later move was written.
    shell.close_all_windows();
    // Closing adds nothing because the newest move is already on disk.
    EXPECT_EQ(winpos(), "[-6,6]");
}

TEST_F(MoveHandlerTest, the_last_dropped_move_is_written_when_the_window_closes)
{
    move_at(250, { 10, 10 });
    move_at(300, { 20, 20 });
    move_at(400, { 30, 30 });
    // The moves at 300 and 400 come 50 and 150 ms after the write at 250, so both are dropped. The
    // close then writes the newer of them.
    EXPECT_EQ(winpos(), "[10,10]");
    shell.close_all_windows();
    EXPECT_EQ(winpos(), "[30,30]");
}

TEST_F(MoveHandlerTest, closing_without_a_move_writes_nothing)
{
    shell.close_all_windows();
    EXPECT_EQ(winpos(), std::nullopt);
}

TEST_F(MoveHandlerTest, a_write_failure_is_ignored)
{
    write_data_file("winpos.json", "[0,0]");
    {
        // While the limit is in place, both the throttled write and the write on close fail. The
        // handler must swallow the errors, and the earlier file stays.
        testing::DiskLimit full(2);
        move_at(250, { 1, 2 });
        move_at(260, { 3, 4 });
        shell.close_all_windows();
    }
    EXPECT_EQ(winpos(), "[0,0]");
}

TEST_F(MoveHandlerTest, a_winpos_json_that_gave_no_position_is_kept_aside_at_the_first_write)
{
    for (std::string unreadable : { "[1.5,2]", "", "{\"x\":1}", "[1,2,3]", "(folder)" }) {
        SCOPED_TRACE(unreadable);
        std::filesystem::remove_all(home.data_folder());
        // "(folder)" stands for a directory at the file's path instead of text.
        if (unreadable == "(folder)")
            std::filesystem::create_directories(home.data_folder() / "winpos.json" / "inside");
        else
            write_data_file("winpos.json", unreadable);
        platform::headless::HeadlessShell fresh;
        (void)fresh.create_window(testing::pet_window_spec()).value();
        auto* pet = fresh.headless_window("pet");
        place_pet_window(fresh, *pet, home.data_folder());
        install_pet_window_move_handler(
            *pet, home.data_folder(), [] { return std::chrono::steady_clock::now(); });
        // Placement reads the bad entry but moves nothing aside.
        EXPECT_TRUE(kept_aside("winpos.json").empty());

        pet->simulate_move({ 5, 6 });
        fresh.close_all_windows();
        EXPECT_EQ(winpos(), "[5,6]");
        // The first write moves the old entry aside once, then writes the new position.
        EXPECT_EQ(kept_aside("winpos.json"), std::vector<std::string> { unreadable });
    }
}

}
}
