// Download-and-verify throughput of the local brain's installer against curl piped through
// openssl for the same 1 GiB file from the same loopback server, in one run. The file is made in
// a scratch folder when the first of these benchmarks runs and deleted at exit.

#include "local_brain/verified_download.h"
#include "support/process.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qm;

// One GiB, 2^30 bytes. It is the file's size, the bytes counted per iteration, and both
// progress_total and max_bytes of the request.
constexpr std::size_t file_size = std::size_t(1) << 30;

// Serves one file to every GET with sendfile, a thread per connection.
class FileServer {
public:
    explicit FileServer(fs::path file)
        : m_file(std::move(file))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        // sin_port stays zero from the value-initialisation, so bind takes a free port, which
        // getsockname reads back into m_port.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // The accept thread starts last, once m_listen and m_port are set.
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down makes the blocked accept4 fail, so serve returns and join
    // can finish; detached answer threads are not waited for.
    ~FileServer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/model.gguf"; }

private:
    void serve()
    {
        for (;;) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // Each connection gets its own detached thread, so a slow reader never holds up the
            // accept loop.
            std::thread([this, fd] { answer(fd); }).detach();
        }
    }
    void answer(int fd)
    {
        char buffer[8192];
        std::string request;
        // This reads only until the blank line that ends the headers, or until the peer closes or
        // fails. The request itself is never looked at, so every request gets the same file.
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            request.append(buffer, std::size_t(count));
        }
        int file = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info { };
        ::fstat(file, &info);
        // Content-Length comes from fstat, and the connection closes after the body.
        auto head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
            + std::to_string(info.st_size) + "\r\nConnection: close\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        off_t offset = 0;
        // sendfile may send fewer bytes than asked and advances offset by what it sent. The loop
        // goes on until the whole file is sent, and stops on an error or on zero.
        while (offset < info.st_size) {
            if (::sendfile(fd, file, &offset, std::size_t(info.st_size - offset)) <= 0)
                break;
        }
        ::close(file);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    fs::path m_file;
    int m_listen { -1 };
    int m_port { 0 };
    std::thread m_thread;
};

// One pass writes the 1 GiB file and hashes it, then the server starts on it. fixture() shares one
// instance among all the benchmarks.
struct Fixture {
    Fixture()
    {
        std::string pattern = (fs::temp_directory_path() / "quillmoss-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        source = folder / "source.gguf";
        // The 1 MiB block is filled once from a fixed seed, so the file and its digest come out
        // the same in every run.
        std::vector<unsigned char> block(std::size_t(1) << 20);
        std::mt19937_64 random(42);
        for (auto& byte : block)
            byte = static_cast<unsigned char>(random());
        EVP_MD_CTX* digest = EVP_MD_CTX_new();
        EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
        std::FILE* out = std::fopen(source.c_str(), "wb");
        // 1024 writes of a 1 MiB block make exactly file_size.
        for (std::size_t written = 0; written < file_size; written += block.size()) {
            // Every block differs a little, so nothing along the way can fold repeats.
            block[0] = static_cast<unsigned char>(written >> 20);
            // The two bytes hold the block index, low byte and then the bits from 8 up. For block
            // 300, written is 300 << 20, so block[0] is 300 mod 256 = 44 and block[1] is 300 >> 8
            // = 1. Each of the 1024 blocks thus gets its own pair.
            block[1] = static_cast<unsigned char>(written >> 28);
            std::fwrite(block.data(), 1, block.size(), out);
            // The digest takes exactly the bytes written, in the same order.
            EVP_DigestUpdate(digest, block.data(), block.size());
        }
        std::fclose(out);
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(digest, value, &length);
        EVP_MD_CTX_free(digest);
        // Each byte becomes two lowercase hex digits, so the 32-byte SHA-256 turns into 64
        // characters. The curl benchmark searches openssl's output for this string.
        static constexpr char hex[] = "0123456789abcdef";
        for (unsigned int i = 0; i < length; ++i) {
            sha256 += hex[value[i] >> 4];
            sha256 += hex[value[i] & 15];
        }
        server = std::make_unique<FileServer>(source);
    }
    ~Fixture()
    {
        // The server goes first, so that its accept thread has been joined before the folder it
        // serves from is removed.
        server.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    fs::path source;
    std::string sha256;
    std::unique_ptr<FileServer> server;
};

Fixture& fixture()
{
    // The instance is built on the first call, by whichever benchmark runs first, and destroyed at
    // exit.
    static Fixture instance;
    return instance;
}

void download_verified_from_loopback(benchmark::State& state)
{
    auto& files = fixture();
    local_brain::DownloadRequest request;
    request.url = files.server->url();
    request.target = files.folder / "Qwen3-4B-Q4_K_M.gguf";
    request.sha256 = files.sha256;
    request.phase = "下载本地大脑";
    request.progress_total = file_size;
    request.max_bytes = file_size;
    std::int64_t events = 0;
    // This counts progress callbacks, which are reported below as an average per iteration.
    local_brain::ProgressSink sink = [&](const local_brain::DownloadProgress&) { ++events; };
    for (auto _ : state) {
        auto result = local_brain::download_verified(request, sink);
        if (result.is_error()) {
            state.SkipWithError(result.error().message().c_str());
            break;
        }
        // Removing the downloaded file stays outside the timing, so every timed iteration starts
        // with no target on disk.
        state.PauseTiming();
        fs::remove(request.target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file_size));
    state.counters["progress_events"]
        = benchmark::Counter(double(events) / double(state.iterations()));
}

// The reference: the same bytes through two processes. The written variant also stores the file.
void curl_piped_through_openssl(benchmark::State& state, const char* pipeline)
{
    auto& files = fixture();
    auto target = files.folder / "curl-copy.gguf";
    std::string script = std::string(pipeline);
    // Every occurrence of {url} and {file} is replaced; the to_file pipeline, for instance, holds
    // {file} twice.
    for (auto [from, to] : { std::pair { std::string("{url}"), files.server->url() },
             { "{file}", target.string() } }) {
        for (auto at = script.find(from); at != std::string::npos; at = script.find(from))
            script.replace(at, from.size(), to);
    }
    Command command;
    // The script runs through /bin/sh -c, so that its pipe and && work.
    command.argv = { "/bin/sh", "-c", script };
    for (auto _ : state) {
        auto outcome = run(command, std::chrono::minutes(5));
        // A run counts only if it exits successfully and prints the expected digest, so a
        // truncated or altered download fails the benchmark.
        if (outcome.is_error() || !outcome.value().success()
            || outcome.value().out.find(files.sha256) == std::string::npos) {
            state.SkipWithError("the pipeline failed or printed another digest");
            break;
        }
        state.PauseTiming();
        std::error_code ignored;
        fs::remove(target, ignored);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file_size));
}

}

// Five fixed iterations of real time, since the work happens on server threads and in child
// processes as well.
BENCHMARK(download_verified_from_loopback)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
// Here the bytes are hashed as they stream in, and nothing is stored.
BENCHMARK_CAPTURE(curl_piped_through_openssl, stdout, "curl -s -o - '{url}' | openssl sha256")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
// Here the file is written first and then read back in full for hashing.
BENCHMARK_CAPTURE(
    curl_piped_through_openssl, to_file, "curl -s -o '{file}' '{url}' && openssl sha256 '{file}'")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
