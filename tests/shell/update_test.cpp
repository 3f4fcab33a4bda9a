/*
 * Tests the updater end to end against an UpdateServer. Each fixture test builds an install under
 * a temporary home: version folders plus a relative current link. It makes a minisign key, packs
 * and signs release archives with the tar and minisign tools, and publishes an archive and
 * manifest before calling run_update, check_update_now or the update loop. Assertions check the
 * returned version or error text, the link target, a listing of the install and how often the
 * server served the archive. A static initializer lets the same binary rerun itself as a child
 * helper for the restart and read-only tests.
 */
#include "common/temp_home.h"
#include "platform/headless/headless_shell.h"
#include "shell/install_layout.h"
#include "shell/minisign.h"
#include "shell/semantic_version.h"
#include "shell/update_install.h"
#include "shell/updater.h"
#include "support/files.h"
#include "support/json.h"
#include "support/process.h"
#include "support/runtime.h"
#include "update_server.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace qm::shell {

namespace fs = std::filesystem;

// When the test program is started with QM_UPDATE_HELPER set it is not a test run: it plays the
// installed program that updates itself, so that the restart (an exec) replaces a process of its
// own rather than the tests.
namespace {

// Settings come from the environment the parent test sets; current_version is fixed to the version
// the fixture installs.
UpdateSettings helper_settings()
{
    UpdateSettings settings;
    settings.endpoints = { std::getenv("QM_UPDATE_ENDPOINT") };
    settings.pubkey = std::getenv("QM_UPDATE_PUBKEY");
    settings.current_version = "0.6.3";
    settings.program = std::getenv("QM_INSTALL_PROGRAM");
    settings.install = find_install_layout(settings.program);
    return settings;
}

boost::asio::awaitable<void> helper_check(AppHandle app, std::promise<Result<std::string>>* answer)
{
    // The promise carries the coroutine's result to a plain thread that blocks on its future
    // outside the runtime.
    answer->set_value(co_await check_update_now(app));
}

[[noreturn]] void run_update_helper(std::string_view mode)
{
    if (mode == "run") {
        // Prefixing the output with "error:" or "installed:" lets the parent tell a real result
        // from a helper that never ran, which the read-only test relies on to decide whether to
        // skip.
        auto outcome = run_update(helper_settings());
        if (outcome.is_error())
            std::printf("error: %s\n", outcome.error().message().c_str());
        else
            std::printf("installed: %s\n", outcome.value().value_or("nothing").c_str());
        std::fflush(nullptr);
        // _Exit skips static destructors and atexit handlers, so the output is flushed first. The
        // exit code is 0 whatever the outcome.
        std::_Exit(0);
    }
    // A listening port that is not close-on-exec, as Asio leaves the MCP port.
    int port = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(port, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(port, 1);

    // These are static so they outlive this frame; the function never returns, and _Exit never
    // destroys them.
    static Runtime runtime(1, 2);
    static ManagedStates states;
    AppHandle app { nullptr, &states, &runtime };
    install_updater(app, helper_settings());
    std::promise<Result<std::string>> answer;
    auto answered = answer.get_future();
    runtime.spawn(helper_check(app, &answer));
    // The main thread waits here for the check's answer. The restart then has to happen on the
    // runtime's threads while this thread sleeps below.
    auto result = answered.get();
    std::printf(
        "%s\n", result.is_error() ? result.error().message().c_str() : result.value().c_str());
    std::fflush(nullptr);
    // The restart comes two seconds after the answer; without it the helper gives up.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    // Exit code 3 is reached only if no restart replaced the process within the sleep; the parent
    // test expects 0.
    std::_Exit(3);
}

// This runs during static initialization, before gtest's main, so a helper process never reaches
// the tests. The value itself is never read.
[[maybe_unused]] const bool update_helper = [] {
    if (const char* mode = std::getenv("QM_UPDATE_HELPER"))
        run_update_helper(mode);
    return false;
}();

}

namespace {

using testing::TempHome;
using testing::UpdateServer;

Outcome must_run(
    std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {})
{
    // Commands get a 60 second limit. A failure to start records a test failure and yields a
    // default Outcome, so callers still check success() themselves.
    auto outcome = run(Command { .argv = std::move(argv), .env_overrides = std::move(env) },
        std::chrono::seconds(60));
    EXPECT_FALSE(outcome.is_error()) << (outcome.is_error() ? outcome.error().message() : "");
    return outcome.is_error() ? Outcome {} : outcome.release_value();
}

std::string read_file(const fs::path& path)
{
    // A file that does not exist reads as an empty string.
    return files::read_if_exists(path).value().value_or("");
}

void write_file(const fs::path& path, const std::string& text,
    fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
{
    // ASSERT returns only from this helper, so a failed write marks the test failed but the caller
    // keeps running.
    ASSERT_FALSE(files::write_atomically(path, text).is_error());
    // Permissions are set after the write so that scripts can be made executable; the default is
    // owner read and write only.
    fs::permissions(path, perms);
}

std::string base64(const std::string& bytes)
{
    // sodium_base64_ENCODED_LEN counts the terminating nul, so the string is trimmed to strlen
    // after encoding.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
        bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Owner rwx and group r-x, which is mode 0750.
constexpr auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// The stand-in for the new version: answers its version, the path it was started by and what its
// open descriptors are.
std::string new_program_script(const std::string& version)
{
    // The script writes its version, its $0 and each open descriptor's link target to the file
    // named by QM_ANSWER_FILE. A socket still open after the exec appears as an "fd socket:" line.
    return "#!/bin/sh\n{ echo \"version " + version + "\"; echo \"program $0\"; "
        + "for f in /proc/$$/fd/*; do echo \"fd $(readlink \"$f\")\"; done; } > "
          "\"$QM_ANSWER_FILE\"\n";
}

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture lays out prefix/0.6.3/quillmoss as the running program, with prefix/current
        // as a relative link to "0.6.3", the layout find_install_layout accepts.
        keys = home.path() / "keys";
        fs::create_directories(keys);
        make_key(keys);
        prefix = home.path() / "prefix";
        fs::create_directories(prefix / "0.6.3");
        write_file(prefix / "0.6.3" / "quillmoss", "#!/bin/sh\necho old\n", executable);
        fs::create_symlink("0.6.3", prefix / "current");
        program = prefix / "0.6.3" / "quillmoss";
    }

    void make_key(const fs::path& folder)
    {
        // -W makes a key without a password, so signing later needs no input; -f overwrites any
        // existing key files.
        auto outcome = must_run({ "minisign", "-G", "-W", "-f", "-p", (folder / "pub").string(),
            "-s", (folder / "sec").string() });
        ASSERT_TRUE(outcome.success()) << outcome.err;
    }

    // The key setting is base64 of the whole public key file, comment line included.
    std::string pubkey(const fs::path& folder) const { return base64(read_file(folder / "pub")); }

    // A release archive of `tree`, signed with the key in `key_folder`.
    struct Release {
        fs::path archive;
        std::string signature;
    };
    Release make_release(const std::string& version, const fs::path& key_folder,
        bool legacy = false, std::optional<std::string> program = {})
    {
        // Each version builds in its own tree folder, so releases of different versions never
        // share files. tar packs "." from the tree's root, which gives entries under "./".
        auto tree = home.path() / ("tree-" + version);
        fs::create_directories(tree / "resources" / "anim");
        write_file(tree / "quillmoss", program.value_or(new_program_script(version)), executable);
        write_file(tree / "resources" / "anim" / "note.txt", "clips go here");
        auto archive = home.path() / ("quillmoss-" + version + ".tar.gz");
        EXPECT_TRUE(
            must_run({ "tar", "-czf", archive.string(), "-C", tree.string(), "." }).success());
        // The trusted comment is the program name, a space and the version; signed_release_version
        // reads it back, so "quillmoss 0.7.0" yields "0.7.0".
        return { archive, sign(archive, key_folder, legacy, "quillmoss " + version) };
    }

    // Signed as docs/self-update.md says: the trusted comment names the version.
    std::string sign(const fs::path& file, const fs::path& key_folder, bool legacy = false,
        const std::string& trusted_comment = "quillmoss 0.7.0")
    {
        // -x writes the signature beside the file, and -l asks minisign for its legacy signature
        // format.
        std::vector<std::string> argv { "minisign", "-S", "-s", (key_folder / "sec").string(), "-m",
            file.string(), "-x", file.string() + ".minisig", "-t", trusted_comment };
        if (legacy)
            argv.push_back("-l");
        auto outcome = must_run(argv);
        EXPECT_TRUE(outcome.success()) << outcome.err;
        return read_file(file.string() + ".minisig");
    }

    void publish(
        const std::string& version, const Release& release, std::chrono::milliseconds delay = {})
    {
        // Only the archive gets the delay, so a test can hold a download open while the manifest
        // answers at once.
        server.set("/files/release.tar.gz", read_file(release.archive), delay);
        // The manifest offers only linux-x86_64, and the signature file travels inside it as
        // base64.
        json::Sorted manifest { { "version", version }, { "notes", "new things" },
            { "platforms",
                { { "linux-x86_64",
                    { { "url", server.url("/files/release.tar.gz") },
                        { "signature", base64(release.signature) } } } } } };
        server.set("/pet/files/latest.json", json::write_compact(manifest));
    }

    UpdateSettings settings() const
    {
        UpdateSettings settings;
        settings.endpoints = { server.url("/pet/files/latest.json") };
        settings.pubkey = pubkey(keys);
        settings.current_version = "0.6.3";
        settings.program = program;
        settings.install = find_install_layout(program);
        return settings;
    }

    // Every name under the prefix with the link's target: what an untouched install looks like.
    std::set<std::string> install_listing() const
    {
        std::set<std::string> names;
        // recursive_directory_iterator does not follow the directory link, so the link's target is
        // added by hand. A retargeted current link then shows up as a difference.
        for (auto& entry : fs::recursive_directory_iterator(prefix))
            names.insert(fs::relative(entry.path(), prefix).string());
        names.insert("current -> " + fs::read_symlink(prefix / "current").string());
        return names;
    }

    TempHome home;
    UpdateServer server;
    fs::path keys;
    fs::path prefix;
    fs::path program;
};

TEST(SemanticVersion, orders_versions_as_semantic_versioning_does)
{
    std::vector<std::string> ascending { "0.6.2", "0.6.3-alpha", "0.6.3-alpha.1",
        "0.6.3-alpha.beta", "0.6.3-beta", "0.6.3-beta.2", "0.6.3-beta.11", "0.6.3-rc.1", "0.6.3",
        "0.6.10", "0.7.0", "1.0.0", "10.0.0" };
    // Each adjacent pair must compare strictly in both directions. Numeric prerelease parts
    // compare as numbers (beta.2 before beta.11), and a prerelease comes before its release
    // (0.6.3-rc.1 before 0.6.3).
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto older = parse_semantic_version(ascending[i]);
        auto newer = parse_semantic_version(ascending[i + 1]);
        ASSERT_TRUE(older && newer) << ascending[i];
        EXPECT_LT(compare_versions(*older, *newer), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_versions(*newer, *older), 0);
    }
    // A leading "v" and build metadata both parse, and the build part has no effect on ordering.
    EXPECT_EQ(compare_versions(
                  *parse_semantic_version("v0.7.0+build.5"), *parse_semantic_version("0.7.0")),
        0);
    // These must be rejected: missing or extra parts, leading zeros, empty identifiers, a dangling
    // "-" or "+", and a leading minus.
    for (auto bad : { "", "0.7", "0.7.0.1", "01.2.3", "0.7.x", "0.7.0-", "0.7.0-01", "0.7.0+",
             "0.7.0-a..b", "-1.0.0" })
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST_F(UpdateTest, a_newer_signed_release_is_installed_beside_the_running_one_and_becomes_current)
{
    // Found once, as the program does at start: the second run comes before any restart.
    auto running = settings();
    // The second pass installs 0.7.1 with the same settings, still naming 0.6.3 as running. The
    // layout found before the first switch must therefore still work after current has moved.
    for (bool legacy : { false, true }) {
        std::string version = legacy ? "0.7.1" : "0.7.0";
        publish(version, make_release(version, keys, legacy));
        auto outcome = run_update(running);
        ASSERT_FALSE(outcome.is_error()) << outcome.error().message();
        EXPECT_EQ(outcome.value(), version);
        EXPECT_EQ(fs::read_symlink(prefix / "current"), version);
        EXPECT_EQ(
            read_file(prefix / "current" / "resources" / "anim" / "note.txt"), "clips go here");
        EXPECT_EQ(read_file(prefix / "0.6.3" / "quillmoss"), "#!/bin/sh\necho old\n")
            << "the running version stays";
    }
    std::set<std::string> top;
    for (auto& entry : fs::directory_iterator(prefix))
        top.insert(entry.path().filename().string());
    // Exactly these four entries must remain; no staging folder or downloaded archive may be left
    // under the prefix.
    EXPECT_EQ(top, (std::set<std::string> { "0.6.3", "0.7.0", "0.7.1", "current" }))
        << "nothing left behind";
}

TEST_F(UpdateTest, no_newer_version_and_a_downgrade_install_nothing_and_download_nothing)
{
    auto release = make_release("0.6.0", keys);
    // "0.6.3" equals the running version, "0.6.0" is older and "0.6.3-rc.1" comes before 0.6.3.
    // None is newer, so the archive must never be fetched.
    for (std::string version : { "0.6.3", "0.6.0", "0.6.3-rc.1" }) {
        publish(version, release);
        auto outcome = run_update(settings());
        ASSERT_FALSE(outcome.is_error()) << outcome.error().message();
        EXPECT_FALSE(outcome.value()) << version;
    }
    EXPECT_EQ(server.count("/files/release.tar.gz"), 0u);
    EXPECT_EQ(fs::read_symlink(prefix / "current"), "0.6.3");
}

TEST_F(UpdateTest, a_release_that_fails_its_checks_leaves_the_install_exactly_as_it_was)
{
    auto before = install_listing();
    auto other_keys = home.path() / "other-keys";
    fs::create_directories(other_keys);
    make_key(other_keys);

    struct Case {
        const char* what;
        std::function<void()> stage;
        std::string error_start;
    };
    // Each case republishes over the same server paths. Every failure must leave the install
    // exactly as the listing taken before all cases.
    std::vector<Case> cases {
        { "tampered archive",
            [&] {
                auto release = make_release("0.7.0", keys);
                auto bytes = read_file(release.archive);
                // Flipping one bit in the middle of the archive after signing makes the file
                // signature fail.
                bytes[bytes.size() / 2] ^= 0x20;
                write_file(release.archive, bytes);
                publish("0.7.0", release);
            },
            "更新包签名校验失败：the signature does not match the file" },
        { "signed with another key", [&] { publish("0.7.0", make_release("0.7.0", other_keys)); },
            "更新包签名校验失败：the signature was made with another key" },
        { "trusted comment changed",
            [&] {
                auto release = make_release("0.7.0", keys);
                auto at = release.signature.find("quillmoss 0.7.0");
                // The first nine characters of the trusted comment, "quillmoss", are overwritten
                // in the signature file, so the comment no longer matches its own signature.
                release.signature.replace(at, 9, "something");
                publish("0.7.0", release);
            },
            "更新包签名校验失败：the trusted comment's signature does not match" },
        { "a signature that names no version",
            [&] {
                auto release = make_release("0.7.0", keys);
                release.signature = sign(release.archive, keys, false, "quillmoss release");
                publish("0.7.0", release);
            },
            "更新包签名校验失败：the trusted comment \"quillmoss release\" names no version" },
        { "an entry leaving its folder",
            [&] {
                auto archive = home.path() / "evil.tar.gz";
                // The archive is written with Python's tarfile so that it can hold an entry named
                // "../escaped" beside a valid program.
                auto script = "import tarfile, io\n"
                              "t = tarfile.open('"
                    + archive.string()
                    + "', 'w:gz')\n"
                      "def add(name, data):\n"
                      "    info = tarfile.TarInfo(name); info.size = len(data); info.mode = 0o755\n"
                      "    t.addfile(info, io.BytesIO(data))\n"
                      "add('quillmoss', b'#!/bin/sh\\n')\n"
                      "add('../escaped', b'out')\n"
                      "t.close()\n";
                EXPECT_TRUE(must_run({ "python3", "-c", script }).success());
                publish("0.7.0", { archive, sign(archive, keys) });
            },
            "更新包无效：the entry ../escaped would land outside its folder" },
        { "a link pointing out",
            [&] {
                auto tree = home.path() / "linked";
                fs::create_directories(tree);
                write_file(tree / "quillmoss", "#!/bin/sh\n", executable);
                // A relative link that climbs out of the extraction folder. The error names it
                // "./passwd" because tar stored it under "./".
                fs::create_symlink("../../../etc/passwd", tree / "passwd");
                auto archive = home.path() / "linked.tar.gz";
                EXPECT_TRUE(must_run({ "tar", "-czf", archive.string(), "-C", tree.string(), "." })
                                .success());
                publish("0.7.0", { archive, sign(archive, keys) });
            },
            "更新包无效：the link ./passwd points outside its folder" },
        { "no program inside",
            [&] {
                auto tree = home.path() / "empty-tree";
                fs::create_directories(tree);
                write_file(tree / "readme", "nothing");
                auto archive = home.path() / "empty.tar.gz";
                EXPECT_TRUE(must_run({ "tar", "-czf", archive.string(), "-C", tree.string(), "." })
                                .success());
                publish("0.7.0", { archive, sign(archive, keys) });
            },
            "更新包无效：it holds no program file quillmoss" },
        { "not an archive",
            [&] {
                // Only the prefix is checked, since the archive reader's own message follows it.
                auto archive = home.path() / "plain.bin";
                write_file(archive, "just some bytes, not a tar file at all");
                publish("0.7.0", { archive, sign(archive, keys) });
            },
            "更新包无效：" },
    };
    for (auto& c : cases) {
        c.stage();
        auto outcome = run_update(settings());
        ASSERT_TRUE(outcome.is_error()) << c.what;
        EXPECT_TRUE(outcome.error().message().starts_with(c.error_start))
            << c.what << ": " << outcome.error().message();
        EXPECT_EQ(install_listing(), before) << c.what;
    }
    // After all cases, nothing named "escaped" may exist beside the prefix, in the temporary home.
    EXPECT_FALSE(fs::exists(prefix.parent_path() / "escaped"));
}

TEST_F(UpdateTest, a_signed_release_is_installed_only_as_the_version_it_was_signed_as)
{
    // Two real releases; the manifest, which nobody signs, offers each under another number.
    auto older = make_release("0.6.0", keys);
    auto newer = make_release("0.7.0", keys);
    auto before = install_listing();
    struct Case {
        const char* offered;
        const Release* release;
        std::string error;
    };
    // Both releases are offered as 0.9.0, newer than the running 0.6.3, so the refusal can only
    // come from the version in the signature.
    for (auto& c :
        { Case { "0.9.0", &older, "the release is signed as 0.6.0, not as the offered 0.9.0" },
            Case {
                "0.9.0", &newer, "the release is signed as 0.7.0, not as the offered 0.9.0" } }) {
        publish(c.offered, *c.release);
        auto outcome = run_update(settings());
        ASSERT_TRUE(outcome.is_error()) << c.error;
        EXPECT_EQ(outcome.error().message(), "更新包签名校验失败：" + c.error);
        EXPECT_EQ(install_listing(), before) << c.error;
    }

    publish("0.7.0", newer);
    auto installed = run_update(settings());
    ASSERT_FALSE(installed.is_error()) << installed.error().message();
    EXPECT_EQ(installed.value(), "0.7.0");

    // The same older release replayed to the version now running: refused, "current" stays.
    auto running = settings();
    // This pretends the 0.7.0 just installed is running. Offering the signed 0.6.0 archive as
    // 0.8.0 must fail, so an old release cannot pass as an upgrade.
    running.current_version = "0.7.0";
    running.program = prefix / "0.7.0" / "quillmoss";
    running.install = find_install_layout(running.program);
    publish("0.8.0", older);
    auto replayed = run_update(running);
    ASSERT_TRUE(replayed.is_error());
    EXPECT_EQ(replayed.error().message(),
        "更新包签名校验失败：the release is signed as 0.6.0, not as the offered 0.8.0");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), "0.7.0");
}

