#include "local_brain/runtime_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace qm::local_brain {

namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
struct FdCloser {
    void operator()(int* fd) const { ::close(*fd); }
};
struct WriteDeleter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};

Error unpack_error(std::string why) { return Error("解压运行环境失败：" + why); }

std::string archive_text(archive* handle)
{
    const char* text = archive_error_string(handle);
    return text ? text : "unknown error";
}

// Relative, without "..", and not empty once "." parts are dropped.
bool stays_inside(const fs::path& relative)
{
    if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
        return false;
    int depth = 0;
    for (const auto& part : relative) {
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

// A symbolic link's target, read from the folder that holds the link.
bool link_stays_inside(const fs::path& entry, const fs::path& target)
{
    if (target.is_absolute())
        return false;
    return stays_inside(entry.parent_path() / target);
}

}

Result<void> unpack_tar_gz(const fs::path& archive_path, const fs::path& into)
{
    // Opened here first so that a missing or unreadable file reports the system's own text.
    int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error(std::error_code(errno, std::generic_category()).message());

    // Declared before the reader, so it closes after the reader is done with it.
    std::unique_ptr<int, FdCloser> owned_fd(&fd);
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), fd, 1 << 20) != ARCHIVE_OK)
        return unpack_error(archive_text(reader.get()));

    std::error_code error;
    if (!fs::create_directory(into, error) || error)
        return unpack_error(into.string() + ": " + (error ? error.message() : "already exists"));

    // Entries are written by absolute path below the folder; its own path must hold no link, or
    // the link check would refuse every entry.
    auto root = fs::canonical(into, error);
    if (error)
        return unpack_error(into.string() + ": " + error.message());

    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    archive_write_disk_set_options(writer.get(),
        ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS
            | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            return unpack_error(archive_text(reader.get()));
        const char* raw_name = archive_entry_pathname(entry);
        fs::path name = raw_name ? raw_name : "";
        if (!stays_inside(name))
            return unpack_error("条目越出了目标文件夹：" + name.string());
        auto type = archive_entry_filetype(entry);
        const char* raw_link = archive_entry_hardlink(entry);
        if (!raw_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return unpack_error("不支持的条目类型：" + name.string());
        if (type == AE_IFLNK) {
            const char* raw_target = archive_entry_symlink(entry);
            if (!raw_target || !link_stays_inside(name, raw_target))
                return unpack_error("链接指向目标文件夹之外：" + name.string());
        }
        if (raw_link) {
            if (!stays_inside(raw_link))
                return unpack_error("链接指向目标文件夹之外：" + name.string());
            archive_entry_copy_hardlink(entry, (root / raw_link).c_str());
        }
        archive_entry_copy_pathname(entry, (root / name).c_str());
        // Owner and special bits are never taken from the archive.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return unpack_error(archive_text(writer.get()));
        if (archive_entry_size(entry) > 0) {
            const void* block;
            size_t size;
            la_int64_t offset;
            for (;;) {
                int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF)
                    break;
                if (read < ARCHIVE_WARN)
                    return unpack_error(archive_text(reader.get()));
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                    return unpack_error(archive_text(writer.get()));
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return unpack_error(archive_text(writer.get()));
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return unpack_error(archive_text(writer.get()));
    return ok();
}

}
