#include "view/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "store/util.h"

namespace {

struct slot {
  std::string classText;
  long long n = 0;
  double scoreSum = 0;
  long long scoreN = 0;
  std::map<std::string, long long> grades;
};

// Half up on the first decimal: the whole part of avg*10 + 0.5, its fraction
// dropped toward zero, over ten (84.25 → 84.3, 84.24 → 84.2).
double roundedAverage(double sum, long long count) {
  double avg = sum / static_cast<double>(count);
  return std::trunc(avg * 10 + 0.5) / 10;
}

// What one row contributes.
struct Fact {
  uint32_t slot = 0;
  bool hasScore = false;
  double score = 0;
};

}  // namespace

std::vector<ClassSum> classSummary(const std::string& module,
                                   const std::vector<const Record*>& rows) {
  const bool fitness = module == "fitness";
  const std::string noClass = kNoClass;
  std::vector<slot> slots;
  std::unordered_map<std::string, uint32_t> slotOf;
  std::vector<Fact> facts(rows.size());

  // Rows are read in the order they sit in the pool's list (the order their
  // objects were made in), which is far kinder to the cache than the key
  // order they arrive in; the scores are summed afterwards in arrival order.
  std::vector<uint32_t> order(rows.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return std::less<const Record*>()(rows[a], rows[b]); });

  for (uint32_t k : order) {
    const Record* r = rows[k];
    static const RowFacts kNoFacts;
    const RowFacts& row = r->Row ? r->Row->facts : kNoFacts;
    // Cleaned once, when the row was made.
    const std::string& cleaned = row.classCleaned ? row.summaryClass : row.classText;
    const std::string& cls = cleaned.empty() ? noClass : cleaned;
    auto [it, fresh] = slotOf.try_emplace(cls, static_cast<uint32_t>(slots.size()));
    if (fresh) slots.push_back(slot{cls, 0, 0, 0, {}});
    slot& s = slots[it->second];
    Fact& f = facts[k];
    f.slot = it->second;
    ++s.n;
    if (fitness) {
      f.hasScore = row.hasNationalScore;
      f.score = row.nationalScore;
      if (!row.nationalGrade.empty()) ++s.grades[row.nationalGrade];
    } else {
      f.hasScore = row.hasTotalScore;
      f.score = row.totalScore;
    }
  }
  // Floating-point sums depend on their order: add in the order given.
  for (const Fact& f : facts) {
    if (!f.hasScore) continue;
    slots[f.slot].scoreSum += f.score;
    ++slots[f.slot].scoreN;
  }

  std::vector<ClassSum> out;
  out.reserve(slots.size());
  for (slot& s : slots) {
    ClassSum c;
    c.class_text = std::move(s.classText);
    c.n = s.n;
    if (s.scoreN > 0) c.avg_score = roundedAverage(s.scoreSum, s.scoreN);
    if (fitness) c.grades = std::move(s.grades);
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(),
            [](const ClassSum& a, const ClassSum& b) { return a.class_text < b.class_text; });
  return out;
}
