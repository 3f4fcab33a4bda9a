/*
 * Pins the offline fallback replies of qm::brain::offline_reply against a fake clock and the UTC
 * zone, and checks format_local_time against a POSIX zone rule. The first test walks a table of
 * messages, each with a mood and an energy, and compares the say, emotion, actions and memory of
 * each reply. An empty expected say accepts any of the generic default lines, since the test does
 * not fix which one is picked. The second test sets its own zone and puts UTC back afterwards.
 */
#include "brain/offline_rules.h"
#include "support/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using Texts = std::vector<std::string>;

// Expected reply for every row that ends in the thinking emotion with no actions.
constexpr std::string_view too_hard
    = "这个问题超出离线小脑的能力啦。可以到「设置 → "
      "大脑」免费下载本地大脑，装好会自动连接，断网可用、0 token 消耗～";
// Expected reply when a name is told; the stored fact goes to memory.
constexpr std::string_view remembered = "记住啦！以后我会这样叫你～";

// One row's expected reply. memory left empty means the reply must carry no memory at all, not an
// empty list.
struct Expected {
    std::string_view say;
    std::string_view emotion;
    Texts actions;
    std::optional<Texts> memory {};
};

TEST(OfflineRules, keywords_pick_the_reply_in_rule_order)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2025-01-06 09:05 UTC, a Monday.
    qm::clock::ScopedFakeClock clock(1736154300);
    struct Case {
        std::string_view text;
        float mood;
        float energy;
        Expected expected;
    };
    // Worked edges: a 25-letter name is cut to its first 20 letters; trailing punctuation and
    // spaces go but inner commas stay; mood 0.7 picks the good-mood line and 0.69 the other;
    // energy 0.2 and 0.1 give the sleepy line, even over a told name that is still stored, but
    // 0.25 does not; a 20-character message gets a default line and one character more gets
    // too_hard.
    const Case cases[] = {
        { "你好，我叫小明", 0.5f, 1.0f,
            { "你好呀！我一直在桌面陪着你呢～", "happy", { "wave" },
                Texts { "用户的名字是小明" } } },
        { "我叫小明", 0.5f, 1.0f,
            { remembered, "excited", { "celebrate" }, Texts { "用户的名字是小明" } } },
        { "我叫小明，你呢？", 0.5f, 1.0f,
            { remembered, "excited", { "celebrate" }, Texts { "用户的名字是小明，你呢" } } },
        { "我叫abcdefghijklmnopqrstuvwxy", 0.5f, 1.0f,
            { remembered, "excited", { "celebrate" },
                Texts { "用户的名字是abcdefghijklmnopqrst" } } },
        { "我叫小明，我的名字是 小明! ", 0.5f, 1.0f,
            { remembered, "excited", { "celebrate" },
                Texts { "用户的名字是小明，我的名字是 小明", "用户的名字是小明" } } },
        { "我叫？！", 0.5f, 1.0f, { too_hard, "thinking", {} } },
        // Asking about a name tells none; telling one and asking back does.
        { "我叫什么？", 0.5f, 1.0f, { "我是Bibo呀，你桌面上的小伙伴！", "happy", { "wave" } } },
        { "我叫什么名字", 0.5f, 1.0f, { "我是Bibo呀，你桌面上的小伙伴！", "happy", { "wave" } } },
        { "我叫小明吗？", 0.5f, 1.0f, { too_hard, "thinking", {} } },
        { "我的名字是谁?", 0.5f, 1.0f, { too_hard, "thinking", {} } },
        { "我的名字是啥", 0.5f, 1.0f, { "", "idle", {} } },
        { "HELLO", 0.5f, 1.0f, { "你好呀！我一直在桌面陪着你呢～", "happy", { "wave" } } },
        { "  晚安  ", 0.5f, 1.0f, { "晚安～做个甜甜的梦，我也趴一会儿。", "sleepy", { "sleep" } } },
        { "早安", 0.5f, 1.0f, { "早呀！今天也一起加油～", "excited", { "wave" } } },
        { "谢谢", 0.5f, 1.0f, { "不客气呀，能陪到你我就很开心！", "happy", {} } },
        { "爱你", 0.5f, 1.0f, { "我也最喜欢你啦！Bibo会一直在这里陪你～", "happy", { "jump" } } },
        { "我累了", 0.5f, 1.0f, { "抱抱你。先歇一小会儿吧，我会安静陪着你的。", "sad", {} } },
        { "好无聊", 0.5f, 1.0f,
            { "好呀！你可以叫我转圈、挥手、散步，或者把今天发生的事讲给我听～", "excited",
                { "jump" } } },
        { "在干嘛", 0.5f, 1.0f,
            { "我在偷偷观察你的桌面，顺便等你来找我玩呀～", "happy", { "look_around" } } },
        { "你在做什么", 0.5f, 1.0f,
            { "我在偷偷观察你的桌面，顺便等你来找我玩呀～", "happy", { "look_around" } } },
        { "你能做什么", 0.5f, 1.0f,
            { "我会聊天、记住你说的重要事情，还会散步、转圈、挥手和陪 Agent 工作～", "excited",
                { "wave" } } },
        { "你会什么", 0.5f, 1.0f,
            { "我会聊天、记住你说的重要事情，还会散步、转圈、挥手和陪 Agent 工作～", "excited",
                { "wave" } } },
        { "几点了", 0.5f, 1.0f, { "现在是 09:05，忙归忙，也记得歇一歇呀～", "idle", {} } },
        { "今天几号", 0.5f, 1.0f,
            { "今天是 2025年01月06日 Monday，我又多陪你一天啦～", "happy", {} } },
        { "你是谁", 0.5f, 1.0f, { "我是Bibo呀，你桌面上的小伙伴！", "happy", { "wave" } } },
        { "你心情怎么样", 0.7f, 1.0f, { "见到你，我现在心情很好呀！", "happy", {} } },
        { "你心情怎么样", 0.69f, 1.0f, { "有你来陪我说话，心情正在变好～", "happy", {} } },
        { "今天真开心", 0.5f, 0.2f, { "有一点点困，不过你说话我还在听～", "sleepy", {} } },
        { "好困", 0.5f, 1.0f, { "有一点点困，不过你说话我还在听～", "sleepy", {} } },
        { "今天真开心", 0.5f, 0.25f, { "", "idle", {} } },
        { "我叫小明", 0.5f, 0.1f,
            { "有一点点困，不过你说话我还在听～", "sleepy", {}, Texts { "用户的名字是小明" } } },
        { "今天我去了公园然后又去了超市买了很多东西", 0.5f, 1.0f, { "", "idle", {} } },
        { "今天我去了公园然后又去了超市买了很多东西呀", 0.5f, 1.0f, { too_hard, "thinking", {} } },
        { "why?", 0.5f, 1.0f, { too_hard, "thinking", {} } },
        { "请问", 0.5f, 1.0f, { too_hard, "thinking", {} } },
        { "嗯", 0.5f, 1.0f, { "", "idle", {} } },
        { "", 0.5f, 1.0f, { "", "idle", {} } },
    };
    // The lines an empty expected say may match; any other text fails the row.
    const std::vector<std::string_view> default_lines {
        "嗯嗯，我在认真听。然后呢？",
        "这件事对你来说一定挺特别的吧，继续讲给我听嘛～",
        "有我陪着呢。要不要换个心情，叫我散散步？",
        "收到！虽然现在是离线小脑，我也没有走神哦～",
    };
    for (auto& entry : cases) {
        // Puts the message, mood and energy into every failure so a failing row can be found in
        // the table.
        SCOPED_TRACE(std::string(entry.text) + " mood " + std::to_string(entry.mood) + " energy "
            + std::to_string(entry.energy));
        auto reply = qm::brain::offline_reply(entry.text, "Bibo", entry.mood, entry.energy);
        // ASSERT returns from the whole test before any empty optional is dereferenced below.
        ASSERT_TRUE(reply.say && reply.emotion && reply.actions);
        if (entry.expected.say.empty())
            EXPECT_NE(std::find(default_lines.begin(), default_lines.end(), *reply.say),
                default_lines.end())
                << *reply.say;
        else
            EXPECT_EQ(*reply.say, entry.expected.say);
        EXPECT_EQ(*reply.emotion, entry.expected.emotion);
        EXPECT_EQ(*reply.actions, entry.expected.actions);
        EXPECT_EQ(reply.memory, entry.expected.memory);
    }
}

TEST(OfflineRules, local_time_is_formatted_with_english_weekdays)
{
    // A POSIX zone rule: needs no time-zone database.
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // 2025-01-05 23:30 UTC is Monday 07:30 in Shanghai.
    EXPECT_EQ(qm::brain::format_local_time("%H:%M", 1736119800), "07:30");
    // The date comes from the local day, which is already the 6th in UTC+8.
    EXPECT_EQ(qm::brain::format_local_time("%Y年%m月%d日 %A", 1736119800), "2025年01月06日 Monday");
    // One day earlier is Sunday, and each %A in the pattern is expanded, not only the first.
    EXPECT_EQ(qm::brain::format_local_time("%A %A", 1736119800 - 86400), "Sunday Sunday");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

}