TEST(SignedReleaseVersion, the_trusted_comment_names_the_version_after_the_programs_name)
{
    EXPECT_EQ(signed_release_version("quillmoss 0.7.0"), "0.7.0");
    // Leading whitespace and a tab are accepted, the "v" is kept, and anything after the version
    // is ignored.
    EXPECT_EQ(signed_release_version("  quillmoss\tv1.2.3-rc.1 linux-x86_64"), "v1.2.3-rc.1");
    // Nothing is returned for a missing version token, a name joined to the version, minisign's
    // default trusted-comment form, or another program name.
    for (auto none : { "", "quillmoss", "quillmoss   ", "quillmoss-0.7.0",
             "timestamp:1 file:a hashed", "other 0.7.0" })
        EXPECT_FALSE(signed_release_version(none)) << none;
}

TEST_F(UpdateTest, a_failed_restart_leaves_current_at_a_version_that_starts_and_the_pet_says_so)
{
    // A new version whose program cannot be executed (no "#!", no ELF header): the exec fails.
    publish("0.7.0", make_release("0.7.0", keys, false, "only text, not a program\n"));
    Runtime runtime(1, 2);
    ManagedStates states;
    platform::headless::HeadlessShell shell;
    // The headless shell records the pet's messages as "pbp-command" events, which are read back
    // below.
    AppHandle app { &shell, &states, &runtime };
    install_updater(app, settings());
    ::testing::internal::CaptureStderr();
    // 1 ms delays make the first check and the restart follow at once, and the hour between checks
    // keeps a second check from running.
    runtime.spawn(run_update_loop(app,
        { .first_check = std::chrono::milliseconds(1),
            .between_checks = std::chrono::hours(1),
            .before_restart = std::chrono::milliseconds(1) }));
    // Waits up to 60 seconds (6000 polls of 10 ms) for two messages: the upgrade notice and the
    // failed-restart notice.
    for (int i = 0; i < 6000 && shell.events_named("pbp-command").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runtime.stop();
    auto err = ::testing::internal::GetCapturedStderr();

    std::vector<std::string> said;
    for (auto& event : shell.events_named("pbp-command"))
        said.push_back(json::parse(event.payload).value().root().at("text").get<std::string>());
    EXPECT_EQ(said,
        (std::vector<std::string> { "🎉 已升级到 v0.7.0，马上重新回来～",
            "重启没成功：新版本 v0.7.0 启动不了，下次启动还是现在这个版本～" }));
    EXPECT_EQ(fs::read_symlink(prefix / "current"), "0.6.3") << "the next start runs what runs now";
    // The restart execs through the stable current/quillmoss path, so the error names that path,
    // not the 0.7.0 folder.
    EXPECT_NE(err.find("[updater] restart failed: cannot start "
                  + (prefix / "current" / "quillmoss").string() + ": Exec format error\n"),
        std::string::npos)
        << err;
}

TEST_F(UpdateTest, failures_before_the_download_say_what_stands_in_the_way)
{
    auto unreachable = settings();
    {
        // The server is destroyed at the end of this block, so nothing listens on the port its URL
        // names.
        UpdateServer closed;
        unreachable.endpoints = { closed.url("/pet/files/latest.json") };
    }
    auto no_host = settings();
    no_host.endpoints.clear();
    auto bad_key = settings();
    bad_key.pubkey = base64("untrusted comment: nothing\nnot a key\n");
    auto not_installed = settings();
    // Without an install layout, the settings stand for a program outside the prefix, version
    // folder and current link arrangement.
    not_installed.install.reset();
    auto broken_manifest = settings();

    publish("0.7.0", make_release("0.7.0", keys));
    struct Case {
        const char* what;
        UpdateSettings settings;
        std::string error_start;
    };
    // The not-installed message already names v0.7.0, so that case reads the manifest and fails
    // before any download.
    std::vector<Case> cases {
        { "unreachable server", unreachable, "检查更新失败：" },
        { "no update host", no_host, "这个版本没有设置更新服务器，不会检查更新" },
        { "a key that is no key", bad_key, "更新公钥无效：" },
        { "not an updatable install", not_installed,
            "发现新版本 v0.7.0，但这个安装不能自动更新：程序 " },
    };
    for (auto& c : cases) {
        auto outcome = run_update(c.settings);
        ASSERT_TRUE(outcome.is_error()) << c.what;
        EXPECT_TRUE(outcome.error().message().starts_with(c.error_start))
            << c.what << ": " << outcome.error().message();
    }
    // This manifest parses but offers no platforms, so the failure comes before the archive is
    // requested.
    server.set("/pet/files/latest.json", "{\"version\": \"0.7.0\", \"platforms\": {}}");
    auto outcome = run_update(broken_manifest);
    ASSERT_TRUE(outcome.is_error());
    EXPECT_EQ(
        outcome.error().message(), "更新清单无效：the manifest offers nothing for linux-x86_64");
    EXPECT_EQ(server.count("/files/release.tar.gz"), 0u);
}

TEST_F(UpdateTest, a_read_only_install_is_not_updated)
{
    publish("0.7.0", make_release("0.7.0", keys));
    // The test binary reruns itself as the helper in run mode, inside a private mount namespace
    // where the prefix is bind-mounted read-only onto itself.
    auto self = running_program().value();
    std::string script
        = "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" \"$1\" && exec \"$2\"";
    auto outcome = run(Command { .argv = { "unshare", "--mount", "--", "sh", "-c", script, "sh",
                                     prefix.string(), self.string() },
                           .env_overrides = { { "QM_UPDATE_HELPER", "run" },
                               { "QM_UPDATE_ENDPOINT", settings().endpoints[0] },
                               { "QM_UPDATE_PUBKEY", pubkey(keys) },
                               { "QM_INSTALL_PROGRAM", program.string() } } },
        std::chrono::seconds(60));
    ASSERT_FALSE(outcome.is_error());
    // Any other output means the namespace or the mounts could not be set up, so the test is
    // skipped rather than failed.
    if (!outcome.value().out.starts_with("error: ")
        && !outcome.value().out.starts_with("installed: "))
        GTEST_SKIP() << "no private mount namespace here: " << outcome.value().err;
    EXPECT_TRUE(outcome.value().out.starts_with(
        "error: 发现新版本 v0.7.0，但这个安装不能自动更新：安装目录 " + prefix.string()
        + " 不可写"))
        << outcome.value().out;
    EXPECT_EQ(fs::read_symlink(prefix / "current"), "0.6.3");
}

TEST_F(UpdateTest, an_install_that_the_package_manager_owns_is_not_updated)
{
    publish("0.7.0", make_release("0.7.0", keys));
    // A dpkg-query that claims every file, first on PATH.
    auto bin = home.path() / "bin";
    fs::create_directories(bin);
    // The fake prints a package line for whatever path it is asked about, so every file looks
    // owned by a package.
    write_file(bin / "dpkg-query", "#!/bin/sh\necho \"quillmoss: $2\"\n", executable);
    std::string saved_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    auto outcome = run_update(settings());
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_TRUE(outcome.is_error());
    EXPECT_EQ(outcome.error().message(),
        "发现新版本 "
        "v0.7.0，但这个安装不能自动更新：它由系统的软件包管理器安装，请用软件包管理器更新");
    EXPECT_EQ(server.count("/files/release.tar.gz"), 0u);
}

TEST_F(UpdateTest, a_manual_check_during_a_running_update_joins_it_instead_of_downloading_again)
{
    // The 700 ms delay on the archive keeps the first download open long enough for the second
    // check to start.
    publish("0.7.0", make_release("0.7.0", keys), std::chrono::milliseconds(700));
    Runtime runtime(2, 4);
    auto updater = std::make_shared<Updater>(settings());
    std::promise<UpdateOutcome> first;
    std::promise<UpdateOutcome> second;
    auto check = [](std::shared_ptr<Updater> updater, Runtime* runtime,
                     std::promise<UpdateOutcome>* out) -> boost::asio::awaitable<void> {
        out->set_value(co_await updater->check_and_install(*runtime));
    };
    runtime.spawn(check(updater, &runtime, &first));
    // Polls the server log until the archive has been requested, so the second check starts only
    // once the first download is under way.
    while (server.count("/files/release.tar.gz") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    runtime.spawn(check(updater, &runtime, &second));
    auto a = first.get_future().get();
    auto b = second.get_future().get();
    ASSERT_FALSE(a.is_error() || b.is_error());
    EXPECT_EQ(a.value(), "0.7.0");
    EXPECT_EQ(b.value(), "0.7.0");
    // One archive request and one manifest request in total show that the second check joined the
    // first instead of running its own.
    EXPECT_EQ(server.count("/files/release.tar.gz"), 1u);
    EXPECT_EQ(server.count("/pet/files/latest.json"), 1u);
    runtime.stop();
}

TEST_F(UpdateTest, the_manual_check_answers_up_to_date_or_the_updaters_error)
{
    Runtime runtime(1, 2);
    ManagedStates states;
    AppHandle app { nullptr, &states, &runtime };
    auto ask = [](AppHandle app,
                   std::promise<Result<std::string>>* out) -> boost::asio::awaitable<void> {
        out->set_value(co_await check_update_now(app));
    };
    auto answer = [&] {
        std::promise<Result<std::string>> result;
        runtime.spawn(ask(app, &result));
        return result.get_future().get();
    };
    // Before install_updater is called nothing is registered, and the answer is the same no-host
    // message a build without endpoints gives.
    EXPECT_EQ(answer().error().message(), "这个版本没有设置更新服务器，不会检查更新")
        << "no updater at all";

    install_updater(app, settings());
    publish("0.6.3", make_release("0.6.3", keys));
    // The up-to-date answer is returned as JSON text, hence the quotes inside the string.
    EXPECT_EQ(answer().value(), "\"已经是最新版啦\"");
    // Breaking the manifest afterwards shows that the updater's own error is passed through
    // unchanged.
    server.set("/pet/files/latest.json", "not json");
    EXPECT_TRUE(answer().error().message().starts_with("更新清单无效：the manifest is not JSON"));
    runtime.stop();
}

TEST_F(UpdateTest, the_background_loop_writes_one_line_when_the_server_is_unreachable)
{
    auto unreachable = settings();
    {
        UpdateServer closed;
        unreachable.endpoints = { closed.url("/pet/files/latest.json") };
    }
    Runtime runtime(1, 2);
    ManagedStates states;
    AppHandle app { nullptr, &states, &runtime };
    install_updater(app, unreachable);
    ::testing::internal::CaptureStderr();
    runtime.spawn(run_update_loop(app,
        { .first_check = std::chrono::milliseconds(1), .between_checks = std::chrono::hours(1) }));
    // With a 1 ms first check and an hour between checks, exactly one attempt fits in this second,
    // so exactly one stderr line is expected.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    runtime.stop();
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[updater] background update failed: 检查更新失败：")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(UpdateTest, the_background_loop_of_a_build_without_update_host_ends_at_once)
{
    auto no_host = settings();
    no_host.endpoints.clear();
    Runtime runtime(1, 1);
    ManagedStates states;
    AppHandle app { nullptr, &states, &runtime };
    install_updater(app, no_host);
    std::promise<void> ended;
    auto loop = [](AppHandle app, std::promise<void>* ended) -> boost::asio::awaitable<void> {
        // With no endpoints, the loop must return without waiting out its one-hour first check and
        // without a single request to the server.
        co_await run_update_loop(app, { .first_check = std::chrono::hours(1) });
        ended->set_value();
    };
    runtime.spawn(loop(app, &ended));
    ended.get_future().get();
    EXPECT_TRUE(server.requests().empty());
    runtime.stop();
}

TEST_F(UpdateTest,
    after_a_manual_update_the_program_restarts_into_the_new_version_through_the_stable_link)
{
    publish("0.7.0", make_release("0.7.0", keys));
    auto answer_file = home.path() / "answer.txt";
    // The test binary reruns itself as the helper in check mode. After a restart its process is
    // replaced by the new version's script, which writes the answer file.
    auto outcome = run(
        Command { .argv = { running_program().value().string() },
            .env_overrides
            = { { "QM_UPDATE_HELPER", "check" }, { "QM_UPDATE_ENDPOINT", settings().endpoints[0] },
                { "QM_UPDATE_PUBKEY", pubkey(keys) }, { "QM_INSTALL_PROGRAM", program.string() },
                { "QM_ANSWER_FILE", answer_file.string() } } },
        std::chrono::seconds(60));
    ASSERT_FALSE(outcome.is_error());
    EXPECT_EQ(outcome.value().out, "\"已更新到 v0.7.0，马上自动重启～\"\n") << outcome.value().err;
    // An exit code of 3 would mean the helper's wait ran out with no restart.
    EXPECT_EQ(outcome.value().exit_code, 0) << "the helper gave up waiting for the restart";

    auto answer = read_file(answer_file);
    EXPECT_NE(answer.find("version 0.7.0\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("program " + (prefix / "current" / "quillmoss").string() + "\n"),
        std::string::npos)
        << answer;
    // The helper leaves a listening socket without close-on-exec, so the absence of any "socket:"
    // line means it did not reach the new program.
    EXPECT_EQ(answer.find("socket:"), std::string::npos) << "a descriptor survived the restart:\n"
                                                         << answer;
}

TEST(Minisign, a_key_setting_must_be_base64_of_a_minisign_public_key)
{
    EXPECT_TRUE(minisign::parse_public_key_setting("").is_error());
    EXPECT_TRUE(minisign::parse_public_key_setting("not base64!").is_error());
    // The base64 lines here decode to only three bytes each, which is too short for a signature.
    EXPECT_TRUE(minisign::parse_signature("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n")
                    .is_error());
}

TEST(InstallLayout, only_a_program_inside_the_folder_that_current_points_at_is_an_updatable_install)
{
    TempHome home;
    auto root = home.path() / "install";
    fs::create_directories(root / "1.0.0");
    fs::create_directories(root / "0.9.0");
    ASSERT_FALSE(files::write_atomically(root / "1.0.0" / "quillmoss", "x").is_error());
    ASSERT_FALSE(files::write_atomically(root / "0.9.0" / "quillmoss", "x").is_error());
    fs::create_symlink("1.0.0", root / "current");

    auto layout = find_install_layout(root / "current" / "quillmoss");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->root, root);
    EXPECT_EQ(layout->stable_program(), root / "current" / "quillmoss");
    // A program in the folder current points at maps to its path through the link, while any other
    // path is returned unchanged.
    EXPECT_EQ(program_to_start(root / "1.0.0" / "quillmoss"), root / "current" / "quillmoss");
    // Only a program inside the folder current points at counts as an updatable install; another
    // version's folder or a system path does not.
    EXPECT_FALSE(find_install_layout(root / "0.9.0" / "quillmoss")) << "not the current version";
    EXPECT_EQ(program_to_start(root / "0.9.0" / "quillmoss"), root / "0.9.0" / "quillmoss");
    EXPECT_FALSE(find_install_layout("/usr/bin/sh"));
}

}
}
