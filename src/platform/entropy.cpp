/*
 * Fills buffers with random bytes through libsodium.
 */
#include "platform/entropy.h"

#include <sodium.h>

namespace qm::platform {

Result<void> fill_random(std::span<std::uint8_t> buffer)
{
    // Initialises libsodium on each call. Repeated calls are harmless, and only a negative result
    // means failure.
    if (::sodium_init() < 0)
        return Error("the entropy source could not be initialised");
    ::randombytes_buf(buffer.data(), buffer.size());
    return ok();
}

}
