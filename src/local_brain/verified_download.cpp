#include "local_brain/verified_download.h"

#include "brain/endpoint_client.h"
#include "brain/http_get.h"
#include "platform/events.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace qm::local_brain {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fewer, larger chunks: each one is a write and a digest update.
constexpr long receive_buffer_size = 1 << 20;
constexpr std::uint64_t redirect_body_limit = 1 << 20;
constexpr std::uint64_t writeback_step = 32 << 20;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct ParsedUrl {
    std::string scheme;
    std::string host;
};

Result<ParsedUrl> parse_url(std::string_view text)
{
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return Error("地址无效：" + std::string(text));
    ParsedUrl parsed;
    for (auto [part, into] : { std::pair { CURLUPART_SCHEME, &parsed.scheme },
             std::pair { CURLUPART_HOST, &parsed.host } }) {
        char* value = nullptr;
        if (curl_url_get(url.get(), part, &value, 0) != CURLUE_OK)
            return Error("地址无效：" + std::string(text));
        *into = value;
        curl_free(value);
    }
    std::transform(parsed.scheme.begin(), parsed.scheme.end(), parsed.scheme.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    std::transform(parsed.host.begin(), parsed.host.end(), parsed.host.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    return parsed;
}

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
        if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
        m_thread = std::thread([this] { hash_blocks(); });
    }
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;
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
        if (m_current)
            submit();
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_changed.notify_all();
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
    static constexpr std::size_t max_blocks = 16;

    struct Block {
        std::vector<char> bytes = std::vector<char>(block_size);
        std::size_t used { 0 };
    };

    std::unique_ptr<Block> take_free_block()
    {
        std::unique_lock lock(m_mutex);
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
            m_changed.wait(lock, [&] { return !m_ready.empty() || m_finished; });
            if (m_abandoned || m_ready.empty())
                return;
            auto block = std::move(m_ready.front());
            m_ready.pop_front();
            lock.unlock();
            EVP_DigestUpdate(m_context.get(), block->bytes.data(), block->used);
            lock.lock();
            m_free.push_back(std::move(block));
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

// The file being received: written, hashed and counted chunk by chunk.
class Transfer {
public:
    Transfer(const DownloadRequest& request, fs::path temporary, const ProgressSink& progress)
        : m_request(request)
        , m_temporary(std::move(temporary))
        , m_progress(progress)
    {
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { discard(); }

    // One response per request (redirects are followed by the caller).
    void start_response()
    {
        m_discarded = 0;
        m_status = 0;
        m_reason.clear();
        m_redirect = false;
        m_refused_status = false;
    }

    std::size_t on_header(CURL* handle, std::string_view line)
    {
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 404 Not Found": the reason is what follows the code.
            auto code_start = line.find(' ');
            auto reason_start = code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
            m_reason.clear();
            if (reason_start != std::string_view::npos) {
                auto reason = line.substr(reason_start + 1);
                while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
                    reason.remove_suffix(1);
                m_reason = reason;
            }
            return line.size();
        }
        if (line != "\r\n" && line != "\n")
            return line.size();
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &m_status);
        if (m_status < 200)
            return line.size();
        // Whether it names a new place is known only once the whole answer is in.
        if (m_status >= 300 && m_status < 400) {
            m_redirect = true;
            return line.size();
        }
        if (m_status >= 300) {
            m_refused_status = true;
            return 0;
        }
        return begin_body(handle) ? line.size() : 0;
    }

    std::size_t on_body(std::string_view chunk)
    {
        // The body of a redirect, read only to keep the connection in step.
        if (!m_file_open) {
            m_discarded += chunk.size();
            return m_discarded > redirect_body_limit ? 0 : chunk.size();
        }
        if (m_count + chunk.size() > m_limit) {
            m_failure = "下载中断：收到的数据超过了" + std::string(m_announced ? "服务器预告" : "预期")
                + "的 " + std::to_string(m_limit) + " 字节";
            return 0;
        }
        const char* data = chunk.data();
        std::size_t left = chunk.size();
        while (left > 0) {
            ssize_t written = ::write(m_fd, data, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                m_failure = "写入失败：" + (written == 0 ? std::string("没有写进任何字节") : system_text(errno));
                return 0;
            }
            data += written;
            left -= std::size_t(written);
        }
        m_digest.feed(chunk.data(), chunk.size());
        m_count += chunk.size();
        // Starts writing back early, so that the flush at the end has little left to wait for.
        if (m_count - m_written_back >= writeback_step) {
            ::sync_file_range(m_fd, off_t(m_written_back), off_t(m_count - m_written_back), SYNC_FILE_RANGE_WRITE);
            m_written_back = m_count;
        }
        auto now = Clock::now();
        if (now - m_last_progress >= progress_interval) {
            m_last_progress = now;
            send_progress();
        }
        return chunk.size();
    }

    // The body is whole: flushed, closed, verified and renamed to the target.
    Result<void> finish()
    {
        if (!m_file_open) {
            // A 2xx answer whose headers never reached their end cannot happen; an empty body
            // still had its file opened.
            return Error("下载中断：没有收到内容");
        }
        if (m_announced && m_count != m_announced)
            return Error("下载中断：只收到 " + std::to_string(m_count) + " / " + std::to_string(m_announced) + " 字节");
        if (m_sent_count != m_count || !m_sent_any)
            send_progress();
        if (::fdatasync(m_fd) != 0)
            return Error("写入失败：" + system_text(errno));
        int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0)
            return Error("写入失败：" + system_text(errno));
        auto text = m_digest.finish();
        if (text != m_request.sha256)
            return Error("下载文件校验失败，请重试");
        std::error_code error;
        fs::rename(m_temporary, m_request.target, error);
        if (error)
            return Error("安装文件失败：" + error.message());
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

    long status() const { return m_status; }
    std::string status_text() const
    {
        auto reason = m_reason.empty() ? std::string(brain::standard_reason_phrase(m_status)) : m_reason;
        return reason.empty() ? std::to_string(m_status) : std::to_string(m_status) + " " + reason;
    }
    bool redirect() const { return m_redirect; }
    bool refused_status() const { return m_refused_status; }
    bool body_started() const { return m_file_open; }
    const std::optional<std::string>& failure() const { return m_failure; }

private:
    bool begin_body(CURL* handle)
    {
        curl_off_t announced = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        m_announced = announced > 0 ? std::uint64_t(announced) : 0;
        m_limit = m_request.max_bytes;
        if (m_announced) {
            if (m_announced > m_request.max_bytes) {
                m_failure = "下载中断：服务器预告的 " + std::to_string(m_announced) + " 字节超过了预期的 "
                    + std::to_string(m_request.max_bytes) + " 字节";
                return false;
            }
            m_limit = m_announced;
        }
        m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            m_failure = "写入失败：" + system_text(errno);
            return false;
        }
        m_file_open = true;
        m_last_progress = Clock::now();
        return true;
    }

    void send_progress()
    {
        m_sent_any = true;
        m_sent_count = m_count;
        if (!m_progress)
            return;
        DownloadProgress progress;
        progress.phase = m_request.phase;
        progress.downloaded = m_request.progress_offset + m_count;
        progress.total = std::max(m_request.progress_total, m_announced);
        progress.percent = std::min(1.0,
            double(progress.downloaded) / double(std::max<std::uint64_t>(m_request.progress_total, 1)));
        m_progress(progress);
    }

    const DownloadRequest& m_request;
    fs::path m_temporary;
    const ProgressSink& m_progress;
    BackgroundSha256 m_digest;
    int m_fd { -1 };
    std::uint64_t m_written_back { 0 };
    bool m_file_open { false };
    long m_status { 0 };
    std::string m_reason;
    bool m_redirect { false };
    std::uint64_t m_discarded { 0 };
    bool m_refused_status { false };
    std::uint64_t m_announced { 0 };
    std::uint64_t m_limit { 0 };
    std::uint64_t m_count { 0 };
    std::uint64_t m_sent_count { 0 };
    bool m_sent_any { false };
    Clock::time_point m_last_progress;
    std::optional<std::string> m_failure;
};

