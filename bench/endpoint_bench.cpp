// The streaming client's cost per received chunk: a whole streamed reply from a stub server on
// loopback, and the same chunks decoded in memory, so the network's share shows apart.

#include "../tests/common/stub_http_server.h"
#include "brain/brain_state.h"
#include "brain/endpoint_client.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qm;

// One SSE event per delta, as OpenAI-compatible servers send them (one to a few characters).
std::vector<std::string> sse_events(int count)
{
    std::vector<std::string> events;
    for (int i = 0; i < count; ++i) {
        std::string delta = i % 3 ? "好" : "呀，";
        events.push_back("data: "
            + json::write_compact(
                json::Sorted { { "choices", { { { "delta", { { "content", delta } } } } } } })
            + "\n\n");
    }
    events.push_back("data: [DONE]\n\n");
    return events;
}

std::filesystem::path scratch_folder()
{
    std::string pattern
        = (std::filesystem::temp_directory_path() / "quillmoss-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

// Each event goes out as its own HTTP chunk; how many reads the client makes of them is the
// kernel's business, so the counters report both events and received chunks.
void streamed_reply(benchmark::State& state)
{
    auto events = sse_events(int(state.range(0)));
    testing::StubHttpServer server(
        [&](const testing::StubRequest&, testing::StubConnection& connection) {
            connection.send(testing::chunked_head("text/event-stream"));
            for (const auto& event : events)
                connection.send_chunk(event);
            connection.end_chunks();
        });
    auto folder = scratch_folder();
    auto brain = std::make_shared<brain::BrainState>();
    brain->data_dir = folder;
    brain->config.base_url = server.url() + "/v1";
    brain->config.ollama_native = false;

    std::int64_t deltas = 0;
    for (auto _ : state) {
        brain::ChatInput input { "讲个笑话", "团子", 0.8f, 0.6f, false };
        auto reply
            = brain::request_endpoint_reply(*brain, input, [&](const std::string&) { ++deltas; });
        if (reply.is_error()) {
            state.SkipWithError(reply.error().message().c_str());
            break;
        }
        brain->history.clear();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(events.size()));
    state.counters["deltas_per_reply"] = benchmark::Counter(
        double(deltas) / double(std::max<std::int64_t>(state.iterations(), 1)));
    std::filesystem::remove_all(folder);
}
// 300 events say about 400 characters, within what a reply may say, so the whole stream is read.
BENCHMARK(streamed_reply)->Arg(50)->Arg(300)->Unit(benchmark::kMicrosecond);

// The same events decoded in memory, each with the visible text that a "chat-delta" carries.
void decoded_chunks(benchmark::State& state)
{
    auto events = sse_events(int(state.range(0)));
    for (auto _ : state) {
        brain::ReplyStreamReader reader(false);
        std::string last;
        for (const auto& event : events) {
            (void)reader.feed(event);
            auto visible = brain::visible_stream_text(reader.raw_text());
            if (visible != last)
                last = std::move(visible);
        }
        benchmark::DoNotOptimize(last);
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(events.size()));
}
BENCHMARK(decoded_chunks)->Arg(50)->Arg(300)->Unit(benchmark::kMicrosecond);

}
