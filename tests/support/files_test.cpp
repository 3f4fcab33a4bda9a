/*
 * Tests the file helpers: atomic whole-file writes through a temporary, reads that tell a missing
 * file from an unreadable one, moving unreadable files aside, the option-driven writer, and the
 * clean-up of leftover temporaries. Atomic writes create missing parent folders, give the owner
 * alone access, and leave only the final file, even when the disk fills. A process-wide listener
 * hears each failed save. Each test uses its own temporary home, and a disk limit forces failures.
 * A forked child stands in for a save that was killed.
 */
#include "common/disk_limit.h"
#include "common/temp_home.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(Files, a_save_replaces_the_whole_file_and_leaves_no_temporary_behind)
{
    qm::testing::TempHome home;
    // The parent folders do not exist yet, so the write must create them.
    auto path = home.path() / "made/on/demand/state.json";
    ASSERT_FALSE(qm::files::write_atomically(path, "first, and longer").is_error());
    ASSERT_FALSE(qm::files::write_atomically(path, "second").is_error());
    EXPECT_EQ(*qm::files::read_if_exists(path).value(), "second");
    // A single entry in the folder shows that no temporary was left beside the file.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator {}), 1);
}

TEST(Files, a_missing_file_reads_as_nothing_and_an_unreadable_one_as_an_error)
{
    qm::testing::TempHome home;
    auto missing = qm::files::read_if_exists(home.path() / "absent.json");
    ASSERT_FALSE(missing.is_error());
    // A missing file is a success that holds no text.
    EXPECT_FALSE(missing.value().has_value());

    auto folder = home.path() / "a-folder";
    fs::create_directories(folder);
    // A folder at the path is an error, not "nothing".
    EXPECT_TRUE(qm::files::read_if_exists(folder).is_error());
}

TEST(Files, a_failed_save_keeps_the_old_file)
{
    // Root ignores the folder's write bit, so the failure this test needs would not happen.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    qm::testing::TempHome home;
    auto path = home.path() / "state.json";
    ASSERT_FALSE(qm::files::write_atomically(path, "old").is_error());
    ::chmod(home.path().c_str(), 0500);
    // The folder is read-only, so the save fails without touching the old file.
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
        // The returned path holds the moved file and the original is gone. The second round must
        // get a different name, because both copies remain.
        auto aside = qm::files::move_aside_unreadable(path);
        ASSERT_FALSE(aside.is_error());
        EXPECT_EQ(*qm::files::read_if_exists(aside.value()).value(), contents);
        EXPECT_FALSE(fs::exists(path));
    }
    // Two entries remain: one copy set aside for each round.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator {}), 2);
}

TEST(Files, a_full_disk_fails_the_save_keeps_the_old_file_and_leaves_no_temporary)
{
    qm::testing::TempHome home;
    auto path = home.path() / "state.json";
    ASSERT_FALSE(qm::files::write_atomically(path, "old").is_error());
    {
        qm::testing::DiskLimit full(64);
        // 100 bytes exceed the 64-byte limit.
        EXPECT_TRUE(qm::files::write_atomically(path, std::string(100, 'n')).is_error());
    }
    EXPECT_EQ(*qm::files::read_if_exists(path).value(), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator {}), 1);
}

TEST(Files, every_failed_save_is_heard_with_what_it_was_saving_and_a_good_one_is_not)
{
    qm::testing::TempHome home;
    std::vector<std::string> heard;
    // The listener receives the file's path and error for each failed save.
    qm::files::listen_for_save_failures([&](const fs::path& path, const qm::Error& error) {
        heard.push_back(path.filename().string() + ": " + error.message());
    });
    auto blocked = home.path() / "a-file";
    ASSERT_FALSE(qm::files::write_atomically(blocked, "not a folder").is_error());
    {
        qm::testing::DiskLimit full(64);
        EXPECT_TRUE(qm::files::write_atomically(home.path() / "full.json", std::string(100, 'n'))
                        .is_error());
    }
    // The parent is a regular file, so the save cannot make its folder.
    EXPECT_TRUE(qm::files::write_atomically(blocked / "inside.json", "{}").is_error());
    ASSERT_FALSE(qm::files::write_atomically(home.path() / "fine.json", "{}").is_error());
    // An empty function clears the listener, so the failure after it must not be heard.
    qm::files::listen_for_save_failures({});
    EXPECT_TRUE(qm::files::write_atomically(blocked / "unheard.json", "{}").is_error());

    // Only the two failures made while listening are heard, in order. The full-disk message starts
    // with "cannot " and the other with "cannot save".
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0].starts_with("full.json: cannot ")) << heard[0];
    EXPECT_TRUE(heard[1].starts_with("inside.json: cannot save")) << heard[1];
}

