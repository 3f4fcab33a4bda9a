// Saving the pet and one interaction (with its saves) on a full record, over real files.

#include "petcore/interactions.h"
#include "petcore/pet_record.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace qm::petcore;

// Makes a fresh folder under the system temp directory when constructed and deletes it with
// everything in it when destroyed, so each benchmark writes its record files into a folder of its
// own.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "quillmoss-bench-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer it is given and returns that buffer,
        // so the pattern must be a writable string ending in exactly those six characters.
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A long-lived pet: a full story, ten agents, every achievement and a wardrobe.
PetCore full_pet(const std::filesystem::path& folder)
{
    PetCore core = load_pet_state(folder);
    Persisted& pet = core.pet;
    pet.named = true;
    pet.name = "小栗子";
    pet.level = 42;
    pet.bond = 1234.5f;
    // Two hundred milestones, each a minute after the one before: i = 3 is stamped 180 seconds
    // after i = 0.
    for (int i = 0; i < 200; ++i)
        pet.milestones.push_back({ 1735725600u + 60u * i, "work_codex_task-" + std::to_string(i),
            "🤝 我和 codex 陪你完成了「修一个很长很长的登录页面的小问题 #"
                + std::to_string(i) + "」。" });
    // Ten agents whose figures grow with the index: agent-2 gets 102, 370370367 and 2000.
    for (int i = 0; i < 10; ++i)
        pet.agent_stats["agent-" + std::to_string(i)]
            = { 100u + i, 123456789ull * (i + 1), 1000ull * i };
    pet.achievements = { "named", "bond50", "bond200", "streak7", "streak30", "lv10", "lv30",
        "agent10", "agent50", "days30" };
    pet.owned_outfits = { "scarf", "crown", "leaf-hat", "raincoat" };
    pet.equipped = "scarf";
    pet.acorns = 5000;
    // Saved once here, so the folder already holds a full record before any timed round.
    save_pet_state(core);
    return core;
}

// Times saving the same full record again and again; nothing changes it between rounds.
void save_full_record(benchmark::State& state)
{
    TempFolder folder;
    PetCore core = full_pet(folder.path());
    for (auto _ : state)
        save_pet_state(core);
}
BENCHMARK(save_full_record)->Unit(benchmark::kMicrosecond);

void interaction_on_full_record(benchmark::State& state, std::string kind)
{
    TempFolder folder;
    PetCore core = full_pet(folder.path());
    // One record_interaction call of the captured kind per round, its view passed to DoNotOptimize
    // so the call is not dropped as unused.
    for (auto _ : state) {
        PetView view = record_interaction(core, kind);
        benchmark::DoNotOptimize(view);
        // Keep pokes out of the spam branch so every round does the same work.
        core.recent_pokes.clear();
    }
}
BENCHMARK_CAPTURE(interaction_on_full_record, pat, std::string("pat"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(interaction_on_full_record, poke, std::string("poke"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(interaction_on_full_record, chat, std::string("chat"))
    ->Unit(benchmark::kMicrosecond);

}
