#pragma once

// What coding agents do for the pet: finished tasks and other interactions grow it within the
// daily passive cap, and the tokens they spend are counted per day, in all and per agent.
//
// All run under the AppState lock the caller holds; the caller sends "pet-state" after releasing
// it.

#include "petcore/pet_record.h"
#include "petcore/pet_view.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::petcore {

inline constexpr std::size_t agent_name_limit = 20;
inline constexpr std::size_t task_title_limit = 48;
inline constexpr std::size_t task_slug_limit = 64;
inline constexpr std::uint64_t token_battle_tokens = 299999;
// More tokens than this in one report (a log line, a tool call) is no real session's spending
// but a corrupt or hostile one: it is not credited, so that it cannot pin the counters at their
// maximum.
inline constexpr std::uint64_t token_report_limit = std::uint64_t(1) << 32;

// Experience within the daily passive cap shared with the life tick (80 a day), with acorns
// (g + 1) / 2 for a gain g; bond is added in full.
void gain_exp(PetCore&, std::uint32_t exp, float bond);

// An agent's report: a finished task (10 experience, 2 bond, the "agent" quest and a work
// milestone) or any other interaction (2 experience, 0.3 bond). An empty agent name counts
// without per-agent statistics.
PetView record_agent_task(PetCore&, std::string_view agent, bool finished,
    std::optional<std::string_view> task_id, std::optional<std::string_view> title);

struct TokenCredit {
    PetView view;
    // Today's count crossed the warning threshold for the first time today.
    bool warned { false };
};

// Credits tokens spent by an agent. `warn_threshold` 0 turns the daily warning off.
TokenCredit add_agent_tokens(PetCore&, std::string_view agent, std::uint64_t tokens,
    std::uint64_t warn_threshold, bool estimated);

struct AgentTokenCount {
    std::string agent;
    std::uint64_t tokens { 0 };
};

// Credits what one pass of the usage scanner found (counted, not estimated) and records the
// pass, all in one save; nothing when the record holds that pass already.
std::optional<TokenCredit> credit_scanned_tokens(PetCore&, std::uint64_t pass,
    const std::vector<AgentTokenCount>&, std::uint64_t warn_threshold);

// 999, 1.0k, 999.9k, 1000.0k, 2.5M.
std::string format_tokens(std::uint64_t tokens);

// The line the pet says when today's count crosses the warning threshold.
std::string daily_token_warning(std::uint64_t tokens_today);

}
