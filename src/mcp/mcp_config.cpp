#include "mcp/mcp_config.h"

#include "support/files.h"
#include "support/json.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace qm::mcp {

namespace fs = std::filesystem;

Result<McpConfig> parse_mcp_config(std::string_view text)
{
    auto document = TRY(json::parse(text));
    json::Decoder decoder(document);
    const auto& root = document.root();
    TRY(decoder.expect_object(root, ""));
    McpConfig config;
    if (root.contains("enabled"))
        config.enabled = TRY(decoder.boolean(root.at("enabled"), "/enabled"));
    if (root.contains("port")) {
        auto port = TRY(decoder.u32(root.at("port"), "/port"));
        if (port > 65535)
            return decoder.at(root.at("port"), "/port", "port outside 0 to 65535");
        config.port = static_cast<std::uint16_t>(port);
    }
    if (root.contains("token"))
        config.token = TRY(decoder.string(root.at("token"), "/token"));
    return config;
}

std::string serialize_mcp_config(const McpConfig& config)
{
    json::Ordered root = json::Ordered::object();
    root["enabled"] = config.enabled;
    root["port"] = config.port;
    root["token"] = config.token;
    return json::write_pretty(root);
}

namespace {

enum class FileState {
    Missing,
    Present,
};

struct ReadOutcome {
    McpConfig config;
    FileState file;
};

ReadOutcome read_config(const fs::path& data_folder)
{
    auto text = files::read_if_exists(data_folder / mcp_config_file_name);
    if (text.is_error())
        return { {}, FileState::Present };
    if (!text.value())
        return { {}, FileState::Missing };
    auto config = parse_mcp_config(*text.value());
    return { config.is_error() ? McpConfig {} : config.release_value(), FileState::Present };
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Written in full to a private temporary sibling, then linked into place: link() fails when the
// target exists, so a file that appeared meanwhile (another instance) is never replaced, and a
// crash never leaves half a file under the real name.
void create_if_absent(const fs::path& path, std::string_view contents)
{
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    std::string temporary = path.string() + ".new-XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // mode 0600
    if (fd < 0)
        return;
    bool written = write_all(fd, contents) && ::fsync(fd) == 0;
    ::close(fd);
    if (written)
        (void)::link(temporary.c_str(), path.c_str());
    ::unlink(temporary.c_str());
}

}

McpConfig read_mcp_config(const fs::path& data_folder) { return read_config(data_folder).config; }

McpConfig load_mcp_config(const fs::path& data_folder)
{
    auto outcome = read_config(data_folder);
    if (outcome.file == FileState::Missing)
        create_if_absent(data_folder / mcp_config_file_name, serialize_mcp_config(outcome.config));
    return outcome.config;
}

}
