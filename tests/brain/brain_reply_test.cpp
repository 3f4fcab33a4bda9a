/*
 * Checks the text functions that turn a model's raw answer into a BrainReply. These cover parsing
 * spoken text plus a trailing JSON object, removing think blocks, the partial views shown while an
 * answer streams, cleaning local-model echoes and labels, length cutting, and serialisation. Every
 * test is table driven: each row pairs an input with its expected value, and the loop reports
 * which input failed. A change to the parser's rules shows up as a row whose expectation no longer
 * holds.
 */
#include "brain/brain_reply.h"

#include <gtest/gtest.h>

namespace {

using qm::brain::BrainReply;
using Texts = std::vector<std::string>;

// Builds a reply in the field order say, emotion, actions, memory. A trailing argument left out
// makes that field absent (nullopt), which compares unequal to an empty list.
BrainReply make(std::optional<std::string> say, std::optional<std::string> emotion = {},
    std::optional<Texts> actions = {}, std::optional<Texts> memory = {})
{
    return BrainReply { std::move(say), std::move(emotion), std::move(actions), std::move(memory) };
}

TEST(BrainReply, model_output_parses_into_a_normalised_reply)
{
    struct Case {
        std::string_view text;
        BrainReply expected;
    };
    // Read across the rows, the expectations show the normalisation. Only some action names
    // survive (dance and celebrate are dropped). At most two actions are kept, in their given
    // order. Emotion names match case-sensitively, so Happy is dropped. A JSON-only object with no
    // usable key is spoken as plain text. Blank input or an unfinished think block leaves say
    // absent.
    const Case cases[] = {
        { "你好！\n{\"emotion\":\"happy\",\"actions\":[\"wave\",\"dance\",\"jump\",\"celebrate\"]}",
            make("你好！", "happy", Texts { "wave", "jump" }) },
        { "<think>嗯</think>好的", make("好的") },
        { "好的 {\"emotion\":\"sad\"}", make("好的", "sad") },
        { "```json\n{\"say\":\"嗨\",\"emotion\":\"excited\"}\n```", make("嗨", "excited") },
        { "{\"foo\":1}", make("{\"foo\":1}") },
        { "好\n{\"emotion\":\"Happy\"}", make("好") },
        { "好\n{\"actions\":[]}", make("好", {}, Texts {}) },
        { "好\n{\"actions\":[\"sleep\"],\"memory\":[\"用户喜欢猫\"]}",
            make("好", {}, Texts { "sleep" }, Texts { "用户喜欢猫" }) },
        // The spoken text wins over a `say` in the metadata.
        { "你好\n{\"say\":\"别的\",\"emotion\":\"idle\"}", make("你好", "idle") },
        // A value of the wrong type makes the whole object unreadable.
        { "好\n{\"emotion\":\"happy\",\"actions\":\"wave\"}", make("好") },
        { "好\n{\"emotion\":\"happy\",\"emotion\":\"sad\"}", make("好") },
        { "好\n{\"emotion\":null,\"actions\":null}", make("好") },
        { "only words", make("only words") },
        { "", make({}) },
        { "   ", make({}) },
        { "<think>还没想完", make({}) },
        // A JSON-only answer that cannot be read is said as it stands, cut to 200 characters.
        { "{broken", make("{broken") },
        { "{\"emotion\":\"happy\"}", make({}, "happy") },
        { "{\"say\":\"嗨\",\"actions\":[\"jump\",\"wave\",\"sleep\"]}",
            make("嗨", {}, Texts { "jump", "wave" }) },
        { "<think>a</think>\n```json\n{\"say\":\"x\"}\n```", make("x") },
        // The metadata starts at the last line that opens an object.
        { "第一行\n{\"emotion\":\"sad\"}\n{\"emotion\":\"happy\"}", make("第一行", "happy") },
    };
    for (auto& entry : cases) {
        // SCOPED_TRACE adds the input text to any failure reported by the comparison below.
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(qm::brain::parse_reply_metadata(entry.text), entry.expected);
    }
}

TEST(BrainReply, a_json_only_answer_that_cannot_be_read_is_cut_to_200_characters)
{
    // The leading brace makes this a JSON-only answer that cannot parse. Each 字 is 3 bytes in
    // UTF-8, so 200 characters are the brace plus 199 of them: 1 + 199 * 3 = 598 bytes. The limit
    // therefore counts characters, not bytes.
    std::string text = "{";
    for (int i = 0; i < 300; ++i)
        text += "字";
    auto reply = qm::brain::parse_reply_metadata(text);
    ASSERT_TRUE(reply.say);
    EXPECT_EQ(*reply.say, text.substr(0, 1 + 199 * 3));
}

TEST(BrainReply, think_blocks_are_stripped_as_they_close)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // A closing tag with no open block before it is ordinary text. An open block with no close
    // removes everything after it, as the last two rows show.
    const Case cases[] = {
        { "<think>a</think>b<think>c</think>d", "bd" },
        { "x<think>open", "x" },
        { "a</think>b", "a</think>b" },
        { "a</think>b<think>c", "a</think>b" },
        { "plain", "plain" },
    };
    for (auto& entry : cases)
        EXPECT_EQ(qm::brain::strip_think_blocks(entry.text), entry.expected) << entry.text;
}

