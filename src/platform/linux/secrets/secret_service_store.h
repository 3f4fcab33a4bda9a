#pragma once

// The credential store on the desktop's Secret Service (GNOME Keyring, KWallet), reached through
// libsecret under the schema "com.quillmoss.desktop" with one attribute, "account".

#include "platform/credentials.h"

#include <chrono>
#include <memory>

namespace qm::platform::linux_secrets {

inline constexpr std::string_view schema_name = "com.quillmoss.desktop";

// Each call gives up after `deadline`: a locked keyring may ask for a password in a prompt that
// nobody answers, and the caller holds the brain lock or runs the setup step meanwhile.
std::shared_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds deadline = std::chrono::seconds(5));

}
