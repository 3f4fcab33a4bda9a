/*
 * Tests the Secret Service credential store against a real keyring daemon. The first process only
 * builds throw-away HOME and XDG folders and re-runs this binary under dbus-run-session, after
 * unlocking gnome-keyring-daemon. The session marker in the environment tells the re-run copy to
 * run the tests instead. One test forks once more, with an unreachable bus address, to watch every
 * call fail.
 */
#include "platform/linux/secrets/secret_service_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// These tests talk to a real GNOME Keyring. main() re-runs this program inside a private D-Bus
// session with a keyring unlocked by a throw-away password, in a temporary HOME, so the user's
// own keyring is never touched.

namespace {

using qm::platform::CredentialStore;
using qm::platform::linux_secrets::make_secret_service_store;

// 1 inside the keyring session, no-bus in the no-bus child; unset only in the first process.
constexpr const char* session_marker = "QM_TEST_KEYRING_SESSION";

// A missing key reads as an empty optional, not as an error. Storing a non-ASCII value replaces
// the old one, removing one account keeps another, and removing an absent key succeeds. The last
// remove leaves the keyring empty for the next test.
TEST(SecretServiceStore, a_secret_is_stored_read_replaced_and_removed)
{
    auto store = make_secret_service_store();
    auto missing = store->read("endpoint-api-key");
    ASSERT_FALSE(missing.is_error()) << missing.error().message();
    EXPECT_FALSE(missing.value());

    ASSERT_FALSE(store->store("endpoint-api-key", "sk-first").is_error());
    EXPECT_EQ(store->read("endpoint-api-key").value(), std::optional<std::string>("sk-first"));
    ASSERT_FALSE(store->store("endpoint-api-key", "sk-second 密钥").is_error());
    EXPECT_EQ(
        store->read("endpoint-api-key").value(), std::optional<std::string>("sk-second 密钥"));

    ASSERT_FALSE(store->store("other-account", "x").is_error());
    ASSERT_FALSE(store->remove("endpoint-api-key").is_error());
    EXPECT_FALSE(store->read("endpoint-api-key").value());
    EXPECT_EQ(store->read("other-account").value(), std::optional<std::string>("x"));
    // Removing what is not there succeeds.
    EXPECT_FALSE(store->remove("endpoint-api-key").is_error());
    ASSERT_FALSE(store->remove("other-account").is_error());
}

// Each call to make_secret_service_store builds its own object, so the value must come from the
// keyring and not from the object that stored it.
TEST(SecretServiceStore, a_new_store_object_sees_what_an_earlier_one_stored)
{
    ASSERT_FALSE(make_secret_service_store()->store("endpoint-api-key", "sk-kept").is_error());
    EXPECT_EQ(make_secret_service_store()->read("endpoint-api-key").value(),
        std::optional<std::string>("sk-kept"));
    // Under our schema only: secret-tool sees the item with its attribute.
    ASSERT_FALSE(make_secret_service_store()->remove("endpoint-api-key").is_error());
}

// The test runs twice. Inside the session it re-runs itself, filtered to this test, with the
// marker set to no-bus. In that child it checks that every call fails and that the read's message
// names the failure.
TEST(SecretServiceStore, without_a_session_bus_every_call_fails_with_a_reason)
{
    // getenv cannot return null here, because main runs tests only when the marker is set.
    if (std::string_view(std::getenv(session_marker)) == "no-bus") {
        auto store = make_secret_service_store();
        auto read = store->read("endpoint-api-key");
        ASSERT_TRUE(read.is_error());
        EXPECT_NE(read.error().message().find("the Secret Service could not read the secret: "),
            std::string::npos)
            << read.error().message();
        EXPECT_TRUE(store->store("endpoint-api-key", "x").is_error());
        EXPECT_TRUE(store->remove("endpoint-api-key").is_error());
        return;
    }
    // In a fresh process: libsecret keeps its first bus connection for the life of a process.
    // The address names a socket where nothing listens, as on a machine without a session bus.
    pid_t child = ::fork();
    // The child sets the marker and a bus address with no listener, then replaces itself with this
    // program; _Exit(127) is reached only if execl fails.
    if (child == 0) {
        ::setenv(session_marker, "no-bus", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmoss-bus", 1);
        ::execl("/proc/self/exe", "test_platform_linux",
            "--gtest_filter=SecretServiceStore.without_a_session_bus_every_call_fails_with_a_"
            "reason",
            nullptr);
        std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child's gtest exit code is 0 only when all its checks passed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Runs this program again under dbus-run-session with an unlocked keyring; returns its exit code.
int run_inside_keyring_session(int argc, char** argv)
{
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the created path.
    std::string pattern
        = (std::filesystem::temp_directory_path() / "quillmoss-keyring-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::filesystem::path root = pattern;
    for (auto folder : { "home", "data", "config", "runtime" })
        std::filesystem::create_directories(root / folder);
    // The XDG base directory rules require the runtime folder to be accessible only by its owner.
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);

    pid_t child = ::fork();
    if (child == 0) {
        ::setenv(session_marker, "1", 1);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        // The shell line pipes the password test into the daemon to unlock it. Only if that
        // succeeds does it exec the arguments after sh, which are this program and its own
        // arguments.
        std::vector<const char*> arguments { "dbus-run-session", "--", "sh", "-c",
            "echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "
            "\"$@\"",
            "sh", "/proc/self/exe" };
        // The path is read before exec, because after exec /proc/self/exe names dbus-run-session.
        // self outlives the execvp call, so arguments can keep its c_str.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        arguments.back() = self.c_str();
        for (int index = 1; index < argc; ++index)
            arguments.push_back(argv[index]);
        // execvp needs an argument list that ends in a null pointer.
        arguments.push_back(nullptr);
        ::execvp("dbus-run-session", const_cast<char* const*>(arguments.data()));
        std::perror("dbus-run-session");
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::error_code ignored;
    // The folders are removed whatever the child's result, and a failed removal is ignored.
    std::filesystem::remove_all(root, ignored);
    // A normal exit passes the test run's code through; death by a signal becomes 1.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    std::fprintf(stderr, "the keyring session ended by signal %d\n", WTERMSIG(status));
    return 1;
}

}

int main(int argc, char** argv)
{
    // Without the marker this is the first process, which only sets up the session and waits for
    // it.
    if (!std::getenv(session_marker))
        return run_inside_keyring_session(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
