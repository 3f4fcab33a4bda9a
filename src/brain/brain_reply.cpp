/*
 * Turns a language model's raw output into a BrainReply. Think sections and code fences are
 * removed first. The spoken text before a trailing JSON object becomes the say, and the object's
 * emotion, actions and memory are read, then filtered against fixed whitelists.
 * parse_reply_metadata handles a finished answer, while visible_reply_text and visible_stream_text
 * give the part that can be shown while the answer is still arriving. shorten_reply and
 * serialize_reply prepare the result for display and storage, and clean_reply_text tidies the
 * local server's say against the user's own text.
 */
#include "brain/brain_reply.h"

#include "support/json.h"
#include "support/text.h"

#include <algorithm>
#include <array>

namespace qm::brain {

using json::Ordered;

namespace {

// Whitelist used by normalize_reply: an emotion outside it is dropped, not treated as an error.
constexpr std::array<std::string_view, 7> emotions { "idle", "happy", "sad", "excited", "thinking",
    "sleepy", "alert" };
constexpr std::array<std::string_view, 6> known_actions { "wave", "jump", "celebrate",
    "look_around", "sleep", "wake" };
// Known actions beyond this count are cut after filtering, keeping the earliest in reply order.
constexpr std::size_t max_actions = 2;
// Cap on the fallback say used when an answer that starts with '{' gives neither say nor emotion.
constexpr std::size_t json_only_say_chars = 200;

constexpr std::string_view think_open = "<think>";
constexpr std::string_view think_close = "</think>";
constexpr std::string_view fence = "```";
constexpr std::string_view json_fence = "```json";

// Scans left to right and always searches the shortened remainder, so a replacement is never
// rescanned; "a```b" with "```" to "\n" gives "a\nb".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string result;
    result.reserve(text.size());
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from)) {
        result.append(text.substr(0, at)).append(to);
        text.remove_prefix(at + from.size());
    }
    result.append(text);
    return result;
}

std::string without_fences(std::string_view text)
{
    // "```json" must be replaced first: doing "```" first would leave the word "json" behind, and
    // "```json{...}```" would not become "\n{...}\n".
    return replace_all(replace_all(text, json_fence, "\n"), fence, "\n");
}

template<std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A missing key and an explicit null both give an empty optional; any non-string value fails with
// an error located at the key's pointer.
Result<std::optional<std::string>> optional_text(
    const json::Decoder& decoder, const Ordered& object, std::string_view key)
{
    auto found = object.find(std::string(key));
    if (found == object.end() || found->is_null())
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(decoder.string(*found, json::child_pointer("", key))));
}

// Every element must be a string: one non-string element fails the whole field and with it
// read_metadata.
Result<std::optional<std::vector<std::string>>> optional_texts(
    const json::Decoder& decoder, const Ordered& object, std::string_view key)
{
    auto found = object.find(std::string(key));
    if (found == object.end() || found->is_null())
        return std::optional<std::vector<std::string>>();
    auto pointer = json::child_pointer("", key);
    TRY(decoder.expect_array(*found, pointer));
    std::vector<std::string> texts;
    for (std::size_t index = 0; index < found->size(); ++index)
        texts.push_back(TRY(decoder.string((*found)[index], json::child_pointer(pointer, index))));
    return std::optional<std::vector<std::string>>(std::move(texts));
}

// The metadata object: each key may be missing or null; `actions` and `memory` are arrays of
// texts; unknown keys are ignored; a duplicate key or another type refuses it.
Result<BrainReply> read_metadata(std::string_view slice)
{
    // A parse failure returns an error, which both callers treat as "no usable metadata".
    auto document = TRY(json::parse(slice));
    json::Decoder decoder(document);
    auto& root = document.root();
    TRY(decoder.expect_object(root, ""));
    BrainReply reply;
    reply.say = TRY(optional_text(decoder, root, "say"));
    reply.emotion = TRY(optional_text(decoder, root, "emotion"));
    reply.actions = TRY(optional_texts(decoder, root, "actions"));
    reply.memory = TRY(optional_texts(decoder, root, "memory"));
    return reply;
}

