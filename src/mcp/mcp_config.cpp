/*
 * Reads, writes and repairs mcp.json, the endpoint's settings in the data folder. parse_config is
 * the one strict reader. parse_mcp_config and read_mcp_config use it directly, while read_config
 * sorts the file into missing, read, tokenless or unreadable, and load_mcp_config acts on that: it
 * restricts, creates, rewrites or moves the file aside. protective_mcp_config gives the settings
 * for an unreadable file, and generate_mcp_token makes a fresh token wherever one is needed. New
 * files never replace one that appeared meanwhile, and a failed write changes only what is said on
 * standard error.
 */
#include "mcp/mcp_config.h"

#include "platform/entropy.h"
#include "support/files.h"
#include "support/json.h"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace qm::mcp {

namespace fs = std::filesystem;

namespace {

// Keeps what McpConfig cannot: whether the key was there. An absent token and an explicit empty
// one both leave config.token empty.
struct ParsedConfig {
    McpConfig config;
    // The file has a "token" key (an empty one included).
    bool names_token { false };
};

// Starts from McpConfig's defaults and overrides each key present. The first failure (not an
// object, a wrong type, a port over 65535) returns its error, naming the key's JSON pointer.
Result<ParsedConfig> parse_config(std::string_view text)
{
    auto document = TRY(json::parse(text));
    json::Decoder decoder(document);
    const auto& root = document.root();
    TRY(decoder.expect_object(root, ""));
    ParsedConfig parsed;
    if (root.contains("enabled"))
        parsed.config.enabled = TRY(decoder.boolean(root.at("enabled"), "/enabled"));
    if (root.contains("port")) {
        auto port = TRY(decoder.u32(root.at("port"), "/port"));
        // u32 accepts values up to 4294967295, so the 16-bit range is checked before narrowing:
        // 70000 would otherwise wrap to 4464.
        if (port > 65535)
            return decoder.at(root.at("port"), "/port", "port outside 0 to 65535");
        parsed.config.port = static_cast<std::uint16_t>(port);
    }
    if (root.contains("token")) {
        parsed.config.token = TRY(decoder.string(root.at("token"), "/token"));
        parsed.names_token = true;
    }
    return parsed;
}

}

Result<McpConfig> parse_mcp_config(std::string_view text)
{
    auto parsed = TRY(parse_config(text));
    return parsed.config;
}

std::string serialize_mcp_config(const McpConfig& config)
{
    json::Ordered root = json::Ordered::object();
    root["enabled"] = config.enabled;
    root["port"] = config.port;
    root["token"] = config.token;
    return json::write_pretty(root);
}

std::string generate_mcp_token()
{
    std::array<std::uint8_t, 32> bytes {};
    if (platform::fill_random(bytes).is_error())
        throw std::runtime_error("no entropy for the MCP token");
    // 64 hex digits plus the terminator sodium_bin2hex writes; the returned string leaves the
    // terminator out.
    std::array<char, bytes.size() * 2 + 1> hex {};
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    // The raw bytes are wiped once their hex copy exists.
    sodium_memzero(bytes.data(), bytes.size());
    return std::string(hex.data(), bytes.size() * 2);
}

McpConfig protective_mcp_config(std::string_view unreadable_text)
{
    // Starts off, with the default port. enabled is set below only when the object lacks the key,
    // which a readable file would take as on, or holds a boolean.
    McpConfig config { false, default_mcp_port, {} };
    auto document = json::parse(unreadable_text);
    // Text that is not a JSON object keeps nothing: off, default port, new token.
    if (document.is_error() || !document.value().root().is_object()) {
        config.token = generate_mcp_token();
        return config;
    }
    json::Decoder decoder(document.value());
    const auto& root = document.value().root();
    if (!root.contains("enabled"))
        config.enabled = true;
    else if (auto enabled = decoder.boolean(root.at("enabled"), "/enabled"); !enabled.is_error())
        config.enabled = enabled.value();
    // A port of the wrong type or out of range leaves the default.
    if (root.contains("port")) {
        if (auto port = decoder.u32(root.at("port"), "/port");
            !port.is_error() && port.value() <= 65535)
            config.port = static_cast<std::uint16_t>(port.value());
    }
    auto token
        = root.contains("token") ? decoder.string(root.at("token"), "/token") : Error("no token");
    // A missing or non-string token gets a fresh one. Only an explicit string, an empty one
    // included, is kept.
    config.token = token.is_error() ? generate_mcp_token() : token.release_value();
    return config;
}

