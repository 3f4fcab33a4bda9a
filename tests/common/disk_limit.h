#pragma once

// A disk that takes no more: while one of these lives, the kernel refuses every write that would
// make a file of this process larger than the limit. It works for root and needs no mount; the
// write fails with EFBIG where a full disk says ENOSPC, through the same path of the program.

#include <csignal>
#include <cstddef>
#include <sys/resource.h>

namespace qm::testing {

class DiskLimit {
public:
    explicit DiskLimit(std::size_t largest_file)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        // Past the limit the kernel also sends SIGXFSZ, which would end the process.
        m_saved_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = static_cast<rlim_t>(largest_file);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }

    ~DiskLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_saved_handler);
    }

    DiskLimit(const DiskLimit&) = delete;
    DiskLimit& operator=(const DiskLimit&) = delete;

private:
    rlimit m_saved {};
    void (*m_saved_handler)(int) { nullptr };
};

}
