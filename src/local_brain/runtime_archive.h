#pragma once

// Unpacking the model server's gzip-compressed tar archive.
//
// Thread rules: blocking; run it on the blocking pool.

#include "support/result.h"

#include <filesystem>

namespace qm::local_brain {

// Unpacks into `into`, which is created and must not exist yet, by support/archive.h's rules.
// Errors: the system's text when the archive cannot be opened,
// "解压运行环境失败：{}" for everything else. On an error `into` may hold part of the archive;
// the caller removes it.
Result<void> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& into);

}
