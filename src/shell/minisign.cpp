/*
 * Reads minisign public keys and signature files with libsodium's Base64 decoder, and checks a
 * file against them with Ed25519. parse_public_key_setting decodes the build setting and passes
 * the resulting text to parse_public_key. parse_signature splits the four signature lines into
 * fixed-size fields. verify_file needs both parsed values. It starts libsodium once and compares
 * the key ids, then hashes or reads the file. Last it verifies the file signature and the global
 * signature over the signature bytes plus the trusted comment.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace qm::shell::minisign {

namespace {

// The function-local static runs sodium_init once per process, and its initialisation is
// thread-safe; a negative result is remembered as failure.
bool sodium_ready()
{
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

// Base64 never decodes to more bytes than it has characters, so a buffer as long as the text is
// enough; length receives the real count. No characters are ignored, so callers trim whitespace
// first.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size());
    std::size_t length = 0;
    if (::sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
            nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// Splits on '\n' and drops one trailing '\r' per line, so CRLF files work. A final newline adds no
// empty line, but inner empty lines are kept: "a\r\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Only spaces and tabs are trimmed; an all-blank line becomes empty.
std::string_view trim(std::string_view text)
{
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Copies exactly N bytes; callers check the decoded length first, so the source always holds them.
template<std::size_t N> void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from)
{
    std::copy(from, from + N, out.begin());
}

constexpr std::string_view trusted_prefix = "trusted comment: ";

}

// Walks the bytes from last to first, so bytes 01 02 … 08 print as "0807060504030201"; the 3-byte
// buffer holds two digits and the terminator.
std::string key_id_text(const std::array<std::uint8_t, 8>& id)
{
    std::string text;
    char hex[3];
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        std::snprintf(hex, sizeof hex, "%02X", *it);
        text += hex;
    }
    return text;
}

Result<PublicKey> parse_public_key(std::string_view text)
{
    // The key line is the last non-empty line; a comment line before it is optional.
    std::string_view key_line;
    // With no non-empty line, key_line stays empty and from_base64 refuses it, giving the first
    // error.
    for (auto line : lines_of(text)) {
        line = trim(line);
        if (!line.empty())
            key_line = line;
    }
    auto bytes = from_base64(key_line);
    // 42 bytes are 2 algorithm bytes, an 8-byte key id and a 32-byte Ed25519 key, at offsets 0, 2
    // and 10.
    if (!bytes || bytes->size() != 42)
        return Error("the update key is not a minisign public key");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return Error("the update key is not an Ed25519 minisign key");
    PublicKey key;
    copy_into(key.key_id, bytes->data() + 2);
    copy_into(key.key, bytes->data() + 10);
    return key;
}

// The setting decodes to the key file's text, and that text is then parsed like a key file.
Result<PublicKey> parse_public_key_setting(std::string_view base64_text)
{
    auto decoded = from_base64(trim(base64_text));
    if (!decoded)
        return Error("the update key setting is not Base64");
    return parse_public_key(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
}

Result<Signature> parse_signature(std::string_view text)
{
    auto lines = lines_of(text);
    // Lines after the fourth are ignored. The trusted prefix includes its trailing space, so the
    // comment starts right after it.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")
        || !lines[2].starts_with(trusted_prefix))
        return Error("the signature is not a minisign signature");
    auto signature_bytes = from_base64(trim(lines[1]));
    // 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte signature.
    if (!signature_bytes || signature_bytes->size() != 74)
        return Error("the signature line is malformed");
    Signature signature;
    auto algorithm = std::string_view(reinterpret_cast<const char*>(signature_bytes->data()), 2);
    if (algorithm == "ED")
        signature.prehashed = true;
    else if (algorithm == "Ed")
        signature.prehashed = false;
    else
        return Error("the signature uses an unknown algorithm");
    copy_into(signature.key_id, signature_bytes->data() + 2);
    copy_into(signature.signature, signature_bytes->data() + 10);
    // Kept exactly as written after the prefix, since the global signature covers these bytes.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = from_base64(trim(lines[3]));
    if (!global || global->size() != 64)
        return Error("the global signature is malformed");
    copy_into(signature.global_signature, global->data());
    return signature;
}

Result<void> verify_file(
    const PublicKey& key, const Signature& signature, const std::filesystem::path& file)
{
    if (!sodium_ready())
        return Error("the signature library could not start");
    // The key id is checked before the file is opened, so a wrong key fails without reading
    // anything.
    if (signature.key_id != key.key_id)
        return Error("the signature was made with another key (key id "
            + key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) + ")");

    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Error("cannot read " + file.string());
    std::vector<std::uint8_t> message;
    // BLAKE2b with no key and a 64-byte output, fed in 64 KiB chunks. The last short read sets
    // failbit but gcount still reports its bytes, so they are hashed before the loop ends. Only
    // bad() marks a real read error.
    if (signature.prehashed) {
        crypto_generichash_state state;
        ::crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buffer(1 << 16);
        while (in) {
            in.read(buffer.data(), std::streamsize(buffer.size()));
            auto got = in.gcount();
            if (got > 0)
                ::crypto_generichash_update(&state,
                    reinterpret_cast<const unsigned char*>(buffer.data()), std::size_t(got));
        }
        if (in.bad())
            return Error("cannot read " + file.string());
        message.resize(crypto_generichash_BYTES_MAX);
        ::crypto_generichash_final(&state, message.data(), message.size());
    } else {
        // Legacy "Ed" signatures cover the raw file, so the whole file is held in memory.
        message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            return Error("cannot read " + file.string());
    }
    if (::crypto_sign_verify_detached(
            signature.signature.data(), message.data(), message.size(), key.key.data())
        != 0)
        return Error("the signature does not match the file");

    // The trusted comment is signed together with the signature; nothing in it counts unless this
    // holds.
    std::vector<std::uint8_t> global_message(
        signature.signature.begin(), signature.signature.end());
    // The signed message is the 64 signature bytes followed by the trusted comment's bytes.
    global_message.insert(
        global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (::crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
            global_message.size(), key.key.data())
        != 0)
        return Error("the trusted comment's signature does not match");
    return ok();
}

}
