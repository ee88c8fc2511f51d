// The per-member tallies of the members listing: counted as records come and
// go, so that publishing them after a change costs a step per uploader
// rather than a walk over every record under the mutex.
#include <iterator>
#include <optional>
#include <unordered_set>

#include "server/server.h"

namespace {

// Rows of one batch usually come together, so a record of the same uploader
// (and label) as the one before it needs no lookup; otherwise one lookup
// finds the uploader and one tells whether the label is new for them.
struct LabelOf {
  const void* uploader;
  std::string_view label;
  bool operator==(const LabelOf&) const = default;
};
struct LabelOfHash {
  size_t operator()(const LabelOf& k) const {
    return std::hash<std::string_view>()(k.label) ^ (std::hash<const void*>()(k.uploader) << 1);
  }
};

}  // namespace

std::shared_ptr<const MemberTallies> talliesOf(const Pool& pool) {
  auto out = std::make_shared<MemberTallies>();
  for (size_t m = 0; m < std::size(kModules); ++m) {
    auto it = pool.Records.find(kModules[m]);
    if (it == pool.Records.end()) continue;
    // Texts stay views into the records until the walk is done.
    struct Walk {
      long long batches = 0, rows = 0;
      std::string_view lastAt;
    };
    std::unordered_map<std::string_view, Walk> uploaders;  // nodes never move
    std::unordered_set<LabelOf, LabelOfHash> labels;
    const Record* prev = nullptr;
    Walk* t = nullptr;
    for (const Record& rec : it->second) {
      const bool sameUploader = prev && rec.CreatedBy == prev->CreatedBy;
      if (!sameUploader) t = &uploaders[rec.CreatedBy];
      if ((!sameUploader || rec.BatchLabel != prev->BatchLabel) &&
          labels.insert({t, rec.BatchLabel}).second)
        ++t->batches;
      prev = &rec;
      ++t->rows;
      if (rec.UpdatedAt > t->lastAt) t->lastAt = rec.UpdatedAt;
    }
    for (const auto& [uploader, walk] : uploaders) {
      ModuleTally& tally = (*out)[std::string(uploader)][m];
      tally.batches = walk.batches;
      tally.rows = walk.rows;
      tally.lastAt = std::string(walk.lastAt);
    }
  }
  return out;
}

namespace {

std::optional<size_t> moduleIndex(std::string_view module) {
  for (size_t m = 0; m < std::size(kModules); ++m)
    if (module == kModules[m]) return m;
  return std::nullopt;  // records of other lists are not tallied
}

// Takes one row off a count, dropping the entry once nothing is left in it.
template <typename Map>
void takeOne(Map& map, const std::string& key) {
  auto it = map.find(key);
  if (it != map.end() && --it->second == 0) map.erase(it);
}

}  // namespace

void Server::recordEnters(std::string_view module, const Record& rec) {
  auto m = moduleIndex(module);
  if (!m) return;
  UploaderCounts& c = counts_[*m][rec.CreatedBy];
  ++c.rows;
  ++c.labels[rec.BatchLabel];
  ++c.times[rec.UpdatedAt];
}

void Server::recordLeaves(std::string_view module, const Record& rec) {
  auto m = moduleIndex(module);
  if (!m) return;
  auto it = counts_[*m].find(rec.CreatedBy);
  if (it == counts_[*m].end()) return;
  UploaderCounts& c = it->second;
  takeOne(c.labels, rec.BatchLabel);
  takeOne(c.times, rec.UpdatedAt);
  if (--c.rows == 0) counts_[*m].erase(it);
}

void Server::recountTallies() {
  for (auto& uploaders : counts_) uploaders.clear();
  for (const auto& [module, records] : state.Records)
    for (const Record& rec : records) recordEnters(module, rec);
}

std::shared_ptr<const MemberTallies> Server::keptTallies() {
  auto out = std::make_shared<MemberTallies>();
  for (size_t m = 0; m < counts_.size(); ++m) {
    for (const auto& [uploader, c] : counts_[m]) {
      ModuleTally& tally = (*out)[uploader][m];
      tally.batches = static_cast<long long>(c.labels.size());
      tally.rows = c.rows;
      if (!c.times.empty()) tally.lastAt = c.times.rbegin()->first;
    }
  }
  return out;
}
