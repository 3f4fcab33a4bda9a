/*
 * Tests for qm::Guarded, whose value these tests reach only through with_locked: a callback gets a
 * reference to the value, and with_locked hands back the callback's result. The tests check that
 * results come back and changes persist, and that four racing threads lose no increment. Under
 * QM_LOCK_CHECKS they also check that locking a second state, or the same one, while holding one
 * ends the program, and that locks taken one after the other pass.
 */
#include "support/guarded.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Pet {
    std::string name;
    int pokes { 0 };
};

struct Preferences {
    double scale { 1.0 };
};

TEST(Guarded, hands_back_what_the_locked_call_returns_and_keeps_what_it_changed)
{
    qm::Guarded<Pet> pet(Pet { "Bibo", 0 });
    auto name = pet.with_locked([](Pet& p) {
        ++p.pokes;
        return p.name;
    });
    EXPECT_EQ(name, "Bibo");
    // Calling through a const reference shows that with_locked also works on a const Guarded, with
    // a const callback, and that it still sees the poke made above.
    const auto& read_only = pet;
    EXPECT_EQ(read_only.with_locked([](const Pet& p) { return p.pokes; }), 1);
}

TEST(Guarded, threads_changing_one_state_lose_no_change)
{
    qm::Guarded<Pet> pet;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                pet.with_locked([](Pet& p) { ++p.pokes; });
        });
    for (auto& thread : threads)
        thread.join();
    // Four threads times 1000 increments each gives 4000, so any increment lost to unlocked access
    // shows as a smaller count.
    EXPECT_EQ(pet.with_locked([](const Pet& p) { return p.pokes; }), 4000);
}

#if QM_LOCK_CHECKS

TEST(GuardedDeathTest, a_thread_that_locks_a_second_state_while_holding_one_ends_the_program)
{
    // The threadsafe style runs the death statement in a freshly started copy of the test binary
    // rather than a plain fork, because these tests may have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qm::Guarded<Pet> pet;
    qm::Guarded<Preferences> preferences;
    // Both names are in the report; the same state twice would deadlock, and is caught too.
    EXPECT_DEATH(pet.with_locked([&](Pet&) { preferences.with_locked([](Preferences&) {}); }),
        "locks .*Preferences while it holds .*Pet");
    EXPECT_DEATH(pet.with_locked([&](Pet&) { pet.with_locked([](Pet&) {}); }),
        "locks .*Pet while it holds .*Pet");
}

TEST(Guarded, states_locked_one_after_the_other_pass_the_check)
{
    qm::Guarded<Pet> pet;
    qm::Guarded<Preferences> preferences;
    // Pet's lock is released before Preferences is locked, so only one state is ever held at a
    // time. pokes becomes 1, and the scale is 1.0 × 1 = 1.0.
    auto pokes = pet.with_locked([](Pet& p) { return ++p.pokes; });
    auto scale = preferences.with_locked([&](Preferences& p) { return p.scale * pokes; });
    EXPECT_EQ(scale, 1.0);
}

#endif

}
