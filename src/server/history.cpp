// Change history: versions of rows kept in the pool (each record's 20 newest)
// and, read-only, in history.jsonl beside it.
#include <algorithm>

#include "server/server.h"
#include "store/files.h"
#include "store/util.h"

namespace {
constexpr size_t kVersionsPerRecord = 20;
}  // namespace

Status Server::historyAdd(const std::string& module, const std::string& rid, const std::string& by,
                          const std::string& byName, const std::string& action, RowPtr before,
                          std::optional<std::vector<DiffItem>> diff) {
  auto hid = randHex(4);
  if (!hid.ok()) return hid.status();
  HistEntry h;
  h.At = nowISO();
  h.Hid = *hid;
  h.Module = module;
  h.Rid = rid;
  h.By = by;
  h.ByName = byName;
  h.Action = action;
  h.Before = std::move(before);
  h.Diff = std::move(diff);

  auto& list = state.History;
  list.push_back(std::move(h));
  if (!historyCountsValid_) {
    historyCounts_.clear();
    for (const HistEntry& e : list) ++historyCounts_[e.Rid];
    historyCountsValid_ = true;
  } else {
    ++historyCounts_[rid];
  }
  size_t& count = historyCounts_[rid];
  if (count <= kVersionsPerRecord) return Status::OK();
  // Over the cap: drop this record's oldest entries, keeping the order of all
  // others. (Each add puts at most one entry over the cap, but a pool file
  // written by hand may hold more.) Only records edited more than 20 times
  // get here, so the walk is rare.
  size_t excess = count - kVersionsPerRecord;
  count = kVersionsPerRecord;
  std::vector<HistEntry> rebuilt;
  rebuilt.reserve(list.size() - excess);
  for (auto& e : list) {
    if (excess > 0 && e.Rid == rid) {
      --excess;
      continue;
    }
    rebuilt.push_back(std::move(e));
  }
  list = std::move(rebuilt);
  return Status::OK();
}

std::vector<HistEntry> Server::historyRead(const std::string& rid) {
  std::vector<HistEntry> out;
  auto file = readFile(joinPath(poolDir, "history.jsonl"), fileEnv);
  if (file.ok()) {
    std::string_view content = *file;
    size_t start = 0;
    while (start <= content.size()) {
      size_t lf = content.find('\n', start);
      if (lf == std::string_view::npos) lf = content.size();
      std::string_view piece = trimSpace(content.substr(start, lf - start));
      start = lf + 1;
      if (piece.empty()) continue;
      auto v = json::parse(piece);
      if (!v.ok()) continue;
      auto h = decodeHistEntry(*v);
      if (h.ok() && h->Rid == rid) out.push_back(std::move(*h));
    }
  }
  for (const HistEntry& h : state.History)
    if (h.Rid == rid) out.push_back(h);
  if (out.size() > kVersionsPerRecord)
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kVersionsPerRecord));
  return out;
}
