/*
 * Tests download_verified, which streams a URL into a temporary file beside the target, enforces a
 * byte cap and a stall limit, checks the SHA-256 digest, and replaces the target only when every
 * check passes, reporting progress through a sink. It also tests check_download_url,
 * temporary_download_path and unpack_tar_gz for the runtime archive. DownloadTest builds each
 * request against a local download server with a progress offset, total and byte cap, so the
 * numbers in the reports can be traced. ArchiveTest writes tar.gz archives and unpacks them into a
 * nested folder.
 */
#include "local_brain/local_brain_fixture.h"
#include "local_brain/runtime_archive.h"
#include "local_brain/verified_download.h"

#include <gtest/gtest.h>

namespace qm::local_brain {
namespace {

namespace fs = std::filesystem;
using testing::DownloadServer;
using testing::StubConnection;
using testing::TarEntry;

class DownloadTest : public ::testing::Test {
protected:
    // Offset 500 and total 10000 shift every report, so a 3000-byte body ends at 3500 of 10000,
    // which is 0.35. The 5000-byte cap and the one-second stall limit drive the failure cases.
    DownloadRequest request(const std::string& path, std::string digest)
    {
        DownloadRequest r;
        r.url = server.url(path);
        r.target = target;
        r.sha256 = std::move(digest);
        r.phase = "下载本地大脑";
        r.progress_offset = 500;
        r.progress_total = 10000;
        r.max_bytes = 5000;
        r.limits.stall = std::chrono::seconds(1);
        return r;
    }
    Result<void> download(const std::string& path, std::string digest)
    {
        return download_verified(request(path, std::move(digest)), sink);
    }

    testing::TempHome home;
    fs::path target { home.path() / "model.gguf" };
    // The target's name with its last extension replaced by .download; no test may leave it
    // behind.
    fs::path temporary { home.path() / "model.download" };
    std::string body { std::string(3000, 'm') };
    DownloadServer server;
    std::vector<DownloadProgress> progress;
    ProgressSink sink = [this](const DownloadProgress& p) { progress.push_back(p); };
};

TEST_F(DownloadTest, a_verified_body_lands_at_the_target_with_its_last_progress)
{
    server.serve("/model", body);
    ASSERT_FALSE(download("/model", testing::sha256_hex(body)).is_error());
    EXPECT_EQ(files::read_if_exists(target).value(), body);
    EXPECT_FALSE(fs::exists(temporary));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (DownloadProgress { "下载本地大脑", 3500, 10000, 0.35 }));
    // progress_json renders the same four fields, in this order.
    EXPECT_EQ(json::write_compact(progress_json(progress.back())),
        R"({"phase":"下载本地大脑","downloaded":3500,"total":10000,"percent":0.35})");
}

TEST_F(DownloadTest, progress_is_not_sent_for_every_chunk_but_always_for_the_last)
{
    // 4 MiB, sent in 1024 writes of 4096 bytes.
    std::string big(4 << 20, 'b');
    server.route("/big", [&](StubConnection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size())
            + "\r\nConnection: close\r\n\r\n");
        for (std::size_t at = 0; at < big.size(); at += 4096)
            connection.send(std::string_view(big).substr(at, 4096));
    });
    auto r = request("/big", testing::sha256_hex(big));
    // Raised to the body's size so the 5000-byte cap does not cut it off.
    r.max_bytes = big.size();
    // The offset of 500 still counts in downloaded, so the final report is 500 + 4194304 against a
    // total of 4194304, yet its percent is checked at 1.0.
    ASSERT_FALSE(download_verified(r, sink).is_error());
    // About ten a second at most: a few for a download this short, never one per chunk.
    EXPECT_LT(progress.size(), 100u);
    // The announced length is larger than the progress total, so it is the total.
    EXPECT_EQ(
        progress.back(), (DownloadProgress { "下载本地大脑", 500 + big.size(), big.size(), 1.0 }));
}

