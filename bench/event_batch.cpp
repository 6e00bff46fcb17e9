// The body of one ReportEvents call for a batch of 50 access events as the
// agent queues them, against the construction that parses every text into a
// tree and writes the whole batch again (what build_event_batch used to do).
#include "controlplane/event_batch.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "controlplane/access_event.hpp"
#include "json/json.hpp"
#include "sample_access_event.hpp"

namespace {

using namespace velder;

std::vector<std::string> sample_batch() {
    std::vector<std::string> events;
    for (int i = 0; i < 50; ++i) events.push_back(controlplane::access_event_text(bench::sample_access_event()));
    return events;
}

void BM_EventBatch(benchmark::State& state) {
    const auto events = sample_batch();
    for (auto _ : state) {
        auto batch = controlplane::build_event_batch(events);
        benchmark::DoNotOptimize(batch.body.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_EventBatch);

// The reporting task's way: the agent's own texts, marked, copied once into
// the framed request kept from batch to batch.
void BM_EventBatchFrame(benchmark::State& state) {
    const auto events = sample_batch();
    std::size_t bytes = 0;
    for (const auto& t : events) bytes += t.size();
    controlplane::EventBatchFrame frame;
    for (auto _ : state) {
        frame.start(events.size(), bytes);
        for (const auto& t : events) frame.add(t, true);
        frame.finish();
        benchmark::DoNotOptimize(frame.framed().data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_EventBatchFrame);

void BM_EventBatchByParsing(benchmark::State& state) {
    const auto events = sample_batch();
    for (auto _ : state) {
        json::Value::Array parsed;
        parsed.reserve(events.size());
        for (const auto& text : events)
            if (auto v = json::parse(text)) parsed.push_back(std::move(*v));
        json::Value::Object body;
        body.emplace("count", static_cast<std::uint64_t>(parsed.size()));
        body.emplace("events", std::move(parsed));
        auto text = json::to_text(json::Value(std::move(body)));
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_EventBatchByParsing);

}  // namespace
