/*
 * Keeps the pet's record in petstate.json. One field list drives both writing and strict reading,
 * so a field added to the list is saved and loaded with no other change here beyond a to_value and
 * decode overload for a new type. Loading reads, parses, repairs missing or out-of-range values,
 * rolls the day's quest, applies the decay of the time the program was closed and saves at once.
 * That first save writes on the spot, because AppState's constructor attaches the FileSaver only
 * afterwards. From then on, every save queues a snapshot and returns a ticket, and on either path
 * a run of failures prints a single line.
 */
#include "petcore/pet_record.h"

#include "petcore/daily_quest.h"
#include "platform/entropy.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace qm::petcore {

namespace {

using json::Ordered;

// Every field of Persisted, in file order. Reading and writing both walk this list.
// clang-format off
#define QM_PERSISTED_FIELDS(X)                                                                     \
    X(mood) X(energy) X(last_interaction) X(updated) X(exp) X(level) X(name) X(named) X(born_at)   \
    X(resident_id) X(personality) X(owner_name) X(owner_call) X(owner_birthday) X(bond)            \
    X(companion_secs) X(companion_award_secs) X(last_seen_day) X(streak_days)                      \
    X(daily_passive_exp) X(daily_passive_day) X(agent_tasks_seen) X(achievements)                  \
    X(tokens_today) X(tokens_day) X(tokens_total) X(estimated_tokens_today)                        \
    X(estimated_tokens_total) X(token_warned_day) X(agent_stats) X(last_agent) X(milestones)       \
    X(acorns) X(owned_outfits) X(equipped) X(daily_quest_day) X(daily_quest_kind)                  \
    X(daily_quest_progress) X(daily_quest_done) X(usage_scan_pass)
// clang-format on

constexpr std::array<std::string_view, 4> required_keys { "mood", "energy", "last_interaction",
    "updated" };

// One overload per stored type; the field-list macro picks the one that matches each member's
// declared type.
Ordered to_value(float value) { return json::f32_value(value); }
Ordered to_value(std::uint32_t value) { return value; }
Ordered to_value(std::uint64_t value) { return value; }
Ordered to_value(bool value) { return value; }
Ordered to_value(const std::string& value) { return value; }

Ordered to_value(const std::vector<std::string>& values)
{
    Ordered array = Ordered::array();
    for (auto& value : values)
        array.push_back(value);
    return array;
}

// std::map iterates in key order, so agents are written sorted by name in byte order.
// estimated_tokens is always written, although reading accepts its absence.
Ordered to_value(const std::map<std::string, AgentStat>& stats)
{
    Ordered object = Ordered::object();
    for (auto& [agent, stat] : stats)
        object[agent] = Ordered { { "tasks", stat.tasks }, { "tokens", stat.tokens },
            { "estimated_tokens", stat.estimated_tokens } };
    return object;
}

// Each milestone becomes {ts, kind, text} in vector order, oldest first.
Ordered to_value(const std::vector<Milestone>& milestones)
{
    Ordered array = Ordered::array();
    for (auto& milestone : milestones)
        array.push_back(Ordered {
            { "ts", milestone.ts }, { "kind", milestone.kind }, { "text", milestone.text } });
    return array;
}

// Single-precision fields read any number; one past the float range would become infinity, be
// written as null and make the next start unreadable, so it stops at the largest float instead.
float finite_f32(float value)
{
    // For example, a stored 1e39 overflows float to +inf and is kept as FLT_MAX, and -1e39 becomes
    // -FLT_MAX.
    if (std::isinf(value))
        return std::signbit(value) ? -FLT_MAX : FLT_MAX;
    return value;
}

Result<void> decode(
    const json::Decoder& d, const Ordered& node, std::string_view pointer, float& out)
{
    out = finite_f32(TRY(d.f32(node, pointer)));
    return ok();
}

Result<void> decode(
    const json::Decoder& d, const Ordered& node, std::string_view pointer, std::uint32_t& out)
{
    out = TRY(d.u32(node, pointer));
    return ok();
}

Result<void> decode(
    const json::Decoder& d, const Ordered& node, std::string_view pointer, std::uint64_t& out)
{
    out = TRY(d.u64(node, pointer));
    return ok();
}

Result<void> decode(
    const json::Decoder& d, const Ordered& node, std::string_view pointer, bool& out)
{
    out = TRY(d.boolean(node, pointer));
    return ok();
}

Result<void> decode(
    const json::Decoder& d, const Ordered& node, std::string_view pointer, std::string& out)
{
    out = TRY(d.string(node, pointer));
    return ok();
}

Result<void> decode(const json::Decoder& d, const Ordered& node, std::string_view pointer,
    std::vector<std::string>& out)
{
    // The target is cleared first, so a decoded list replaces the default instead of extending it;
    // an element's error names its index through the child pointer.
    TRY(d.expect_array(node, pointer));
    out.clear();
    for (std::size_t i = 0; i < node.size(); ++i)
        out.push_back(TRY(d.string(node[i], json::child_pointer(pointer, i))));
    return ok();
}

// Reads the named members of an object; `on_member` says whether it took the key. Keys that name
// nothing are skipped with their values.
template<typename OnMember>
Result<void> for_each_member(
    const json::Decoder& d, const Ordered& node, std::string_view pointer, OnMember on_member)
{
    // Anything but an object fails. Members are offered to on_member in document order, and the
    // first error stops the walk.
    TRY(d.expect_object(node, pointer));
    for (auto it = node.begin(); it != node.end(); ++it)
        TRY(on_member(it.key(), it.value(), json::child_pointer(pointer, it.key())));
    return ok();
}

Result<void> require(
    const json::Decoder& d, const Ordered& node, std::string_view pointer, std::string_view key)
{
    // Only presence is checked here; a present value was already decoded during the member walk.
    if (!node.contains(key))
        return d.at(node, pointer, "missing required key \"" + std::string(key) + "\"");
    return ok();
}

Result<void> decode(
    const json::Decoder& d, const Ordered& node, std::string_view pointer, Milestone& out)
{
    // Unknown keys are ignored, so a milestone with extra members still reads. The three required
    // keys are checked after the walk, so a bad value is reported before a missing key.
    TRY(for_each_member(d, node, pointer,
        [&](const std::string& key, const Ordered& value, const std::string& at) -> Result<void> {
            if (key == "ts")
                return decode(d, value, at, out.ts);
            if (key == "kind")
                return decode(d, value, at, out.kind);
            if (key == "text")
                return decode(d, value, at, out.text);
            return ok();
        }));
    for (auto key : { "ts", "kind", "text" })
        TRY(require(d, node, pointer, key));
    return ok();
}

Result<void> decode(
    const json::Decoder& d, const Ordered& node, std::string_view pointer, AgentStat& out)
{
    TRY(for_each_member(d, node, pointer,
        [&](const std::string& key, const Ordered& value, const std::string& at) -> Result<void> {
            if (key == "tasks")
                return decode(d, value, at, out.tasks);
            if (key == "tokens")
                return decode(d, value, at, out.tokens);
            if (key == "estimated_tokens")
                return decode(d, value, at, out.estimated_tokens);
            return ok();
        }));
    // estimated_tokens may be absent and then stays 0; tasks and tokens must be present.
    for (auto key : { "tasks", "tokens" })
        TRY(require(d, node, pointer, key));
    return ok();
}

Result<void> decode(const json::Decoder& d, const Ordered& node, std::string_view pointer,
    std::vector<Milestone>& out)
{
    TRY(d.expect_array(node, pointer));
    out.clear();
    for (std::size_t i = 0; i < node.size(); ++i)
        TRY(decode(d, node[i], json::child_pointer(pointer, i), out.emplace_back()));
    return ok();
}

Result<void> decode(const json::Decoder& d, const Ordered& node, std::string_view pointer,
    std::map<std::string, AgentStat>& out)
{
    out.clear();
    return for_each_member(
        d, node, pointer, [&](const std::string& key, const Ordered& value, const std::string& at) {
            // out[key] creates the entry before decoding into it; the map orders agents by name
            // whatever the order in the file.
            return decode(d, value, at, out[key]);
        });
}

// Prints the message to standard error and aborts. In this file it is called only when no resident
// id can be made.
[[noreturn]] void fatal(std::string_view message)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

// A damaged or hand-edited file may hold any number; every rule assumes the range it keeps.
float within_vitality_range(float value)
{
    return std::clamp(value, vitality_floor, vitality_ceiling);
}

// Runs after every load, whether the record was read or made fresh. A zero birth time gets the
// current time, an empty resident id gets a new one, and a blank personality gets the default. A
// named pet without a "met" milestone gets one at the front of the story. born_at is repaired
// before that insertion, so the inserted milestone takes the repaired value.
void repair(Persisted& pet)
{
    pet.mood = within_vitality_range(pet.mood);
    pet.energy = within_vitality_range(pet.energy);
    if (pet.born_at == 0)
        pet.born_at = clock::now_or_zero();
    if (pet.resident_id.empty())
        pet.resident_id = new_resident_id();
    if (text::trim(pet.personality).empty())
        pet.personality = default_personality;
    if (pet.named) {
        bool has_met = std::any_of(pet.milestones.begin(), pet.milestones.end(),
            [](const Milestone& milestone) { return milestone.kind == "met"; });
        if (!has_met)
            pet.milestones.insert(pet.milestones.begin(),
                Milestone { pet.born_at, "met",
                    "🥜 你给我起了名字「" + pet.name + "」，我们成了朋友。" });
    }
}

// Mood and energy only: nothing else accrues while the program is closed.
void catch_up_offline(Persisted& pet)
{
    // Every full 30 seconds away is one tick. Mood loses 0.004 per tick, at most 0.25 in all and
    // never below 0.1, while energy gains 0.01 per tick up to 1.0. For an hour away: 120 ticks, so
    // mood drops by the 0.25 cap instead of 0.48, and energy gains 1.2, capped at 1.0. With no
    // clock reading, elapsed is 0.
    auto now = clock::now_unix();
    std::uint64_t elapsed = now ? clock::seconds_between(pet.updated, *now) : 0;
    float ticks = static_cast<float>(elapsed / 30);
    pet.mood = std::max(pet.mood - std::min(ticks * 0.004f, 0.25f), 0.1f);
    pet.energy = std::min(pet.energy + ticks * 0.01f, 1.0f);
    // updated moves to now, so the next catch-up counts only from this point.
    pet.updated = now.value_or(0);
}

}

