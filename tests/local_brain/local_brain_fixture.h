#pragma once

// The local brain on a small scale: a download server on loopback that serves a runtime archive
// holding a stand-in `llama-server` (a Python script that serves /health and the OpenAI chat
// route and notes how it was started) and a small model file, with the local-model state pointed
// at it, its own port and short limits.

#include "brain/brain_task_fixture.h"
#include "common/stub_http_server.h"
#include "common/tar_archive.h"
#include "local_brain/local_brain_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>
#include <map>

namespace qm::testing {

inline std::string sha256_hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

inline int free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Serves /health and the chat route; writes facts.json (its arguments, folder, session, standard
// input and whether the descriptor named by QM_TEST_LEAK_FD reached it) and requests.log (the
// path and Authorization header of each chat request) into its working folder.
inline const std::string stand_in_server = R"(#!/usr/bin/python3
import http.server, json, os, sys
args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
here = os.getcwd()
facts = {"args": args, "cwd": here, "own_session": os.getsid(0) == os.getpid(),
         "stdin": os.readlink("/proc/self/fd/0"), "leaked": False}
leak = os.environ.get("QM_TEST_LEAK_FD")
if leak:
    try:
        os.fstat(int(leak))
        facts["leaked"] = True
    except OSError:
        pass
with open(os.path.join(here, "facts.json"), "w") as f:
    json.dump(facts, f)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def reply(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/health":
            self.reply(200, "application/json", b'{"status":"ok"}')
        else:
            self.reply(404, "text/plain", b"no")
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(os.path.join(here, "requests.log"), "a") as f:
            f.write(self.path + " " + str(self.headers.get("Authorization")) + "\n")
        chunk = json.dumps({"choices": [{"delta": {"content": "本地大脑在此"}}]}, ensure_ascii=False)
        self.reply(200, "text/event-stream", ("data: " + chunk + "\n\ndata: [DONE]\n\n").encode())

http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
)";

// A download server: each path has a responder; every request is recorded.
class DownloadServer {
public:
    using Responder = std::function<void(StubConnection&)>;

    DownloadServer()
        : m_server([this](const StubRequest& request, StubConnection& connection) {
            // "GET /path HTTP/1.1" or "POST /path HTTP/1.1".
            const auto& line = request.request_line;
            auto start = line.find(' ') + 1;
            auto path = line.substr(start, line.rfind(' ') - start);
            Responder responder;
            {
                std::lock_guard lock(m_mutex);
                m_paths.push_back(path);
                auto key = request.headers.find("authorization");
                m_authorizations.push_back(key == request.headers.end() ? "" : key->second);
                if (auto found = m_routes.find(path); found != m_routes.end())
                    responder = found->second;
            }
            if (responder)
                responder(connection);
            else
                connection.send(whole_response("HTTP/1.1 404 Not Found", "text/plain", "missing"));
        })
    {
    }

    void route(const std::string& path, Responder responder)
    {
        std::lock_guard lock(m_mutex);
        m_routes[path] = std::move(responder);
    }
    void serve(const std::string& path, std::string body)
    {
        route(path, [body = std::move(body)](StubConnection& connection) {
            connection.send(whole_response("HTTP/1.1 200 OK", "application/octet-stream", body));
        });
    }
    std::string url(const std::string& path) const { return m_server.url() + path; }
    std::vector<std::string> paths() const
    {
        std::lock_guard lock(m_mutex);
        return m_paths;
    }
    // The Authorization header of each request, "" for none.
    std::vector<std::string> authorizations() const
    {
        std::lock_guard lock(m_mutex);
        return m_authorizations;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Responder> m_routes;
    std::vector<std::string> m_paths;
    std::vector<std::string> m_authorizations;
    StubHttpServer m_server;
};

class LocalBrainFixture : public BrainTaskFixture {
protected:
    LocalBrainFixture()
    {
        model = std::string(3000, 'q');
        archive = make_tar_gz({ { "llama-b10107", TarEntry::Kind::Folder, "", 0755 },
            { "llama-b10107/llama-server", TarEntry::Kind::File, stand_in_server, 0600 },
            { "llama-b10107/libllama.so.0", TarEntry::Kind::File, "lib" },
            { "llama-b10107/libllama.so", TarEntry::Kind::Symlink, "libllama.so.0" } });
        downloads.serve("/pet/brain/llama-b10107-bin-ubuntu-x64.tar.gz", archive);
        downloads.serve("/pet/brain/Qwen3-4B-Q4_K_M.gguf", model);
    }
    ~LocalBrainFixture() override
    {
        // The program never stops its server; the tests do.
        if (local) {
            local->child.with_locked([](std::optional<Child>& child) {
                if (child)
                    child->kill();
            });
        }
    }

    local_brain::LocalBrainSettings settings()
    {
        local_brain::LocalBrainSettings s;
        s.dir = home.data_folder() / "local-brain";
        s.runtime = { downloads.url("/pet/brain/llama-b10107-bin-ubuntu-x64.tar.gz"),
            sha256_hex(archive) };
        s.model = { downloads.url("/pet/brain/Qwen3-4B-Q4_K_M.gguf"), sha256_hex(model) };
        s.model_size = model.size();
        s.port = std::uint16_t(port);
        // Up to a minute for the stand-in to answer: a Python start on a loaded machine has taken
        // more than five seconds. Tests of the time limit set their own.
        s.health_polls = 1200;
        s.health_interval = std::chrono::milliseconds(50);
        s.health_deadline = std::chrono::seconds(1);
        s.stop_grace = std::chrono::seconds(2);
        s.download_limits.stall = std::chrono::seconds(1);
        return s;
    }

    // Registers the local-model state, with a last chance to change its settings.
    local_brain::LocalBrainState& register_local(
        const std::function<void(local_brain::LocalBrainSettings&)>& change = {})
    {
        auto s = settings();
        if (change)
            change(s);
        local = std::make_shared<local_brain::LocalBrainState>(s);
        states.manage(local);
        return *local;
    }

    std::filesystem::path dir() const { return home.data_folder() / "local-brain"; }

    void write(const std::filesystem::path& path, std::string_view text)
    {
        ASSERT_FALSE(files::write_atomically(path, text).is_error());
    }

    std::string model;
    std::string archive;
    int port { free_port() };
    DownloadServer downloads;
    std::shared_ptr<local_brain::LocalBrainState> local;
};

}
