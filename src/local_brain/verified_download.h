#pragma once

// A download that is accepted only when its SHA-256 digest is the expected one. The body is
// streamed into a temporary sibling of the target ("<name without extension>.download") and
// hashed while it arrives, so memory does not grow with the file; only a verified file is renamed
// to the target. A failed download deletes its temporary file; nothing is ever resumed.
//
// Thread rules: download_verified blocks for the whole download; run it on the blocking pool.
// The progress sink is called on that thread.

#include "platform/shell.h"
#include "support/json.h"
#include "support/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qm::local_brain {

struct DownloadLimits {
    std::chrono::milliseconds connect { 30000 };
    // A download with no byte for this long is broken off; a slow one never is.
    std::chrono::seconds stall { 60 };
    int max_redirects { 5 };
};

struct DownloadProgress {
    std::string phase;
    std::uint64_t downloaded { 0 };
    std::uint64_t total { 0 };
    double percent { 0 };

    bool operator==(const DownloadProgress&) const = default;
};

using ProgressSink = std::function<void(const DownloadProgress&)>;

// Progress events go out at most this often, and always for the last chunk.
inline constexpr std::chrono::milliseconds progress_interval { 100 };

struct DownloadRequest {
    std::string url;
    std::filesystem::path target;
    // 64 lowercase hexadecimal characters.
    std::string sha256;
    std::string phase;
    std::uint64_t progress_offset { 0 };
    std::uint64_t progress_total { 0 };
    // A body longer than this (or than the response announced) is broken off.
    std::uint64_t max_bytes { 0 };
    DownloadLimits limits {};
};

// Error texts: "下载失败：{}" (no response), "下载服务器返回 {code reason}", "写入失败：{}",
// "下载中断：{}" (the body broke off, stalled or ran long), "下载文件校验失败，请重试",
// "安装文件失败：{}".
Result<void> download_verified(const DownloadRequest&, const ProgressSink&);

// https anywhere; plain http only to a loopback address.
Result<void> check_download_url(std::string_view url);
bool is_sha256_hex(std::string_view);
std::filesystem::path temporary_download_path(const std::filesystem::path& target);

// {"phase","downloaded","total","percent"}.
json::Ordered progress_json(const DownloadProgress&);
// "local-brain-progress" to every page; a sending error is dropped.
void emit_local_brain_progress(platform::Shell&, const DownloadProgress&);

}
