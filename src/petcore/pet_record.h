#pragma once

// The pet's saved record and its file, petstate.json.

#include "support/file_saver.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm::petcore {

struct Milestone {
    std::uint64_t ts { 0 };
    std::string kind;
    std::string text;
    bool operator==(const Milestone&) const = default;
};

struct AgentStat {
    std::uint32_t tasks { 0 };
    std::uint64_t tokens { 0 };
    std::uint64_t estimated_tokens { 0 };
    bool operator==(const AgentStat&) const = default;
};

inline constexpr std::string_view default_pet_name = "Bibo";
inline constexpr std::string_view default_personality = "温柔好奇";
inline constexpr std::size_t milestone_cap = 200;
// The range every rule keeps mood and energy in; a stored value outside it is brought back.
inline constexpr float vitality_floor = 0.1f;
inline constexpr float vitality_ceiling = 1.0f;

// Field order is the order of the keys in petstate.json.
struct Persisted {
    float mood { 0.8f };
    float energy { 0.8f };
    std::uint64_t last_interaction { 0 };
    std::uint64_t updated { 0 };
    std::uint32_t exp { 0 };
    std::uint32_t level { 1 };
    std::string name { default_pet_name };
    bool named { false };
    std::uint64_t born_at { 0 };
    std::string resident_id;
    std::string personality { default_personality };
    std::string owner_name;
    std::string owner_call;
    std::string owner_birthday;
    float bond { 0.0f };
    std::uint64_t companion_secs { 0 };
    std::uint64_t companion_award_secs { 0 };
    std::uint32_t last_seen_day { 0 };
    std::uint32_t streak_days { 0 };
    std::uint32_t daily_passive_exp { 0 };
    std::uint32_t daily_passive_day { 0 };
    std::uint32_t agent_tasks_seen { 0 };
    std::vector<std::string> achievements;
    std::uint64_t tokens_today { 0 };
    std::uint32_t tokens_day { 0 };
    std::uint64_t tokens_total { 0 };
    std::uint64_t estimated_tokens_today { 0 };
    std::uint64_t estimated_tokens_total { 0 };
    std::uint32_t token_warned_day { 0 };
    // Ordered by name in byte order.
    std::map<std::string, AgentStat> agent_stats;
    std::string last_agent;
    // Oldest first.
    std::vector<Milestone> milestones;
    std::uint32_t acorns { 0 };
    std::vector<std::string> owned_outfits;
    std::string equipped;
    std::uint32_t daily_quest_day { 0 };
    std::string daily_quest_kind;
    std::uint32_t daily_quest_progress { 0 };
    bool daily_quest_done { false };
    // The usage scanner's last pass whose tokens are in this record (0: none). The scanner saves
    // each pass's tokens with its cursors before they are credited here, and credits a pass only
    // when this says otherwise: two files cannot be replaced at once, so a kill between the two
    // saves neither loses those tokens nor counts them twice.
    std::uint64_t usage_scan_pass { 0 };

    bool operator==(const Persisted&) const = default;
};

// The pet record, the path it is saved to and the times of the last minute's pokes.
struct PetCore {
    Persisted pet;
    std::filesystem::path file_path;
    // Unix seconds; never stored.
    std::vector<std::uint64_t> recent_pokes;
    // Where saves go once the record is the managed state: the state's saver thread writes each
    // snapshot after the lock is released. Without one (the start-up step, a record on its own)
    // a save writes the file on the spot.
    std::shared_ptr<FileSaver> saver;
    // The latest save: its place in the saver's queue, or how the write on the spot went.
    SaveTicket last_save;
    // Why the latest save on the spot failed; empty once one succeeds. Every save writes the
    // whole record, so while this is empty nothing in memory is missing from the file.
    std::optional<std::string> save_failure;
};

// What a rule returned, and the save that holds what it changed.
template<typename R> struct PetChange {
    R result;
    SaveTicket saved;
};

// The managed pet state: the pet core, reached only through with_locked. Every rule runs there
// and saves before it returns; the save only hands a snapshot to the state's saver thread, so no
// rule waits for the disk, on whatever thread it runs.
class AppState : public Guarded<PetCore> {
public:
    explicit AppState(PetCore core);

    // Runs the rule under the lock; the ticket answers once its changes are on disk. It is the
    // latest save's even when the rule saved nothing: what the rule read may still be queued.
    template<typename Rule> auto change(Rule&& rule)
    {
        using R = std::invoke_result_t<Rule&, PetCore&>;
        return with_locked([&](PetCore& core) {
            return PetChange<R> { rule(core), core.last_save };
        });
    }

    // Blocks until every save handed over so far is written: for the end of the program and for
    // tests, never on the main thread or an io thread.
    Result<void> flush() { return m_saver->flush(); }
    FileSaver::Counts save_counts() const { return m_saver->counts(); }

private:
    std::shared_ptr<FileSaver> m_saver;
};

// The compact text of petstate.json: the 40 keys in declaration order.
std::string serialize_pet(const Persisted&);

// Reads petstate.json's text strictly; any deviation makes the whole record unreadable.
Result<Persisted> parse_pet(std::string_view text);

// Saves the whole record: hands its text to the saver, or without one writes the file
// atomically on the spot. A failure leaves the record in memory as it is for the next save to
// try again; the first of a run of failures is printed as one line on standard error.
void save_pet_state(PetCore&);

// Loads, repairs, rolls today's quest, catches up the time the program was closed and saves.
// A file that exists but cannot be read is moved aside before the fresh pet replaces it.
PetCore load_pet_state(const std::filesystem::path& data_folder);

// "BB-" and 16 upper-case hex digits of a version-4 UUID in four groups. Stops the program when
// the entropy source fails.
std::string new_resident_id();

}