struct Callbacks {
    Transfer* transfer;
    CURL* handle;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& callbacks = *static_cast<Callbacks*>(user);
    return callbacks.transfer->on_header(callbacks.handle, std::string_view(data, size * count));
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    return static_cast<Transfer*>(user)->on_body(std::string_view(data, size * count));
}

}

bool is_sha256_hex(std::string_view text)
{
    return text.size() == 64
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<void> check_download_url(std::string_view url)
{
    auto parsed = TRY(parse_url(url));
    if (parsed.scheme == "https")
        return ok();
    if (parsed.scheme == "http" && is_loopback_host(parsed.host))
        return ok();
    return Error("只接受 https 下载地址（本机地址除外）：" + std::string(url));
}

fs::path temporary_download_path(const fs::path& target)
{
    auto path = target;
    path.replace_extension("download");
    return path;
}

Result<void> download_verified(const DownloadRequest& request, const ProgressSink& progress)
{
    if (!is_sha256_hex(request.sha256))
        return Error("下载失败：" + request.target.filename().string() + " 没有设置 SHA-256 校验值，不能下载");
    if (auto allowed = check_download_url(request.url); allowed.is_error())
        return Error("下载失败：" + allowed.error().message());

    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return Error("下载失败：无法发起请求");
    CURL* handle = curl.get();

    std::optional<Transfer> started;
    try {
        started.emplace(request, temporary_download_path(request.target), progress);
    } catch (const std::exception& error) {
        return Error(std::string("下载失败：") + error.what());
    }
    auto& transfer = *started;
    Callbacks callbacks { &transfer, handle };
    char error_text[CURL_ERROR_SIZE] = {};
    auto no_proxy = brain::no_proxy_with_loopback();
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        error_text[0] = 0;
        transfer.start_response();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        // Redirects are followed here, one hop at a time, so that each hop is checked.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(request.limits.connect.count()));
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, long(request.limits.stall.count()));
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, receive_buffer_size);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &callbacks);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

        auto code = curl_easy_perform(handle);
        if (transfer.failure())
            return Error(*transfer.failure());
        if (transfer.refused_status())
            return Error("下载服务器返回 " + transfer.status_text());
        if (code != CURLE_OK) {
            std::string why = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
            return Error((transfer.body_started() ? "下载中断：" : "下载失败：") + why);
        }
        if (!transfer.redirect())
            break;
        char* location = nullptr;
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
        if (!location)
            return Error("下载服务器返回 " + transfer.status_text());
        if (redirects >= request.limits.max_redirects)
            return Error("下载失败：重定向次数太多");
        std::string next = location;
        if (auto allowed = check_download_url(next); allowed.is_error())
            return Error("下载失败：" + allowed.error().message());
        // Both parsed already by the checks above.
        if (parse_url(url).value().scheme == "https" && parse_url(next).value().scheme != "https")
            return Error("下载失败：拒绝从 https 重定向到 http：" + next);
        url = std::move(next);
    }
    if (transfer.status() < 200 || transfer.status() >= 300)
        return Error("下载服务器返回 " + transfer.status_text());
    return transfer.finish();
}

json::Ordered progress_json(const DownloadProgress& progress)
{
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
