/*
 * Unpacks the runtime archive into a new folder and turns extraction failures into the error text
 * the room page shows. Every error carries the unpack prefix except one: when the archive itself
 * cannot be opened, the extractor's detail is passed on unchanged.
 */
#include "local_brain/runtime_archive.h"

#include "support/archive.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace qm::local_brain {

namespace {

namespace fs = std::filesystem;

Error unpack_error(std::string why) { return Error("解压运行环境失败：" + why); }

// The extractor's reason in the words the room page shows.
Error unpack_error(const archive::ExtractFailure& failure)
{
    using Problem = archive::ExtractFailure::Problem;
    // CannotOpen passes the detail through without the prefix. Unreadable leaves the switch and
    // gets the prefixed detail below it.
    switch (failure.problem) {
    case Problem::CannotOpen:
        return Error(failure.detail);
    case Problem::EntryOutside:
        return unpack_error("条目越出了目标文件夹：" + failure.entry);
    case Problem::LinkOutside:
        return unpack_error("链接指向目标文件夹之外：" + failure.entry);
    case Problem::UnsupportedEntry:
        return unpack_error("不支持的条目类型：" + failure.entry);
    case Problem::Unreadable:
        break;
    }
    return unpack_error(failure.detail);
}

}

Result<void> unpack_tar_gz(const fs::path& archive_path, const fs::path& into)
{
    // An archive that cannot be read says so before anything is made for it.
    if (::access(archive_path.c_str(), R_OK) != 0)
        return Error(std::error_code(errno, std::generic_category()).message());
    std::error_code error;
    // create_directory returns false without an error for a folder that already exists, and both
    // cases are refused. As a result, an archive is never unpacked over an existing runtime
    // folder.
    if (!fs::create_directory(into, error) || error)
        return unpack_error(into.string() + ": " + (error ? error.message() : "already exists"));
    if (auto failure = archive::extract_tar(archive_path, into))
        return unpack_error(*failure);
    return ok();
}

}
