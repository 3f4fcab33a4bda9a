#pragma once

// minisign signatures (Ed25519), as the updater checks a downloaded release against the public
// key the program was built with.
//
// The public key in the build settings is the Base64 of minisign's own two-line key file (the
// "untrusted comment:" line and the key line), 152 characters in all. A signature file has four
// lines: an untrusted comment, the signature line, "trusted comment: ..." and the global
// signature over the signature and the trusted comment. "ED" signatures sign the BLAKE2b-512
// hash of the file; the legacy "Ed" ones sign the file itself.
//
// Threads: any thread.

#include "support/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::shell::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

struct Signature {
    bool prehashed { true };
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {};
};

// The build setting's form: Base64 of the two-line key file.
Result<PublicKey> parse_public_key_setting(std::string_view base64_text);
// The key file itself (or just its key line).
Result<PublicKey> parse_public_key(std::string_view text);
Result<Signature> parse_signature(std::string_view text);

// Checks the key id, the signature over the file and the global signature over the trusted
// comment. Any mismatch is an error naming what did not match.
Result<void> verify_file(const PublicKey&, const Signature&, const std::filesystem::path& file);

// The key id as minisign prints it (upper-case hexadecimal, last byte first).
std::string key_id_text(const std::array<std::uint8_t, 8>&);

}
