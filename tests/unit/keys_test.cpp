#include "view/keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "json/utf8.h"

namespace {

struct ClassCase {
  const char* text;
  const char* key;
};

TEST(NormClassKey, FoldsTheWaysTeachersWriteAClass) {
  initKeyTables();
  initKeyTables();  // a second call is harmless
  const ClassCase cases[] = {
      {"初一(3)班", "73"},
      {"七年级3班", "73"},
      {"七年级（3）班", "73"},
      {"7年级（3）班", "73"},
      {"7年级3班", "73"},
      {"初一 3 班", "73"},
      {" 8年级 2班 ", "82"},
      {"\t8 年级\r\n2班", "82"},
      {"初二·5班", "85"},
      {"7.3", "73"},
      {"7-3", "73"},
      {"初一十二班", "712"},
      {"七年级十二班", "72"},
      {"九年级二十一班", "921"},
      {"初三二十一班", "921"},
      {"七年级（十）班", "70"},
      {"十班", "10"},
      {"十一班", "11"},
      {"三十五十", "3510"},
      {"一二十", "120"},
      {"三.十", "310"},
      {"一班", "1"},
      {"1班", "1"},
      {"01班", "01"},
      {"高一3班", "高13"},
      {"初四3班", "初43"},
      {"初十班", "初10"},
      {"零班", "零"},
      {"〇一班", "〇1"},
      {"Class 7A", "class7a"},
      {"初一（３）班", "7"},
      {"ＡＢ1班", "1"},
      {"2023级7班", "20237"},
      {"初一3班班", "73班"},
      {"初一3班.", "73班"},
      {"班7", "班7"},
      {"班", ""},
      {"班级", ""},
      {"", ""},
      {"\xff\xfe", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normClassKey(c.text), c.key) << c.text;
}

TEST(NormClassKey, LowerCasesBeforeStripping) {
  // U+212A KELVIN SIGN lower-cases to ASCII k, U+0130 to ASCII i; fullwidth
  // letters lower-case to fullwidth letters and are stripped.
  EXPECT_EQ(normClassKey("\u212A3\u0130"), "k3i");
  EXPECT_EQ(normClassKey("ＡＢＣ"), "");
}

TEST(NormClassKey, LongTextsAreHandledWhole) {
  // Longer than any class text, to leave the small-buffer path.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "初一(3)班";
  std::string want = "73";
  for (int i = 1; i < 40; ++i) want += "班初13";
  EXPECT_EQ(normClassKey(text), want);
}

// The rules written out literally, one text replacement per step, with ICU's
// regular expressions; the scanner must agree with it on every text.
std::string referenceKey(const std::string& in) {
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
    EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
    return p;
  }();

  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString s;
  for (size_t i = 0; i < in.size();) s.append(static_cast<UChar32>(u_tolower(utf8::next(in, i))));
  auto deleteAll = [&](const icu::RegexPattern& p) {
    std::unique_ptr<icu::RegexMatcher> m(p.matcher(s, err));
    s = m->replaceAll(icu::UnicodeString(), err);
  };

  deleteAll(*kP.dropped);
  deleteAll(*kP.nian);
  deleteAll(*kP.ji);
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
  EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  std::string out;
  s.toUTF8String(out);
  return out;
}

TEST(NormClassKey, AgreesWithTheStepByStepRules) {
  const std::vector<char32_t> alphabet = {
      U'一', U'二', U'三',     U'四', U'七',         U'九', U'十', U'十', U'十',     U'初',
      U'初', U'年', U'级',     U'班', U'班',         U'高', U'零', U'两', U'〇',     U'々',
      U'(',  U')',  U'（',     U'）', U'·',          U' ',  U'\t', U'\n', U'3',      U'0',
      U'A',  U'a',  U'Z',      U'.',  U'-',          U'|',  U'３', U'Ａ', U'\u0130', U'\u212A',
      U'Σ',  U'É',  U'\u3000', U'😀',  U'\U00020000', U'ㄅ', U'カ'};
  std::mt19937 rng(20240506);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> len(0, 10);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    for (int k = len(rng); k > 0; --k) utf8::append(text, alphabet[pick(rng)]);
    ASSERT_EQ(normClassKey(text), referenceKey(text)) << text;
  }
}

TEST(IdentityKey, ClassKeyBarAndTrimmedName) {
  struct Case {
    const char* row;
    const char* key;
  };
  const Case cases[] = {
      {R"({"name":" 张三 ","class_text":"初一(3)班"})", "73|张三"},
      {R"({"name":"张 三","class_text":"初一(3)班"})", "73|张 三"},
      {R"({"name":"Li Lei","class_text":"7-3"})", "73|Li Lei"},
      {R"({"name":"li lei","class_text":"7-3"})", "73|li lei"},
      {R"({"class_text":"初一(3)班"})", "73|"},
      {R"({"name":"张三"})", "|张三"},
      {R"({"name":null,"class_text":7})", "|"},
      {R"({"name":["张三"],"class_text":{"a":1}})", "|"},
      {R"({"name":"\u3000张三\u00a0","class_text":" 班 "})", "|张三"},
      {R"([1,2])", "|"},
  };
  for (const auto& c : cases) {
    auto row = json::parse(c.row);
    ASSERT_TRUE(row.ok()) << c.row;
    EXPECT_EQ(identityKey(*row), c.key) << c.row;
  }
}

TEST(IdentityKey, NameAndClassAreCutTo32CodePoints) {
  std::string name32;
  for (int i = 0; i < 32; ++i) name32 += "名";
  Json a = {{"name", name32 + "甲"}, {"class_text", "初一(3)班"}};
  Json b = {{"name", name32 + "乙乙"}, {"class_text", "初一(3)班"}};
  EXPECT_EQ(identityKey(a), "73|" + name32);
  EXPECT_EQ(identityKey(a), identityKey(b));

  // The class is cut before it is folded: the 33rd code point (3) is lost.
  std::string cls = "初一" + std::string(29, 'x') + "班3";  // 班 is the 32nd code point
  EXPECT_EQ(identityKey(Json{{"name", "a"}, {"class_text", cls}}),
            "7" + std::string(29, 'x') + "|a");
}

}  // namespace
