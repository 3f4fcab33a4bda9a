#pragma once

// The arguments object of one page call and the typed, strict reading of its keys.

#include "support/json.h"
#include "support/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::bridge {

class CommandArgs {
public:
    // The arguments text of a call to `command`: one JSON object, an empty text counting as {}.
    static Result<CommandArgs> parse(std::string_view command, std::string_view text);

    // Each fails with "invalid args `{key}` for command `{command}`: {reason}", the reason being
    // the missing-key text or the JSON reader's description of the mismatch.
    Result<std::string> text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    // Any number, integers too, narrowed to single precision; one that becomes infinite is refused.
    Result<float> f32(std::string_view key) const;
    // Any JSON value, null included, as the page sent it.
    Result<json::Ordered> value(std::string_view key) const;

    const std::string& command() const { return m_command; }

private:
    CommandArgs(std::string command, json::Document document)
        : m_command(std::move(command))
        , m_document(std::move(document))
    {
    }

    template<typename T>
    using DecoderMethod
        = Result<T> (json::Decoder::*)(const json::Ordered&, std::string_view) const;

    Result<const json::Ordered*> find(std::string_view key) const;
    template<typename T> Result<T> decode(std::string_view key, DecoderMethod<T>) const;
    Error invalid(std::string_view key, const Error& reason) const;

    std::string m_command;
    json::Document m_document;
};

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(
    std::string_view command, std::string_view key, std::string_view reason);

}