// Returns the length of the first matching prefix in list order, so the caller can strip marks of
// different byte sizes (a full-width "，" is three UTF-8 bytes, ":" is one).
bool starts_with_any(
    std::string_view text, std::initializer_list<std::string_view> prefixes, std::size_t& length)
{
    for (auto prefix : prefixes) {
        if (text.starts_with(prefix)) {
            length = prefix.size();
            return true;
        }
    }
    return false;
}

Ordered optional_value(const std::optional<std::string>& value)
{
    // Null keeps an absent field distinct from an empty string in the written JSON.
    return value ? Ordered(*value) : Ordered(nullptr);
}

Ordered optional_value(const std::optional<std::vector<std::string>>& values)
{
    if (!values)
        return nullptr;
    Ordered array = Ordered::array();
    for (auto& value : *values)
        array.push_back(value);
    return array;
}

}

BrainReply shorten_reply(BrainReply reply, bool answer_cut)
{
    if (!reply.say)
        return reply;
    auto& say = *reply.say;
    // Counts characters, not bytes, so a 500-character Chinese say (about 1500 bytes) is not cut;
    // the trim after truncating keeps white space from standing before the note.
    if (text::count_chars(say) > reply_say_limit) {
        say = std::string(text::trim(text::truncate_chars(say, reply_say_limit)));
        answer_cut = true;
    }
    if (answer_cut)
        say += reply_cut_note;
    return reply;
}

std::string serialize_reply(const BrainReply& reply)
{
    // All four keys are always written, in this order.
    Ordered object = Ordered::object();
    object["say"] = optional_value(reply.say);
    object["emotion"] = optional_value(reply.emotion);
    object["actions"] = optional_value(reply.actions);
    object["memory"] = optional_value(reply.memory);
    return json::write_compact(object);
}

// Each pass erases from the first "<think>" through the end of the first "</think>", so
// "a<think>x</think>b" becomes "ab"; a close tag that comes before the first open tag ends the
// loop, and the cut below then hides everything from that open tag on.
std::string strip_think_blocks(std::string_view text)
{
    std::string result(text);
    while (true) {
        auto open = result.find(think_open);
        auto close = result.find(think_close);
        if (open == std::string::npos || close == std::string::npos || open >= close)
            break;
        result.erase(open, close + think_close.size() - open);
    }
    // An open tag with no close means the model is still thinking, so nothing after it is shown.
    if (auto open = result.find(think_open); open != std::string::npos)
        result.resize(open);
    return result;
}

std::string visible_reply_text(std::string_view text)
{
    auto cleaned = without_fences(strip_think_blocks(text));
    std::string_view rest = cleaned;
    // Only the start matters here; trim() drops Unicode white space from both ends.
    auto trimmed = text::trim(rest);
    // Only leading white space is skipped, using the trimmed view's offset; an all-space text
    // becomes empty.
    rest = rest.substr(
        trimmed.empty() ? rest.size() : static_cast<std::size_t>(trimmed.data() - rest.data()));
    // An answer that begins with its metadata has no spoken part to show yet.
    if (rest.starts_with('{'))
        return {};
    // An object on its own line is preferred; otherwise `{"` anywhere marks the start of the JSON.
    // "好的！\n{\"emotion\":\"happy\"}" shows "好的！".
    auto cut = rest.find("\n{");
    if (cut == std::string_view::npos)
        cut = rest.find("{\"");
    if (cut != std::string_view::npos)
        rest = rest.substr(0, cut);
    return std::string(text::trim(rest));
}

std::string visible_stream_text(std::string_view text)
{
    // Each marker removes at most one partial suffix, so "``" at the end is held back by the
    // "```json" marker.
    for (auto marker : { think_open, json_fence }) {
        // Longest first: "<thi" is held back whole, not only its "<".
        for (auto length = marker.size() - 1; length > 0; --length) {
            // For text ending "hi<th", the length-3 prefix "<th" matches and is removed, leaving
            // "hi".
            if (text.ends_with(marker.substr(0, length))) {
                text.remove_suffix(length);
                break;
            }
        }
    }
    return visible_reply_text(text);
}

