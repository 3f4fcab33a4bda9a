/*
 * Drives the local model runtime end to end through the fixture. install_local_brain_now downloads
 * a runtime archive and a model, checks their digests, unpacks the archive and reports progress to
 * the sink. start_local_brain launches or reuses the server and health-checks it. The tests check
 * what is left on disk, which paths the download server saw, the downloading flag that refuses a
 * second install, which running server gets stopped or reused, and how use_local_brain points the
 * chat configuration at the local port. LocalBrainTest adds install and start helpers and keeps
 * every progress report in order.
 */
#include "brain/brain_choice.h"
#include "brain/chat_road.h"
#include "brain/local_brain_use.h"
#include "common/unguarded.h"
#include "local_brain/local_brain_fixture.h"
#include "local_brain/local_brain_install.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>

namespace qm::local_brain {
namespace {

namespace fs = std::filesystem;
using testing::StubConnection;
using testing::TarEntry;
using namespace std::chrono_literals;

class LocalBrainTest : public testing::LocalBrainFixture {
protected:
    Result<void> install() { return install_local_brain_now(*local, sink); }
    Result<void> start() { return run(start_local_brain(*local, runtime)); }

    std::vector<DownloadProgress> progress;
    // Appends each report in order, so a test can check the first phase, the final one, or that a
    // repeat install sent just one.
    ProgressSink sink = [this](const DownloadProgress& p) { progress.push_back(p); };
};

TEST_F(LocalBrainTest, a_fresh_installation_downloads_verifies_and_unpacks_both_files)
{
    register_local();
    EXPECT_FALSE(is_local_brain_installed(local->settings));
    ASSERT_FALSE(install().is_error());
    EXPECT_TRUE(is_local_brain_installed(local->settings));
    EXPECT_FALSE(local->downloading);
    // The runtime archive is requested before the model; each entry is a path the download server
    // was asked for.
    EXPECT_EQ(downloads.paths(),
        (std::vector<std::string> {
            "/pet/brain/llama-b10107-bin-ubuntu-x64.tar.gz", "/pet/brain/Qwen3-4B-Q4_K_M.gguf" }));
    auto server = dir() / "llama-b10107/llama-server";
    // Unpacking keeps the archive's executable mode 0755 and keeps symlinks as links.
    EXPECT_EQ(fs::status(server).permissions(), fs::perms(0755));
    EXPECT_TRUE(fs::is_symlink(dir() / "llama-b10107/libllama.so"));
    // Only the runtime folder and the model are left.
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(dir()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "Qwen3-4B-Q4_K_M.gguf", "llama-b10107" }));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().phase, "下载运行环境");
    // The final report is the finished phase with downloaded equal to total, 3000 of 3000, at 1.0.
    EXPECT_EQ(progress.back(), (DownloadProgress { "安装完成", 3000, 3000, 1.0 }));
}

TEST_F(LocalBrainTest, an_installation_fetches_only_what_is_missing_or_the_wrong_size)
{
    register_local();
    ASSERT_FALSE(install().is_error());
    // Counts every request the download server has seen, across all installs in this test.
    auto fetched = [&] { return downloads.paths().size(); };

    // Both present, plus an old model: nothing is fetched, the old model goes.
    write(dir() / "Qwen3-0.6B-Q8_0.gguf", "old");
    progress.clear();
    ASSERT_FALSE(install().is_error());
    // Still 2 after the second install: both files matched, so neither was asked for again.
    EXPECT_EQ(fetched(), 2u);
    EXPECT_FALSE(fs::exists(dir() / "Qwen3-0.6B-Q8_0.gguf"));
    // With nothing to fetch, the finished report is the only one sent.
    EXPECT_EQ(progress, (std::vector<DownloadProgress> { { "安装完成", 3000, 3000, 1.0 } }));

    // One byte short: not installed, and the model is fetched again from the first byte.
    write(dir() / "Qwen3-4B-Q4_K_M.gguf", std::string(2999, 'q'));
    // A 2999-byte model against the expected 3000 already counts as not installed.
    EXPECT_FALSE(is_local_brain_installed(local->settings));
    ASSERT_FALSE(install().is_error());
    EXPECT_EQ(downloads.paths().back(), "/pet/brain/Qwen3-4B-Q4_K_M.gguf");
    EXPECT_EQ(fetched(), 3u);
    EXPECT_EQ(fs::file_size(dir() / "Qwen3-4B-Q4_K_M.gguf"), 3000u);
}

