/*
 * Builds a gzip-compressed pax tar in memory with libarchive. Each entry gets a header with its
 * name and mode, and only regular files with content get data. A hard link is written as a regular
 * file naming its target. The archive goes into a fixed 1 MiB buffer and is returned as the bytes
 * written.
 */
#pragma once

// Tar archives made in memory for the tests, hostile ones included: names and link targets are
// written as given.

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace qm::testing {

struct TarEntry {
    enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
    std::string name;
    Kind kind { Kind::File };
    // The content of a file, the target of a link.
    std::string data {};
    int mode { 0644 };
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries)
{
    std::vector<char> buffer(1 << 20);
    std::size_t used = 0;
    struct archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const auto& item : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
        case TarEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size goes into the header, which must be written before the file's data.
            archive_entry_set_size(entry, la_int64_t(item.data.size()));
            break;
        case TarEntry::Kind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case TarEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.data.c_str());
            break;
        case TarEntry::Kind::Hardlink:
            // A hard link carries its target and no data of its own.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.data.c_str());
            break;
        case TarEntry::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        archive_write_header(writer, entry);
        if (item.kind == TarEntry::Kind::File && !item.data.empty())
            archive_write_data(writer, item.data.data(), item.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    // `used` is what libarchive reported writing into the buffer.
    return std::string(buffer.data(), used);
}

}