// Each macro entry writes its field in list order, giving petstate.json its key order.
std::string serialize_pet(const Persisted& pet)
{
    Ordered object = Ordered::object();
#define QM_WRITE_FIELD(field) object[#field] = to_value(pet.field);
    QM_PERSISTED_FIELDS(QM_WRITE_FIELD)
#undef QM_WRITE_FIELD
    return json::write_compact(object);
}

// The macro expands the field list into one if per field inside read_field. Keys outside the list
// are skipped, and fields the file lacks keep Persisted's defaults. Only the four required_keys
// must appear, and any decode or require error fails the whole parse.
Result<Persisted> parse_pet(std::string_view text)
{
    auto document = TRY(json::parse(text));
    json::Decoder d(document);
    const Ordered& root = document.root();
    Persisted pet;
#define QM_READ_FIELD(field) \
    if (key == #field)       \
        return decode(d, value, at, pet.field);
    auto read_field
        = [&](const std::string& key, const Ordered& value, const std::string& at) -> Result<void> {
        QM_PERSISTED_FIELDS(QM_READ_FIELD)
        return ok();
    };
#undef QM_READ_FIELD
    TRY(for_each_member(d, root, "", read_field));
    for (auto key : required_keys)
        TRY(require(d, root, "", key));
    return pet;
}

namespace {

void report_save_failure(const Error& failure)
{
    std::fprintf(stderr,
        "[pet] cannot save the pet (%s); changes stay in memory until a save succeeds\n",
        failure.message().c_str());
}

}

// With a saver, the text is queued and last_save becomes its ticket. Without one, the file is
// written atomically here and the ticket is already settled. For example, three failing saves
// followed by a success print one line and leave save_failure empty.
void save_pet_state(PetCore& core)
{
    if (core.saver) {
        core.last_save = SaveTicket(core.saver, core.saver->save(serialize_pet(core.pet)));
        return;
    }
    auto saved = files::write_atomically(core.file_path, serialize_pet(core.pet));
    core.last_save = SaveTicket::settled(saved);
    if (!saved.is_error()) {
        core.save_failure.reset();
        return;
    }
    // A full disk fails every save: one line when the failures begin, not one per save.
    if (!core.save_failure)
        report_save_failure(saved.error());
    core.save_failure = saved.error().message();
}

namespace {

// The callback's failing flag starts from the outcome of the start-up save, so a failure that
// began before the saver existed is not printed again. After that, a line is printed only when a
// success is followed by a failure.
PetCore with_saver(PetCore core)
{
    bool failing = core.save_failure.has_value();
    core.saver = std::make_shared<FileSaver>(core.file_path, "qm-pet-save", FileSaver::Write {},
        [failing](const Result<void>& outcome) mutable {
            if (outcome.is_error() && !failing)
                report_save_failure(outcome.error());
            failing = outcome.is_error();
        });
    return core;
}

}

// Copies the saver pointer out under the lock once, so flush and save_counts reach the saver
// without taking the lock.
AppState::AppState(PetCore core)
    : Guarded<PetCore>(with_saver(std::move(core)))
    , m_saver(with_locked([](const PetCore& core) { return core.saver; }))
{
}

// Fills 16 random bytes and sets the UUID version-4 and variant bits, then prints only the first 8
// bytes as hex. Byte 6 carries the version, so the fourth group always starts with 4, as in
// BB-XXXX-XXXX-XXXX-4XXX.
std::string new_resident_id()
{
    std::array<std::uint8_t, 16> bytes {};
    if (platform::fill_random(bytes).is_error())
        fatal("the entropy source failed: cannot make a resident id");
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

    static constexpr char hex[] = "0123456789ABCDEF";
    std::string digits;
    for (std::size_t i = 0; i < 8; ++i) {
        digits += hex[bytes[i] >> 4];
        digits += hex[bytes[i] & 0x0F];
    }
    return "BB-" + digits.substr(0, 4) + "-" + digits.substr(4, 4) + "-" + digits.substr(8, 4) + "-"
        + digits.substr(12, 4);
}

PetCore load_pet_state(const std::filesystem::path& data_folder)
{
    PetCore core;
    core.file_path = data_folder / "petstate.json";

    std::optional<Persisted> loaded;
    auto contents = files::read_if_exists(core.file_path);
    if (!contents.is_error() && contents.value()) {
        auto parsed = parse_pet(*contents.value());
        if (!parsed.is_error())
            loaded = parsed.release_value();
    }
    // A read error and a file that fails to parse both count as unreadable. A missing file does
    // not, so a first start moves nothing aside.
    bool unreadable_file_present = !loaded && (contents.is_error() || contents.value().has_value());

    if (loaded) {
        core.pet = std::move(*loaded);
    } else {
        std::uint64_t now = clock::now_or_zero();
        core.pet.last_interaction = now;
        core.pet.updated = now;
        core.pet.born_at = now;
        core.pet.resident_id = new_resident_id();
        // Keep what was there: the user may want it back, and a bug in reading must not cost a pet.
        if (unreadable_file_present)
            (void)files::move_aside_unreadable(core.file_path);
    }

    // Repair comes before the catch-up so that decay works from in-range values. This save writes
    // on the spot, since no saver is attached yet, and its save_failure seeds with_saver's flag.
    repair(core.pet);
    ensure_daily_quest(core);
    catch_up_offline(core.pet);
    save_pet_state(core);
    return core;
}

}
