// Whole-school view: class keys, building the pull view under the mutex and
// writing it out afterwards, for schools of realistic size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "school_data.h"
#include "store/pool.h"
#include "view/keys.h"
#include "view/pull_view.h"

namespace {

// The texts cycle through the fixed kClassTexts samples followed by 1000 texts from classText with
// seed 1, so every run sees the same inputs; k goes back to 0 after the last text.
void BM_NormClassKey(benchmark::State& state) {
  initKeyTables();
  std::mt19937 rng(1);
  std::vector<std::string> texts;
  for (const char* t : kClassTexts) texts.emplace_back(t);
  for (int i = 0; i < 1000; ++i) texts.push_back(classText(rng));
  size_t k = 0;
  for (auto _ : state) {
    // DoNotOptimize keeps the computed key from being dropped as unused, so the call stays inside
    // the timing.
    benchmark::DoNotOptimize(normClassKey(texts[k]));
    if (++k == texts.size()) k = 0;
  }
  // One key per iteration, so items processed equals iterations.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NormClassKey);

void BM_BuildPullView(benchmark::State& state) {
  initKeyTables();
  // Arg(10000) and Arg(50000) arrive here as range(0), the size passed to makePool.
  auto pool = makePool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PullView v = buildPullView(pool, "实验中学", "", "2024-05-06T07:08:09");
    benchmark::DoNotOptimize(v);
  }
  // This extra build runs outside the timed loop, so filling the counter adds no measured time;
  // pending_rows sums the dedup pending counts of the fitness and final modules.
  PullView v = buildPullView(pool, "实验中学", "", "2024-05-06T07:08:09");
  state.counters["pending_rows"] = static_cast<double>(v.modules["fitness"].dedup.pending_rows +
                                                       v.modules["final"].dedup.pending_rows);
  // Each build counts as 2 × range(0) items; with Arg(50000) that is 100000 items per iteration.
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_BuildPullView)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_EncodePullView(benchmark::State& state) {
  initKeyTables();
  auto pool = makePool(static_cast<int>(state.range(0)));
  // The view is built once before the loop, so only encoding is timed.
  PullView v = buildPullView(pool, "实验中学", "", "2024-05-06T07:08:09");
  size_t bytes = 0;
  for (auto _ : state) {
    // out starts empty in every iteration, so the timing includes growing the output from nothing.
    std::string out;
    encodePullView(out, v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
  // Bytes processed takes every iteration's output to be as long as the last one.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodePullView)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The same answer as the cache keeps it: the text around the rows, the rows
// pointed to.
void BM_EncodePullPieces(benchmark::State& state) {
  initKeyTables();
  auto pool = makePool(static_cast<int>(state.range(0)));
  PullView v = buildPullView(pool, "实验中学", "", "2024-05-06T07:08:09");
  size_t bytes = 0, pieces = 0;
  for (auto _ : state) {
    // The counters keep the total size and the number of pieces from the last iteration.
    BodyPieces body = encodePullPieces(v);
    bytes = body.size;
    pieces = body.pieces.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["pieces"] = static_cast<double>(pieces);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodePullPieces)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_BuildAndEncode(benchmark::State& state) {
  initKeyTables();
  auto pool = makePool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    // The temporary view goes straight to encodePullView, so building and encoding are timed
    // together.
    encodePullView(out, buildPullView(pool, "实验中学", "", "2024-05-06T07:08:09"));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BuildAndEncode)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The two passes of the build that read every row.
void BM_Dedup(benchmark::State& state) {
  initKeyTables();
  auto pool = makePool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Only the fitness module's records are deduplicated here.
    DedupResult d = dedupRecords(pool["fitness"]);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Dedup)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
void BM_Summary(benchmark::State& state) {
  initKeyTables();
  auto pool = makePool(static_cast<int>(state.range(0)));
  // Deduplication runs once before the loop, so only classSummary over d.counted is timed.
  DedupResult d = dedupRecords(pool["fitness"]);
  for (auto _ : state) {
    auto s = classSummary("fitness", d.counted);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Summary)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
