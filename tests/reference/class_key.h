// The class-key rules written out literally, one text replacement per step
// with ICU's regular expressions: the yardstick that the one-pass scanner in
// src/view/keys.cpp is compared with, by the unit tests and the key fuzzer.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "json/utf8.h"

// Builds a class key by applying the rules in turn. It lowercases, deletes whitespace, both kinds
// of parenthesis and the middle dot, and deletes every 年 and 级. It then drops one trailing 班,
// turns a leading 初一/初二/初三 into 7/8/9, and rewrites numbers written with 十. Remaining digits 一–九
// become 1–9, and anything that is not an ASCII digit, a lowercase letter or Han is deleted. Order
// matters: 初一(3)班 goes to 初一3 and then 73, whereas mapping digits first would leave 初13. 七年级3班
// also ends as 73. The patterns are compiled once, and any failure aborts.
inline std::string referenceClassKey(const std::string& in) {
  struct Patterns {
    std::unique_ptr<icu::RegexPattern> dropped, nian, ji, ten, strip;
  };
  static const Patterns kP = [] {
    UErrorCode err = U_ZERO_ERROR;
    auto compile = [&](const char16_t* p) {
      return std::unique_ptr<icu::RegexPattern>(
          icu::RegexPattern::compile(icu::UnicodeString(p), 0, err));
    };
    Patterns p{compile(u"[\\t\\n\\r ()\\u00B7\\uFF08\\uFF09]"), compile(u"年"), compile(u"级"),
               compile(u"([一二三四五六七八九])?十([一二三四五六七八九])?"),
               compile(u"[^0-9a-z\\p{Han}]")};
    if (U_FAILURE(err)) std::abort();
    return p;
  }();

  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString s;
  // Decodes one code point at a time and lowercases it, so ASCII capitals survive the final strip
  // as lowercase letters.
  for (size_t i = 0; i < in.size();) s.append(static_cast<UChar32>(u_tolower(utf8::next(in, i))));
  auto deleteAll = [&](const icu::RegexPattern& p) {
    std::unique_ptr<icu::RegexMatcher> m(p.matcher(s, err));
    s = m->replaceAll(icu::UnicodeString(), err);
  };

  deleteAll(*kP.dropped);
  deleteAll(*kP.nian);
  deleteAll(*kP.ji);
  // Runs after the deletions, so a 班 followed by a space or bracket still counts as trailing.
  if (s.endsWith(u"班")) s.truncate(s.length() - 1);
  const char16_t* prefixes[][2] = {{u"初一", u"7"}, {u"初二", u"8"}, {u"初三", u"9"}};
  for (auto& p : prefixes) {
    if (s.startsWith(icu::UnicodeString(p[0]))) {
      s.replace(0, 2, icu::UnicodeString(p[1]));
      break;
    }
  }
  const icu::UnicodeString digits(u"一二三四五六七八九");
  {
    std::unique_ptr<icu::RegexMatcher> m(kP.ten->matcher(s, err));
    icu::UnicodeString out;
    int32_t last = 0;
    while (m->find()) {
      out.append(s, last, m->start(err) - last);
      icu::UnicodeString before = m->group(1, err), after = m->group(2, err);
      // A missing tens digit counts as one: 十 gives 10, 十二 gives 12, 二十 gives 20 and 二十三 gives 23.
      // This runs before the single-digit mapping, which would otherwise leave 2十3.
      int v = (before.isEmpty() ? 1 : digits.indexOf(before.charAt(0)) + 1) * 10;
      if (!after.isEmpty()) v += digits.indexOf(after.charAt(0)) + 1;
      out.append(icu::UnicodeString::fromUTF8(std::to_string(v)));
      last = m->end(err);
    }
    out.append(s, last, s.length() - last);
    s = out;
  }
  for (int d = 0; d < 9; ++d)
    s.findAndReplace(digits.tempSubString(d, 1), icu::UnicodeString(static_cast<UChar>(u'1' + d)));
  deleteAll(*kP.strip);
  if (U_FAILURE(err)) std::abort();
  std::string out;
  s.toUTF8String(out);
  return out;
}