TEST_F(LocalBrainTest, a_missing_digest_refuses_before_anything_is_fetched)
{
    // Clearing the model digest makes install refuse before any request, and the flag is reset on
    // this early return too.
    register_local([](LocalBrainSettings& s) { s.model.sha256.clear(); });
    auto result = install();
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(),
        "这个版本没有设置本地大脑模型的 SHA-256 校验值，无法安装本地大脑");
    EXPECT_TRUE(downloads.paths().empty());
    EXPECT_FALSE(local->downloading);
}

TEST_F(LocalBrainTest, a_wrong_model_digest_fails_and_keeps_the_verified_runtime)
{
    // Sixty-four hex digits that do not match the served model, so the runtime still verifies and
    // unpacks and only the model check fails.
    register_local([](LocalBrainSettings& s) { s.model.sha256 = std::string(64, 'e'); });
    auto result = install();
    EXPECT_EQ(result.error().message(), "下载文件校验失败，请重试");
    EXPECT_FALSE(local->downloading);
    EXPECT_TRUE(fs::is_regular_file(dir() / "llama-b10107/llama-server"));
    EXPECT_FALSE(fs::exists(dir() / "Qwen3-4B-Q4_K_M.gguf"));
    // Neither the final name nor its .download temporary survives the failed check.
    EXPECT_FALSE(fs::exists(dir() / "Qwen3-4B-Q4_K_M.download"));
}

TEST_F(LocalBrainTest, an_archive_that_reaches_outside_installs_nothing)
{
    // A valid server entry plus one whose path resolves outside the install folder.
    archive = testing::make_tar_gz(
        { { "llama-b10107/llama-server", TarEntry::Kind::File, "#!/bin/sh\n" },
            { "llama-b10107/../../escaped", TarEntry::Kind::File, "x" } });
    downloads.serve("/pet/brain/llama-b10107-bin-ubuntu-x64.tar.gz", archive);
    register_local();
    auto result = install();
    ASSERT_TRUE(result.is_error());
    EXPECT_TRUE(result.error().message().starts_with("解压运行环境失败："))
        << result.error().message();
    // Refusal is all or nothing: even the valid server entry is gone and the install folder is
    // empty.
    EXPECT_FALSE(fs::exists(dir() / "llama-b10107"));
    EXPECT_FALSE(fs::exists(home.data_folder() / "escaped"));
    EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(LocalBrainTest, a_second_installation_is_refused_while_the_first_runs)
{
    testing::Signal asked, release;
    // Holds the model request open until release is notified, so the first install stays
    // mid-download.
    downloads.route("/pet/brain/Qwen3-4B-Q4_K_M.gguf", [&](StubConnection& connection) {
        asked.notify();
        release.wait_for_count(1);
        connection.send(
            testing::whole_response("HTTP/1.1 200 OK", "application/octet-stream", model));
    });
    register_local();
    // Runs on its own thread so this thread can try a second install meanwhile.
    auto first = std::async(std::launch::async, [&] { return install(); });
    ASSERT_TRUE(asked.wait_for_count(1));
    EXPECT_EQ(install().error().message(), "本地大脑正在安装中");
    // Switching to the local brain is refused the same way while installing, and the provider
    // keeps its earlier value.
    EXPECT_EQ(run(brain::choose_brain(app, "brain-local")).error().message(), "本地大脑正在安装中");
    EXPECT_EQ(brain->config.provider, "auto");
    EXPECT_TRUE(local->downloading);
    release.notify();
    EXPECT_FALSE(first.get().is_error());
    EXPECT_FALSE(local->downloading);
    // The finished install leaves said() empty and counts no refresh.
    EXPECT_TRUE(said().empty());
    EXPECT_EQ(refreshes, 0);
}

TEST_F(LocalBrainTest, installing_stops_only_our_own_runtime_serving_the_old_model)
{
    // Stand-ins that run until stopped: copies of tail following the old model file.
    register_local();
    fs::create_directories(dir() / "llama-b10107");
    fs::copy_file("/usr/bin/tail", dir() / "llama-b10107/llama-server");
    fs::permissions(dir() / "llama-b10107/llama-server", fs::perms(0755));
    auto old_model = dir() / "Qwen3-0.6B-Q8_0.gguf";
    auto other_model = dir() / "other.gguf";
    write(old_model, "old");
    write(other_model, "other");
    // Two processes run the runtime's server path, one following each model; a third runs
    // /usr/bin/tail itself on the old model.
    auto ours = start_model_server(
        dir() / "llama-b10107/llama-server", { "-f", old_model.string() }, dir());
    auto ours_other_model = start_model_server(
        dir() / "llama-b10107/llama-server", { "-f", other_model.string() }, dir());
    auto foreign = start_model_server("/usr/bin/tail", { "-f", old_model.string() }, dir());
    ASSERT_FALSE(ours.is_error() || ours_other_model.is_error() || foreign.is_error());
    // Until each has exec'd its program.
    std::this_thread::sleep_for(200ms);

    // Only a process whose program is that server and whose arguments name that model file is
    // stopped, so the count is 1; 2s bounds the wait.
    EXPECT_EQ(
        stop_servers_of_model(dir() / "llama-b10107/llama-server", "Qwen3-0.6B-Q8_0.gguf", 2s), 1);
    // Polls up to 200 times 10ms, the same 2s, until the stopped child can be reaped.
    for (int wait = 0; wait < 200 && !ours.value().try_wait(); ++wait)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ours.value().try_wait());
    EXPECT_FALSE(ours_other_model.value().try_wait());
    EXPECT_FALSE(foreign.value().try_wait());
    // Stops the two still running so no process outlives the test.
    for (auto* child : { &ours_other_model.value(), &foreign.value() })
        child->kill();
}

