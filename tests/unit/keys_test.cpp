/*
 * Checks two key builders. normClassKey, which folds the many ways a class is written into one
 * short key, is tested against fixed cases, lower-casing, long input and a step-by-step reference
 * on random text. identityKey joins the folded class and the trimmed name with a bar, and it cuts
 * both parts to 32 code points first.
 */
#include "view/keys.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/utf8.h"
#include "reference/class_key.h"

namespace {

struct ClassCase {
  const char* text;
  const char* key;
};

// Fixed cases include: "初一(3)班", "七年级3班" and "7-3" all give "73"; brackets, blanks, dots and
// dashes vanish; fullwidth digits and letters are dropped; empty text and invalid UTF-8 give an
// empty key.
TEST(NormClassKey, FoldsTheWaysTeachersWriteAClass) {
  // initKeyTables runs before the first fold and may run again without changing results.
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
  // Forty copies of one class text, so the expected key is "73" followed by 39 copies of "班初13",
  // all produced in one call.
  for (int i = 0; i < 40; ++i) text += "初一(3)班";
  std::string want = "73";
  for (int i = 1; i < 40; ++i) want += "班初13";
  EXPECT_EQ(normClassKey(text), want);
}

TEST(NormClassKey, AgreesWithTheStepByStepRules) {
  // Some characters appear more than once in the alphabet, which makes them likelier picks. The
  // set mixes digits, class words, brackets, blanks, fullwidth forms, case-folding letters and
  // characters outside the basic plane.
  const std::vector<char32_t> alphabet = {
      U'一', U'二', U'三',     U'四', U'七',         U'九', U'十', U'十', U'十',     U'初',
      U'初', U'年', U'级',     U'班', U'班',         U'高', U'零', U'两', U'〇',     U'々',
      U'(',  U')',  U'（',     U'）', U'·',          U' ',  U'\t', U'\n', U'3',      U'0',
      U'A',  U'a',  U'Z',      U'.',  U'-',          U'|',  U'３', U'Ａ', U'\u0130', U'\u212A',
      U'Σ',  U'É',  U'\u3000', U'😀',  U'\U00020000', U'ㄅ', U'カ'};
  // The fixed seed makes any failing text repeat from run to run. ASSERT stops at the first
  // disagreement and prints it.
  std::mt19937 rng(20240506);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> len(0, 10);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    for (int k = len(rng); k > 0; --k) utf8::append(text, alphabet[pick(rng)]);
    ASSERT_EQ(normClassKey(text), referenceClassKey(text)) << text;
  }
}

TEST(IdentityKey, ClassKeyBarAndTrimmedName) {
  struct Case {
    const char* row;
    const char* key;
  };
  // The name is trimmed of blanks, including U+3000 and U+00A0, while inner blanks and letter case
  // are kept. A missing or non-string field becomes empty, and so does a row that is not an
  // object.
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
  // The first 32 code points are kept, so names that differ only after the 32nd give the same key.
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
