#pragma once

// The room page's growth panel: token counters, every achievement with its state, and the agents
// by tokens spent.

#include "petcore/pet_record.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm::petcore {

struct AchievementRow {
    std::string id;
    std::string label;
    bool earned { false };
};

struct AgentRow {
    std::string name;
    std::uint32_t tasks { 0 };
    std::uint64_t tokens { 0 };
    std::uint64_t estimated_tokens { 0 };
};

// Keys in this order.
struct GrowthDetail {
    std::uint64_t tokens_today { 0 };
    std::uint64_t tokens_total { 0 };
    std::uint64_t estimated_tokens_today { 0 };
    std::uint64_t estimated_tokens_total { 0 };
    // All ten, in table order.
    std::vector<AchievementRow> achievements;
    // By tokens, most first; equal tokens in name order.
    std::vector<AgentRow> agents;
};

// Called under the AppState lock.
GrowthDetail build_growth_detail(const Persisted&);

std::string growth_detail_to_json(const GrowthDetail&);

}
