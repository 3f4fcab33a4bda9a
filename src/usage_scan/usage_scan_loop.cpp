#include "usage_scan/usage_scan_loop.h"

#include "petcore/agent_work.h"
#include "petcore/pet_view.h"
#include "platform/events.h"
#include "support/runtime.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::usage_scan {

void credit_due_tokens(
    const AppHandle& app, UsageScanner& scanner, const TokenWarnReader& token_warn)
{
    auto due = scanner.credit_due();
    if (!due)
        return;
    auto pet = app.states->try_get<petcore::AppState>();
    if (!pet)
        return;
    std::uint64_t warn = token_warn ? token_warn() : 0;
    std::vector<petcore::AgentTokenCount> found;
    for (auto [agent, tokens] :
        { std::pair { Agent::Codex, due->codex }, std::pair { Agent::Claude, due->claude } })
        if (tokens > 0)
            found.push_back({ agent_name(agent), tokens });
    auto change = pet->change([&](petcore::PetCore& core) {
        return petcore::credit_scanned_tokens(core, due->pass, found, warn);
    });
    auto& credit = change.result;
    // The cursors file lets go of the pass's tokens only once the record that holds them is on
    // disk: a kill before that, or a failed write, must not lose them. This runs on the blocking
    // pool, where waiting for the disk is allowed.
    if (!change.saved.wait().is_error())
        scanner.credited(due->pass);
    if (!credit)
        return;
    petcore::emit_pet_state(app, credit->view);
    // The credit marked today as warned, so without this line a threshold crossed through the
    // logs would pass unannounced for the whole day.
    if (credit->warned) {
        platform::say_line(
            *app.shell, petcore::daily_token_warning(credit->view.tokens_today), "alert");
    }
    platform::emit_event(*app.shell, platform::events::usage_changed, json::Ordered(nullptr));
}

boost::asio::awaitable<void> usage_scan_loop(AppHandle app, std::filesystem::path data_folder,
    std::filesystem::path home_folder, TokenWarnReader token_warn,
    std::chrono::steady_clock::duration interval)
{
    UsageScanner scanner(std::move(data_folder), std::move(home_folder));
    // What a run killed between its two saves left pending is credited now, once.
    co_await app.runtime->offload([&scanner, &app, &token_warn] {
        scanner.start();
        credit_due_tokens(app, scanner, token_warn);
    });
    for (;;) {
        co_await Runtime::sleep_for(interval);
        // The credit saves the pet record: blocking work too.
        co_await app.runtime->offload([&scanner, &app, &token_warn] {
            (void)scanner.pass();
            credit_due_tokens(app, scanner, token_warn);
        });
    }
}

void spawn_usage_scan_loop(const AppHandle& app, const std::filesystem::path& data_folder,
    const std::filesystem::path& home_folder, TokenWarnReader token_warn)
{
    app.runtime->spawn(usage_scan_loop(app, data_folder, home_folder, std::move(token_warn)));
}

}
