#pragma once

// Additions for the pet's counters: integers stop at their largest value instead of wrapping
// (agents may report any count), and mood, energy and bond stay finite so the record can always
// be written and read back.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qm::petcore {

template<typename T> constexpr T saturating_add(T base, T addition)
{
    static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
    T sum = base + addition;
    return sum < base ? std::numeric_limits<T>::max() : sum;
}

template<typename T> constexpr void add_to(T& counter, std::type_identity_t<T> addition)
{
    counter = saturating_add(counter, addition);
}

// base + addition, held within the finite floats; a sum that is not a number keeps the base.
inline float finite_add(float base, float addition)
{
    float sum = base + addition;
    if (std::isnan(sum))
        return base;
    if (sum > FLT_MAX)
        return FLT_MAX;
    if (sum < -FLT_MAX)
        return -FLT_MAX;
    return sum;
}

inline void add_to(float& value, float addition) { value = finite_add(value, addition); }

}
