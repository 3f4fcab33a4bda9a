#pragma once

// Adapts a body that works on one managed state (`get_state(AppState&)`) to the table's calling
// form: the state is looked up when the call runs.

#include "platform/app_handle.h"
#include "support/result.h"

#include <string>
#include <typeinfo>

namespace qm::bridge {

template<typename Answer, typename State, typename... Params>
auto with_state(Result<Answer> (*body)(State&, Params...))
{
    return [body](const AppHandle& app, Params... params) -> Result<Answer> {
        // Every state is registered during setup, before the shell hands over a page call.
        auto state = app.states ? app.states->try_get<State>() : nullptr;
        if (!state)
            return Error(std::string("the program is still starting: ") + typeid(State).name()
                + " is not ready");
        return body(*state, params...);
    };
}

}
