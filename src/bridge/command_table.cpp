/*
 * Lists every command the pages may call and builds the lookup table from it once. Each entry
 * gives a name, a body and argument specs; sync_command or async_command turn these into a route
 * that reads those keys in the listed order before calling the body. Sync entries run on the main
 * thread inside the dispatcher, while the async ones (chat, memory, brain and agent commands, the
 * settings window and the update check) run as tasks on the runtime.
 */
#include "bridge/command_table.h"

#include "brain/brain_choice.h"
#include "brain/brain_options.h"
#include "brain/chat_road.h"
#include "brain/memory_commands.h"
#include "bridge/desktop_commands.h"
#include "bridge/skin_commands.h"
#include "bridge/with_state.h"
#include "mcp/agent_commands.h"
#include "mcp/connectors_command.h"
#include "petcore/pet_commands.h"
#include "shell/autostart.h"
#include "shell/menu_actions.h"
#include "shell/room_window.h"
#include "shell/storage_notice.h"
#include "shell/ui_config.h"
#include "shell/updater.h"
#include "shell/window_commands.h"

#include <vector>

namespace qm::bridge {

namespace {

using namespace arg;
namespace pet = petcore::commands;
namespace skin = skin_commands;
namespace desk = desktop_commands;

// The menu pops up over the window whose page asked for it.
Result<void> open_settings_menu(const CommandContext& context)
{
    // Because this body takes the whole CommandContext rather than an AppHandle, call_body passes
    // it the context, which is what makes the window label available here.
    return shell::open_settings_menu(context.app, context.window_label);
}

// Names are string literals, so each route's name views static text and can safely key
// invoke_handler's map for the life of the process. Arguments reach a body by position, in the
// order listed: feed_pet gets cost, moodUp, energyUp, bondUp and label in that order, and if
// "cost" is missing the call fails naming that key and the four later keys are never read. If two
// entries shared a name, the map's emplace would keep the first and the second would never be
// called.
std::vector<CommandRoute> build_table()
{
    // clang-format off
    return {
        sync_command ("get_state",                with_state(pet::get_state)),
        sync_command ("set_pet_name",             pet::set_pet_name,                text("name")),
        sync_command ("record_interaction",       with_state(pet::record_interaction), text("kind")),
        sync_command ("get_growth_detail",        with_state(pet::get_growth_detail)),
        sync_command ("feed_pet",                 pet::feed_pet,                    u32("cost"), f32("moodUp"), f32("energyUp"), f32("bondUp"), text("label")),
        sync_command ("buy_outfit",               pet::buy_outfit,                  text("id"), u32("cost")),
        sync_command ("equip_outfit",             pet::equip_outfit,                text("id")),
        sync_command ("get_owned_outfits",        with_state(pet::get_owned_outfits)),
        sync_command ("get_milestones",           with_state(pet::get_milestones)),
        sync_command ("get_identity_profile",     with_state(pet::get_identity_profile)),
        sync_command ("update_owner_profile",     with_state(pet::update_owner_profile), text("ownerName"), text("ownerCall"), text("ownerBirthday")),
        sync_command ("get_ui_config",            shell::get_ui_config),
        sync_command ("set_ui_config",            shell::set_ui_config,             f32("scale"), f32("opacity"), boolean("alwaysOnTop")),
        sync_command ("set_token_warn",           shell::set_token_warn,            u64("value")),
        sync_command ("toggle_pet",               shell::toggle_pet),
        sync_command ("bring_pet_back",           shell::bring_pet_back),
        sync_command ("quit_app",                 shell::quit_app),
        sync_command ("take_storage_notice",      shell::take_storage_notice),
        sync_command ("get_autostart",            shell::get_autostart),
        sync_command ("set_autostart",            shell::set_autostart,             boolean("on")),
        sync_command ("open_settings_menu",       open_settings_menu),
        async_command("open_settings_window",     shell::open_settings_window),
        async_command("check_update_now",         shell::check_update_now),
        sync_command ("list_skins",               shell::list_skins),
        sync_command ("choose_skin",              shell::choose_skin,               text("skinId")),
        sync_command ("load_skin",                skin::load_skin),
        sync_command ("load_model",               skin::load_model),
        sync_command ("save_skin_draft",          skin::save_skin_draft,            text("skinId"), json_value("draft")),
        sync_command ("list_anims",               skin::list_anims),
        sync_command ("load_anim",                skin::load_anim,                  text("name")),
        sync_command ("cursor_point",             desk::cursor_point),
        sync_command ("mouse_left_down",          desk::mouse_left_down),
        sync_command ("input_activity",           desk::input_activity),
        sync_command ("frontmost_window",         desk::frontmost_window),
        sync_command ("set_ignore_cursor_events", desk::set_ignore_cursor_events,   boolean("ignore")),
        sync_command ("set_input_area",           desk::set_input_area,             u32("x"), u32("y"), u32("width"), u32("height")),
        async_command("chat_message",             brain::chat_message,              text("text")),
        async_command("recall_memory",            brain::recall_memory,             text("context")),
        async_command("get_memory_info",          brain::get_memory_info),
        async_command("get_think",                brain::get_think),
        async_command("set_think",                brain::set_think,                 boolean("on")),
        async_command("list_brain_options",       brain::list_brain_options),
        async_command("get_brain_status",         brain::get_brain_status),
        async_command("choose_brain",             brain::choose_brain,              text("id")),
        async_command("resolve_brain_provider",   mcp::resolve_brain_provider,      text("agentId"), text("agentName"), boolean("approved")),
        async_command("list_agents",              mcp::list_agents),
        sync_command ("resolve_agent",            mcp::resolve_agent,               text("name"), boolean("approved")),
        sync_command ("set_agent_approval",       mcp::set_agent_approval,          text("name"), boolean("approved")),
        async_command("connect_agents_cmd",       mcp::connect_agents_cmd_task),
    };
    // clang-format on
}

}

std::span<const CommandRoute> command_table()
{
    // A function-local static is built exactly once, even if the first calls race, and is never
    // changed afterwards. This keeps every route at a fixed address, which matters because
    // invoke_handler stores pointers to them.
    static const std::vector<CommandRoute> table = build_table();
    return table;
}

}
