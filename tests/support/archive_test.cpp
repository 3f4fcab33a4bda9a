/*
 * Tests unpacking gzip tar archives into a folder; an empty result means success. A failure
 * carries a problem kind, the entry that caused it, and a detail text. The fixture writes the
 * archive bytes into a temporary home and extracts from there. Hostile archives must be refused
 * and must leave nothing outside the target. Ordinary trees unpack with only their permission bits
 * kept.
 */
#include "support/archive.h"

#include "common/tar_archive.h"
#include "common/temp_home.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::archive {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using Problem = ExtractFailure::Problem;

class ArchiveTest : public ::testing::Test {
protected:
    // Writes the bytes atomically and extracts from that path. A failed write is reported by the
    // expectation, but extraction still runs.
    std::optional<ExtractFailure> extract(const std::string& bytes, const fs::path& into)
    {
        auto path = home.path() / "archive.tar.gz";
        EXPECT_FALSE(files::write_atomically(path, bytes).is_error());
        return extract_tar(path, into);
    }

    testing::TempHome home;
};

TEST_F(ArchiveTest, files_folders_and_inner_links_unpack_with_their_rwx_bits_only)
{
    auto into = home.path() / "tree";
    fs::create_directories(into);
    // Reached through a link: the folder's own path may hold one.
    fs::create_directory_symlink(into, home.path() / "linked-tree");
    // The archive mixes a "." folder entry, a "./" prefix, a relative symlink and a hard link
    // naming an earlier file, and all of them must stay inside.
    auto failure = extract(testing::make_tar_gz({ { ".", TarEntry::Kind::Folder, "", 0755 },
                               { "./rt/bin/server", TarEntry::Kind::File, "#!/bin/sh\n", 04755 },
                               { "rt/lib.so", TarEntry::Kind::Symlink, "bin/server" },
                               { "rt/bin/hard", TarEntry::Kind::Hardlink, "rt/bin/server" } }),
        home.path() / "linked-tree");
    ASSERT_FALSE(failure) << failure->detail;
    EXPECT_EQ(files::read_if_exists(into / "rt/lib.so").value(), "#!/bin/sh\n");
    EXPECT_EQ(files::read_if_exists(into / "rt/bin/hard").value(), "#!/bin/sh\n");
    struct stat info { };
    ASSERT_EQ(::stat((into / "rt/bin/server").c_str(), &info), 0);
    // The archive asks for 04755 and the file gets 0755, so the set-id bit is dropped.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(ArchiveTest, a_hostile_archive_is_refused_whole_and_nothing_lands_outside)
{
    const std::string fine_program = "#!/bin/sh\n";
    struct Case {
        const char* what;
        std::string bytes;
        Problem problem;
        std::string entry;
    };
    auto tar = [](std::vector<TarEntry> entries) { return testing::make_tar_gz(entries); };
    // Each kind of entry maps to one problem kind: names that climb with "..", absolute names,
    // links whose target would leave the folder, an empty link target, a hard link outward, a
    // FIFO, and plain bytes. The entry field names the offending entry, and it is empty when the
    // archive itself cannot be read.
    const Case cases[] = {
        { "a name that climbs out", tar({ { "rt/../../evil", TarEntry::Kind::File, "x" } }),
            Problem::EntryOutside, "rt/../../evil" },
        { "a name above the folder", tar({ { "../evil", TarEntry::Kind::File, "x" } }),
            Problem::EntryOutside, "../evil" },
        { "a name after a good entry",
            tar({ { "quillmoss", TarEntry::Kind::File, fine_program, 0755 },
                { "../escaped", TarEntry::Kind::File, "out" } }),
            Problem::EntryOutside, "../escaped" },
        { "an absolute name", tar({ { "/tmp/quillmoss-evil", TarEntry::Kind::File, "x" } }),
            Problem::EntryOutside, "/tmp/quillmoss-evil" },
        { "a link that climbs out", tar({ { "rt/out", TarEntry::Kind::Symlink, "../../evil" } }),
            Problem::LinkOutside, "rt/out" },
        { "a link to an absolute path",
            tar({ { "rt/abs", TarEntry::Kind::Symlink, "/etc/passwd" } }), Problem::LinkOutside,
            "rt/abs" },
        { "a link beside the folder entry tar writes",
            tar({ { ".", TarEntry::Kind::Folder, "", 0755 },
                { "./quillmoss", TarEntry::Kind::File, fine_program, 0755 },
                { "./passwd", TarEntry::Kind::Symlink, "../../../etc/passwd" } }),
            Problem::LinkOutside, "./passwd" },
        { "a link with no target", tar({ { "rt/empty", TarEntry::Kind::Symlink, "" } }),
            Problem::LinkOutside, "rt/empty" },
        { "a hard link out", tar({ { "rt/hard", TarEntry::Kind::Hardlink, "../evil" } }),
            Problem::LinkOutside, "rt/hard" },
        { "a named pipe", tar({ { "rt/pipe", TarEntry::Kind::Fifo } }), Problem::UnsupportedEntry,
            "rt/pipe" },
        { "not an archive", "just some bytes, not a tar file at all", Problem::Unreadable, "" },
    };
    for (const auto& c : cases) {
        // Each case gets a fresh box with the target one level down, so an entry that climbs one
        // level would land in the box and be seen.
        auto box = home.path() / "box";
        fs::remove_all(box);
        auto into = box / "unpacked";
        fs::create_directories(into);
        auto failure = extract(c.bytes, into);
        ASSERT_TRUE(failure) << c.what;
        EXPECT_EQ(failure->problem, c.problem) << c.what << ": " << failure->detail;
        EXPECT_EQ(failure->entry, c.entry) << c.what;
        // Checks each place an escaping name from the cases would reach.
        EXPECT_FALSE(fs::exists(box / "evil")) << c.what;
        EXPECT_FALSE(fs::exists(box / "escaped")) << c.what;
        EXPECT_FALSE(fs::exists(home.path() / "evil")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/quillmoss-evil")) << c.what;
    }
}

TEST_F(ArchiveTest, an_archive_that_cannot_be_opened_says_the_systems_reason)
{
    auto into = home.path() / "tree";
    fs::create_directories(into);
    // The archive path does not exist, and the detail must be the system's text for that error.
    auto failure = extract_tar(home.path() / "nothing.tar.gz", into);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->problem, Problem::CannotOpen);
    EXPECT_EQ(failure->detail, "No such file or directory");
}

}
}
