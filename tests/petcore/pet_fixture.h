#pragma once

// A pet in a temporary HOME, on a fixed clock in UTC, with a headless shell to catch its events.

#include "common/temp_home.h"
#include "common/unguarded.h"
#include "petcore/pet_record.h"
#include "platform/app_handle.h"
#include "platform/headless/headless_shell.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/managed_states.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace qm::testing {

// 2025-01-01 10:00:00 UTC, a "pat" day (day number 739252).
inline constexpr std::uint64_t new_year_10am = 1735725600;
inline constexpr std::uint64_t one_day = 86400;

inline void use_utc()
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

class PetTest : public ::testing::Test {
protected:
    PetTest()
        : m_clock((use_utc(), new_year_10am))
    {
        auto state
            = std::make_shared<petcore::AppState>(petcore::load_pet_state(m_home.data_folder()));
        m_state = state.get();
        m_states.manage(state);
    }

    petcore::AppState& state() { return *m_state; }
    // The tests call the rules themselves, on this thread alone, as a caller holding the lock.
    petcore::PetCore& core() { return unguarded(*m_state); }
    petcore::Persisted& pet() { return core().pet; }
    AppHandle app() { return AppHandle { &m_shell, &m_states, nullptr }; }

    // The record as petstate.json holds it once every save so far is written.
    petcore::Persisted saved()
    {
        EXPECT_FALSE(m_state->flush().is_error());
        auto text = files::read_if_exists(core().file_path);
        EXPECT_FALSE(text.is_error());
        auto parsed = petcore::parse_pet(text.value().value_or(""));
        EXPECT_FALSE(parsed.is_error()) << (parsed.is_error() ? parsed.error().message() : "");
        return parsed.is_error() ? petcore::Persisted {} : parsed.release_value();
    }

    TempHome m_home;
    clock::ScopedFakeClock m_clock;
    platform::headless::HeadlessShell m_shell;
    ManagedStates m_states;
    petcore::AppState* m_state { nullptr };
};

}
