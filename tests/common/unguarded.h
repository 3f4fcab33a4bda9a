#pragma once

// A guarded state's value without its lock, for a test that sets a state up or looks into it
// while no other thread runs. The program itself has no such door.

#include "support/guarded.h"

namespace qm {

template<typename T> struct GuardedTestAccess {
    static T& value(Guarded<T>& guarded) { return guarded.m_value; }
};

}

namespace qm::testing {

template<typename T> T& unguarded(Guarded<T>& guarded)
{
    return GuardedTestAccess<T>::value(guarded);
}

}