BrainReply parse_reply_metadata(std::string_view text)
{
    auto cleaned = without_fences(strip_think_blocks(text));
    std::string s(text::trim(cleaned));
    BrainReply reply;

    // The whole cleaned answer is an object, so there is no spoken text before it.
    if (s.starts_with('{')) {
        // first is always 0 here; the slice ends at the last '}', so text after the object is
        // excluded.
        auto first = s.find('{');
        auto last = s.rfind('}');
        bool readable = false;
        if (last != std::string::npos && first < last) {
            if (auto read = read_metadata(std::string_view(s).substr(first, last - first + 1));
                !read.is_error()) {
                reply = read.release_value();
                readable = true;
            }
        }
        // An unreadable object, or one with neither say nor emotion, is shown as plain text capped
        // at 200 characters; actions and memory read from a readable object are kept.
        if (!readable || (!reply.say && !reply.emotion)) {
            std::string_view said = s;
            while (said.starts_with(json_fence))
                said.remove_prefix(json_fence.size());
            while (said.starts_with('`'))
                said.remove_prefix(1);
            while (said.ends_with('`'))
                said.remove_suffix(1);
            auto shortened = text::truncate_chars(text::trim(said), json_only_say_chars);
            if (!shortened.empty())
                reply.say = std::move(shortened);
        }
        return normalize_reply(std::move(reply));
    }

    // The say is the visible part of the raw text, computed with the same cleaning.
    if (auto visible = visible_reply_text(text); !visible.empty())
        reply.say = std::move(visible);
    // Metadata comes from the last object: from the last "\n{" (the '{' just after the newline) or
    // else the last `{"`, through the last '}'.
    std::size_t start = std::string::npos;
    if (auto line_start = s.rfind("\n{"); line_start != std::string::npos)
        start = line_start + 1;
    else
        start = s.rfind("{\"");
    auto end = s.rfind('}');
    if (start != std::string::npos && end != std::string::npos && start < end) {
        auto slice = text::trim(std::string_view(s).substr(start, end - start + 1));
        if (auto read = read_metadata(slice); !read.is_error()) {
            // The object's own say is ignored here, so the spoken text before it stands; if the
            // object is unreadable, only that say remains.
            reply.emotion = std::move(read.value().emotion);
            reply.actions = std::move(read.value().actions);
            reply.memory = std::move(read.value().memory);
        }
    }
    return normalize_reply(std::move(reply));
}

// An unknown emotion becomes absent; unknown actions are removed in order and the rest cut to two,
// so ["dance","wave","jump","sleep"] gives ["wave","jump"]. An array left empty stays present.
BrainReply normalize_reply(BrainReply reply)
{
    if (reply.emotion && !one_of(emotions, *reply.emotion))
        reply.emotion.reset();
    if (reply.actions) {
        auto& actions = *reply.actions;
        std::erase_if(
            actions, [](const std::string& action) { return !one_of(known_actions, action); });
        if (actions.size() > max_actions)
            actions.resize(max_actions);
    }
    return reply;
}

std::string clean_reply_text(std::string_view say, std::string_view user_text)
{
    auto s = text::trim(say);
    // Repeated turn labels are removed, the full-width-colon form before the ASCII one.
    while (s.starts_with("助手："))
        s.remove_prefix(std::string_view("助手：").size());
    while (s.starts_with("助手:"))
        s.remove_prefix(std::string_view("助手:").size());
    s = text::trim(s);
    auto u = text::trim(user_text);

    // A pure echo of the user's text is replaced by a fixed line asking the user to rephrase.
    if (s == u)
        return "我听见啦，不过刚才没想好怎么回答。你可以换个说法再问我一次～";
    // Only a user text longer than 3 characters counts as an echo, so a short message such as "好"
    // that starts the reply is not removed; if nothing follows the echo, the whole say is returned
    // below.
    if (text::count_chars(u) > 3 && s.starts_with(u)) {
        auto rest = s.substr(u.size());
        auto trimmed = text::trim(rest);
        rest = trimmed.empty()
            ? std::string_view()
            : rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
        // Strips leading punctuation until none matches; with user text "你今天怎么样", the say
        // "你今天怎么样？，我很好" gives "我很好".
        for (std::size_t length = 0; starts_with_any(rest,
                 { "，", "。", "！", "？", "：", ":", ",", ".", "!", "?", "—", "-" }, length);)
            rest.remove_prefix(length);
        if (auto answer = text::trim(rest); !answer.empty())
            return std::string(answer);
    }
    if (!s.empty())
        return std::string(s);
    // An empty say gets a fixed line asking the user to say more.
    return "我在听呢，你可以再说详细一点～";
}

}
