/*
 * Downloads a file into a temporary sibling and renames it into place only when its SHA-256
 * matches. While it arrives, the file is checked against the announced and allowed sizes and
 * hashed on a background thread. download_verified checks the digest and URL, builds a Receiver,
 * and gives its open and take callbacks to the HTTP client. After the transfer it reports errors
 * in this order: the receiver's own failure, then write, client and status errors, and only then
 * does it call finish. Progress goes to the caller's sink and can be emitted as a shell event.
 */
#include "local_brain/verified_download.h"

#include "platform/events.h"
#include "support/http_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm::local_brain {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 32 MiB of received data between requests to start writing back to disk.
constexpr std::uint64_t writeback_step = 32 << 20;

std::string system_text(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool is_loopback_host(const std::string& host)
{
    in_addr address {};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1)
        return (ntohl(address.s_addr) >> 24) == 127;
    return host == "localhost" || host == "[::1]";
}

// SHA-256 on a thread of its own, fed with copies of the received bytes a block at a time, so
// that hashing overlaps receiving and writing instead of following them. At most
// `max_blocks` blocks exist, so memory stays bounded whatever the file's size.
class BackgroundSha256 {
public:
    BackgroundSha256()
        : m_context(EVP_MD_CTX_new())
    {
        // A failure here throws, and download_verified turns the exception into an error before
        // any request is made.
        if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
        m_thread = std::thread([this] { hash_blocks(); });
    }
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;
    // Sets m_abandoned so the thread returns without hashing queued blocks, then joins it. After
    // finish the thread is already joined, so joinable is false.
    ~BackgroundSha256()
    {
        {
            std::lock_guard lock(m_mutex);
            m_abandoned = true;
            m_finished = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Copies into the current block and hands the block to the hasher once it is full, so a 3 MiB
    // chunk fills and submits three 1 MiB blocks. When all 16 blocks are busy, this waits, which
    // slows receiving to the hashing speed.
    void feed(const char* data, std::size_t size)
    {
        while (size > 0) {
            if (!m_current)
                m_current = take_free_block();
            auto take = std::min(size, block_size - m_current->used);
            std::memcpy(m_current->bytes.data() + m_current->used, data, take);
            m_current->used += take;
            data += take;
            size -= take;
            if (m_current->used == block_size)
                submit();
        }
    }

    // Lowercase hexadecimal.
    std::string finish()
    {
        // A partial last block is submitted with its used count, so only bytes that were received
        // are hashed.
        if (m_current)
            submit();
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_changed.notify_all();
        // The thread returns only once m_ready is empty, so joining after m_finished lets it hash
        // every queued block first. The context is then used by this thread alone.
        m_thread.join();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context.get(), digest, &length);
        static constexpr char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 15];
        }
        return text;
    }

private:
    static constexpr std::size_t block_size = 1 << 20;
    // Together with block_size, this keeps at most 16 MiB of copies in flight.
    static constexpr std::size_t max_blocks = 16;

    struct Block {
        std::vector<char> bytes = std::vector<char>(block_size);
        std::size_t used { 0 };
    };

    std::unique_ptr<Block> take_free_block()
    {
        std::unique_lock lock(m_mutex);
        // New blocks are allocated until 16 exist; after that, a block must come back from the
        // hasher.
        m_changed.wait(lock, [&] { return !m_free.empty() || m_blocks < max_blocks; });
        if (!m_free.empty()) {
            auto block = std::move(m_free.back());
            m_free.pop_back();
            block->used = 0;
            return block;
        }
        ++m_blocks;
        return std::make_unique<Block>();
    }

    void submit()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ready.push_back(std::move(m_current));
        }
        m_changed.notify_all();
    }

    void hash_blocks()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            // Wakes for new work or for the end. Queued blocks are still hashed after finish sets
            // m_finished, but not after the destructor also sets m_abandoned.
            m_changed.wait(lock, [&] { return !m_ready.empty() || m_finished; });
            if (m_abandoned || m_ready.empty())
                return;
            auto block = std::move(m_ready.front());
            m_ready.pop_front();
            // The lock is released while hashing so that feed can fill and submit the next block
            // at the same time.
            lock.unlock();
            EVP_DigestUpdate(m_context.get(), block->bytes.data(), block->used);
            lock.lock();
            m_free.push_back(std::move(block));
            // notify_all also wakes a feeder that is waiting in take_free_block for a free block.
            m_changed.notify_all();
        }
    }

    std::unique_ptr<EVP_MD_CTX, DigestDeleter> m_context;
    std::unique_ptr<Block> m_current;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<Block>> m_ready;
    std::vector<std::unique_ptr<Block>> m_free;
    std::size_t m_blocks { 0 };
    bool m_finished { false };
    bool m_abandoned { false };
    std::thread m_thread;
};

