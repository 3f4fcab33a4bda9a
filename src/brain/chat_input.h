#pragma once

// What every brain is told about one chat message.

#include <string_view>

namespace qm::brain {

struct ChatInput {
    // The user's text as received.
    std::string_view text;
    std::string_view pet_name;
    // 0 to 1, from the pet view.
    float mood { 0.0f };
    float energy { 0.0f };
    // The pet was dozing when the message came in.
    bool woken { false };
};

}
