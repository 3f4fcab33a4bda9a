/*
 * Reads a client's configuration file into one of three states and writes replacement text through
 * the shared file writer. Both writers start from the same options built by client_file_options
 * and differ only in whether a backup suffix is set. Each reports only success or failure.
 */
#include "mcp/connectors_file.h"

#include "support/files.h"
#include "support/text.h"

namespace qm::mcp {

namespace fs = std::filesystem;

namespace {

files::WriteOptions client_file_options(FileSecrecy secrecy)
{
    files::WriteOptions options;
    // A new file's permissions go through the umask; an existing file's are kept, less what
    // would let anyone but its owner read a token.
    bool secret = secrecy == FileSecrecy::Secret;
    options.mode = secret ? 0600 : 0644;
    options.mode_through_umask = !secret;
    // 07777 keeps every mode bit of an existing ordinary file, while 0700 strips the group and
    // other bits of a secret one, so a token is never left readable by others.
    options.existing_mode_mask = secret ? 0700 : 07777;
    options.through_links = true;
    options.fixed_temporary_suffix = ".pet-new";
    options.skip_if_unchanged = true;
    options.create_parent = false;
    return options;
}

}

ClientFile read_client_file(const fs::path& path)
{
    auto contents = files::read_if_exists(path);
    if (contents.is_error())
        return { ClientFile::State::Unreadable, {} };
    if (!contents.value())
        return { ClientFile::State::Missing, {} };
    std::string text = std::move(*contents.value());
    // A file whose UTF-8 repair would change any byte is refused rather than rewritten, so it is
    // never overwritten.
    if (text::to_valid_utf8(text) != text)
        return { ClientFile::State::Unreadable, {} };
    return { ClientFile::State::Read, std::move(text) };
}

fs::path write_target(const fs::path& path) { return files::link_target(path); }

bool replace_client_file(const fs::path& path, std::string_view text, FileSecrecy secrecy)
{
    return !files::write_file(path, text, client_file_options(secrecy)).is_error();
}

bool write_config_with_backup(const fs::path& path, std::string_view text, FileSecrecy secrecy)
{
    auto options = client_file_options(secrecy);
    // The backup suffix is the only option that differs from replace_client_file's.
    options.backup_suffix = ".pet-backup";
    return !files::write_file(path, text, options).is_error();
}

}
