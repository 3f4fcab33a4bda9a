#pragma once

// A value that is reached only with its mutex held, in the manner of SerenityOS's
// MutexProtected:
//
//     auto view = pet.with_locked([&](PetCore& core) { return record_interaction(core, "pat"); });
//
// with_locked returns what the callable returns, by value: a reference or a pointer into the
// value cannot leave the lock that way, and nothing else hands the value out, so reading it
// unlocked does not compile.
//
// A thread locks one guarded state at a time: two at once is how two threads come to wait for
// each other. With lock checks on (test and debug builds), locking a guarded state while the
// thread holds one, the same one included, ends the program with both names. The brain lock is
// an AsyncMutex, not one of these: the memories may be locked inside it. Sending an event while
// a state is locked is fine, as sending takes no state's lock.

#include <functional>
#include <mutex>
#include <type_traits>
#include <typeinfo>
#include <utility>

#ifndef QM_LOCK_CHECKS
#    ifdef NDEBUG
#        define QM_LOCK_CHECKS 0
#    else
#        define QM_LOCK_CHECKS 1
#    endif
#endif

namespace qm {

namespace lock_checks {

// The thread is about to lock a guarded state of this type: ends the program when it holds one.
void locking(const std::type_info&);
void unlocked();

// The thread is about to wait for something slow: ends the program on the main thread or an io
// thread, which must never wait.
void waiting(const char* for_what);

}

// Tests reach a value without its lock through this, on one thread; the program has no use for
// it and no definition of it.
template<typename T> struct GuardedTestAccess;

template<typename T> class Guarded {
public:
    template<typename... Args>
    explicit Guarded(Args&&... args)
        : m_value(std::forward<Args>(args)...)
    {
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template<typename Callable> auto with_locked(Callable&& callable)
    {
        return locked<T&>(m_value, std::forward<Callable>(callable));
    }

    template<typename Callable> auto with_locked(Callable&& callable) const
    {
        return locked<const T&>(m_value, std::forward<Callable>(callable));
    }

private:
    friend struct GuardedTestAccess<T>;

    template<typename Ref, typename Value, typename Callable>
    auto locked(Value& value, Callable&& callable) const
    {
        using Returned = std::invoke_result_t<Callable, Ref>;
        static_assert(!std::is_reference_v<Returned>,
            "with_locked returns a value: a reference would reach the state without its lock");
        static_assert(!std::is_pointer_v<std::remove_cv_t<Returned>>,
            "with_locked returns a value: a pointer would reach the state without its lock");
#if QM_LOCK_CHECKS
        lock_checks::locking(typeid(T));
        struct Unmark {
            ~Unmark() { lock_checks::unlocked(); }
        } unmark;
#endif
        std::lock_guard lock(m_mutex);
        return std::invoke(std::forward<Callable>(callable), static_cast<Ref>(value));
    }

    mutable std::mutex m_mutex;
    T m_value;
};

}
