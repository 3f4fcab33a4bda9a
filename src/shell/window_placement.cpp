/*
 * Saves the pet window's top-left corner as a two-number JSON array and restores it at start-up.
 * place_pet_window uses the saved corner only if it parses and position_on_some_monitor accepts it
 * for a current monitor. Otherwise the window goes to the lower right of its current monitor, or
 * stays where it is if that monitor or the window size cannot be read.
 * install_pet_window_move_handler shares one MoveRecorder between the move and closing callbacks.
 * Moves are written at most once per interval, and a held-back move is written at closing.
 */
#include "shell/window_placement.h"

#include "support/files.h"
#include "support/json.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

namespace qm::shell {

namespace {

// The recorder starts this interval at its construction, so a move within 250 ms of installing the
// handler is only held pending.
constexpr auto minimum_write_interval = std::chrono::milliseconds(250);

// Saved positions are tested in 64 bits so that a corner near the ends of the 32-bit range
// cannot wrap around onto a monitor.
constexpr std::int64_t visible_left_overhang = 240;
constexpr std::int64_t visible_right_inset = 120;
constexpr std::int64_t visible_top_overhang = 170;
constexpr std::int64_t visible_bottom_inset = 45;
constexpr std::int64_t default_right_margin = 48;
constexpr std::int64_t default_bottom_margin = 96;

// Clamps instead of wrapping: a computed x of -3000000000 becomes the int32 minimum, not a large
// positive value.
std::int32_t to_i32(std::int64_t value)
{
    return std::int32_t(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void write_window_position(const std::filesystem::path& path, platform::Point position)
{
    // A winpos.json that gave no position at start is kept aside, not written over.
    (void)files::write_keeping_unreadable(path, serialize_window_position(position),
        [](std::string_view text) { return parse_window_position(text).has_value(); });
}

class MoveRecorder {
public:
    // m_last_write begins at "now", so the first move is throttled as if a write had just
    // happened.
    MoveRecorder(std::filesystem::path path, MonotonicClock clock)
        : m_path(std::move(path))
        , m_clock(std::move(clock))
        , m_last_write(m_clock())
    {
    }

    // Example: last write at t=0, move at t=100 ms is held pending; a move at t=300 ms is written
    // and clears the pending one, so closing then writes nothing more.
    void moved(platform::Point position)
    {
        std::lock_guard lock(m_mutex);
        auto now = m_clock();
        if (now - m_last_write < minimum_write_interval) {
            // Kept for the window's closing, so a quick last move is not lost.
            m_pending = position;
            return;
        }
        m_last_write = now;
        m_pending.reset();
        write_window_position(m_path, position);
    }

    // Writes only a position that moved() held back; if the newest move was already written, the
    // file stays as it is.
    void closing()
    {
        std::lock_guard lock(m_mutex);
        if (!m_pending)
            return;
        write_window_position(m_path, *m_pending);
        m_pending.reset();
    }

private:
    // Guards m_last_write and m_pending, which moved() and closing() both read and change.
    std::mutex m_mutex;
    const std::filesystem::path m_path;
    const MonotonicClock m_clock;
    std::chrono::steady_clock::time_point m_last_write;
    std::optional<platform::Point> m_pending;
};

}

std::string serialize_window_position(platform::Point position)
{
    return "[" + std::to_string(position.x) + "," + std::to_string(position.y) + "]";
}

std::optional<platform::Point> parse_window_position(std::string_view text)
{
    auto document = json::parse(text);
    if (document.is_error())
        return {};
    auto& root = document.value().root();
    // An array of any other length, or any other JSON value, counts as no saved position.
    if (!root.is_array() || root.size() != 2)
        return {};
    json::Decoder decoder(document.value());
    auto x = decoder.i32(root[0], "/0");
    auto y = decoder.i32(root[1], "/1");
    if (x.is_error() || y.is_error())
        return {};
    return platform::Point { x.value(), y.value() };
}

bool position_on_some_monitor(
    const std::vector<platform::Monitor>& monitors, std::int32_t x, std::int32_t y)
{
    return std::any_of(monitors.begin(), monitors.end(), [&](const platform::Monitor& monitor) {
        // Widened before adding the size, so right and bottom cannot overflow int32.
        std::int64_t left = monitor.position.x;
        std::int64_t top = monitor.position.y;
        std::int64_t right = left + monitor.size.width;
        std::int64_t bottom = top + monitor.size.height;
        // Example: a monitor at (0,0) sized 1920x1080 accepts x from -240 to 1799 (x+120 < 1920)
        // and y from -170 to 1034 (y+45 < 1080).
        return x + visible_left_overhang >= left && x + visible_right_inset < right
            && y + visible_top_overhang >= top && y + visible_bottom_inset < bottom;
    });
}

void place_pet_window(platform::Shell& shell, const platform::Window& pet_window,
    const std::filesystem::path& data_folder)
{
    auto text = files::read_if_exists(data_folder / window_position_file_name);
    if (!text.is_error() && text.value()) {
        if (auto saved = parse_window_position(*text.value())) {
            auto monitors = shell.monitors();
            if (!monitors.is_error()
                && position_on_some_monitor(monitors.value(), saved->x, saved->y)) {
                // Placed even if the shell refuses the move: the window then stays where it is.
                (void)pet_window.set_position(*saved);
                return;
            }
        }
    }

    // Fallback. Example: monitor at (0,0) 1920x1080, window 300x200 gives x = 1920-300-48 = 1572
    // and y = 1080-200-96 = 784.
    auto monitor = pet_window.current_monitor();
    auto size = pet_window.outer_size();
    if (monitor.is_error() || !monitor.value() || size.is_error())
        return;
    auto& m = *monitor.value();
    // Negative when the window is larger than the monitor.
    std::int64_t x = std::int64_t(m.position.x) + m.size.width - std::int64_t(size.value().width)
        - default_right_margin;
    std::int64_t y = std::int64_t(m.position.y) + m.size.height - std::int64_t(size.value().height)
        - default_bottom_margin;
    (void)pet_window.set_position({ to_i32(x), to_i32(y) });
}

void install_pet_window_move_handler(const platform::Window& pet_window,
    const std::filesystem::path& data_folder, MonotonicClock clock)
{
    // Shared so that both callbacks use the same pending position and keep the recorder alive as
    // long as either callback is held.
    auto recorder
        = std::make_shared<MoveRecorder>(data_folder / window_position_file_name, std::move(clock));
    (void)pet_window.on_moved([recorder](platform::Point position) { recorder->moved(position); });
    (void)pet_window.on_closing([recorder] { recorder->closing(); });
}

}
