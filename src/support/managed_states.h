#pragma once

// Process-wide singletons registered once, in the setup step, and looked up by type.
// Each state carries its own lock; the registry's lock is held only to find or add an entry.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace qm {

class ManagedStates {
public:
    // Registers a state; a second state of the same type is refused (false) and dropped.
    template<typename T> bool manage(std::shared_ptr<T> state)
    {
        std::lock_guard lock(m_mutex);
        return m_states
            .emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)))
            .second;
    }

    // Nothing when that state has not been registered yet.
    template<typename T> std::shared_ptr<T> try_get() const
    {
        std::lock_guard lock(m_mutex);
        auto found = m_states.find(std::type_index(typeid(T)));
        if (found == m_states.end())
            return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

    // For states that the setup step registers before anything can ask for them.
    template<typename T> T& get() const
    {
        auto state = try_get<T>();
        if (!state) {
            std::fprintf(stderr, "state %s requested before it was registered\n", typeid(T).name());
            std::abort();
        }
        // The registry keeps every state for the rest of the process.
        return *state;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_states;
};

}