TEST_F(DownloadTest, redirects_are_followed_a_few_hops_on_allowed_addresses_only)
{
    server.serve("/model", body);
    auto redirect = [](std::string to) {
        return [to](StubConnection& connection) {
            connection.send("HTTP/1.1 302 Found\r\nLocation: " + to
                + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        };
    };
    // One hop to the served path; the next route redirects to itself and the one after sends to
    // plain http on a non-loopback host.
    server.route("/moved", redirect(server.url("/model")));
    server.route("/loop", redirect("/loop"));
    server.route("/away", redirect("http://example.org/model"));
    auto moved = download("/moved", testing::sha256_hex(body));
    ASSERT_FALSE(moved.is_error()) << moved.error().message();
    // The redirect was followed on the same server: exactly two requests.
    EXPECT_EQ(server.paths(), (std::vector<std::string> { "/moved", "/model" }));

    auto looped = download("/loop", testing::sha256_hex(body));
    ASSERT_TRUE(looped.is_error());
    EXPECT_EQ(looped.error().message(), "下载失败：重定向次数太多");
    auto away = download("/away", testing::sha256_hex(body));
    ASSERT_TRUE(away.is_error());
    EXPECT_TRUE(away.error().message().starts_with("下载失败：只接受 https"))
        << away.error().message();
}

TEST_F(DownloadTest, every_failure_says_why_and_leaves_no_temporary_file)
{
    server.serve("/model", body);
    server.route("/cut", [&](StubConnection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nConnection: close\r\n\r\n"
            + body.substr(0, 1000));
    });
    server.route("/long", [&](StubConnection& connection) {
        connection.send(testing::chunked_head("application/octet-stream"));
        for (int i = 0; i < 6; ++i)
            connection.send_chunk(std::string(1000, 'x'));
        connection.end_chunks();
    });
    server.route("/announced-long", [&](StubConnection& connection) {
        connection.send(testing::whole_response(
            "HTTP/1.1 200 OK", "application/octet-stream", std::string(6000, 'x')));
    });
    server.route("/stall", [&](StubConnection& connection) {
        // Sends three of the 3000 promised bytes, then holds the connection until the one-second
        // stall limit.
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nConnection: close\r\n\r\nabc");
        connection.stall();
    });
    struct Case {
        std::string path;
        std::string digest;
        std::string error;
    };
    // A well-formed but wrong digest, a 404, a body cut at 1000 of 3000, a chunked body and a
    // declared length of 6000 that both pass the 5000 cap, and two digests, empty and uppercase,
    // refused before any request.
    const Case cases[] = {
        { "/model", std::string(64, '0'), "下载文件校验失败，请重试" },
        { "/missing", testing::sha256_hex(body), "下载服务器返回 404 Not Found" },
        { "/cut", testing::sha256_hex(body), "下载中断：" },
        { "/long", testing::sha256_hex(body), "下载中断：" },
        { "/announced-long", testing::sha256_hex(body), "下载中断：" },
        { "/model", "", "下载失败：" },
        { "/model", std::string(64, 'A'), "下载失败：" },
        // Last: the stalled connection holds the server's one thread.
        { "/stall", testing::sha256_hex(body), "下载中断：" },
    };
    // The existing target must survive every failure unchanged.
    ASSERT_FALSE(files::write_atomically(target, "the old model").is_error());
    for (const auto& test : cases) {
        auto before = server.paths().size();
        progress.clear();
        auto result = download(test.path, test.digest);
        ASSERT_TRUE(result.is_error()) << test.path;
        EXPECT_TRUE(result.error().message().starts_with(test.error))
            << test.path << ": " << result.error().message();
        EXPECT_FALSE(fs::exists(temporary)) << test.path;
        EXPECT_EQ(files::read_if_exists(target).value(), "the old model") << test.path;
        // A digest that cannot verify anything asks for nothing.
        if (test.error == "下载失败：") {
            EXPECT_EQ(server.paths().size(), before);
        }
    }
}

