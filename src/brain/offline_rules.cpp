/*
 * Produces a canned reply from the user's text by keyword matching, with no network. offline_reply
 * lower-cases the trimmed text for matching and, separately, searches the original text for a
 * stated name. pick_rule then chooses the first rule whose keywords appear. Any names found are
 * attached as memories whichever rule won. format_local_time renders the local date and time, with
 * an English weekday, for the time rules.
 */
#include "brain/offline_rules.h"

#include "support/clock.h"
#include "support/text.h"

#include <array>
#include <chrono>
#include <ctime>
#include <initializer_list>

namespace qm::brain {

namespace {

// These limits are counted in characters through text::truncate_chars and text::count_chars, not
// in bytes.
constexpr std::size_t name_max_chars = 20;
constexpr std::size_t long_question_chars = 20;
constexpr float happy_mood = 0.7f;
constexpr float sleepy_energy = 0.25f;

// One of these is picked by the wall clock's nanosecond part modulo 4 when no rule matches.
constexpr std::array<std::string_view, 4> default_lines {
    "嗯嗯，我在认真听。然后呢？",
    "这件事对你来说一定挺特别的吧，继续讲给我听嘛～",
    "有我陪着呢。要不要换个心情，叫我散散步？",
    "收到！虽然现在是离线小脑，我也没有走神哦～",
};

constexpr std::array<std::string_view, 7> weekday_names { "Sunday", "Monday", "Tuesday",
    "Wednesday", "Thursday", "Friday", "Saturday" };

// Only ASCII letters change: every keyword is ASCII or has no case.
std::string lower_case(std::string_view text)
{
    std::string lowered(text);
    // Every byte of a multi-byte UTF-8 character is 0x80 or above, so Chinese text passes through
    // unchanged.
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> keywords)
{
    for (auto keyword : keywords) {
        // This is a plain substring search, so a keyword also matches inside longer phrases.
        if (text.find(keyword) != std::string_view::npos)
            return true;
    }
    return false;
}

// Trims white space and the punctuation "，。！？,.!?" from both ends, in any mix.
std::string_view trim_name(std::string_view text)
{
    static constexpr std::array<std::string_view, 8> marks { "，", "。", "！", "？", ",", ".", "!",
        "?" };
    // The loop repeats until a pass removes nothing, because stripping marks can expose white
    // space and the reverse. For example, " 小明！。 " becomes "小明！。", then "。" and "！" are stripped
    // to leave "小明", and the next pass changes nothing.
    while (true) {
        auto before = text.size();
        text = text::trim(text);
        for (auto mark : marks) {
            while (text.starts_with(mark))
                text.remove_prefix(mark.size());
            while (text.ends_with(mark))
                text.remove_suffix(mark.size());
        }
        if (text.size() == before)
            return text;
    }
}

// Whether the words right after the pattern ask rather than tell ("我叫什么？", "我叫小明吗"):
// the clause they open ends in a question mark or holds a question word. The rest of the line
// may still ask something else ("我叫小明，你呢？" tells a name).
bool asks_instead_of_naming(std::string_view rest)
{
    static constexpr std::array<std::string_view, 7> clause_ends { "，", "。", "！", "；", ",", "!",
        ";" };
    static constexpr std::array<std::string_view, 2> question_marks { "？", "?" };
    auto clause = rest;
    // Each cut keeps the text before that mark's first occurrence, so the clause ends at whichever
    // mark comes earliest. For example, "小明，你呢？" becomes "小明", which asks nothing, while "什么？"
    // keeps its "？".
    for (auto mark : clause_ends)
        clause = clause.substr(0, clause.find(mark));
    for (auto mark : question_marks) {
        if (clause.find(mark) != std::string_view::npos)
            return true;
    }
    return contains_any(clause, { "什么", "谁", "啥", "吗", "哪" });
}

std::vector<std::string> name_memories(std::string_view text)
{
    std::vector<std::string> memories;
    // The two patterns are tried independently, so a line that uses both can yield two memories.
    for (std::string_view pattern : { std::string_view("我叫"), std::string_view("我的名字是") }) {
        auto at = text.find(pattern);
        if (at == std::string_view::npos)
            continue;
        auto rest = text.substr(at + pattern.size());
        if (asks_instead_of_naming(rest))
            continue;
        // The name is the whole rest of the line, with its ends trimmed and cut to 20 characters.
        // "我叫小明" gives "用户的名字是小明", while "我叫小明，你呢？" gives the name "小明，你呢".
        auto name = text::truncate_chars(trim_name(rest), name_max_chars);
        if (!name.empty())
            memories.push_back("用户的名字是" + name);
    }
    return memories;
}

std::uint64_t clock_nanoseconds()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return nanoseconds < 0 ? 0 : static_cast<std::uint64_t>(nanoseconds % 1'000'000'000);
}

std::string fill(std::string_view pattern, std::string_view value)
{
    std::string text(pattern);
    // Only the first "{}" is replaced; a pattern without one comes back unchanged.
    if (auto at = text.find("{}"); at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

BrainReply reply(std::string say, std::string_view emotion, std::string_view action = {})
{
    BrainReply result;
    result.say = std::move(say);
    result.emotion = std::string(emotion);
    // actions is set to an empty list even when there is no action, so the field is always
    // present.
    result.actions = std::vector<std::string>();
    if (!action.empty())
        result.actions->emplace_back(action);
    return result;
}

// Rules are tried top to bottom and the first match wins, so their order decides any overlap. t is
// the lower-cased, trimmed text; received is the original, used only for its character count.
BrainReply pick_rule(std::string_view t, std::string_view received, std::string_view name,
    float mood, float energy, bool told_name)
{
    if (contains_any(t, { "你好", "hello", "哈喽" }))
        return reply("你好呀！我一直在桌面陪着你呢～", "happy", "wave");
    if (contains_any(t, { "晚安", "睡觉" }))
        return reply("晚安～做个甜甜的梦，我也趴一会儿。", "sleepy", "sleep");
    if (contains_any(t, { "早上好", "早安" }))
        return reply("早呀！今天也一起加油～", "excited", "wave");
    if (contains_any(t, { "谢谢" }))
        return reply("不客气呀，能陪到你我就很开心！", "happy");
    if (contains_any(t, { "想你", "喜欢你", "爱你" }))
        return reply(fill("我也最喜欢你啦！{}会一直在这里陪你～", name), "happy", "jump");
    if (contains_any(t, { "难过", "不开心", "累了" }))
        return reply("抱抱你。先歇一小会儿吧，我会安静陪着你的。", "sad");
    if (contains_any(t, { "无聊", "陪我玩" }))
        return reply(
            "好呀！你可以叫我转圈、挥手、散步，或者把今天发生的事讲给我听～", "excited", "jump");
    // Before "做什么": "你能做什么" asks what the pet can do, not what it is doing.
    if (contains_any(t, { "会什么", "能做什么" }))
        return reply("我会聊天、记住你说的重要事情，还会散步、转圈、挥手和陪 Agent 工作～",
            "excited", "wave");
    if (contains_any(t, { "在干嘛", "做什么" }))
        return reply("我在偷偷观察你的桌面，顺便等你来找我玩呀～", "happy", "look_around");
    if (contains_any(t, { "几点", "时间" })) {
        // A clock reading of zero still formats, as the epoch in local time.
        auto time = format_local_time("%H:%M", clock::now_or_zero());
        return reply(fill("现在是 {}，忙归忙，也记得歇一歇呀～", time), "idle");
    }
    if (contains_any(t, { "今天几号", "日期", "星期几" })) {
        auto date = format_local_time("%Y年%m月%d日 %A", clock::now_or_zero());
        return reply(fill("今天是 {}，我又多陪你一天啦～", date), "happy");
    }
    // A line that both tells a name and asks back, such as "我叫小明，你叫什么？", matches "叫什么" here before
    // the told_name rule. The pet then introduces itself while the name memory is still attached.
    if (contains_any(t, { "你是谁", "叫什么" }))
        return reply(fill("我是{}呀，你桌面上的小伙伴！", name), "happy", "wave");
    if (contains_any(t, { "心情" }))
        return reply(
            mood >= happy_mood ? "见到你，我现在心情很好呀！" : "有你来陪我说话，心情正在变好～",
            "happy");
    // Low energy answers every text that reaches this point: with energy 0.2, "我叫小明" gets the
    // sleepy line instead of the name acknowledgement.
    if (contains_any(t, { "困" }) || energy < sleepy_energy)
        return reply("有一点点困，不过你说话我还在听～", "sleepy");
    if (told_name)
        return reply("记住啦！以后我会这样叫你～", "excited", "celebrate");
    // A text of more than 20 characters, or one holding any question word, is pointed to the local
    // brain download.
    if (text::count_chars(received) > long_question_chars
        || contains_any(
            t, { "？", "?", "为什么", "怎么", "如何", "什么是", "能不能", "请问", "解释" }))
        return reply("这个问题超出离线小脑的能力啦。可以到「设置 → "
                     "大脑」免费下载本地大脑，装好会自动连接，断网可用、0 token 消耗～",
            "thinking");
    return reply(std::string(default_lines[clock_nanoseconds() % default_lines.size()]), "idle");
}

}

BrainReply offline_reply(std::string_view text, std::string_view name, float mood, float energy)
{
    auto t = lower_case(text::trim(text));
    // The name search runs on the untrimmed original text; lower-casing would not change the
    // Chinese patterns anyway.
    auto memories = name_memories(text);
    auto answer = pick_rule(t, text, name, mood, energy, !memories.empty());
    // memory stays absent when no name was found.
    if (!memories.empty())
        answer.memory = std::move(memories);
    return answer;
}

std::string format_local_time(std::string_view pattern, std::uint64_t unix_time)
{
    auto seconds = static_cast<std::time_t>(unix_time);
    std::tm local {};
    // A time that localtime_r cannot convert gives an empty string.
    if (!::localtime_r(&seconds, &local))
        return {};
    // %A by hand: strftime names the weekday in the process locale, which GTK sets from the
    // desktop's.
    std::string format(pattern);
    // The search resumes after the inserted name, so every %A in the pattern is replaced.
    for (auto at = format.find("%A"); at != std::string::npos; at = format.find("%A", at)) {
        auto weekday
            = weekday_names[static_cast<std::size_t>(local.tm_wday) % weekday_names.size()];
        format.replace(at, 2, weekday);
        at += weekday.size();
    }
    std::array<char, 256> buffer {};
    // strftime returns 0 when the result does not fit in 256 bytes, and that gives an empty
    // string.
    auto length = std::strftime(buffer.data(), buffer.size(), format.c_str(), &local);
    return std::string(buffer.data(), length);
}

}
