#pragma once

// The pet's story: milestones entered with acorns (awarded) or without (recorded), the growth
// milestones that thresholds award, and the relationship stage of a level.
//
// Every function here runs under the AppState lock and saves when it changes the record.

#include "petcore/pet_record.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::petcore {

inline constexpr std::uint32_t milestone_acorns = 15;

// Enters a milestone and pays 15 acorns; a kind already held changes nothing and saves nothing.
void award_milestone(PetCore&, std::string_view kind, std::string_view text);

// Enters a milestone without acorns; a kind already held changes nothing.
void record_milestone(PetCore&, std::string_view kind, std::string_view text);

// Awards every stage, streak, agent-task and days-together milestone whose threshold is reached.
void check_growth_milestones(PetCore&);

// "🥜 萌新" below level 6; from 6, 16, 31 and 51 on:
// "🌱 熟络", "🌰 黏人", "🌟 挚友", "💞 老友".
std::string_view stage_label(std::uint32_t level);

// The text of the "met" milestone for a pet of this name.
std::string met_milestone_text(std::string_view name);

// The milestone list as the story shows it: objects {ts, kind, text}, oldest first.
std::string milestones_to_json(const std::vector<Milestone>&);

}
