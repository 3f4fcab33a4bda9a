#pragma once

// The brain of last resort: keyword rules that always answer, without network or programs.

#include "brain/brain_reply.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::brain {

// `actions` is always present (one action or none); `memory` holds "用户的名字是…" texts when
// the user told their name, else it is absent.
BrainReply offline_reply(std::string_view text, std::string_view name, float mood, float energy);

// strftime-style formatting of a Unix time in the local time zone ("%H:%M", "%Y年%m月%d日 %A");
// %A is the English weekday name whatever the locale.
std::string format_local_time(std::string_view pattern, std::uint64_t unix_time);

}
