/*
 * Raises this process's soft open-file limit to its hard limit with getrlimit and setrlimit, and
 * reports failures with errno's text.
 */
#include "app/open_files_limit.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/resource.h>

namespace qm::app {

Result<std::uint64_t> raise_open_files_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Error(std::string("cannot read the open-files limit: ") + std::strerror(errno));
    // When the limits are already equal it returns at once, without calling setrlimit.
    if (limit.rlim_cur == limit.rlim_max)
        return static_cast<std::uint64_t>(limit.rlim_cur);
    auto soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // On failure the message names the old soft value, for example "from 1024".
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Error("cannot raise the open-files limit from " + std::to_string(soft) + ": "
            + std::strerror(errno));
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}
