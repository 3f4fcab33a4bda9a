/*
 * Bounds one server's open connections with a shared registry. admit() gives each connection a
 * Slot, which stamps itself with a rising sequence number whenever it starts reading and clears
 * the stamp while handling. When the kept count reaches the cap, admit() marks the slot reading
 * longest as pushed out and posts a close to its strand. A slot's destructor removes it from the
 * registry. Every changing field of both classes is guarded by the registry's one mutex.
 */
#include "mcp/connection_slots.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace qm::mcp {

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(std::size_t cap)
{
    // A cap of 0 becomes 1. The constructor is private, so the registry always lives in a
    // shared_ptr, which shared_from_this in admit() needs.
    return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(std::max<std::size_t>(cap, 1)));
}

std::shared_ptr<ConnectionSlots::Slot> ConnectionSlots::admit(Strand strand)
{
    std::lock_guard lock(m_mutex);
    if (m_kept >= m_cap) {
        // All stamps come from one counter, so the smallest non-zero stamp started reading
        // earliest. Handling slots (stamp 0) and slots already pushed out are never chosen.
        Slot* oldest = nullptr;
        for (auto* slot : m_slots) {
            if (!slot->m_pushed_out && slot->m_reading_since != 0
                && (!oldest || slot->m_reading_since < oldest->m_reading_since))
                oldest = slot;
        }
        if (!oldest)
            return nullptr;
        oldest->m_pushed_out = true;
        --m_kept;
        // Expired when its connection is ending this moment: then there is nothing to close.
        boost::asio::post(oldest->m_strand, [weak = oldest->weak_from_this()] {
            if (auto slot = weak.lock())
                slot->close_if_reading();
        });
    }
    // The slot holds the registry through a shared_ptr, so the registry outlives every raw pointer
    // left in m_slots.
    std::shared_ptr<Slot> slot(new Slot(shared_from_this(), std::move(strand), ++m_sequence));
    m_slots.push_back(slot.get());
    ++m_kept;
    return slot;
}

ConnectionSlots::Counts ConnectionSlots::counts() const
{
    std::lock_guard lock(m_mutex);
    Counts counts { m_slots.size(), 0 };
    for (const auto* slot : m_slots)
        counts.reading += slot->m_reading_since != 0;
    return counts;
}

ConnectionSlots::Slot::~Slot()
{
    std::lock_guard lock(m_owner->m_mutex);
    auto& slots = m_owner->m_slots;
    slots.erase(std::find(slots.begin(), slots.end(), this));
    if (!m_pushed_out)
        --m_owner->m_kept;
}

void ConnectionSlots::Slot::attach(boost::asio::ip::tcp::socket* socket)
{
    std::lock_guard lock(m_owner->m_mutex);
    m_socket = socket;
}

bool ConnectionSlots::Slot::reading()
{
    std::lock_guard lock(m_owner->m_mutex);
    if (m_pushed_out)
        return false;
    m_reading_since = ++m_owner->m_sequence;
    return true;
}

void ConnectionSlots::Slot::handling()
{
    std::lock_guard lock(m_owner->m_mutex);
    m_reading_since = 0;
}

bool ConnectionSlots::Slot::pushed_out() const
{
    std::lock_guard lock(m_owner->m_mutex);
    return m_pushed_out;
}

// On the connection's strand, so never while its task uses the socket. One that began handling a
// request meanwhile ends after its reply instead.
void ConnectionSlots::Slot::close_if_reading()
{
    std::lock_guard lock(m_owner->m_mutex);
    if (!m_socket || m_reading_since == 0)
        return;
    boost::system::error_code ignored;
    m_socket->close(ignored);
}

}
