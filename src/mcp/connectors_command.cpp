/*
 * Links the app to the connector writer. It derives the endpoint from the running server's state
 * or, before that exists, from the stored configuration. It runs a connect or refresh and turns
 * the report into a spoken line. It approves, under their display names, the clients now
 * connected. When approvals change, the tray menu is refreshed through the callback in
 * AgentsState.
 */
#include "mcp/connectors_command.h"

#include "mcp/agents_state.h"
#include "mcp/client_names.h"
#include "mcp/mcp_config.h"
#include "mcp/mcp_server_state.h"
#include "platform/events.h"
#include "platform/folders.h"
#include "support/json.h"
#include "support/runtime.h"

namespace qm::mcp {

namespace {

constexpr std::string_view no_home_text = "找不到用户目录…";

std::string joined(const std::vector<std::string>& labels, std::string_view separator)
{
    std::string out;
    for (auto& label : labels) {
        if (!out.empty())
            out += separator;
        out += label;
    }
    return out;
}

ConnectReport connect_and_say(const AppHandle& app, const std::filesystem::path& home)
{
    auto report = connect_agents(home, connector_endpoint(app));
    auto announcement = announce_connected(report);
    platform::say_line(*app.shell, announcement.text, announcement.emotion);
    return report;
}

}

// Live endpoint state wins and prefers the port actually bound. Without it, the config in the
// agents table's folder is read. No states or no stored config gives a default endpoint (port
// 9420, no token). A token still to be made gives port 0, which makes every connect call write
// nothing.
ConnectorEndpoint connector_endpoint(const AppHandle& app)
{
    if (!app.states)
        return {};
    if (auto info = app.states->try_get<McpEndpointInfo>()) {
        auto bound = info->bound_port.load();
        // A bound port of 0 means none yet, so the configured port is used.
        return { bound != 0 ? bound : info->config.port, info->config.token };
    }
    auto agents = app.states->try_get<AgentsState>();
    auto data_folder = agents ? std::optional(agents->table.with_locked(
                           [](const AgentsTable& table) { return table.path.parent_path(); }))
                              : std::nullopt;
    auto stored = data_folder ? read_mcp_config(*data_folder) : std::nullopt;
    if (!stored)
        return {};
    // The token start-up will make is not known yet: an entry written now could not reach it.
    if (stored->token_to_be_made)
        return { 0, {} };
    return { stored->config.port, stored->config.token };
}

// One unreadable file plus Codex connected gives the unreadable sentence first, then the connected
// one, with emotion excited. With files left alone but nothing connected, the emotion is sad.
Announcement announce_connected(const ConnectReport& report)
{
    // The files left alone come first: the bubble and the room's toast show only the start of a
    // long text, and a file the user has to mend matters more than the list of what went well.
    std::string text;
    if (!report.unreadable.empty())
        text += joined(report.unreadable, "、") + " 读不懂，没动它～";
    if (!report.unplaceable.empty())
        text += joined(report.unplaceable, "、") + " 不敢乱改，没动它～";
    if (!report.labels.empty())
        text += "接好啦：" + joined(report.labels, "、") + "！他们干活时我帮你盯着～";
    if (text.empty())
        return { "没找到能接的客户端…装了 Claude / Codex / OpenClaw / Hermes 再试～", "sad" };
    return { std::move(text), report.labels.empty() ? "sad" : "excited" };
}

// Ids go through client_name_for_id, so codex is recorded as Codex. Only names with neither an
// approval nor a denial get a new approved record, so a denial stands. Returns whether the table
// changed; no agents state or no ids gives false.
bool approve_connected(const AppHandle& app, const std::vector<std::string>& client_ids)
{
    auto agents = app.states ? app.states->try_get<AgentsState>() : nullptr;
    if (!agents || client_ids.empty())
        return false;
    return agents->table.with_locked([&](AgentsTable& table) {
        bool changed = false;
        for (const auto& id : client_ids) {
            auto name = client_name_for_id(id);
            auto status = agent_status(table, name);
            if (status.approved || status.denied)
                continue;
            upsert_agent_record(table, name, true);
            changed = true;
        }
        return changed;
    });
}

namespace {

void refresh_tray_menu_after(const AppHandle& app, bool approvals_changed)
{
    if (!approvals_changed)
        return;
    if (auto agents = app.states->try_get<AgentsState>(); agents && agents->refresh_tray_menu)
        agents->refresh_tray_menu();
}

}

bool connect_client_and_approve(
    const AppHandle& app, const std::filesystem::path& home, std::string_view agent_id)
{
    if (!connect_client(home, agent_id, connector_endpoint(app)))
        return false;
    // Approval happens only after the entry is in place.
    refresh_tray_menu_after(app, approve_connected(app, { std::string(agent_id) }));
    return true;
}

void refresh_connections_at_start(const AppHandle& app, const std::filesystem::path& home)
{
    auto report = refresh_connections(home, connector_endpoint(app));
    refresh_tray_menu_after(app, approve_connected(app, report.connected));
}

// Always answers with a JSON string, the no-home text included. Unlike the tray path, the menu is
// refreshed even when no approval changed.
Result<std::string> connect_agents_cmd(const AppHandle& app)
{
    auto home = platform::home_folder();
    if (home.is_error())
        return json::write_compact(json::Sorted(no_home_text));
    auto report = connect_and_say(app, home.value());
    (void)approve_connected(app, report.connected);
    if (auto agents = app.states->try_get<AgentsState>(); agents && agents->refresh_tray_menu)
        agents->refresh_tray_menu();
    return json::write_compact(json::Sorted(announce_connected(report).text));
}

boost::asio::awaitable<Result<std::string>> connect_agents_cmd_task(const AppHandle& app)
{
    // The lambda captures app by copy, so the offloaded blocking job does not rely on the caller's
    // frame.
    auto job = [app] { return connect_agents_cmd(app); };
    co_return co_await app.runtime->offload(std::move(job));
}

// With no home folder nothing is said or written.
void connect_agents_from_tray(const AppHandle& app)
{
    auto home = platform::home_folder();
    if (home.is_error())
        return;
    auto report = connect_and_say(app, home.value());
    // The menu lists the approvals: it shows a change of them, though the tray asks for no
    // refresh of its own.
    refresh_tray_menu_after(app, approve_connected(app, report.connected));
}

}