TEST_F(LocalBrainTest, the_server_starts_alone_in_its_session_and_answers_chat_without_the_key)
{
    register_local();
    // Before installing there is nothing to start, so the error says the local brain is not
    // installed.
    EXPECT_EQ(start().error().message(), "本地大脑尚未安装");
    ASSERT_FALSE(install().is_error());
    // A descriptor the pet holds without close-on-exec, as Asio's sockets are.
    int leak = ::open("/dev/null", O_RDONLY);
    ::setenv("QM_TEST_LEAK_FD", std::to_string(leak).c_str(), 1);
    // The descriptor's number reaches the started server through the environment, and its
    // facts.json must then report leaked as false.
    auto started = start();
    ::unsetenv("QM_TEST_LEAK_FD");
    ::close(leak);
    ASSERT_FALSE(started.is_error()) << started.error().message();
    EXPECT_TRUE(local_server_running(*local));

    auto runtime_folder = fs::canonical(dir() / "llama-b10107");
    auto facts = json::Sorted::parse(*files::read_if_exists(runtime_folder / "facts.json").value());
    // The exact command line: model path, loopback host, the fixture's port, -c 4096, --jinja, a
    // 300-second idle sleep and -ngl 99.
    EXPECT_EQ(facts["args"],
        json::Sorted({ "-m", (dir() / "Qwen3-4B-Q4_K_M.gguf").string(), "--host", "127.0.0.1",
            "--port", std::to_string(port), "-c", "4096", "--jinja", "--sleep-idle-seconds", "300",
            "-ngl", "99" }));
    EXPECT_EQ(facts["cwd"], runtime_folder.string());
    EXPECT_EQ(facts["own_session"], true);
    EXPECT_EQ(facts["stdin"], "/dev/null");
    EXPECT_EQ(facts["leaked"], false);
    // A second start with the child alive reuses it and keeps the same pid.
    auto pid = qm::testing::unguarded(local->child)->pid();
    ASSERT_FALSE(start().is_error());
    EXPECT_EQ(qm::testing::unguarded(local->child)->pid(), pid);

    ASSERT_FALSE(set_api_key(*brain, "sk-user").is_error());
    // Set to a non-zero value so the switch can be seen to reset it to 0.
    brain->endpoint_retry_at = 77;
    brain::use_local_brain(*brain, local->settings);
    const auto& config = brain->config;
    EXPECT_EQ(config.provider, "local");
    EXPECT_EQ(config.base_url, "http://127.0.0.1:" + std::to_string(port) + "/v1");
    EXPECT_EQ(config.model, "Qwen3-4B-Q4_K_M.gguf");
    // The local config carries no key even though one is stored.
    EXPECT_EQ(config.api_key, "");
    EXPECT_EQ(config.ollama_native, false);
    EXPECT_TRUE(config.onboarding_done);
    EXPECT_EQ(brain->endpoint_retry_at, 0u);

    brain::ChatInput input { "你好", "团子", 0.8f, 0.6f, false };
    auto reply = brain::generate_pet_reply(*brain, input, {}, {});
    ASSERT_TRUE(reply.say);
    EXPECT_NE(reply.say->find("本地大脑在此"), std::string::npos) << *reply.say;
    // Exactly one request reached the server, on the chat completions path.
    EXPECT_EQ(*files::read_if_exists(runtime_folder / "requests.log").value(),
        "/v1/chat/completions None\n");
    // The user's key stays stored for their endpoint.
    EXPECT_EQ(credentials->secrets().at("endpoint-api-key"), "sk-user");
    EXPECT_NE(brain_file().find("\"api_key\": \"\""), std::string::npos);
}