// The file being received: opened once a 2xx answer came, then hashed and counted chunk by
// chunk as the client writes it.
class Receiver {
public:
    Receiver(const DownloadRequest& request, fs::path temporary, const ProgressSink& progress)
        : m_request(request)
        , m_temporary(std::move(temporary))
        , m_progress(progress)
    {
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { discard(); }

    // Sets the byte limit to the announced length when the server gives one, and to max_bytes
    // otherwise. An announced length above max_bytes is refused before any file is created.
    // Returning -1 with m_failure set stops the client; otherwise the client writes to the
    // returned descriptor.
    int open(const http::Response& response)
    {
        // A response with no length, or with a length of 0, is treated as unannounced.
        m_announced = response.length.value_or(0);
        m_limit = m_request.max_bytes;
        if (m_announced) {
            if (m_announced > m_request.max_bytes) {
                m_failure = "下载中断：服务器预告的 " + std::to_string(m_announced)
                    + " 字节超过了预期的 " + std::to_string(m_request.max_bytes) + " 字节";
                return -1;
            }
            m_limit = m_announced;
        }
        m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            m_failure = "写入失败：" + system_text(errno);
            return -1;
        }
        m_file_open = true;
        m_last_progress = Clock::now();
        return m_fd;
    }

    bool take(std::string_view chunk)
    {
        // For example, with 1000 bytes announced and 900 received, a 200-byte chunk fails because
        // 1100 > 1000. Returning false stops the transfer, and download_verified reports this
        // failure first.
        if (m_count + chunk.size() > m_limit) {
            m_failure = "下载中断：收到的数据超过了"
                + std::string(m_announced ? "服务器预告" : "预期") + "的 " + std::to_string(m_limit)
                + " 字节";
            return false;
        }
        m_digest.feed(chunk.data(), chunk.size());
        m_count += chunk.size();
        // Starts writing back early, so that the flush at the end has little left to wait for.
        if (m_count - m_written_back >= writeback_step) {
            ::sync_file_range(m_fd, off_t(m_written_back), off_t(m_count - m_written_back),
                SYNC_FILE_RANGE_WRITE);
            m_written_back = m_count;
        }
        auto now = Clock::now();
        // During the body, progress is sent at most once per progress_interval; finish sends the
        // final count.
        if (now - m_last_progress >= progress_interval) {
            m_last_progress = now;
            send_progress();
        }
        return true;
    }

    // The body is whole: flushed, closed, verified and renamed to the target.
    Result<void> finish()
    {
        // With no file open, open was never reached, so no 2xx body arrived.
        if (!m_file_open)
            return Error("下载中断：没有收到内容");
        if (m_announced && m_count != m_announced)
            return Error("下载中断：只收到 " + std::to_string(m_count) + " / "
                + std::to_string(m_announced) + " 字节");
        // Sends a last update unless the latest one already carried this count. That way the sink
        // sees the full size even for a file received within the first interval.
        if (m_sent_count != m_count || !m_sent_any)
            send_progress();
        // The data reaches the disk before the rename, so a file under the target name is always
        // whole.
        if (::fdatasync(m_fd) != 0)
            return Error("写入失败：" + system_text(errno));
        int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0)
            return Error("写入失败：" + system_text(errno));
        // On a digest mismatch, m_file_open is still true, so the destructor's discard deletes the
        // temporary file.
        auto text = m_digest.finish();
        if (text != m_request.sha256)
            return Error("下载文件校验失败，请重试");
        std::error_code error;
        fs::rename(m_temporary, m_request.target, error);
        if (error)
            return Error("安装文件失败：" + error.message());
        // Cleared so that the destructor's discard has nothing left to remove.
        m_file_open = false;
        return ok();
    }

    // Closes and deletes a temporary file that was not renamed into place.
    void discard()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
        if (m_file_open) {
            ::unlink(m_temporary.c_str());
            m_file_open = false;
        }
    }

    const std::optional<std::string>& failure() const { return m_failure; }

private:
    void send_progress()
    {
        m_sent_any = true;
        m_sent_count = m_count;
        // The counters are updated even without a sink, so the check in finish still works.
        if (!m_progress)
            return;
        DownloadProgress progress;
        progress.phase = m_request.phase;
        progress.downloaded = m_request.progress_offset + m_count;
        // progress_total and progress_offset let several files share one bar. With an offset of
        // 100 MB, 50 MB received and a total of 300 MB, percent is 0.5. total is never below the
        // announced size, percent is capped at 1.0, and the divisor is at least 1.
        progress.total = std::max(m_request.progress_total, m_announced);
        progress.percent = std::min(1.0,
            double(progress.downloaded)
                / double(std::max<std::uint64_t>(m_request.progress_total, 1)));
        m_progress(progress);
    }

    // These are references, so the request and the sink must outlive the Receiver, as they do
    // within download_verified.
    const DownloadRequest& m_request;
    fs::path m_temporary;
    const ProgressSink& m_progress;
    // Built along with the Receiver, so its thread starts even if no 2xx answer ever comes.
    BackgroundSha256 m_digest;
    int m_fd { -1 };
    std::uint64_t m_written_back { 0 };
    bool m_file_open { false };
    std::uint64_t m_announced { 0 };
    std::uint64_t m_limit { 0 };
    std::uint64_t m_count { 0 };
    std::uint64_t m_sent_count { 0 };
    bool m_sent_any { false };
    Clock::time_point m_last_progress;
    std::optional<std::string> m_failure;
};

