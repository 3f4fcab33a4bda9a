/*
 * A loopback HTTP server for tests. The constructor binds a port the kernel picks and starts one
 * thread. That thread accepts one connection at a time, reads a single request, records it under
 * the mutex, then hands a StubConnection to the responder before closing. The destructor raises
 * m_stopping, which ends both the accept loop and any stalling responder, and joins the thread.
 * Signal lets a responder and the test meet at a counted point.
 */
#pragma once

// A one-thread HTTP server on 127.0.0.1 (port 0) for the endpoint tests: it reads each request
// whole, records it, and lets the test's responder write whatever bytes it likes, so that
// chunked streams, cut streams, odd status lines and silent servers are all easy to stage.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::testing {

// One request as read: the request line without its CRLF, and a body of exactly as many bytes as
// arrived once Content-Length was reached.
struct StubRequest {
    std::string request_line;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;
};

class StubConnection {
public:
    // Keeps a reference to the server's stopping flag. A connection is only made inside serve, so
    // it never outlives the server.
    StubConnection(int fd, const std::atomic<bool>& stopping)
        : m_fd(fd)
        , m_stopping(stopping)
    {
    }

    // False once the client has gone (it stopped reading and closed).
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // send may take only part of the bytes, so the loop goes on with the rest.
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
            auto sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(std::size_t(sent));
        }
        return true;
    }
    // A chunk of a "Transfer-Encoding: chunked" body.
    bool send_chunk(std::string_view data)
    {
        char size[32];
        // The size is written in hex before the data; 26 bytes give "1a\r\n". An empty chunk
        // writes the same bytes as end_chunks, ending the body.
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return send(std::string(size) + std::string(data) + "\r\n");
    }
    void end_chunks() { send("0\r\n\r\n"); }
    // Holds the connection open without answering until the server stops.
    void stall()
    {
        // Polls every 10 ms, so the destructor's join waits at most about that long for a stalled
        // responder.
        while (!m_stopping)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    int m_fd;
    const std::atomic<bool>& m_stopping;
};

using StubResponder = std::function<void(const StubRequest&, StubConnection&)>;

// "HTTP/1.1 200 OK" with a chunked body of the given content type; the responder sends chunks.
inline std::string chunked_head(std::string_view content_type, std::string_view status = "200 OK")
{
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(content_type)
        + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

inline std::string whole_response(
    std::string_view status_line, std::string_view content_type, std::string_view body)
{
    // Takes the whole status line, such as "HTTP/1.1 404 Not Found", and counts the body's bytes
    // for Content-Length.
    return std::string(status_line) + "\r\nContent-Type: " + std::string(content_type)
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"
        + std::string(body);
}

class StubHttpServer {
public:
    explicit StubHttpServer(StubResponder responder)
        : m_responder(std::move(responder))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        // The port stays 0, so bind takes a free one, which getsockname then reads back.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~StubHttpServer()
    {
        // The flag goes up before the listening socket is shut, so the accept that fails next ends
        // the loop instead of looping again.
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }

    StubHttpServer(const StubHttpServer&) = delete;
    StubHttpServer& operator=(const StubHttpServer&) = delete;

    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    std::vector<StubRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        // A copy taken under the lock, as the server thread may be appending.
        return m_requests;
    }

private:
    void serve()
    {
        while (!m_stopping) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            // Fails once the destructor has shut the listening socket.
            if (fd < 0)
                return;
            StubRequest request;
            // A client that closes before its request is whole is neither recorded nor answered.
            if (read_request(fd, request)) {
                {
                    std::lock_guard lock(m_mutex);
                    m_requests.push_back(request);
                }
                StubConnection connection(fd, m_stopping);
                // The responder runs on the server thread: until it returns, no further connection
                // is accepted.
                m_responder(request, connection);
            }
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    static bool read_request(int fd, StubRequest& request)
    {
        std::string data;
        char buffer[4096];
        std::size_t head_end;
        // Reads until the blank line. Bytes past it already belong to the body.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            auto count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0)
                return false;
            data.append(buffer, std::size_t(count));
        }
        std::string head = data.substr(0, head_end);
        // With a single-line head there is no CRLF, and the header loop below does not run.
        std::size_t line_end = head.find("\r\n");
        request.request_line = head.substr(0, line_end);
        std::size_t content_length = 0;
        while (line_end != std::string::npos) {
            // Each round takes the next line. The last one has no CRLF, since the head stops
            // before the blank line.
            auto start = line_end + 2;
            line_end = head.find("\r\n", start);
            auto line = head.substr(
                start, line_end == std::string::npos ? std::string::npos : line_end - start);
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            auto value = line.substr(colon + 1);
            // Only leading spaces are stripped. A header given twice keeps its last value.
            value.erase(0, value.find_first_not_of(' '));
            request.headers[name] = value;
            if (name == "content-length")
                content_length = std::stoul(value);
        }
        // The body starts after the four bytes of the blank line and may already hold part or all
        // of it.
        request.body = data.substr(head_end + 4);
        // Reads until Content-Length is reached. Bytes beyond it are kept as received.
        while (request.body.size() < content_length) {
            auto count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0)
                return false;
            request.body.append(buffer, std::size_t(count));
        }
        return true;
    }

    StubResponder m_responder;
    int m_listen { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<StubRequest> m_requests;
};

// Lets a responder wait until the client has shown what it received so far.
class Signal {
public:
    void notify()
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    // False when the count was not reached within the time (the test then fails on its own).
    bool wait_for_count(int count, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        // Checks the count before waiting, so a notify that came first is not missed.
        return m_changed.wait_for(lock, limit, [&] { return m_count >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count { 0 };
};

}