TEST(Files, an_unreadable_file_is_moved_aside_before_the_first_write_over_it)
{
    qm::testing::TempHome home;
    auto path = home.path() / "ui.json";
    // Text that starts with "{" counts as readable.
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
    // "garbage" fails the check, so it is moved aside before "{3}" is written.
    ASSERT_FALSE(qm::files::write_keeping_unreadable(path, "{3}", readable).is_error());
    fs::remove(path);
    fs::create_directories(path / "inside");
    // A folder at the path also counts as unreadable and is moved aside whole.
    ASSERT_FALSE(qm::files::write_keeping_unreadable(path, "{4}", readable).is_error());
    EXPECT_EQ(*qm::files::read_if_exists(path).value(), "{4}");
    // There are two copies aside: one holds "garbage" and the other is the folder with its
    // "inside" subfolder.
    ASSERT_EQ(asides().size(), 2u);
    bool kept_text = false, kept_folder = false;
    for (auto& name : asides()) {
        kept_folder |= fs::is_directory(home.path() / name / "inside");
        auto text = qm::files::read_if_exists(home.path() / name);
        kept_text |= !text.is_error() && text.value() == "garbage";
    }
    EXPECT_TRUE(kept_text && kept_folder);
}

mode_t mode_of(const fs::path& path)
{
    struct stat info { };
    // 07777 is returned when stat fails, and none of the expected modes below use that value.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

TEST(Files, the_writer_keeps_modes_links_and_backups_as_its_options_say)
{
    using qm::files::WriteOptions;
    using qm::files::WriteOutcome;
    struct Case {
        const char* what;
        // Nothing: no file before.
        std::optional<std::string> before;
        mode_t before_mode;
        WriteOptions options;
        std::string after;
        mode_t after_mode;
        WriteOutcome outcome;
        // Nothing: no backup.
        std::optional<std::string> backup;
        mode_t backup_mode;
    };
    // Default options write mode 0600 over any earlier mode and keep no backup.
    const WriteOptions defaults;
    WriteOptions keep_absent;
    // Existing::Keep leaves alone a file that is already there.
    keep_absent.existing = qm::files::Existing::Keep;
    WriteOptions client;
    client.mode = 0644;
    // These options keep an existing file's mode through a 07777 mask, skip unchanged text, and
    // copy the old file to a ".bak" backup.
    client.existing_mode_mask = 07777;
    client.skip_if_unchanged = true;
    client.backup_suffix = ".bak";
    WriteOptions secret = client;
    secret.mode = 0600;
    // The 0700 mask keeps only the owner's bits of the existing mode: 0644 & 0700 = 0600.
    secret.existing_mode_mask = 0700;
    // In the unchanged case the earlier backup survives with the 0600 that write_atomically gave
    // it. The last case reports Written because the mode had to change, even though the text did
    // not.
    const Case cases[] = {
        { "a state file is the owner's alone", "old", 0644, defaults, "new", 0600,
            WriteOutcome::Written, std::nullopt, 0 },
        { "only if absent, over nothing", std::nullopt, 0, keep_absent, "new", 0600,
            WriteOutcome::Written, std::nullopt, 0 },
        { "only if absent, over a file", "old", 0640, keep_absent, "old", 0640, WriteOutcome::Kept,
            std::nullopt, 0 },
        { "a client's file keeps its mode, and so does its backup", "old", 0664, client, "new",
            0664, WriteOutcome::Written, "old", 0664 },
        { "a new client file has no backup", std::nullopt, 0, client, "new", 0644,
            WriteOutcome::Written, std::nullopt, 0 },
        { "the same text again writes nothing and keeps the backup", "same", 0640, client, "same",
            0640, WriteOutcome::Unchanged, "what the user had", 0600 },
        { "a secret narrows the file and its backup", "old", 0644, secret, "new", 0600,
            WriteOutcome::Written, "old", 0600 },
        { "a secret narrows the file even when its text stays", "same", 0644, secret, "same", 0600,
            WriteOutcome::Written, "same", 0600 },
    };
    for (const auto& c : cases) {
        qm::testing::TempHome home;
        auto path = home.path() / "config";
        auto backup = home.path() / "config.bak";
        if (c.before) {
            ASSERT_FALSE(qm::files::write_atomically(path, *c.before).is_error());
            ::chmod(path.c_str(), c.before_mode);
        }
        // Only that case needs an earlier backup, to show that it survives.
        if (std::string_view(c.what).starts_with("the same text")) {
            ASSERT_FALSE(qm::files::write_atomically(backup, "what the user had").is_error());
        }
        // The Kept case writes "new" too: the old text stays.
        auto outcome = qm::files::write_file(path, c.after == "old" ? "new" : c.after, c.options);
        ASSERT_FALSE(outcome.is_error()) << c.what << ": " << outcome.error().message();
        EXPECT_EQ(outcome.value(), c.outcome) << c.what;
        EXPECT_EQ(qm::files::read_if_exists(path).value(), c.after) << c.what;
        EXPECT_EQ(mode_of(path), c.after_mode) << c.what;
        auto kept = qm::files::read_if_exists(backup);
        ASSERT_FALSE(kept.is_error());
        EXPECT_EQ(kept.value(), c.backup) << c.what;
        if (c.backup) {
            EXPECT_EQ(mode_of(backup), c.backup_mode) << c.what;
        }
        // Nothing but the file and its backup is left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator {}),
            1 + (c.backup ? 1 : 0))
            << c.what;
    }
}