// The client's failure in the words the room page shows.
std::string failure_text(const http::Failure& failure)
{
    using Cause = http::Failure::Cause;
    // Redirect and URL refusals get their own text. For other causes, a failure during the body
    // reads as interrupted, and one before the body reads as failed.
    switch (failure.cause) {
    case Cause::TooManyRedirects:
        return "下载失败：重定向次数太多";
    case Cause::InsecureRedirect:
        return "下载失败：拒绝从 https 重定向到 http：" + failure.url;
    case Cause::UrlRefused:
        return "下载失败：" + failure.why;
    case Cause::Transfer:
    case Cause::TimedOut:
    case Cause::TooLong:
        break;
    }
    return (failure.stage == http::Failure::Stage::Body ? "下载中断：" : "下载失败：")
        + failure.why;
}

}

// Uppercase hex is refused, which is why the default settings lowercase the build's digests.
bool is_sha256_hex(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

Result<void> check_download_url(std::string_view url)
{
    auto parsed = http::url_parts(url);
    if (parsed.is_error())
        return Error("地址无效：" + std::string(url));
    if (parsed.value().scheme == "https")
        return ok();
    // Plain http is allowed only for loopback hosts. The same check is given to the client as
    // allow_url, so each redirect target is judged as well.
    if (parsed.value().scheme == "http" && is_loopback_host(parsed.value().host))
        return ok();
    return Error("只接受 https 下载地址（本机地址除外）：" + std::string(url));
}

fs::path temporary_download_path(const fs::path& target)
{
    auto path = target;
    // Replaces only the last extension, so model.gguf becomes model.download and rt.tar.gz becomes
    // rt.tar.download, both in the target's folder.
    path.replace_extension("download");
    return path;
}

Result<void> download_verified(const DownloadRequest& request, const ProgressSink& progress)
{
    if (!is_sha256_hex(request.sha256))
        return Error("下载失败：" + request.target.filename().string()
            + " 没有设置 SHA-256 校验值，不能下载");
    if (auto allowed = check_download_url(request.url); allowed.is_error())
        return Error("下载失败：" + allowed.error().message());

    // Built inside try because BackgroundSha256 throws when SHA-256 cannot be set up; the optional
    // lets the Receiver outlive the try block.
    std::optional<Receiver> started;
    try {
        started.emplace(request, temporary_download_path(request.target), progress);
    } catch (const std::exception& error) {
        return Error(std::string("下载失败：") + error.what());
    }
    auto& receiver = *started;
    http::Request http_request { .url = request.url,
        .kind = http::Kind::Download,
        .connect = request.limits.connect,
        .stall = request.limits.stall,
        .max_redirects = request.limits.max_redirects,
        .allow_url = check_download_url };
    http::DownloadTarget target { .open
        = [&](const http::Response& response) { return receiver.open(response); },
        .on_chunk = [&](std::string_view chunk) { return receiver.take(chunk); } };
    auto done = http::download(http_request, target);
    // The receiver's failure is checked first, so its specific text takes precedence over whatever
    // the client reports for the stopped transfer.
    if (receiver.failure())
        return Error(*receiver.failure());
    if (done.write_error)
        return Error("写入失败：" + *done.write_error);
    if (done.exchange.failure)
        return Error(failure_text(*done.exchange.failure));
    // Checked before finish, so a non-2xx answer is reported by its status rather than as no
    // content received.
    if (!done.exchange.response.success())
        return Error("下载服务器返回 " + done.exchange.response.status_text());
    return receiver.finish();
}

json::Ordered progress_json(const DownloadProgress& progress)
{
    // json::Ordered keeps the keys in insertion order: phase, downloaded, total, percent.
    json::Ordered payload;
    payload["phase"] = progress.phase;
    payload["downloaded"] = progress.downloaded;
    payload["total"] = progress.total;
    payload["percent"] = progress.percent;
    return payload;
}

void emit_local_brain_progress(platform::Shell& shell, const DownloadProgress& progress)
{
    platform::emit_event(shell, platform::events::local_brain_progress, progress_json(progress));
}

}
