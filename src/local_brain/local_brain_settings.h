#pragma once

// Where the local brain lives and where its files come from. The program uses
// default_local_brain_settings (the build's URLs and digests, port 9421, the model's exact size);
// tests pass small files, their own URLs and ports.

#include "local_brain/verified_download.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qm::local_brain {

inline constexpr std::uint16_t local_server_port = 9421;
inline constexpr std::uint64_t local_model_size = 2'497'280'256;
inline constexpr std::string_view local_model_file = "Qwen3-4B-Q4_K_M.gguf";
// The model of an older installation, removed by every installation.
inline constexpr std::string_view old_model_file = "Qwen3-0.6B-Q8_0.gguf";
inline constexpr std::string_view local_brain_folder_name = "local-brain";

struct DownloadSource {
    std::string url;
    // 64 lowercase hexadecimal characters; anything else refuses the download.
    std::string sha256;
};

struct LocalBrainSettings {
    // The local-brain folder in the data folder.
    std::filesystem::path dir;
    DownloadSource runtime;
    DownloadSource model;
    // The server program inside the runtime archive: "<runtime folder>/.../llama-server".
    std::filesystem::path server_path { "llama-b10107/llama-server" };
    std::uint64_t model_size { local_model_size };
    std::uint16_t port { local_server_port };
    int health_polls { 60 };
    std::chrono::milliseconds health_interval { 500 };
    // One health request; a server that accepts and never answers must not hang the start.
    std::chrono::milliseconds health_deadline { 2000 };
    // How long an old server has to end before it is killed.
    std::chrono::milliseconds stop_grace { 5000 };
    DownloadLimits download_limits {};

    std::filesystem::path model_path() const { return dir / local_model_file; }
    std::filesystem::path old_model_path() const { return dir / old_model_file; }
    std::filesystem::path server_program() const { return dir / server_path; }
    // The first part of server_path: what the archive unpacks to.
    std::filesystem::path runtime_folder() const { return dir / *server_path.begin(); }
    // The last part of the runtime URL's path.
    std::filesystem::path runtime_archive() const;
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }
    std::string health_url() const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/health";
    }
};

// The build's sources (CMake cache variables QM_LOCAL_BRAIN_*), digests lowercased.
LocalBrainSettings default_local_brain_settings(const std::filesystem::path& data_folder);

}
