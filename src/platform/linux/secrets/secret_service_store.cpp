/*
 * Stores, reads and removes secrets through libsecret's blocking password calls, under a fixed
 * schema keyed by a single "account" attribute. Each method copies its string_views into strings
 * so that libsecret gets NUL-terminated text, then runs its call through with_deadline. That
 * helper starts a thread that cancels the call's GCancellable if the call has not finished by the
 * deadline. secret_error takes ownership of the GError and reports a cancellation as a timeout
 * rather than as the library's message.
 */
#include "platform/linux/secrets/secret_service_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qm::platform::linux_secrets {

namespace {

const SecretSchema* schema()
{
    // A function-local static is built once and stays valid for every call. The entry with a null
    // name ends the attribute list.
    static const SecretSchema value = {
        schema_name.data(),
        SECRET_SCHEMA_NONE,
        {
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &value;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Runs a blocking libsecret call with a cancellable that a watchdog cancels at the deadline.
template<typename Call> auto with_deadline(std::chrono::milliseconds deadline, Call call)
{
    // Unreferenced on return, after the thread that uses it has been joined.
    std::unique_ptr<GCancellable, ObjectUnref> cancellable(g_cancellable_new());
    std::mutex mutex;
    std::condition_variable finished_signal;
    bool finished = false;
    // The predicate is read under the mutex, so a finish signalled before the wait begins is still
    // seen, and spurious wakeups are ignored.
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished_signal.wait_for(lock, deadline, [&] { return finished; }))
            g_cancellable_cancel(cancellable.get());
    });
    // Runs on the caller's thread and blocks until libsecret returns, whether it succeeds, fails
    // or is cancelled.
    auto result = call(cancellable.get());
    {
        std::lock_guard lock(mutex);
        // Set under the lock so the waiting thread cannot miss it between checking and sleeping.
        finished = true;
    }
    finished_signal.notify_one();
    // The thread holds references to these locals, so it must end before they do. It wakes on the
    // notify, so a fast call does not wait out the deadline.
    watchdog.join();
    return result;
}

// A timeout is checked first, so it reads as "did not answer in time" whatever error the cancelled
// call left; a null error reads as "unknown error".
Error secret_error(std::string_view what, GError* raw, GCancellable* cancellable)
{
    ErrorPtr error(raw);
    std::string message = "the Secret Service could not " + std::string(what);
    if (g_cancellable_is_cancelled(cancellable))
        return Error(message + ": it did not answer in time (is the keyring locked?)");
    return Error(message + ": " + (error ? error->message : "unknown error"));
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds deadline)
        : m_deadline(deadline)
    {
    }

    Result<void> store(std::string_view account, std::string_view secret) override
    {
        std::string account_text(account);
        std::string secret_text(secret);
        std::string label = "Quillmoss: " + account_text;
        return with_deadline(m_deadline, [&](GCancellable* cancellable) -> Result<void> {
            GError* error = nullptr;
            // The attribute pairs after `error` end with nullptr; storing under an account that
            // already exists is left to libsecret.
            bool stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                label.c_str(), secret_text.c_str(), cancellable, &error, "account",
                account_text.c_str(), nullptr);
            if (!stored)
                return secret_error("store the secret", error, cancellable);
            return ok();
        });
    }

    Result<std::optional<std::string>> read(std::string_view account) override
    {
        std::string account_text(account);
        return with_deadline(
            m_deadline, [&](GCancellable* cancellable) -> Result<std::optional<std::string>> {
                GError* error = nullptr;
                gchar* secret = secret_password_lookup_sync(
                    schema(), cancellable, &error, "account", account_text.c_str(), nullptr);
                // An error is checked before the result: a null secret without an error means no
                // entry, answered as an empty optional rather than a failure.
                if (error)
                    return secret_error("read the secret", error, cancellable);
                if (!secret)
                    return std::optional<std::string>();
                std::string value(secret);
                // Copied out first, then freed with libsecret's own free for looked-up passwords.
                secret_password_free(secret);
                return std::optional<std::string>(std::move(value));
            });
    }

    Result<void> remove(std::string_view account) override
    {
        std::string account_text(account);
        return with_deadline(m_deadline, [&](GCancellable* cancellable) -> Result<void> {
            GError* error = nullptr;
            // False without an error: there was nothing to remove.
            secret_password_clear_sync(
                schema(), cancellable, &error, "account", account_text.c_str(), nullptr);
            // Only an error counts as failure, so removing an account that has no secret succeeds.
            if (error)
                return secret_error("remove the secret", error, cancellable);
            return ok();
        });
    }

private:
    std::chrono::milliseconds m_deadline;
};

}

// The store keeps only the deadline and opens no connection until its first call.
std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds deadline)
{
    return std::make_shared<SecretServiceStore>(deadline);
}

}
