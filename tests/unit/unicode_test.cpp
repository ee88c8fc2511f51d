// The program's own character tables against ICU, for every code point: the
// keys must fold texts exactly as they did when ICU answered these questions.
// ICU is only linked here, on Linux; the other builds rely on this check.
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "store/util.h"

namespace {

std::string hex(UChar32 c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

TEST(UnicodeTables, AgreeWithIcuOnEveryCodePoint) {
  const std::string versions = std::string(" (tables: Unicode ") + text::kUnicodeVersion +
                               ", ICU " U_ICU_VERSION ": Unicode " U_UNICODE_VERSION ")";
  int faults = 0;
  for (UChar32 c = 0; c <= UCHAR_MAX_VALUE && faults < 20; ++c) {
    const char32_t cp = static_cast<char32_t>(c);
    UErrorCode err = U_ZERO_ERROR;
    const bool han = uscript_getScript(c, &err) == USCRIPT_HAN;
    ASSERT_TRUE(U_SUCCESS(err)) << hex(c);
    const bool space = u_isUWhiteSpace(c) != 0;
    const char32_t lower = static_cast<char32_t>(u_tolower(c));
    const bool agree = text::isWhiteSpace(cp) == space && isUnicodeSpace(cp) == space &&
                       text::isHan(cp) == han && text::toLower(cp) == lower;
    if (!agree) {
      ++faults;
      ADD_FAILURE() << hex(c) << ": white space " << text::isWhiteSpace(cp) << "/"
                    << isUnicodeSpace(cp) << " vs " << space << ", Han " << text::isHan(cp)
                    << " vs " << han << ", lower " << hex(static_cast<UChar32>(text::toLower(cp)))
                    << " vs " << hex(static_cast<UChar32>(lower)) << versions;
    }
  }
}

TEST(UnicodeTables, BeyondTheLastCodePointNothingHolds) {
  for (char32_t c : {char32_t{0x110000}, char32_t{0x7FFFFFFF}, char32_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(text::isWhiteSpace(c)) << hex(static_cast<UChar32>(c));
    EXPECT_FALSE(text::isHan(c)) << hex(static_cast<UChar32>(c));
    EXPECT_EQ(text::toLower(c), c) << hex(static_cast<UChar32>(c));
  }
}

}  // namespace
