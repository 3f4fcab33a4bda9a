#include "usage_scan/usage_scan_loop.h"

#include "mcp/pet_tools.h"
#include "petcore/agent_work.h"
#include "petcore/pet_view.h"
#include "platform/events.h"
#include "support/runtime.h"

#include <mutex>
#include <string>

namespace qm::usage_scan {

void credit_agent_tokens(const AppHandle& app, const AgentTokens& found, const TokenWarnReader& token_warn)
{
    std::uint64_t warn = token_warn ? token_warn() : 0;
    auto pet = app.states->try_get<petcore::AppState>();
    if (!pet)
        return;
    petcore::TokenCredit credit;
    {
        std::lock_guard lock(pet->mutex);
        credit = petcore::add_agent_tokens(pet->core, agent_name(found.agent), found.tokens, warn, false);
    }
    petcore::emit_pet_state(app, credit.view);
    // The credit marked today as warned, so without this line a threshold crossed through the
    // logs would pass unannounced for the whole day.
    if (credit.warned) {
        std::string line = "今天已经用掉 " + mcp::format_tokens(credit.view.tokens_today) + " token 咯，注意悠着点儿～";
        platform::say_line(*app.shell, line, "alert");
    }
    platform::emit_event(*app.shell, platform::events::usage_changed, json::Ordered(nullptr));
}

boost::asio::awaitable<void> usage_scan_loop(AppHandle app, std::filesystem::path data_folder,
    std::filesystem::path home_folder, TokenWarnReader token_warn, std::chrono::steady_clock::duration interval)
{
    UsageScanner scanner(std::move(data_folder), std::move(home_folder));
    co_await app.runtime->offload([&scanner] { scanner.start(); });
    for (;;) {
        co_await Runtime::sleep_for(interval);
        // The credit saves the pet record: blocking work too.
        co_await app.runtime->offload([&scanner, &app, &token_warn] {
            for (auto& agent : scanner.pass())
                credit_agent_tokens(app, agent, token_warn);
        });
    }
}

void spawn_usage_scan_loop(const AppHandle& app, const std::filesystem::path& data_folder,
    const std::filesystem::path& home_folder, TokenWarnReader token_warn)
{
    app.runtime->spawn(usage_scan_loop(app, data_folder, home_folder, std::move(token_warn)));
}

}
