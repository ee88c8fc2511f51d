// The character lookups behind class and identity keys: the program's own
// tables against ICU, on the code points of realistic class texts and names.
// "Fold" is the per-code-point work of the class-key scan (Han test, else
// lower-case); the ICU side of it is what the scan did before the tables were
// the program's own: a Han bitmap built from ICU, and u_tolower.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "json/utf8.h"
#include "school_data.h"
#include "text/unicode.h"

namespace {

const std::vector<char32_t>& codePoints() {
  static const std::vector<char32_t> cps = [] {
    std::mt19937 rng(7);
    std::string all;
    for (const char* t : kClassTexts) all += t;
    for (int i = 0; i < 2000; ++i) all += classText(rng) + name(rng);
    // Names typed in Latin letters, some with accents, full-width forms and
    // the odd odd space, as they arrive from spreadsheets.
    for (int i = 0; i < 50; ++i) all += "Li Lei ÉMILE Ｚｈａｎｇ\u3000Ωμέγα\u00A0";
    std::vector<char32_t> out;
    for (size_t i = 0; i < all.size();) out.push_back(utf8::next(all, i));
    return out;
  }();
  return cps;
}

struct Ours {
  static bool isHan(char32_t c) { return text::isHan(c); }
  static char32_t lower(char32_t c) { return text::toLower(c); }
  static bool isSpace(char32_t c) { return text::isWhiteSpace(c); }
};

struct Icu {
  static bool isHan(char32_t c) {
    static const std::vector<uint64_t> bits = [] {
      std::vector<uint64_t> b((UCHAR_MAX_VALUE + 1) / 64, 0);
      for (UChar32 cp = 0; cp <= UCHAR_MAX_VALUE; ++cp) {
        UErrorCode err = U_ZERO_ERROR;
        if (uscript_getScript(cp, &err) == USCRIPT_HAN)
          b[static_cast<size_t>(cp) >> 6] |= uint64_t{1} << (cp & 63);
      }
      return b;
    }();
    return c <= UCHAR_MAX_VALUE && ((bits[c >> 6] >> (c & 63)) & 1) != 0;
  }
  static char32_t lower(char32_t c) {
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  }
  static bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
};

// Runs f over every code point of the corpus; f's results are summed so
// nothing can be skipped.
template <class F>
void overCodePoints(benchmark::State& state, F f) {
  const auto& cps = codePoints();
  for (auto _ : state) {
    uint64_t acc = 0;
    for (char32_t c : cps) acc += f(c);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cps.size()));
}

template <class Lookup>
void BM_Fold(benchmark::State& state) {
  Lookup::isHan(0);  // builds the ICU bitmap outside the timing
  overCodePoints(state, [](char32_t c) -> char32_t {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return Lookup::isHan(c) ? c : Lookup::lower(c);
  });
}
BENCHMARK(BM_Fold<Ours>);
BENCHMARK(BM_Fold<Icu>);

template <class Lookup>
void BM_Han(benchmark::State& state) {
  Lookup::isHan(0);
  overCodePoints(state, Lookup::isHan);
}
BENCHMARK(BM_Han<Ours>);
BENCHMARK(BM_Han<Icu>);

// Han by ICU's own per-code-point query, which the bitmap avoids.
void BM_HanIcuQuery(benchmark::State& state) {
  overCodePoints(state, [](char32_t c) {
    UErrorCode err = U_ZERO_ERROR;
    return uscript_getScript(static_cast<UChar32>(c), &err) == USCRIPT_HAN;
  });
}
BENCHMARK(BM_HanIcuQuery);

template <class Lookup>
void BM_Lower(benchmark::State& state) {
  overCodePoints(state, Lookup::lower);
}
BENCHMARK(BM_Lower<Ours>);
BENCHMARK(BM_Lower<Icu>);

template <class Lookup>
void BM_WhiteSpace(benchmark::State& state) {
  overCodePoints(state, Lookup::isSpace);
}
BENCHMARK(BM_WhiteSpace<Ours>);
BENCHMARK(BM_WhiteSpace<Icu>);

}  // namespace
