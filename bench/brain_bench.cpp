// Time per reply of the reply parser and the offline rules, over typical model outputs.

#include "brain/brain_reply.h"
#include "brain/offline_rules.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Spoken text first, then the JSON metadata on a line of its own after a newline.
const std::string spoken_then_metadata
    = "今天也辛苦啦！要不要起来走两步，喝口水？我会在桌面上等你回来～\n"
      "{\"emotion\":\"happy\",\"actions\":[\"wave\",\"jump\"],\"memory\":[\"用户今天加班到很晚\"]}";
// The whole reply sits in a fenced json block, so the spoken text arrives in the "say" field
// rather than ahead of the JSON.
const std::string fenced_json = "```json\n{\"say\":\"嗨，我在呢！\",\"emotion\":\"excited\","
                                "\"actions\":[\"celebrate\"]}\n```";
// The think section is padded with 600 bytes, so its length weighs in the timing alongside the
// short spoken part.
const std::string with_thinking = "<think>用户在问天气，我不知道实时天气，应该坦白并给出建议。"
    + std::string(600, 'x')
    + "</think>我看不到窗外呢，不过出门前看一眼天气预报吧～\n{\"emotion\":\"thinking\"}";
// The case above is repeated behind 4000 bytes of spoken text, to show how the cost grows with the
// length of the reply.
const std::string long_reply = std::string(4000, 'a') + "\n{\"emotion\":\"idle\",\"actions\":[]}";

void parse_reply(benchmark::State& state, const std::string& text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::brain::parse_reply_metadata(text));
    // Throughput counts input bytes: each iteration adds text.size(), about 4000 bytes for
    // long_reply.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(parse_reply, spoken_then_metadata, spoken_then_metadata);
BENCHMARK_CAPTURE(parse_reply, fenced_json, fenced_json);
BENCHMARK_CAPTURE(parse_reply, with_thinking, with_thinking);
BENCHMARK_CAPTURE(parse_reply, long_reply, long_reply);

// What a "chat-delta" costs: the visible text of the whole output so far.
void visible_text(benchmark::State& state, const std::string& text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::brain::visible_reply_text(text));
}
BENCHMARK_CAPTURE(visible_text, spoken_then_metadata, spoken_then_metadata);
BENCHMARK_CAPTURE(visible_text, long_reply, long_reply);

void offline(benchmark::State& state, const std::string& text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::brain::offline_reply(text, "Bibo", 0.6f, 0.8f));
}
BENCHMARK_CAPTURE(offline, greeting_with_name, std::string("你好，我叫小明"));
BENCHMARK_CAPTURE(offline, time_question, std::string("现在几点了"));
BENCHMARK_CAPTURE(offline, no_rule_matches, std::string("嗯"));
BENCHMARK_CAPTURE(offline, long_question,
    std::string("你能不能帮我解释一下为什么我的代码在周末总是编译失败呢？"));

}
