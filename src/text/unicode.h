// The few Unicode character properties the keys and the text cleaning need:
// White_Space, the simple (one code point to one code point) lower-case
// mapping and Script=Han. They come from tables generated out of the Unicode
// character database (scripts/gen-unicode-tables.py), so every build on every
// system folds texts the same way, whatever libraries the system has.
//
// The lookups read constant tables only; any thread may call them at any time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/unicode_tables.h"

namespace text {

namespace unicode_detail {

// (lower-case delta << 2) | flags; 0 for code points beyond the tables.
inline int32_t valueOf(char32_t c) {
  if (c >= kLimit) return 0;
  constexpr char32_t kMask = (char32_t{1} << kBlockShift) - 1;
  size_t block = size_t{kBlockIndex[c >> kBlockShift]} << kBlockShift;
  return kValues[kBlockEntries[block | (c & kMask)]];
}

}  // namespace unicode_detail

// The Unicode version the tables were generated from, e.g. "15.0.0".
inline constexpr const char* kUnicodeVersion = unicode_detail::kUnicodeVersion;

inline bool isWhiteSpace(char32_t c) {
  return (unicode_detail::valueOf(c) & unicode_detail::kWhiteSpaceFlag) != 0;
}

// Script=Han, which is what \p{Han} denotes (not the wider Script_Extensions).
inline bool isHan(char32_t c) {
  return (unicode_detail::valueOf(c) & unicode_detail::kHanFlag) != 0;
}

// The simple lower-case mapping; c itself when it has none.
inline char32_t toLower(char32_t c) {
  return c + static_cast<char32_t>(unicode_detail::valueOf(c) >> 2);
}

}  // namespace text
