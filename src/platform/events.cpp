/*
 * Serialises JSON payloads and hands them to the shell by event name. It also builds the pet
 * command objects that the pages act on.
 */
#include "platform/events.h"

namespace qm::platform {

void emit_event(Shell& shell, std::string_view name, const json::Ordered& payload)
{
    shell.emit(name, json::write_compact(payload));
}

void emit_event(Shell& shell, std::string_view name, const json::Sorted& payload)
{
    shell.emit(name, json::write_compact(payload));
}

namespace pbp {

namespace {

// Turns an absent text into JSON null, so the key is still written.
json::Sorted text_or_null(std::optional<std::string_view> text)
{
    return text ? json::Sorted(std::string(*text)) : json::Sorted(nullptr);
}

}

json::Sorted say(std::string_view text, std::optional<std::string_view> emotion, Speaker speaker)
{
    json::Sorted command { { "type", "say" }, { "text", std::string(text) },
        { "emotion", text_or_null(emotion) } };
    // Only the program's own lines get `local`; for an agent the key is left out, not set to
    // false.
    if (speaker == Speaker::Program)
        command["local"] = true;
    return command;
}

json::Sorted emote(std::string_view emotion, double intensity)
{
    // `intensity` is passed through with no range check.
    return { { "type", "emote" }, { "emotion", std::string(emotion) }, { "intensity", intensity } };
}

json::Sorted act(std::string_view action)
{
    return { { "type", "act" }, { "action", std::string(action) } };
}

json::Sorted notify(
    std::string_view title, std::optional<std::string_view> body, std::string_view level)
{
    return { { "type", "notify" }, { "title", std::string(title) }, { "body", text_or_null(body) },
        { "level", std::string(level) } };
}

json::Sorted task_progress(std::string_view task_id, std::optional<std::string_view> title,
    std::string_view status, std::optional<double> progress, std::optional<std::string_view> detail)
{
    // A missing progress becomes null rather than 0, so the pages can tell "unknown" from "none
    // done".
    return { { "type", "task_progress" }, { "task_id", std::string(task_id) },
        { "title", text_or_null(title) }, { "status", std::string(status) },
        { "progress", progress ? json::Sorted(*progress) : json::Sorted(nullptr) },
        { "detail", text_or_null(detail) } };
}

}

void emit_pet_command(Shell& shell, const json::Sorted& payload)
{
    emit_event(shell, events::pbp_command, payload);
}

// Always speaks as the program, so the command carries `local: true`.
void say_line(Shell& shell, std::string_view text, std::string_view emotion)
{
    emit_pet_command(shell, pbp::say(text, emotion, Speaker::Program));
}

}