TEST_F(DownloadTest, a_refused_status_creates_no_temporary_file)
{
    // A directory where the temporary file would go: creating it would fail loudly.
    fs::create_directories(temporary);
    auto result = download("/missing", testing::sha256_hex(body));
    // The 404 is reported rather than a write error, so the temporary is made only after the
    // status is accepted.
    EXPECT_EQ(result.error().message(), "下载服务器返回 404 Not Found");
    server.serve("/model", body);
    // With a 200 the temporary is attempted, and the directory turns it into a write failure.
    EXPECT_TRUE(
        download("/model", testing::sha256_hex(body)).error().message().starts_with("写入失败："));
}

TEST(DownloadUrls, https_anywhere_and_plain_http_only_on_loopback)
{
    // https is accepted for any host, and the scheme is matched without regard to case.
    for (auto url : { "https://example.org/x", "http://127.0.0.1:8080/x", "http://localhost/x",
             "http://[::1]:9/x", "HTTPS://Example.org/x" })
        EXPECT_FALSE(check_download_url(url).is_error()) << url;
    for (auto url : { "http://example.org/x", "ftp://127.0.0.1/x", "file:///etc/passwd",
             "not a url", "http://127.0.0.1.evil.org/x" })
        EXPECT_TRUE(check_download_url(url).is_error()) << url;
    // Only the last extension goes: llama-b1-bin.tar.gz becomes llama-b1-bin.tar.download.
    EXPECT_EQ(temporary_download_path("/a/llama-b1-bin.tar.gz"), "/a/llama-b1-bin.tar.download");
    EXPECT_EQ(temporary_download_path("/a/Qwen3-4B-Q4_K_M.gguf"), "/a/Qwen3-4B-Q4_K_M.download");
}

class ArchiveTest : public ::testing::Test {
protected:
    Result<void> unpack(const std::vector<TarEntry>& entries)
    {
        auto path = home.path() / "runtime.tar.gz";
        EXPECT_FALSE(files::write_atomically(path, testing::make_tar_gz(entries)).is_error());
        return unpack_tar_gz(path, into);
    }
    testing::TempHome home;
    // Two levels deep, so an entry escaping one or two levels would land at box/evil, which each
    // case checks.
    fs::path into { home.path() / "box" / "unpacked" };
};

TEST_F(ArchiveTest, the_runtimes_unpacking_says_in_chinese_why_an_archive_is_refused)
{
    struct Case {
        std::vector<TarEntry> entries;
        const char* error;
    };
    // One archive that unpacks with its mode, then an entry path climbing out, a symlink resolving
    // outside, and a FIFO, each with its exact message.
    const Case cases[] = {
        { { { "rt/bin/server", TarEntry::Kind::File, "#!/bin/sh\n", 0755 } }, nullptr },
        { { { "../evil", TarEntry::Kind::File, "x" } },
            "解压运行环境失败：条目越出了目标文件夹：../evil" },
        { { { "rt/out", TarEntry::Kind::Symlink, "../../evil" } },
            "解压运行环境失败：链接指向目标文件夹之外：rt/out" },
        { { { "rt/pipe", TarEntry::Kind::Fifo } }, "解压运行环境失败：不支持的条目类型：rt/pipe" },
    };
    for (const auto& c : cases) {
        // Each case starts from an empty box with only the unpack folder's parent present.
        fs::remove_all(home.path() / "box");
        fs::create_directories(into.parent_path());
        auto result = unpack(c.entries);
        if (!c.error) {
            ASSERT_FALSE(result.is_error()) << result.error().message();
            EXPECT_EQ(files::read_if_exists(into / "rt/bin/server").value(), "#!/bin/sh\n");
            continue;
        }
        ASSERT_TRUE(result.is_error()) << c.error;
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_FALSE(fs::exists(home.path() / "box" / "evil"));
    }
    auto missing = unpack_tar_gz(home.path() / "nothing.tar.gz", into);
    // A missing archive reports the system's own error text, with no Chinese prefix.
    EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}
}
