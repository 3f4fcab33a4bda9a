#include "app/open_files_limit.h"
#include "child_process.h"
#include "mcp/mcp_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>

namespace {

TEST(OpenFilesLimit, the_soft_limit_is_raised_to_the_hard_one_and_the_endpoint_keeps_a_share_of_it)
{
    rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    struct Case {
        rlim_t soft;
        rlim_t hard;
        // The endpoint's cap on connections afterwards.
        std::size_t cap;
    };
    const std::vector<Case> cases = {
        // A desktop session's limits.
        { 1024, own.rlim_max, std::min<std::size_t>(256, own.rlim_max / 4) },
        // Nothing to raise: the cap is a quarter of what there is.
        { 1024, 1024, 256 },
        { 200, 200, 50 },
        { 40, 40, 16 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard));
        // A lowered hard limit cannot be raised again: each case in a child of its own.
        auto outcome = qm::testing::run_in_child([&] {
            rlimit limit { c.soft, c.hard };
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return 2;
            auto raised = qm::app::raise_open_files_limit();
            if (raised.is_error()) {
                std::fprintf(stderr, "%s\n", raised.error().message().c_str());
                return 3;
            }
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != c.hard
                || limit.rlim_max != c.hard || raised.value() != c.hard) {
                std::fprintf(stderr, "soft %llu, hard %llu\n",
                    static_cast<unsigned long long>(limit.rlim_cur),
                    static_cast<unsigned long long>(limit.rlim_max));
                return 4;
            }
            auto cap = qm::mcp::default_connection_cap();
            if (cap != c.cap) {
                std::fprintf(stderr, "cap %zu\n", cap);
                return 5;
            }
            return 0;
        });
        EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    }
}

}
