#pragma once

// The program's start-up in a child process: start-up keeps process-wide state, and a child can be
// killed at any moment.

#include "app/run.h"
#include "platform/headless/headless_shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::testing {

struct ChildOutcome {
    int exit_code { -1 };
    std::string standard_error;
};

// Runs the body in a forked child (start-up keeps process-wide state) and collects its exit
// code and standard error.
inline ChildOutcome run_in_child(const std::function<int()>& body)
{
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        int code = body();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    ::close(pipe_fds[1]);
    ChildOutcome outcome;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        outcome.standard_error.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// The real entry on the in-memory shell; the loop ends right after the setup step and the
// child reports what a later check needs through its exit code.
inline int start_headless(
    const std::function<int(platform::headless::HeadlessShell&)>& after_setup = {})
{
    return app::run([&](const platform::ShellConfig& config, platform::SetupStep setup,
                        platform::CommandHandler handler) {
        platform::headless::HeadlessShell shell;
        int verdict = 0;
        shell.run_on_main([&] {
            if (after_setup)
                verdict = after_setup(shell);
            shell.request_exit(0);
        });
        int code = shell.run(config, setup, std::move(handler));
        return code != 0 ? code : verdict;
    });
}

}