namespace {

enum class FileState {
    Missing,
    Read,
    // Readable, but without a "token" key: a token is made for it.
    NoToken,
    Unreadable,
};

struct ReadOutcome {
    McpConfig config;
    FileState file;
    // Why the file could not be used.
    std::string problem;
    // The file's text, when it was read.
    std::string text;
};

ReadOutcome read_config(const fs::path& data_folder)
{
    auto text = files::read_if_exists(data_folder / mcp_config_file_name);
    if (text.is_error())
        return { protective_mcp_config({}), FileState::Unreadable, text.error().message(), {} };
    // The default McpConfig, with an empty token; load_mcp_config makes the token.
    if (!text.value())
        return { {}, FileState::Missing, {}, {} };
    auto parsed = parse_config(*text.value());
    if (parsed.is_error())
        return { protective_mcp_config(*text.value()), FileState::Unreadable,
            parsed.error().message(), std::move(*text.value()) };
    // A parsed file without the key is told apart here, so that load_mcp_config gives it a token
    // rather than running without one.
    auto file = parsed.value().names_token ? FileState::Read : FileState::NoToken;
    return { parsed.value().config, file, {}, std::move(*text.value()) };
}

// A file that appeared meanwhile (another instance) is never replaced.
void create_if_absent(const fs::path& path, std::string_view contents)
{
    files::WriteOptions options;
    options.existing = files::Existing::Keep;
    (void)files::write_file(path, contents, options);
}

// The file's own text with the token added, so that whatever else it holds stays.
std::string with_token(const std::string& text, const McpConfig& config)
{
    auto document = json::parse(text);
    // Text that does not reparse as an object gets the settings alone.
    if (document.is_error() || !document.value().root().is_object())
        return serialize_mcp_config(config);
    auto root = document.release_value().release_root();
    // Every other key of the file stays as it was; only the token is set.
    root["token"] = config.token;
    return json::write_pretty(root);
}

std::string what_runs(const McpConfig& config)
{
    if (!config.enabled)
        return "the endpoint stays off until mcp.json says \"enabled\": true";
    return "serving on port " + std::to_string(config.port)
        + (config.token.empty() ? " without a token" : " with the token it now holds");
}

// Passes the settings through unchanged, warning on standard error when they serve with an empty
// token.
McpConfig told_if_open(McpConfig config)
{
    if (config.enabled && config.token.empty())
        std::fprintf(stderr,
            "[mcp] mcp.json says \"token\": \"\": the endpoint asks no token, so any program "
            "on this machine can drive the pet\n");
    return config;
}

}

std::optional<StoredMcpConfig> read_mcp_config(const fs::path& data_folder)
{
    auto text = files::read_if_exists(data_folder / mcp_config_file_name);
    if (text.is_error() || !text.value())
        return std::nullopt;
    auto parsed = parse_config(*text.value());
    if (parsed.is_error())
        return std::nullopt;
    // The same strict parse as start-up, but nothing is written, restricted or moved.
    return StoredMcpConfig { parsed.value().config, !parsed.value().names_token };
}

McpConfig load_mcp_config(const fs::path& data_folder)
{
    auto path = data_folder / mcp_config_file_name;
    auto outcome = read_config(data_folder);
    if (outcome.file == FileState::Read) {
        // It holds the endpoint's token: one made by hand or by an older build may be readable
        // for all.
        (void)files::restrict_to_owner(path);
        return told_if_open(outcome.config);
    }
    if (outcome.file == FileState::Missing) {
        // The token is made before the file is written, so the file and the returned settings
        // agree. If another instance created the file meanwhile, it is kept and this run still
        // uses its own token.
        outcome.config.token = generate_mcp_token();
        create_if_absent(path, serialize_mcp_config(outcome.config));
        return outcome.config;
    }
    // A file without a token (a port changed by hand, say) does not mean "no token": only an
    // explicit empty one does.
    if (outcome.file == FileState::NoToken) {
        // Made whether or not the write succeeds, so a missing key never leaves this run without a
        // token.
        outcome.config.token = generate_mcp_token();
        if (!files::write_atomically(path, with_token(outcome.text, outcome.config)).is_error())
            std::fprintf(stderr, "[mcp] mcp.json had no \"token\"; a new one is written into it\n");
        else
            std::fprintf(stderr,
                "[mcp] mcp.json had no \"token\" and a new one cannot be written into it; %s "
                "for this run\n",
                what_runs(outcome.config).c_str());
        return outcome.config;
    }
    // Only an unreadable file gets here.
    auto aside = files::move_aside_unreadable(path);
    if (aside.is_error()) {
        std::fprintf(stderr,
            "[mcp] mcp.json cannot be used (%s) nor moved aside (%s); %s for this run\n",
            outcome.problem.c_str(), aside.error().message().c_str(),
            what_runs(outcome.config).c_str());
        // The file stays where it is, and the protective settings serve this run only.
        return told_if_open(outcome.config);
    }
    // The replacement holds the protective settings, so a later start reads what this run uses,
    // unless this write fails or a file appeared meanwhile.
    create_if_absent(path, serialize_mcp_config(outcome.config));
    std::fprintf(stderr, "[mcp] mcp.json cannot be used (%s); kept as %s; %s\n",
        outcome.problem.c_str(), aside.value().filename().c_str(),
        what_runs(outcome.config).c_str());
    return told_if_open(outcome.config);
}

}
