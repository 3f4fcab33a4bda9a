/*
 * Runs a loopback HTTP responder on its own thread for the updater to talk to. The constructor
 * binds and listens before the thread starts, so url() is usable as soon as construction ends.
 * serve() polls and accepts; answer() reads one request head, logs its path, waits the route's
 * delay and replies. Routes and the request log are shared between the test thread and the server
 * thread under one mutex, and the destructor stops the loop through an atomic flag.
 */
#pragma once

// A small HTTP server on 127.0.0.1 (port 0) standing in for the update host: it serves fixed
// bodies by path, one connection at a time, and records the paths asked for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

class UpdateServer {
public:
    UpdateServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        // Binding to port 0 lets the kernel pick a free port, and getsockname reads back the port
        // it chose.
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~UpdateServer()
    {
        m_stopping = true;
        // The thread is joined before the listener is closed, so serve() never polls a closed
        // descriptor. A request in progress, including its delay, finishes before the join
        // returns.
        m_thread.join();
        ::close(m_listener);
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    void set(const std::string& path, std::string body, std::chrono::milliseconds delay = {})
    {
        std::lock_guard lock(m_mutex);
        // Setting a path again replaces its route, which is how tests republish the manifest.
        m_routes[path] = { std::move(body), delay };
    }

    std::vector<std::string> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    std::size_t count(const std::string& path) const
    {
        std::size_t n = 0;
        for (auto& request : requests())
            n += request == path;
        return n;
    }

private:
    struct Route {
        std::string body;
        std::chrono::milliseconds delay;
    };

    void serve()
    {
        while (!m_stopping) {
            pollfd waiting { m_listener, POLLIN, 0 };
            // A 20 ms poll keeps accept from blocking, so the stop flag is seen soon after the
            // destructor sets it.
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            answer(fd);
            ::close(fd);
        }
    }

    void answer(int fd)
    {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            request.append(buffer, std::size_t(got));
        }
        // The path is the second space-separated token of the request line: "GET /a HTTP/1.1"
        // gives "/a".
        auto start = request.find(' ') + 1;
        auto path = request.substr(start, request.find(' ', start) - start);
        Route route;
        bool found = false;
        {
            std::lock_guard lock(m_mutex);
            // The path is logged before the delay, so a test can see that a download has started
            // while it is still held back.
            m_requests.push_back(path);
            if (auto it = m_routes.find(path); it != m_routes.end()) {
                route = it->second;
                found = true;
            }
        }
        std::this_thread::sleep_for(route.delay);
        std::string status = found ? "200 OK" : "404 Not Found";
        std::string response = "HTTP/1.1 " + status + "\r\nContent-Length: "
            + std::to_string(route.body.size()) + "\r\nConnection: close\r\n\r\n" + route.body;
        std::string_view rest = response;
        while (!rest.empty()) {
            // MSG_NOSIGNAL makes a peer that has gone away an error return rather than a SIGPIPE
            // that kills the test process.
            auto sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            rest.remove_prefix(std::size_t(sent));
        }
    }

    int m_listener { -1 };
    std::uint16_t m_port { 0 };
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::map<std::string, Route> m_routes;
    std::vector<std::string> m_requests;
};

}
