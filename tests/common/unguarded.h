#pragma once

// Test doors into a guarded state: its value without the lock, for a test that sets a state up or
// looks into it while no other thread runs, and its value with the lock held for as long as a
// test looks, while the program's threads may use it too. The program itself has neither.

#include "support/guarded.h"

#include <mutex>
#include <typeinfo>

namespace qm {

template<typename T> struct GuardedTestAccess {
    static T& value(Guarded<T>& guarded) { return guarded.m_value; }
    static std::mutex& mutex(Guarded<T>& guarded) { return guarded.m_mutex; }
};

}

namespace qm::testing {

template<typename T> T& unguarded(Guarded<T>& guarded)
{
    return GuardedTestAccess<T>::value(guarded);
}

template<typename T> class Locked {
public:
    explicit Locked(Guarded<T>& guarded)
        : m_value(GuardedTestAccess<T>::value(guarded))
    {
#if QM_LOCK_CHECKS
        lock_checks::locking(typeid(T));
#endif
        m_lock = std::unique_lock(GuardedTestAccess<T>::mutex(guarded));
    }
    ~Locked()
    {
        m_lock.unlock();
#if QM_LOCK_CHECKS
        lock_checks::unlocked();
#endif
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T* operator->() { return &m_value; }
    T& operator*() { return m_value; }

private:
    T& m_value;
    std::unique_lock<std::mutex> m_lock;
};

template<typename T> Locked<T> locked(Guarded<T>& guarded) { return Locked<T>(guarded); }

}
