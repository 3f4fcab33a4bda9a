#pragma once

// An installed agent program as the pet's brain for one chat message: started once in the
// agent-work folder, given the prompt, and its printed answer taken as the reply's text.
//
// Thread rules: blocking for up to the deadline: run it on the blocking pool, with the brain
// lock held by the caller (one run at a time).

#include "agent_brain/agent_detection.h"
#include "support/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace qm::agent_brain {

// Counted from the start: writing the prompt runs against it too, so a program that never reads
// its input cannot hang the brain.
inline constexpr std::chrono::milliseconds agent_reply_deadline { 45000 };

// What is read of a program's printed answer: a reply takes a few hundred bytes. A program that
// prints more is ended, and what it printed up to here is its answer, cut short.
inline constexpr std::size_t agent_output_limit = 64 << 10;

struct AgentAnswer {
    // Decoded and trimmed; never empty.
    std::string text;
    // The program printed more than agent_output_limit and was ended.
    bool cut { false };
};

// "agent-work" in the data folder: every run's current folder.
std::filesystem::path agent_work_dir(const std::filesystem::path& data_dir);

// The program's standard output, decoded and trimmed; or the error text that names the program
// by its label ("Codex 45 秒没有回应"). A run that is abandoned is killed with its whole process
// tree (descendants that left its group too) and reaped; one that prints more than
// agent_output_limit is ended at once and answers with what it printed up to there.
Result<AgentAnswer> run_agent_brain(const std::filesystem::path& data_dir, const DetectedAgent&,
    const std::string& prompt, std::chrono::milliseconds deadline = agent_reply_deadline);

}
