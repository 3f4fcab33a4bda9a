/*
 * Unpacks a tar file into an existing folder with libarchive. It reads from a descriptor it opens
 * itself and writes entries through a disk writer. Each header is checked with stays_inside and
 * the entry-type rules. Its path, and any hard-link target, is then rewritten as absolute under
 * the canonical destination, and its data blocks are copied at their offsets. The first problem
 * ends extraction and is returned as an ExtractFailure; entries already written stay on disk.
 */
#include "support/archive.h"

#include "support/file_descriptor.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <system_error>

namespace qm::archive {

namespace fs = std::filesystem;

namespace {

using Problem = ExtractFailure::Problem;

// Deleters let every early return free the library handles.
struct ReadDeleter {
    void operator()(struct archive* reader) const { archive_read_free(reader); }
};
struct WriteDeleter {
    void operator()(struct archive* writer) const { archive_write_free(writer); }
};

// The library may set no message; a fixed text keeps detail non-empty.
std::string library_text(struct archive* handle)
{
    const char* text = archive_error_string(handle);
    return text ? text : "unknown error";
}

ExtractFailure failure(Problem problem, std::string entry, std::string detail = {})
{
    return { problem, std::move(entry), std::move(detail) };
}

// Relative, never above its start with "..", and not empty once "." parts are dropped.
bool stays_inside(const fs::path& relative)
{
    if (relative.empty() || relative.has_root_name() || relative.has_root_directory())
        return false;
    // Example: "a/../b" goes 1, 0, 1 and is inside; "../x" drops to -1 and is refused; "a/.." and
    // "./" end at 0 and are refused as naming the folder itself.
    int depth = 0;
    for (const auto& part : relative) {
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return depth > 0;
}

// "./", the folder itself.
bool is_the_folder_itself(const fs::path& name)
{
    auto normal = name.lexically_normal();
    return normal == "." || normal == "./";
}

}

std::optional<ExtractFailure> extract_tar(const fs::path& archive_path, const fs::path& destination)
{
    // Opened here so that a missing or unreadable file reports the system's own reason.
    FileDescriptor fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return failure(
            Problem::CannotOpen, {}, std::error_code(errno, std::generic_category()).message());

    std::error_code error;
    // Entries are written by absolute path below the folder: its own path must hold no link, or
    // the library's link check would refuse every entry.
    auto root = fs::canonical(destination, error);
    if (error)
        return failure(Problem::Unreadable, {}, destination.string() + ": " + error.message());

    // Declared after the descriptor, so the reader is done with it before it closes.
    std::unique_ptr<struct archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<struct archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer)
        return failure(Problem::Unreadable, {}, "the archive library could not start");
    // Only filters the library decodes itself: the "all" set would run outside programs.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_filter_zstd(reader.get());
    archive_read_support_format_tar(reader.get());
    // Reads the archive in blocks of 1 << 20 = 1048576 bytes.
    if (archive_read_open_fd(reader.get(), fd.get(), 1 << 20) != ARCHIVE_OK)
        return failure(Problem::Unreadable, {}, library_text(reader.get()));
    // Times and permission bits are restored; no owner option is set. The two secure options make
    // the library also refuse writing through links and names with "..".
    archive_write_disk_set_options(writer.get(),
        ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS
            | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    for (;;) {
        struct archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // Headers that come with a warning are still extracted; only worse statuses stop.
        if (status < ARCHIVE_WARN)
            return failure(Problem::Unreadable, {}, library_text(reader.get()));
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        auto type = archive_entry_filetype(entry);
        const char* hard_link = archive_entry_hardlink(entry);
        // Checked before stays_inside, which would refuse this entry because its depth is 0.
        if (type == AE_IFDIR && !hard_link && is_the_folder_itself(name)) {
            archive_read_data_skip(reader.get());
            continue;
        }
        if (!stays_inside(name))
            return failure(Problem::EntryOutside, name);
        // A hard link is accepted whatever type it carries; the type rule applies only to entries
        // that are not hard links.
        if (!hard_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return failure(Problem::UnsupportedEntry, name);
        if (type == AE_IFLNK) {
            const char* raw_target = archive_entry_symlink(entry);
            fs::path target = raw_target ? raw_target : "";
            // The target is resolved from the link's own folder. For "a/b/l" pointing to
            // "../../x", the depth runs 1, 2, 1, 0, 1 and is accepted. "../../../x" falls below 0
            // and is refused.
            if (target.empty() || target.is_absolute()
                || !stays_inside(fs::path(name).parent_path() / target))
                return failure(Problem::LinkOutside, name);
        }
        if (hard_link) {
            if (!stays_inside(hard_link))
                return failure(Problem::LinkOutside, name);
            // The link's target is made absolute under the same root as the entry's own path.
            archive_entry_copy_hardlink(entry, (root / hard_link).c_str());
        }
        archive_entry_copy_pathname(entry, (root / name).c_str());
        // Masking with 0777 drops the setuid, setgid and sticky bits.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return failure(Problem::Unreadable, name, library_text(writer.get()));
        // Entries without data, such as folders and most hard links, go straight to finishing.
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF)
                    break;
                if (read < ARCHIVE_WARN)
                    return failure(Problem::Unreadable, name, library_text(reader.get()));
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                    return failure(Problem::Unreadable, name, library_text(writer.get()));
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return failure(Problem::Unreadable, name, library_text(writer.get()));
    }
    // Errors the writer reports only when it closes still fail the extraction.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return failure(Problem::Unreadable, {}, library_text(writer.get()));
    return std::nullopt;
}

}