TEST(BrainReply, only_the_spoken_part_of_a_streaming_reply_is_visible)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // The visible part ends where metadata begins: a brace followed by a quoted key, or a json
    // code fence. A brace followed by anything else stays visible. The result is trimmed of
    // surrounding white space.
    const Case cases[] = {
        { "<think>嗯", "" },
        { "<think>嗯</think>好的", "好的" },
        { "  {\"say\":\"嗨\"", "" },
        { "```json\n{\"say\"", "" },
        { "你好！\n{\"emo", "你好！" },
        { "你好 {\"emotion\":", "你好" },
        { "你好 {不是json", "你好 {不是json" },
        { "写一半", "写一半" },
        { " 你好\n```json\n{", "你好" },
    };
    for (auto& entry : cases)
        EXPECT_EQ(qm::brain::visible_reply_text(entry.text), entry.expected) << entry.text;
}

TEST(BrainReply, a_marker_split_across_chunks_is_held_back_until_it_is_whole)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Each row is a chunk boundary. A trailing beginning of "<think>" or of a code fence is
    // withheld because the next chunk may complete it. This way the caller never shows text it
    // would later have to take back.
    const Case cases[] = {
        { "<thin", "" },
        { "好的<", "好的" },
        { "好的<thi", "好的" },
        { "好的<think>嗯", "好的" },
        { "好的\n``", "好的" },
        { "好的\n```js", "好的" },
        { "好的\n```json\n{", "好的" },
        // Only a marker's beginning at the very end waits; one inside the text is plain text.
        { "a<b", "a<b" },
        { "x < y 吗", "x < y 吗" },
        { "<think>嗯</thi", "" },
    };
    for (auto& entry : cases)
        EXPECT_EQ(qm::brain::visible_stream_text(entry.text), entry.expected) << entry.text;
}

TEST(BrainReply, replies_of_the_local_model_lose_echoes_and_labels)
{
    struct Case {
        std::string_view say;
        std::string_view user;
        std::string_view expected;
    };
    // The rows show four rules. A leading echo of the user's words and the punctuation or dash
    // after it are removed. 助手 labels with either colon are removed repeatedly. A reply that is
    // nothing but the user's words is replaced by one fixed fallback. An empty reply gets a
    // different fallback.
    const Case cases[] = {
        { "今天天气怎么样？挺好的", "今天天气怎么样", "挺好的" },
        { "助手：你好", "你好", "我听见啦，不过刚才没想好怎么回答。你可以换个说法再问我一次～" },
        { "", "你好", "我在听呢，你可以再说详细一点～" },
        { "助手：助手:在呢", "你好", "在呢" },
        { "今天天气怎么样", "今天天气怎么样",
            "我听见啦，不过刚才没想好怎么回答。你可以换个说法再问我一次～" },
        // Three characters or fewer are not taken for an echo.
        { "你好呀朋友", "你好呀", "你好呀朋友" },
        { "讲个笑话吧—— 好的", "讲个笑话吧", "好的" },
        // Nothing after the echo: the whole reply stays.
        { "讲个笑话吧？！", "讲个笑话吧", "讲个笑话吧？！" },
    };
    for (auto& entry : cases)
        EXPECT_EQ(qm::brain::clean_reply_text(entry.say, entry.user), entry.expected) << entry.say;
}

TEST(BrainReply, a_reply_longer_than_a_bubble_or_from_a_cut_answer_is_cut_and_says_so)
{
    using qm::brain::reply_cut_note;
    // Repeats `one` n times. With the default, each unit is one three-byte character; with "ab",
    // each unit is two one-byte characters.
    auto chars = [](std::size_t n, std::string_view one = "字") {
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text += one;
        return text;
    };
    struct Case {
        std::optional<std::string> say;
        bool answer_cut;
        std::optional<std::string> expected;
    };
    // The bubble limit is 500 characters. 501 characters become 500 plus the note. 20000 copies of
    // "ab" (40000 characters) become 250 copies, which is also 500 characters. A cut answer gets
    // the note even when short, and an absent say stays absent with no note.
    const Case cases[] = {
        { chars(500), false, chars(500) },
        { chars(501), false, chars(500) + std::string(reply_cut_note) },
        { chars(20000, "ab"), false, chars(250, "ab") + std::string(reply_cut_note) },
        // White space at the cut does not stand before the note.
        { chars(499) + "  后面", false, chars(499) + std::string(reply_cut_note) },
        { "短短一句", true, "短短一句" + std::string(reply_cut_note) },
        { std::nullopt, true, std::nullopt },
    };
    for (const auto& entry : cases) {
        // The emotion check below confirms that shortening changes only say.
        auto reply = qm::brain::shorten_reply(make(entry.say, "happy"), entry.answer_cut);
        EXPECT_EQ(reply.say, entry.expected) << entry.say.value_or("(none)").substr(0, 30);
        EXPECT_EQ(reply.emotion, "happy");
    }
}

TEST(BrainReply, a_reply_is_written_with_four_keys_and_nulls_for_absent_fields)
{
    // All four keys are written in a fixed order even when absent. An empty list is written as []
    // and only an absent one as null.
    EXPECT_EQ(qm::brain::serialize_reply({}),
        R"({"say":null,"emotion":null,"actions":null,"memory":null})");
    EXPECT_EQ(qm::brain::serialize_reply(make("嗨", "happy", Texts { "wave" }, Texts {})),
        R"({"say":"嗨","emotion":"happy","actions":["wave"],"memory":[]})");
}

}