TEST(Files, a_write_through_links_replaces_the_final_target_and_keeps_the_links)
{
    qm::testing::TempHome home;
    auto real = home.path() / "dotfiles/config";
    ASSERT_FALSE(qm::files::write_atomically(real, "old").is_error());
    // Two relative links: config points to middle, which points to dotfiles/config.
    fs::create_symlink("dotfiles/config", home.path() / "middle");
    fs::create_symlink("middle", home.path() / "config");
    qm::files::WriteOptions options;
    options.through_links = true;
    // With through_links the write follows the chain and replaces only the final file.
    ASSERT_FALSE(qm::files::write_file(home.path() / "config", "new", options).is_error());
    EXPECT_TRUE(fs::is_symlink(home.path() / "config"));
    EXPECT_TRUE(fs::is_symlink(home.path() / "middle"));
    EXPECT_EQ(qm::files::read_if_exists(real).value(), "new");

    // A folder at the end of the links is not replaced.
    fs::remove(real);
    fs::create_directories(real);
    // A folder at the end of the chain is an error, and it stays a folder.
    EXPECT_TRUE(qm::files::write_file(home.path() / "config", "new", options).is_error());
    EXPECT_TRUE(fs::is_directory(real));
}

TEST(Files, with_the_instance_lock_held_every_leftover_temporary_of_ours_is_removed)
{
    qm::testing::TempHome home;
    auto data = home.path() / "data";
    // A save killed mid-write whose process nobody has reaped yet: a zombie still has its id.
    int ready[2];
    // The pipe lets the parent wait until the child's temporary is on disk. The child then blocks
    // until it is killed.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t zombie = ::fork();
    if (zombie == 0) {
        // The name follows the pattern the clean-up removes: the base name, ".tmp-", a process id
        // and a counter, here the child's own id.
        auto name = "petstate.json.tmp-" + std::to_string(::getpid()) + "-3";
        (void)qm::files::write_atomically(data / name, "half");
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(zombie, SIGKILL);
    // Waits until it has died, without reaping it.
    siginfo_t info {};
    // WNOWAIT leaves the child a zombie, so its id is still taken when the clean-up runs.
    ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);

    // Removed regardless of process state: json names in the folder or its subfolders with
    // "tmp-<digits>-<digits>", or with "new-" and six characters.
    std::vector<std::string> left {
        // An earlier process that had the id this one has now (a container started again).
        "ui.json.tmp-" + std::to_string(::getpid()) + "-0",
        // A process that is alive, yet cannot be saving here while we hold the lock.
        "ui.json.tmp-" + std::to_string(::getppid()) + "-7",
        "mcp.json.new-a1B2c3",
        "skins/jelly/draft-manifest.json.tmp-12-0",
    };
    // Each kept name differs from a removed one in a single point: a ".txt" base, no counter, a
    // non-numeric id, a three-character "new-" suffix, a ".bak" after the counter, or no suffix at
    // all.
    std::vector<std::string> kept { "notes.txt.tmp-12-1", "petstate.json.tmp-12",
        "petstate.json.tmp-x-1", "mcp.json.new-abc", "petstate.json", "ui.json.tmp-12-1.bak" };
    for (auto& name : left)
        ASSERT_FALSE(qm::files::write_atomically(data / name, "x").is_error());
    for (auto& name : kept)
        ASSERT_FALSE(qm::files::write_atomically(data / name, "x").is_error());
    // The child's temporary joins the list only now, because it already exists.
    left.push_back("petstate.json.tmp-" + std::to_string(zombie) + "-3");
    // A folder with a temporary's name is kept.
    fs::create_directories(data / "winpos.json.tmp-12-1");
    // What a link points at is not ours to tidy.
    auto elsewhere = home.path() / "elsewhere/ui.json.tmp-12-2";
    ASSERT_FALSE(qm::files::write_atomically(elsewhere, "x").is_error());
    // The link leads outside the data folder, and the clean-up must not follow it.
    fs::create_directory_symlink(elsewhere.parent_path(), data / "link");

    // The result is the number of entries removed.
    EXPECT_EQ(qm::files::remove_leftover_temporaries(data), left.size());
    for (auto& name : left)
        EXPECT_FALSE(fs::exists(data / name)) << name;
    for (auto& name : kept)
        EXPECT_TRUE(fs::exists(data / name)) << name;
    EXPECT_TRUE(fs::is_directory(data / "winpos.json.tmp-12-1"));
    EXPECT_TRUE(fs::exists(elsewhere));
    // A missing folder removes nothing and is not an error.
    EXPECT_EQ(qm::files::remove_leftover_temporaries(home.path() / "absent"), 0u);
    ::waitpid(zombie, nullptr, 0);
}

