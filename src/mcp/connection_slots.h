#pragma once

// The open connections of one MCP server, bounded, so that a flood of them (idle or slow, from any
// local process, with or without the token) cannot use up the descriptors the rest of the program
// needs. A connection is reading until a whole request has arrived, and handling it until the
// reply is sent. Past the cap a new connection pushes out the one that has been reading longest
// (it sent no complete request in all that time), or is refused when every one is handling.
//
// Threads: admit() from any thread; a slot's own calls from its connection's strand, where the
// close of a pushed-out connection is posted too.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::mcp {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    class Slot;

    static std::shared_ptr<ConnectionSlots> create(std::size_t cap);

    // A slot for a new connection that runs on `strand`, reading from now on; nothing when it is
    // refused.
    std::shared_ptr<Slot> admit(Strand strand);

    std::size_t cap() const { return m_cap; }

    struct Counts {
        // Pushed-out connections included until they end.
        std::size_t open { 0 };
        std::size_t reading { 0 };
    };
    Counts counts() const;

private:
    explicit ConnectionSlots(std::size_t cap)
        : m_cap(cap)
    {
    }

    const std::size_t m_cap;
    mutable std::mutex m_mutex;
    // Every open slot, pushed-out ones included until their connection ends.
    std::vector<Slot*> m_slots;
    // The slots not pushed out.
    std::size_t m_kept { 0 };
    std::uint64_t m_sequence { 0 };
};

class ConnectionSlots::Slot : public std::enable_shared_from_this<Slot> {
public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The socket a push-out closes, for as long as it lives; null to forget it.
    void attach(boost::asio::ip::tcp::socket*);
    // Starts reading the next request; false when the connection was pushed out and must end.
    [[nodiscard]] bool reading();
    // The request has arrived whole.
    void handling();
    bool pushed_out() const;

private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> owner, Strand strand, std::uint64_t since)
        : m_owner(std::move(owner))
        , m_strand(std::move(strand))
        , m_reading_since(since)
    {
    }
    void close_if_reading();

    const std::shared_ptr<ConnectionSlots> m_owner;
    const Strand m_strand;
    // All below under the owner's mutex.
    boost::asio::ip::tcp::socket* m_socket { nullptr };
    // When it started reading its request; 0 while it handles one.
    std::uint64_t m_reading_since { 0 };
    bool m_pushed_out { false };
};

}
