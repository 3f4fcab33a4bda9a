/*
 * Fetches an update manifest over HTTP, picks this platform's entry, downloads the release archive
 * into a staging folder inside the install root, checks its minisign signature and signed version,
 * unpacks it, moves the unpacked tree to a fresh version folder and repoints the "current" symlink
 * with one rename. run_update drives that sequence in order; each helper in the anonymous
 * namespace does one step and returns English error text that run_update prefixes. Everything is
 * created inside the install root, so the final renames stay on one filesystem. Leftovers of
 * interrupted runs are recognised by their name prefixes and removed before the next install.
 */
#include "shell/update_install.h"

#include "shell/minisign.h"
#include "shell/semantic_version.h"
#include "support/archive.h"
#include "support/file_descriptor.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/process.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace qm::shell {

namespace fs = std::filesystem;

namespace {

// Caps: a manifest above 1 MiB (1 << 20 bytes) and an archive above 1 GiB (1 << 30 bytes) are
// refused as larger than expected.
constexpr std::size_t max_manifest_bytes = 1 << 20;
constexpr std::uint64_t max_archive_bytes = 1ull << 30;
// Both make_staging_folder and remove_stale_staging use this prefix, which keeps what one creates
// recognisable to the other.
constexpr std::string_view staging_prefix = ".update-";

// --- HTTP ---------------------------------------------------------------------------------

http::Request update_request(const std::string& url, std::chrono::milliseconds total)
{
    // Only the overall limit differs between callers: 60 seconds for a manifest, two hours for an
    // archive; the 10-second connect limit is shared.
    return { .url = url,
        .kind = http::Kind::Download,
        .headers = { "User-Agent: Quillmoss-updater" },
        .connect = std::chrono::seconds(10),
        .total = total,
        // A stalled download ends after a minute without progress.
        .stall = std::chrono::seconds(60) };
}

// A transport failure reports its own reason; otherwise the exchange completed and the HTTP status
// is what went wrong.
Error fetch_error(const std::string& url, const http::Exchange& exchange)
{
    if (exchange.failure)
        return Error(url + ": " + exchange.failure->why);
    return Error(url + ": the server answered " + exchange.response.status_text());
}

Result<std::string> fetch_text(const std::string& url)
{
    auto exchange = http::get(update_request(url, std::chrono::seconds(60)), max_manifest_bytes);
    // The size cap is tested before the general failure check, so an oversized manifest gets its
    // own message rather than the transport's.
    if (exchange.failure && exchange.failure->cause == http::Failure::Cause::TooLong)
        return Error(url + " is larger than expected");
    if (exchange.failure || !exchange.response.success())
        return fetch_error(url, exchange);
    return std::move(exchange.response.body);
}

Result<void> download_file(const std::string& url, const fs::path& path)
{
    // O_TRUNC empties a file left by an earlier attempt; mode 0600 gives access to the owner only.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file)
        return Error("cannot create " + path.string() + ": " + std::strerror(errno));
    std::uint64_t received = 0;
    bool too_large = false;
    // The download writes straight into this descriptor; on_chunk only counts bytes, and its false
    // return once the running total passes 1 GiB is how the cap is signalled.
    http::DownloadTarget target { .open = [&](const http::Response&) { return file.get(); },
        .on_chunk =
            [&](std::string_view chunk) {
                received += chunk.size();
                too_large = received > max_archive_bytes;
                return !too_large;
            } };
    auto done = http::download(update_request(url, std::chrono::hours(2)), target);
    // Checked before the exchange's own failure, so the cap is reported as the cause whenever it
    // was hit.
    if (too_large)
        return Error(url + " is larger than expected");
    if (done.write_error)
        return Error("cannot write the download: " + *done.write_error);
    if (done.exchange.failure || !done.exchange.response.success())
        return fetch_error(url, done.exchange);
    return ok();
}

// --- Files --------------------------------------------------------------------------------

void remove_quietly(const fs::path& path)
{
    // Errors are ignored: callers use this for cleanup and carry on whether or not the removal
    // worked.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void sync_folder(const fs::path& folder)
{
    // fsync on the folder makes the replaced link entry durable, not just visible; if the folder
    // cannot be opened the sync is skipped without a report.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Removes what an earlier run left behind when it was cut short (a crash, a power cut).
void remove_stale_staging(const fs::path& root)
{
    std::error_code error;
    // Iteration stops at the first error, so an unreadable root simply leaves stale entries in
    // place. ".current-" entries are temporary links from switch_current_link that were never
    // renamed.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (name.starts_with(staging_prefix) || name.starts_with(".current-"))
            remove_quietly(it->path());
    }
}

Result<fs::path> make_staging_folder(const fs::path& root)
{
    // mkdtemp replaces the six X characters with unique ones and creates the folder with mode
    // 0700, giving a name like root/.update-a1B2c3.
    std::string pattern = (root / (std::string(staging_prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return Error("cannot create a folder in " + root.string() + ": " + std::strerror(errno));
    return fs::path(pattern);
}

// The version folder's name: the version, or the version with a counter when that name is taken
// (by a copy installed earlier that never ran, for instance).
fs::path free_version_folder(const fs::path& root, const std::string& version)
{
    // Example: version 1.4.0 with root/1.4.0 present tries root/1.4.0-2, then root/1.4.0-3, and so
    // on. symlink_status counts a dangling link as taken; a status error ends the loop as though
    // the name were free.
    auto candidate = root / version;
    std::error_code error;
    for (int n = 2; fs::exists(fs::symlink_status(candidate, error)); ++n)
        candidate = root / (version + "-" + std::to_string(n));
    return candidate;
}

// Points "current" at the version folder in one rename: a program started at any moment finds
// either the old version or the new one.
Result<void> switch_current_link(const InstallLayout& install, const fs::path& version_folder)
{
    // 16 hex digits plus the terminating NUL; the random suffix gives a temporary name no existing
    // entry is likely to hold.
    char suffix[17];
    std::uint64_t random = 0;
    ::randombytes_buf(&random, sizeof random);
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
    auto temporary = install.root / (".current-" + std::string(suffix));
    std::error_code error;
    // The link's target is only the folder name, so it resolves relative to the root.
    fs::create_symlink(version_folder.filename(), temporary, error);
    if (error)
        return Error("cannot create a link in " + install.root.string() + ": " + error.message());
    // rename replaces an existing "current" atomically; on failure the temporary link is removed
    // rather than left for the next remove_stale_staging.
    if (::rename(temporary.c_str(), install.current_link().c_str()) != 0) {
        // errno is saved before remove_quietly, which can overwrite it.
        int saved = errno;
        remove_quietly(temporary);
        return Error(
            "cannot switch " + install.current_link().string() + ": " + std::strerror(saved));
    }
    sync_folder(install.root);
    return ok();
}

// --- Package manager ----------------------------------------------------------------------

bool owned_by_package_manager(const fs::path& program)
{
    // dpkg-query -S exits with success only when some package lists the path; the 20-second limit
    // bounds the child.
    auto outcome = run(
        Command { .argv = { "dpkg-query", "-S", program.string() } }, std::chrono::seconds(20));
    // No dpkg at all, or it does not know the file: not a package's.
    return !outcome.is_error() && outcome.value().success();
}

// The version the release is signed as, once the signature and its trusted comment verified.
Result<std::string> verify_release(
    const UpdateSettings& settings, const ManifestRelease& release, const fs::path& archive)
{
    auto key = TRY(minisign::parse_public_key_setting(settings.pubkey));
    auto signature = TRY(minisign::parse_signature(release.signature));
    // The signature must verify over the archive bytes before its trusted comment is trusted for
    // the version.
    TRY(minisign::verify_file(key, signature, archive));
    auto named = signed_release_version(signature.trusted_comment);
    if (!named || !parse_semantic_version(*named))
        return Error("the trusted comment \"" + signature.trusted_comment
            + "\" names no version (releases are signed with -t \"quillmoss <version>\")");
    return *named;
}

Result<void> check_unpacked(const fs::path& folder, const std::string& program_name)
{
    std::error_code error;
    // symlink_status does not follow links, so a program entry that is itself a symlink is
    // refused, as is a folder.
    auto status = fs::symlink_status(folder / program_name, error);
    if (error || !fs::is_regular_file(status))
        return Error("it holds no program file " + program_name);
    // Only the owner's execute bit is required; group and other bits are not checked.
    if ((status.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return Error("its program file " + program_name + " is not executable");
    return ok();
}

}

Result<ManifestRelease> parse_manifest(std::string_view text, std::string_view target)
{
    auto document = json::parse(text);
    if (document.is_error())
        return Error("the manifest is not JSON: " + document.error().message());
    const auto& root = document.value().root();
    if (!root.is_object())
        return Error("the manifest is not a JSON object");
    auto version = root.find("version");
    if (version == root.end() || !version->is_string())
        return Error("the manifest has no version");
    auto platforms = root.find("platforms");
    if (platforms == root.end() || !platforms->is_object())
        return Error("the manifest has no platforms");
    // Expected shape: {"version": string, "platforms": {target: {"url": non-empty string,
    // "signature": string}}}; other keys are ignored.
    auto entry = platforms->find(std::string(target));
    if (entry == platforms->end())
        return Error("the manifest offers nothing for " + std::string(target));
    if (!entry->is_object())
        return Error("the manifest's " + std::string(target) + " entry is not an object");
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || url->get<std::string>().empty())
        return Error("the manifest's " + std::string(target) + " entry has no url");
    if (signature == entry->end() || !signature->is_string())
        return Error("the manifest's " + std::string(target) + " entry has no signature");

    // The signature travels as Base64 of the whole .minisig file; the file's own text is taken too.
    std::string signature_text = signature->get<std::string>();
    // Text that already starts like a .minisig file is used as is; anything else must be Base64 of
    // one.
    if (!signature_text.starts_with("untrusted comment:")) {
        // A buffer as long as the Base64 text always suffices, since every 4 Base64 characters
        // decode to at most 3 bytes.
        std::string decoded(signature_text.size(), '\0');
        std::size_t length = 0;
        // Line breaks inside the Base64 are skipped, so a wrapped value still decodes; length
        // receives the decoded size for the resize below.
        if (::sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                signature_text.data(), signature_text.size(), "\r\n", &length, nullptr,
                sodium_base64_VARIANT_ORIGINAL)
            != 0)
            return Error("the manifest's signature is not Base64");
        decoded.resize(length);
        signature_text = std::move(decoded);
    }
    return ManifestRelease { version->get<std::string>(), url->get<std::string>(),
        std::move(signature_text) };
}

Result<void> extract_release_archive(const fs::path& archive_path, const fs::path& destination)
{
    // An empty failure means every entry was extracted.
    auto failure = archive::extract_tar(archive_path, destination);
    if (!failure)
        return ok();
    using Problem = archive::ExtractFailure::Problem;
    switch (failure->problem) {
    case Problem::CannotOpen:
        return Error("cannot open the archive: " + failure->detail);
    case Problem::EntryOutside:
        return Error("the entry " + failure->entry + " would land outside its folder");
    case Problem::LinkOutside:
        return Error("the link " + failure->entry + " points outside its folder");
    case Problem::UnsupportedEntry:
        return Error("the entry " + failure->entry + " is not a file, folder or link");
    // Unreadable leaves the switch and is reported with the library's detail text alone.
    case Problem::Unreadable:
        break;
    }
    return Error(failure->detail);
}

std::optional<std::string> signed_release_version(std::string_view trusted_comment)
{
    auto words = trusted_comment;
    // Each call skips spaces and tabs and returns the next word, or an empty view at the end.
    // Example: "  quillmoss\t1.4.0 build" yields "quillmoss", then "1.4.0"; "quillmoss" alone
    // yields an empty second word and so no version.
    auto next_word = [&words]() -> std::string_view {
        auto start = words.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            return {};
        words.remove_prefix(start);
        auto word = words.substr(0, words.find_first_of(" \t"));
        words.remove_prefix(word.size());
        return word;
    };
    // The first word must match exactly, so "Quillmoss 1.4.0" names no version.
    if (next_word() != "quillmoss")
        return std::nullopt;
    auto version = next_word();
    if (version.empty())
        return std::nullopt;
    return std::string(version);
}

Result<void> restore_running_version(const InstallLayout& install)
{
    // version_dir is the folder of the version that is running, so this undoes the last
    // switch_current_link of run_update.
    return switch_current_link(install, install.version_dir);
}

std::optional<std::string> not_updatable_reason(const UpdateSettings& settings)
{
    if (!settings.install)
        return "程序 " + settings.program.string() + " 不在可自动更新的安装目录里";
    const auto& root = settings.install->root;
    // Write access to the root is what counts: the staging folder, the version folder and the
    // temporary link are all created there. The dpkg-query child only runs once this passes.
    if (::access(root.c_str(), W_OK) != 0)
        return "安装目录 " + root.string() + " 不可写（" + std::strerror(errno) + "）";
    if (owned_by_package_manager(settings.install->version_dir / settings.install->program_name))
        return "它由系统的软件包管理器安装，请用软件包管理器更新";
    return std::nullopt;
}

Result<std::optional<std::string>> run_update(const UpdateSettings& settings)
{
    if (settings.endpoints.empty())
        return Error("这个版本没有设置更新服务器，不会检查更新");
    // The key and the current version are validated before any network traffic, so a misconfigured
    // build fails without contacting a server.
    if (auto key = minisign::parse_public_key_setting(settings.pubkey); key.is_error())
        return Error("更新公钥无效：" + key.error().message());
    auto current = parse_semantic_version(settings.current_version);
    if (!current)
        return Error("当前版本号无效：" + settings.current_version);

    std::optional<Error> fetch_failure;
    std::optional<std::string> manifest_text;
    // Endpoints are tried in order and the first manifest fetched wins; when all fail, the last
    // error is reported, and fetch_failure is then set because endpoints is non-empty.
    for (const auto& endpoint : settings.endpoints) {
        auto text = fetch_text(endpoint);
        if (!text.is_error()) {
            manifest_text = text.release_value();
            break;
        }
        fetch_failure = text.release_error();
    }
    if (!manifest_text)
        return Error("检查更新失败：" + fetch_failure->message());
    auto release = parse_manifest(*manifest_text, update_target);
    if (release.is_error())
        return Error("更新清单无效：" + release.error().message());
    auto offered = parse_semantic_version(release.value().version);
    if (!offered)
        return Error(
            "更新清单无效：the version " + release.value().version + " is not a semantic version");
    // An equal or older version (a downgrade) is never installed.
    if (compare_versions(*offered, *current) <= 0)
        return std::optional<std::string> {};

    const auto& version = release.value().version;
    // Checked only once a newer version exists, so an install that cannot update still hears that
    // it is up to date when it is.
    if (auto reason = not_updatable_reason(settings))
        return Error("发现新版本 v" + version + "，但这个安装不能自动更新：" + *reason);
    const auto& install = *settings.install;

    remove_stale_staging(install.root);
    auto staging = make_staging_folder(install.root);
    if (staging.is_error())
        return Error("安装更新失败：" + staging.error().message());
    // From here on every failure removes the staging folder: the install stays as it was.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { remove_quietly(path); }
    } cleanup { staging.value() };

    auto archive = staging.value() / "release.tar.gz";
    if (auto downloaded = download_file(release.value().url, archive); downloaded.is_error())
        return Error("下载更新失败：" + downloaded.error().message());
    auto verified = verify_release(settings, release.value(), archive);
    if (verified.is_error())
        return Error("更新包签名校验失败：" + verified.error().message());
    // The manifest is not signed: only the signed version counts, so an older signed release
    // cannot be replayed under a newer version number. Being the offered one, it is newer than
    // the running version.
    const auto& signed_text = verified.value();
    // The dereference holds because verify_release returns only a version that parses. The
    // comparison is semantic, not textual.
    if (compare_versions(*parse_semantic_version(signed_text), *offered) != 0)
        return Error("更新包签名校验失败：the release is signed as " + signed_text
            + ", not as the offered " + version);

    // Unpacking into a subfolder keeps the archive file apart from the tree that becomes the
    // version folder.
    auto tree = staging.value() / "tree";
    std::error_code error;
    fs::create_directory(tree, error);
    if (error)
        return Error("安装更新失败：" + error.message());
    if (auto unpacked = extract_release_archive(archive, tree); unpacked.is_error())
        return Error("更新包无效：" + unpacked.error().message());
    if (auto checked = check_unpacked(tree, install.program_name); checked.is_error())
        return Error("更新包无效：" + checked.error().message());

    auto version_folder = free_version_folder(install.root, version);
    // Both paths lie under the root, so this is a rename within one filesystem, not a copy.
    if (::rename(tree.c_str(), version_folder.c_str()) != 0)
        return Error("安装更新失败：cannot move the new version into place: "
            + std::string(std::strerror(errno)));
    // If the link cannot be switched the new folder is removed again, leaving "current" on the old
    // version.
    if (auto switched = switch_current_link(install, version_folder); switched.is_error()) {
        remove_quietly(version_folder);
        return Error("安装更新失败：" + switched.error().message());
    }
    return std::optional<std::string>(version);
}

}
