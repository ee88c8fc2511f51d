#include "view/dedup.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include "store/util.h"
#include "view/keys.h"

// This runs over every row of a module on every pull, under the server mutex,
// so it avoids per-row allocations beyond the key itself: groups live in flat
// arrays, their rows are chained through one index array, and keys are found
// through an open-addressing hash table of group numbers.

namespace {

constexpr uint32_t kNone = UINT32_MAX;

struct Group {
  uint32_t first = kNone;  // rows in input order, chained through `next`
  uint32_t last = kNone;
  uint32_t size = 0;
  bool hasClass = false;  // some row has a non-empty cleaned class text
};

// Identity key → group number, by linear probing. The table holds group
// numbers only; the keys themselves are the caller's list, indexed by group.
class KeyTable {
 public:
  explicit KeyTable(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    slots_.assign(cap, kNone);
  }

  // The slot holding the group of `key`, or the empty slot (kNone) where the
  // caller puts the number of the group it opens for `key`.
  uint32_t* find(std::string_view key, const std::vector<std::string>& keys) {
    size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>()(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == kNone || keys[slots_[i]] == key) return &slots_[i];
    }
  }

 private:
  std::vector<uint32_t> slots_;
};

// A member's stored value, decoded from its place in the row's encoding;
// null when the row lacks it.
Json memberOrNull(const Record& r, RowSlice RowFacts::*member) {
  if (!r.Row) return Json();
  const RowSlice slice = r.Row->facts.*member;
  if (slice.length == 0) return Json();
  auto v = json::parse(r.Row->slice(slice));
  return v.ok() ? std::move(*v) : Json();
}

void addDistinct(std::vector<std::string>& set, std::string v) {
  if (std::find(set.begin(), set.end(), v) == set.end()) set.push_back(std::move(v));
}

const char* reasonOf(const Group& g, const std::vector<Record>& records,
                     const std::vector<uint32_t>& next) {
  if (!g.hasClass) return kReasonNoClass;
  std::vector<std::string> genders;
  std::vector<std::string> grades;
  for (uint32_t idx = g.first; idx != kNone; idx = next[idx]) {
    const Record& r = records[idx];
    std::string gender = r.Row ? cleanText(r.Row->facts.gender, 8) : std::string();
    if (!gender.empty()) addDistinct(genders, std::move(gender));
    // A number and the text of the same digits are one grade; an empty text
    // is a grade of its own.
    const Json grade = memberOrNull(r, &RowFacts::gradeValue);
    if (!grade.is_null()) addDistinct(grades, json::textForm(grade));
  }
  if (genders.size() >= 2) return kReasonGender;
  if (grades.size() >= 2) return kReasonGrade;
  return kReasonSameName;
}

}  // namespace

DedupResult dedupRecords(const std::vector<Record>& records) {
  const size_t n = records.size();
  std::vector<std::string> keys;  // one per group
  std::vector<Group> groups;
  keys.reserve(n);
  groups.reserve(n);
  std::vector<uint32_t> next(n, kNone);
  KeyTable table(n);

  for (uint32_t idx = 0; idx < n; ++idx) {
    std::string key;
    bool hasClass = false;
    if (records[idx].Row) {
      key = rowIdentityKey(*records[idx].Row, &hasClass);
    } else {
      key = normClassKey("");
      key.push_back('|');
    }
    uint32_t* slot = table.find(key, keys);
    if (*slot == kNone) {
      *slot = static_cast<uint32_t>(groups.size());
      keys.push_back(std::move(key));
      groups.emplace_back();
    }
    Group& g = groups[*slot];
    if (g.last == kNone) {
      g.first = idx;
    } else {
      next[g.last] = idx;
    }
    g.last = idx;
    ++g.size;
    g.hasClass = g.hasClass || hasClass;
  }

  std::vector<uint32_t> order(groups.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });

  DedupResult res;
  res.counted.reserve(n);
  for (uint32_t k : order) {
    const Group& g = groups[k];
    if (g.size == 1) {
      res.counted.push_back(&records[g.first]);
      continue;
    }
    PendingGroup pg;
    pg.key = std::move(keys[k]);
    // Class keys hold only 0-9, a-z and Han, so the first bar ends the class.
    const std::string name = pg.key.substr(pg.key.find('|') + 1);
    pg.reason = reasonOf(g, records, next);
    pg.rows.reserve(g.size);
    for (uint32_t idx = g.first; idx != kNone; idx = next[idx]) {
      const Record& r = records[idx];
      pg.rows.push_back(PendingRow{r.Rid, r.CreatedByName, name,
                                   memberOrNull(r, &RowFacts::classValue),
                                   memberOrNull(r, &RowFacts::genderValue),
                                   memberOrNull(r, &RowFacts::gradeValue), r.BatchLabel});
    }
    res.pending.push_back(std::move(pg));
  }
  return res;
}