TEST(Files, the_clean_up_never_takes_the_temporary_of_a_save_in_flight)
{
    qm::testing::TempHome home;
    auto path = home.path() / "petstate.json";
    std::atomic<bool> saving { true };
    int failures = 0;
    // 400 saves run on another thread while the main thread repeats the clean-up as fast as it
    // can.
    std::thread saver([&] {
        for (int i = 0; i < 400; ++i)
            failures += qm::files::write_atomically(path, std::to_string(i)).is_error();
        saving = false;
    });
    std::size_t removed = 0;
    while (saving)
        removed += qm::files::remove_leftover_temporaries(home.path());
    saver.join();
    EXPECT_EQ(failures, 0);
    // No save failed and nothing was removed. The clean-up told this process's saves in flight
    // from leftovers, even though their names carry this process's id.
    EXPECT_EQ(removed, 0u);
    // The last of the 400 writes is the one on disk.
    EXPECT_EQ(*qm::files::read_if_exists(path).value(), "399");
}

TEST(Files, saved_files_and_the_copies_kept_aside_are_the_owners_alone)
{
    qm::testing::TempHome home;
    auto mode = [](const fs::path& path) {
        struct stat info { };
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    };
    auto path = home.path() / "memories.json";
    ASSERT_FALSE(qm::files::write_atomically(path, "[]").is_error());
    // A new file is created with mode 0600.
    EXPECT_EQ(mode(path), 0600u);

    // Written readable for all by an older build: a rewrite, or tightening it, makes it private.
    ::chmod(path.c_str(), 0644);
    // Rewriting a 0644 file brings it back to 0600.
    ASSERT_FALSE(qm::files::write_atomically(path, "[1]").is_error());
    EXPECT_EQ(mode(path), 0600u);
    ::chmod(path.c_str(), 0664);
    ASSERT_FALSE(qm::files::restrict_to_owner(path).is_error());
    EXPECT_EQ(mode(path), 0600u);
    // An absent file is not an error for restrict_to_owner.
    EXPECT_FALSE(qm::files::restrict_to_owner(home.path() / "absent.json").is_error());

    ::chmod(path.c_str(), 0644);
    auto aside = qm::files::move_aside_unreadable(path);
    ASSERT_FALSE(aside.is_error());
    // A copy set aside from a 0644 file is also 0600.
    EXPECT_EQ(mode(aside.value()), 0600u);
}

}
