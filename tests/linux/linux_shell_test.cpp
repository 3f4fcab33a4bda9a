/*
 * Tests for the Linux shell pieces: the web pages built into the program and the MIME types they
 * are served with, the check that decides which window operations a page may use, the script
 * injected into each page and the cleaning of page reports, the single-instance lock, the socket a
 * second start uses to ask the running copy to show itself, and the queue that carries work onto
 * the main thread. Tests that read QM_BUILD_DIR or QM_SOURCE_DIR need ctest to set them. Tests
 * touching the data folder make a TempHome first and build paths from HOME afterwards. The door
 * and main-thread tests run the default GLib main context on the test thread while another thread
 * plays the other side.
 */
#include "common/temp_home.h"
#include "platform/linux/embedded_pages.h"
#include "platform/linux/instance_door.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/page_channel.h"
#include "platform/linux/single_instance.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qm::platform;
using namespace qm::platform::linux_shell;

namespace {

// Reads the whole file as raw bytes, with no newline translation. A file that cannot be opened
// yields an empty string, which callers check for.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

}

// Each built file must be found under its path rooted at "/" and must read back byte for byte. The
// count check then proves the embedded set holds nothing beyond what the build produced.
TEST(EmbeddedPages, every_built_file_is_embedded_and_reads_back_as_vite_wrote_it)
{
    const char* build = std::getenv("QM_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "run through ctest";
    auto pages = std::filesystem::path(build) / "pages";
    std::size_t count = 0;
    for (auto& item : std::filesystem::recursive_directory_iterator(pages)) {
        if (!item.is_regular_file())
            continue;
        // generic_string joins with '/', so "pages/assets/x.js" becomes "/assets/x.js" on any
        // platform.
        auto path = "/" + std::filesystem::relative(item.path(), pages).generic_string();
        auto* file = find_embedded_file(path);
        ASSERT_NE(file, nullptr) << path;
        auto bytes = read_embedded_file(*file);
        ASSERT_FALSE(bytes.is_error()) << path;
        EXPECT_EQ(bytes.value(), read_file(item.path())) << path;
        ++count;
    }
    EXPECT_EQ(count, embedded_files().size());
    EXPECT_NE(find_embedded_file("/index.html"), nullptr);
    EXPECT_NE(find_embedded_file("/settings.html"), nullptr);
}

TEST(EmbeddedPages, paths_that_were_not_built_are_not_found)
{
    // Lookup is exact: no index page for "/" or "", no path without its leading slash, no
    // resolving of "..", and no case folding.
    for (auto path :
        { "", "/", "index.html", "/missing.js", "/assets", "/assets/../index.html", "/INDEX.HTML" })
        EXPECT_EQ(find_embedded_file(path), nullptr) << path;
}

TEST(EmbeddedPages, files_are_served_with_their_mime_types)
{
    // Only the part after the last dot of the last path segment counts. "/folder.d/file" has no
    // extension of its own, and ".xz" is not known, so both fall back to octet-stream like
    // "/LICENSE".
    std::map<std::string, std::string> cases {
        { "/index.html", "text/html" },
        { "/assets/main-NvqXSVMt.js", "text/javascript" },
        { "/assets/style.css", "text/css" },
        { "/assets/rive.wasm", "application/wasm" },
        { "/assets/bibo-room-v1.png", "image/png" },
        { "/clips/idle.mp4", "video/mp4" },
        { "/models/bibo.glb", "model/gltf-binary" },
        { "/data.json", "application/json" },
        { "/LICENSE", "application/octet-stream" },
        { "/folder.d/file", "application/octet-stream" },
        { "/archive.tar.xz", "application/octet-stream" },
    };
    for (auto& [path, type] : cases)
        EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(PagePermissions, queries_need_the_window_in_the_grant_and_changes_need_the_operation_too)
{
    using enum WindowOperation;
    // Queries such as outer_position, available_monitors and scale_factor are allowed for any
    // granted label without being listed. Changing operations must also appear in the grant, so
    // set_size and set_title are refused. An unknown or empty label is refused even for a listed
    // operation like close.
    PagePermissions grant { { "pet", "settings" }, { SetPosition, StartDragging, Close } };
    struct Case {
        const char* label;
        const char* operation;
        bool allowed;
    };
    for (auto [label, operation, allowed] : std::vector<Case> {
             { "pet", "outer_position", true },
             { "settings", "available_monitors", true },
             { "pet", "set_position", true },
             { "settings", "start_dragging", true },
             { "pet", "set_size", false },
             { "pet", "set_title", false },
             { "other", "outer_position", false },
             { "other", "close", false },
             { "", "scale_factor", false },
         })
        EXPECT_EQ(grant.allows(label, operation), allowed) << label << " " << operation;
}

TEST(PagePermissions, the_pages_ask_for_exactly_the_window_operations_the_shell_carries_out)
{
    // The pages name each operation once, in native.js, as `windowOperation('<name>'`.
    const char* source = std::getenv("QM_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "run through ctest";
    auto script = read_file(std::filesystem::path(source) / "web/src/shared/native.js");
    ASSERT_FALSE(script.empty());
    std::set<std::string> asked;
    // Captures only lowercase letters and underscores between the quotes, so the table must use
    // names of that form to match.
    std::regex call(R"(windowOperation\('([a-z_]+)')");
    for (std::sregex_iterator it(script.begin(), script.end(), call), end; it != end; ++it)
        asked.insert((*it)[1]);
    std::set<std::string> carried_out;
    // Both directions must hold: every name the pages ask for is carried out, and the shell
    // carries out no name the pages never ask for.
    for (auto& entry : window_operations)
        carried_out.insert(std::string(entry.name));
    EXPECT_EQ(asked, carried_out);
    for (auto& entry : window_operations)
        EXPECT_EQ(window_operation_named(entry.name), entry.operation) << entry.name;
    // Name lookup is exact: case, a trailing space and hyphens all fail, and set_title is not an
    // operation at all.
    for (auto name : { "", "Close", "close ", "set_title", "outer-position" })
        EXPECT_FALSE(window_operation_named(name)) << name;
}

TEST(PageChannel, the_injected_script_carries_the_label_as_a_json_string)
{
    // The label is emitted as a JSON string, so its quote comes out escaped. The
    // console-forwarding part appears only when test hooks are on.
    auto script = channel_script("pe\"t</script>", TestHooks::Off);
    EXPECT_NE(script.find(R"(label: "pe\"t</script>")"), std::string::npos);
    EXPECT_EQ(script.find("kind: 'console'"), std::string::npos);
    EXPECT_NE(channel_script("pet", TestHooks::On).find("kind: 'console'"), std::string::npos);
}

TEST(PageChannel, a_page_report_is_one_short_line_of_plain_text)
{
    // 298 ASCII bytes followed by two three-byte UTF-8 characters. The expected line keeps only
    // the a's, so both characters are dropped whole rather than cut mid-sequence.
    std::string long_text(298, 'a');
    long_text += "\u4f60\u597d";
    // A newline becomes a space and the escape character is removed, leaving "[31m".
    // Whitespace-only text, a non-string line, a missing key and invalid JSON all give no line.
    for (auto [arguments, line] : std::vector<std::pair<std::string, std::optional<std::string>>> {
             { R"({"line":"[watchdog] Bibo is back"})", "[watchdog] Bibo is back" },
             { R"({"line":"two\nlines\u001b[31m red"})", "two lines [31m red" },
             { nlohmann::json { { "line", long_text } }.dump(), std::string(298, 'a') },
             { R"({"line":"  "})", std::nullopt },
             { R"({"line":7})", std::nullopt },
             { R"({})", std::nullopt },
             { "not json", std::nullopt },
         })
        EXPECT_EQ(page_report_line(arguments), line) << arguments;
}

TEST(SingleInstance, a_second_lock_on_the_same_data_folder_names_the_first_holder)
{
    qm::testing::TempHome home;
    auto folder = std::filesystem::path(std::getenv("HOME")) / "data" / "com.quillmoss.desktop";

    // Taking the lock creates the data folder if it is missing.
    auto first = take_instance_lock(folder);
    ASSERT_FALSE(first.is_error());
    EXPECT_FALSE(first.value().other_instance);
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    // Another open file description conflicts just as another process would.
    auto second = take_instance_lock(folder);
    ASSERT_FALSE(second.is_error());
    ASSERT_TRUE(second.value().other_instance);
    // Both locks are in this process, so the reported holder is our own pid.
    EXPECT_EQ(*second.value().other_instance, ::getpid());
}

TEST(SingleInstance, a_lock_file_left_by_an_ended_process_does_not_block_the_next_start)
{
    qm::testing::TempHome home;
    auto folder = std::filesystem::path(std::getenv("HOME")) / "data";
    std::filesystem::create_directories(folder);
    // A lock file naming a pid, with no lock held on it, as a process that ended would leave
    // behind.
    std::ofstream(folder / "instance.lock") << "999999\n";

    pid_t child = ::fork();
    // The child takes the lock and exits 0 only if it got it with no other holder reported. _Exit
    // skips the test framework's exit handlers in the forked copy.
    if (child == 0) {
        auto lock = take_instance_lock(folder);
        std::_Exit(!lock.is_error() && !lock.value().other_instance ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The old pid is replaced outright by the child's pid and a newline.
    EXPECT_EQ(read_file(folder / "instance.lock"), std::to_string(child) + "\n");
}

namespace {

// Runs `work` on a thread of its own while this thread serves the main loop, as the running copy
// does while a second start asks it.
template<typename Work> auto while_serving(Work work)
{
    // The result sits in an optional so that work() need not return a default-constructible type.
    std::atomic<bool> done { false };
    std::optional<decltype(work())> result;
    std::thread asker([&] {
        result.emplace(work());
        done = true;
        // Without this wakeup, the blocking iteration below could sleep forever after done is set.
        g_main_context_wakeup(nullptr);
    });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    asker.join();
    // Runs whatever the work left queued before returning, so callbacks it triggered have taken
    // effect.
    while (g_main_context_iteration(nullptr, FALSE)) { }
    return std::move(*result);
}

// A caller that sends these bytes, closes its side and returns what it was answered.
std::string send_to_door(const std::filesystem::path& socket_path, const std::string& bytes)
{
    // Returns "(no connection)" rather than "" when connect fails, so a refusal is not mistaken
    // for an empty answer.
    qm::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // address is zero-initialised and at most size-1 bytes are copied, so sun_path stays
    // terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return "(no connection)";
    // MSG_NOSIGNAL turns a door that already closed into a failed send rather than SIGPIPE.
    if (!bytes.empty())
        (void)::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(socket.get(), SHUT_WR);
    std::string answer;
    char buffer[64];
    for (ssize_t got; (got = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, std::size_t(got));
    return answer;
}

}

TEST(
    InstanceDoor, a_second_start_s_ask_reaches_the_running_copy_once_through_a_socket_of_ours_alone)
{
    qm::testing::TempHome home;
    auto folder = std::filesystem::path(std::getenv("HOME")) / "data";
    std::filesystem::create_directories(folder);
    // One left behind by a copy that ended is replaced.
    ASSERT_FALSE(open_instance_door(folder).is_error());
    auto listener = open_instance_door(folder);
    ASSERT_FALSE(listener.is_error()) << listener.error().message();
    struct stat info { };
    ASSERT_EQ(::stat((folder / "instance.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Permission bits 0600 let only the owner connect.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    int shown = 0;
    // The door handles connections on the main context, so the ask runs on another thread while
    // this thread serves.
    InstanceDoor door(listener.release_value(), [&] { ++shown; });
    auto asked
        = while_serving([&] { return ask_running_copy_to_show(folder, std::chrono::seconds(20)); });
    EXPECT_FALSE(asked.is_error()) << asked.error().message();
    EXPECT_EQ(shown, 1);
}

TEST(InstanceDoor, anything_but_the_one_word_is_turned_away_unanswered_and_shows_nothing)
{
    qm::testing::TempHome home;
    auto folder = std::filesystem::path(std::getenv("HOME")) / "data";
    std::filesystem::create_directories(folder);
    auto listener = open_instance_door(folder);
    ASSERT_FALSE(listener.is_error()) << listener.error().message();
    int shown = 0;
    InstanceDoor door(listener.release_value(), [&] { ++shown; });
    // Empty input, a missing newline, wrong case, another word, a repeated word, extra words, an
    // embedded NUL and 4096 bytes are each closed with no reply.
    for (std::string bytes : std::vector<std::string> { "", "show", "SHOW\n", "hide\n",
             "show\nshow\n", "show now\n", std::string("sh\0w\n", 6), std::string(4096, 's') }) {
        auto answer = while_serving([&] { return send_to_door(folder / "instance.sock", bytes); });
        EXPECT_EQ(answer, "") << bytes;
    }
    EXPECT_EQ(shown, 0);
    // It still answers the word afterwards.
    EXPECT_EQ(
        while_serving([&] { return send_to_door(folder / "instance.sock", "show\n"); }), "ok\n");
    EXPECT_EQ(shown, 1);
}

TEST(InstanceDoor, without_a_running_copy_listening_the_ask_fails_with_its_reason)
{
    qm::testing::TempHome home;
    auto folder = std::filesystem::path(std::getenv("HOME")) / "data";
    std::filesystem::create_directories(folder);
    // No socket file exists, so the ask fails at once with the "does not listen" reason.
    auto asked = ask_running_copy_to_show(folder, std::chrono::seconds(1));
    ASSERT_TRUE(asked.is_error());
    EXPECT_NE(asked.error().message().find("does not listen"), std::string::npos)
        << asked.error().message();

    // A copy that listens but never answers (its main loop is busy) is given up on in time.
    auto listener = open_instance_door(folder);
    ASSERT_FALSE(listener.is_error());
    auto silent = ask_running_copy_to_show(folder, std::chrono::milliseconds(200));
    ASSERT_TRUE(silent.is_error());
    EXPECT_NE(silent.error().message().find("did not answer"), std::string::npos)
        << silent.error().message();
}

TEST(InstanceDoor, a_data_folder_too_deep_for_a_socket_path_still_gets_its_door)
{
    qm::testing::TempHome home;
    // Two 60-character segments push the socket path past sun_path, which the assertion below
    // confirms before the door is opened.
    auto folder = std::filesystem::path(std::getenv("HOME")) / std::string(60, 'd')
        / std::string(60, 'e') / "com.quillmoss.desktop";
    std::filesystem::create_directories(folder);
    ASSERT_GT((folder / "instance.sock").string().size(), sizeof(sockaddr_un::sun_path));
    auto listener = open_instance_door(folder);
    ASSERT_FALSE(listener.is_error()) << listener.error().message();
    struct stat info { };
    ASSERT_EQ(::stat((folder / "instance.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    int shown = 0;
    InstanceDoor door(listener.release_value(), [&] { ++shown; });
    auto asked
        = while_serving([&] { return ask_running_copy_to_show(folder, std::chrono::seconds(20)); });
    EXPECT_FALSE(asked.is_error()) << asked.error().message();
    EXPECT_EQ(shown, 1);
}

TEST(MainThread, posted_work_runs_in_order_and_waiting_callers_never_hang_after_the_loop)
{
    // Marks this thread as the main one, so later calls from it count as being on the main thread.
    mark_main_thread();
    constexpr int per_thread = 500;
    // seen is touched only inside posted work, and that runs on this thread, so it needs no lock.
    std::map<int, std::vector<int>> seen;
    std::atomic<int> done { 0 };
    std::vector<std::thread> senders;
    for (int sender = 0; sender < 4; ++sender)
        senders.emplace_back([&, sender] {
            for (int i = 0; i < per_thread; ++i)
                post_to_main([&, sender, i] {
                    seen[sender].push_back(i);
                    ++done;
                });
        });

    // A caller on another thread waits for its answer while the main thread runs the loop.
    std::atomic<bool> answered { false };
    std::thread waiter([&] {
        // This blocks the waiter until the loop below runs the call.
        auto value = call_on_main<int>([]() -> qm::Result<int> { return 42; });
        answered = !value.is_error() && value.value() == 42;
        // The loop below blocks in its iteration: wake it so it sees the flag.
        g_main_context_wakeup(nullptr);
    });
    // Loops until all 4 × 500 posted items have run and the waiter has its 42.
    while (done < 4 * per_thread || !answered)
        g_main_context_iteration(nullptr, TRUE);
    for (auto& thread : senders)
        thread.join();
    waiter.join();
    for (auto& [sender, order] : seen) {
        // Each sender's items must all arrive in the order that sender posted them.
        ASSERT_EQ(order.size(), std::size_t(per_thread));
        for (int i = 0; i < per_thread; ++i)
            ASSERT_EQ(order[std::size_t(i)], i);
    }

    // Called on the main thread, the work runs at once.
    int ran = 0;
    // No loop iteration is needed: the work runs inside the call.
    ASSERT_FALSE(run_on_main_and_wait([&] { ran = 1; }).is_error());
    EXPECT_EQ(ran, 1);

    // Once the loop has ended, nothing runs the queue: the caller gets an error, not a hang.
    mark_loop_ended();
    bool ran_late = false;
    qm::Result<void> late = qm::ok();
    // The call comes from another thread, which would normally wait for the loop.
    std::thread([&] { late = run_on_main_and_wait([&] { ran_late = true; }); }).join();
    EXPECT_TRUE(late.is_error());
    // Draining the loop shows the refused work was not left queued to run later.
    while (g_main_context_iteration(nullptr, FALSE)) { }
    EXPECT_FALSE(ran_late);
}
