#pragma once

// The pet as the pages and the agents see it, and the "pet-state" event that carries it.

#include "petcore/daily_quest.h"
#include "petcore/pet_record.h"
#include "platform/app_handle.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::petcore {

// Keys in this order. `checkin`, `last_agent`, `new_achievements` (when empty) and `reaction`
// are left out of both JSON forms when absent.
struct PetView {
    float mood { 0.0f };
    float energy { 0.0f };
    std::string emotion;
    bool dozing { false };
    std::uint32_t level { 1 };
    std::uint32_t exp { 0 };
    // 64 bits: 50 × level + 50 outgrows 32 bits for levels past 85 million.
    std::uint64_t exp_next { 0 };
    std::string name;
    bool named { false };
    std::uint32_t age_days { 0 };
    float bond { 0.0f };
    std::string stage;
    std::uint32_t streak { 0 };
    std::uint32_t agent_tasks { 0 };
    // One-shot: the streak when this call made the daily check-in.
    std::optional<std::uint32_t> checkin;
    std::uint64_t tokens_today { 0 };
    std::uint32_t acorns { 0 };
    std::string equipped;
    std::optional<std::string> last_agent;
    // One-shot: labels of the achievements this call unlocked.
    std::vector<std::string> new_achievements;
    // One-shot: "annoyed" after poke spam.
    std::optional<std::string> reaction;
    DailyQuestView daily_quest;
    // One-shot: this call completed the daily quest.
    bool daily_quest_completed { false };
};

// The view of the record now, one-shot fields absent. Called under the AppState lock.
PetView build_pet_view(const Persisted&);

// The ordered form: command answers and the "pet-state" payload (floats as "0.8").
json::Ordered pet_view_to_ordered(const PetView&);
std::string pet_view_to_json(const PetView&);

// The free-form form for the agents' tools: keys sorted, floats widened to double (0.8 reads
// 0.800000011920929), non-finite numbers as null.
json::Sorted pet_view_to_value(const PetView&);

// Sends "pet-state" with the view. Called after the AppState lock is released (the chat road
// excepted).
void emit_pet_state(const AppHandle&, const PetView&);

}
