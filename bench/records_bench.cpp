// Row validation over a push-sized batch: 3000 realistic fitness rows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "records/diff.h"
#include "records/validate.h"

namespace {

// Builds row i from i alone, so every batch is the same: gender alternates, the class number
// cycles 1 to 12 (i = 13 gives "初一(2)班"), each item's raw runs 100 to 179 and score 60 to 99 from
// i and k, national score is 80.5 to 94.5 and total_score 70 to 99.
Json makeRow(int i) {
  static const char* kItems[] = {"50米跑", "坐位体前屈", "跳绳", "仰卧起坐", "立定跳远", "800米跑"};
  Json row = Json::object();
  row["name"] = "学生" + std::to_string(i);
  row["gender"] = i % 2 ? "男" : "女";
  row["class_text"] = "初一(" + std::to_string(i % 12 + 1) + ")班";
  row["grade"] = "初一";
  Json items = Json::object();
  for (int k = 0; k < 6; ++k) {
    Json item = Json::object();
    item["raw"] = std::to_string(100 + (i * 7 + k) % 80);
    item["score"] = static_cast<double>(60 + (i + k) % 40);
    item["grade"] = (i + k) % 3 ? "良好" : "优秀";
    items[kItems[k]] = std::move(item);
  }
  row["items"] = std::move(items);
  Json national = Json::object();
  national["score"] = 80.5 + i % 15;
  national["grade"] = "良好";
  row["total"] = Json::object();
  row["total"]["national"] = std::move(national);
  row["total_score"] = static_cast<double>(70 + i % 30);
  return row;
}

std::vector<Json> makeBatch() {
  std::vector<Json> batch;
  for (int i = 0; i < 3000; ++i) batch.push_back(makeRow(i));
  return batch;
}

void BM_CheckRowBatch(benchmark::State& state) {
  initRowTables();
  const std::vector<Json> batch = makeBatch();
  // The whole batch is checked once before timing and the run is marked as an error if any row is
  // refused, so the timed loop only covers rows checkRow accepts.
  for (const Json& row : batch)
    if (!checkRow(row).empty()) state.SkipWithError("a row of the batch was refused");
  for (auto _ : state) {
    size_t refused = 0;
    // Summing refusals into a value passed to DoNotOptimize keeps every checkRow call in the timed
    // loop.
    for (const Json& row : batch) refused += !checkRow(row).empty();
    benchmark::DoNotOptimize(refused);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_CheckRowBatch)->Unit(benchmark::kMicrosecond);

void BM_RowDiff(benchmark::State& state) {
  const Json before = makeRow(1);
  Json after = makeRow(1);
  // The two rows differ in one item score and in total_score, which turns from a number into the
  // text "90".
  after["items"]["跳绳"]["score"] = 99.0;
  after["total_score"] = "90";
  for (auto _ : state) benchmark::DoNotOptimize(rowDiff(&before, &after));
}
BENCHMARK(BM_RowDiff);

}  // namespace
