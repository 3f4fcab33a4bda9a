/*
 * Snapshots the record for the growth panel and writes it as compact JSON. It holds the token
 * counters, one row per table achievement marked earned or not, and per-agent rows sorted by
 * tokens, with the keys in the structs' order.
 */
#include "petcore/growth_detail.h"

#include "petcore/achievements.h"
#include "support/clock.h"
#include "support/json.h"

#include <algorithm>

namespace qm::petcore {

GrowthDetail build_growth_detail(const Persisted& pet)
{
    GrowthDetail detail;
    // Counts kept for an earlier day are not today's.
    bool counts_are_today = pet.tokens_day == clock::day_number();
    detail.tokens_today = counts_are_today ? pet.tokens_today : 0;
    detail.tokens_total = pet.tokens_total;
    detail.estimated_tokens_today = counts_are_today ? pet.estimated_tokens_today : 0;
    detail.estimated_tokens_total = pet.estimated_tokens_total;
    for (auto& achievement : achievement_table) {
        bool earned = std::find(pet.achievements.begin(), pet.achievements.end(), achievement.id)
            != pet.achievements.end();
        detail.achievements.push_back(
            { std::string(achievement.id), std::string(achievement.label), earned });
    }
    // Rows start in agent_stats iteration order, and stable_sort keeps that order among equal
    // token counts. For agents at 500, 900 and 500 tokens, the list reads 900 first, then the two
    // 500s in their first order.
    for (auto& [name, stat] : pet.agent_stats)
        detail.agents.push_back({ name, stat.tasks, stat.tokens, stat.estimated_tokens });
    std::stable_sort(detail.agents.begin(), detail.agents.end(),
        [](const AgentRow& a, const AgentRow& b) { return a.tokens > b.tokens; });
    return detail;
}

std::string growth_detail_to_json(const GrowthDetail& detail)
{
    // Each row lists its keys in the order of its struct's fields.
    json::Ordered achievements = json::Ordered::array();
    for (auto& row : detail.achievements)
        achievements.push_back(
            json::Ordered { { "id", row.id }, { "label", row.label }, { "earned", row.earned } });
    json::Ordered agents = json::Ordered::array();
    for (auto& row : detail.agents)
        agents.push_back(json::Ordered { { "name", row.name }, { "tasks", row.tasks },
            { "tokens", row.tokens }, { "estimated_tokens", row.estimated_tokens } });
    json::Ordered object = json::Ordered::object();
    // The counters are assigned first and the two arrays are moved in last, which gives the
    // GrowthDetail key order.
    object["tokens_today"] = detail.tokens_today;
    object["tokens_total"] = detail.tokens_total;
    object["estimated_tokens_today"] = detail.estimated_tokens_today;
    object["estimated_tokens_total"] = detail.estimated_tokens_total;
    object["achievements"] = std::move(achievements);
    object["agents"] = std::move(agents);
    return json::write_compact(object);
}

}
