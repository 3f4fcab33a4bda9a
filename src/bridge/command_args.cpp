#include "bridge/command_args.h"

#include <cfloat>
#include <cmath>

namespace qm::bridge {

namespace {

// Doubles below this in magnitude round to a finite float; from it on they round to infinity
// (half an ulp above FLT_MAX). Checked before narrowing, since narrowing past it is undefined.
constexpr double f32_rounding_limit = static_cast<double>(FLT_MAX) + 0x1p103;

}

std::string invalid_args_text(
    std::string_view command, std::string_view key, std::string_view reason)
{
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

Result<CommandArgs> CommandArgs::parse(std::string_view command, std::string_view text)
{
    // The pages send {} for a call without arguments; an empty text means the same.
    auto document = json::parse(text.empty() ? "{}" : text);
    if (document.is_error())
        return Error("invalid args for command `" + std::string(command)
            + "`: " + document.error().message());
    json::Decoder decoder(document.value());
    if (auto object = decoder.expect_object(document.value().root(), ""); object.is_error())
        return Error(
            "invalid args for command `" + std::string(command) + "`: " + object.error().message());
    return CommandArgs(std::string(command), document.release_value());
}

Error CommandArgs::invalid(std::string_view key, const Error& reason) const
{
    return Error(invalid_args_text(m_command, key, reason.message()));
}

Result<const json::Ordered*> CommandArgs::find(std::string_view key) const
{
    const auto& object = m_document.root();
    auto found = object.find(key);
    if (found == object.end())
        return Error(invalid_args_text(
            m_command, key, "command " + m_command + " missing required key " + std::string(key)));
    return &*found;
}

template<typename T>
Result<T> CommandArgs::decode(std::string_view key, DecoderMethod<T> method) const
{
    const auto* node = TRY(find(key));
    // The pointer lets the decoder's text say where the value sits in the arguments.
    auto decoded = (json::Decoder(m_document).*method)(*node, json::child_pointer("", key));
    if (decoded.is_error())
        return invalid(key, decoded.error());
    return decoded.release_value();
}

Result<std::string> CommandArgs::text(std::string_view key) const
{
    return decode(key, &json::Decoder::string);
}

Result<bool> CommandArgs::boolean(std::string_view key) const
{
    return decode(key, &json::Decoder::boolean);
}

Result<std::uint32_t> CommandArgs::u32(std::string_view key) const
{
    return decode(key, &json::Decoder::u32);
}

Result<std::uint64_t> CommandArgs::u64(std::string_view key) const
{
    return decode(key, &json::Decoder::u64);
}

Result<float> CommandArgs::f32(std::string_view key) const
{
    const auto* node = TRY(find(key));
    json::Decoder decoder(m_document);
    auto pointer = json::child_pointer("", key);
    auto wide = decoder.f64(*node, pointer);
    if (wide.is_error())
        return invalid(key, wide.error());
    // A float that is infinite or NaN would poison the record it is added to.
    if (!std::isfinite(wide.value()) || std::fabs(wide.value()) >= f32_rounding_limit)
        return invalid(
            key, decoder.at(*node, pointer, "expected a number within the single-precision range"));
    return static_cast<float>(wide.value());
}

Result<json::Ordered> CommandArgs::value(std::string_view key) const { return *TRY(find(key)); }

}
