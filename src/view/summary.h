// The per-class table of the whole-school view: rows, average score and, for
// the fitness module, rows per grade band. Built from the counted rows of
// duplicate detection only, so rows held back for confirmation do not skew
// it. Classes are grouped by their text as typed (trimmed, at most 32 code
// points), not by class key: 初一(3)班 and 七年级3班 are two entries.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/pool.h"

inline constexpr const char* kNoClass = "未分班";

struct ClassSum {
  std::string class_text;  // kNoClass for rows without one
  long long n = 0;
  // Rounded half up to one decimal; absent when no row has a numeric score.
  std::optional<double> avg_score;
  // Fitness: rows per grade band (possibly empty); other modules: absent.
  std::optional<std::map<std::string, long long>> grades;
};

// Where the score is read: fitness rows carry total.national.score (and the
// band in total.national.grade); every other module total_score. Values of
// another type contribute nothing. Result in ascending byte order of
// class_text; empty when there are no rows.
std::vector<ClassSum> classSummary(const std::string& module,
                                   const std::vector<const Record*>& rows);
