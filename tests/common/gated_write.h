#pragma once

// A write that waits at a gate before it writes, so that a test can see what happens while a
// save is under way and queue texts behind it.

#include "support/file_saver.h"
#include "support/files.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qm::testing {

class GatedWrite {
public:
    qm::FileSaver::Write write()
    {
        return [this](const std::filesystem::path& path, std::string_view text) {
            {
                std::unique_lock lock(m_mutex);
                m_arrived.push_back(std::string(text));
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_open; });
            }
            return qm::files::write_atomically(path, text);
        };
    }
    void wait_for_arrivals(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_arrived.size() >= count; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    std::vector<std::string> arrived()
    {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_arrived;
    bool m_open { false };
};

}