TEST_F(LocalBrainTest, a_server_already_answering_on_the_port_is_used_as_it_is)
{
    testing::StubHttpServer earlier([](const testing::StubRequest&, StubConnection& connection) {
        connection.send(testing::whole_response("HTTP/1.1 200 OK", "application/json", "{}"));
    });
    // The port points at a server that already answers, so start uses it and spawns no child.
    register_local([&](LocalBrainSettings& s) { s.port = std::uint16_t(earlier.port()); });
    ASSERT_FALSE(install().is_error());
    ASSERT_FALSE(start().is_error());
    EXPECT_FALSE(qm::testing::unguarded(local->child));
}

TEST_F(
    LocalBrainTest, a_server_that_never_gets_healthy_times_out_and_a_running_one_counts_next_time)
{
    // A server script that exits at once never passes the health check; three polls keep the
    // timeout short.
    archive = testing::make_tar_gz(
        { { "llama-b10107/llama-server", TarEntry::Kind::File, "#!/bin/sh\nexit 0\n" } });
    downloads.serve("/pet/brain/llama-b10107-bin-ubuntu-x64.tar.gz", archive);
    register_local([](LocalBrainSettings& s) { s.health_polls = 3; });
    ASSERT_FALSE(install().is_error());
    EXPECT_EQ(start().error().message(), "本地大脑启动超时");
    EXPECT_FALSE(local_server_running(*local));

    // A server that runs but never answers: timed out, but still recorded and running.
    write(dir() / "llama-b10107/llama-server", "#!/bin/sh\nexec /bin/sleep 30\n");
    fs::permissions(dir() / "llama-b10107/llama-server", fs::perms(0755));
    EXPECT_EQ(start().error().message(), "本地大脑启动超时");
    EXPECT_TRUE(local_server_running(*local));
    auto pid = qm::testing::unguarded(local->child)->pid();
    // With that live child recorded, start succeeds although the child has never answered, and
    // keeps the same pid.
    ASSERT_FALSE(start().is_error());
    EXPECT_EQ(qm::testing::unguarded(local->child)->pid(), pid);
}

TEST_F(LocalBrainTest, a_health_check_against_a_silent_server_ends_at_its_deadline)
{
    testing::StubHttpServer silent(
        [](const testing::StubRequest&, StubConnection& connection) { connection.stall(); });
    // The stalled server never replies, so the check must return false once 300ms pass instead of
    // waiting on it.
    EXPECT_FALSE(health_check(silent.url() + "/health", 300ms));
}

}
}
