#include "view/keys.h"

#include <cstddef>
#include <vector>

#include "json/utf8.h"
#include "store/util.h"
#include "text/unicode.h"
#include "view/row_text.h"

// normClassKey runs its steps as one scan instead of a chain of text
// replacements: first lower-case and drop (steps that only delete or map a
// single code point), then the final 班 and the grade prefix, then one pass
// that reads Chinese numbers, maps single digits and keeps only 0-9, a-z and
// Han. Each later step sees exactly the text the earlier ones left, so the
// result equals applying the steps one by one; keys_test checks that against
// a literal regular-expression version on many generated texts.

namespace {

constexpr char32_t kNian = U'年';
constexpr char32_t kJi = U'级';
constexpr char32_t kBan = U'班';
constexpr char32_t kChu = U'初';
constexpr char32_t kShi = U'十';
// 一 … 九 to 1 … 9; 0 for anything else (〇, 零, 两 and 十 are not digits here).
int chineseDigit(char32_t c) {
  switch (c) {
    case U'一':
      return 1;
    case U'二':
      return 2;
    case U'三':
      return 3;
    case U'四':
      return 4;
    case U'五':
      return 5;
    case U'六':
      return 6;
    case U'七':
      return 7;
    case U'八':
      return 8;
    case U'九':
      return 9;
    default:
      return 0;
  }
}

bool dropped(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\r':
    case U' ':
    case U'(':
    case U')':
    case U'\u00B7':
    case U'\uFF08':
    case U'\uFF09':
    case kNian:
    case kJi:
      return true;
    default:
      return false;
  }
}

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return text::toLower(c);
}

// Lower-cases and drops, writing the surviving code points to buf (which has
// room for one per input byte). Returns their count.
size_t foldAndDrop(std::string_view s, char32_t* buf) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    if (b < 0x80) {
      c = b;
      ++i;
    } else {
      c = utf8::next(s, i);
    }
    // Han characters have no case; skipping the case lookup for them is the
    // common path for class texts.
    if (c >= 0x80 && text::isHan(c)) {
      if (c != kNian && c != kJi) buf[n++] = c;
      continue;
    }
    c = lower(c);
    if (!dropped(c)) buf[n++] = c;
  }
  return n;
}

void appendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void initKeyTables() {
  // The character tables are constant data compiled into the program; there
  // is nothing left to build at start-up.
}

std::string normClassKey(std::string_view classText) {
  // At most one code point per input byte.
  char32_t small[96];
  std::vector<char32_t> large;
  char32_t* buf = small;
  if (classText.size() > std::size(small)) {
    large.resize(classText.size());
    buf = large.data();
  }
  size_t n = foldAndDrop(classText, buf);

  if (n > 0 && buf[n - 1] == kBan) --n;

  std::string out;
  size_t i = 0;
  if (n >= 2 && buf[0] == kChu) {
    int d = chineseDigit(buf[1]);
    if (d >= 1 && d <= 3) {
      out.push_back(static_cast<char>('6' + d));  // 初一 → 7, 初二 → 8, 初三 → 9
      i = 2;
    }
  }

  while (i < n) {
    char32_t c = buf[i];
    int d = chineseDigit(c);
    if (c == kShi || (d != 0 && i + 1 < n && buf[i + 1] == kShi)) {
      // A ten: an optional digit before 十 (0 means none, read as one), 十,
      // and an optional digit after it.
      int tens = (c == kShi) ? 1 : d;
      i += (c == kShi) ? 1 : 2;
      int ones = 0;
      if (i < n) {
        ones = chineseDigit(buf[i]);
        if (ones != 0) ++i;
      }
      appendTwoDigits(out, tens * 10 + ones);
      continue;
    }
    ++i;
    if (d != 0) {
      out.push_back(static_cast<char>('0' + d));
    } else if (c < 0x80) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(static_cast<char>(c));
    } else if (text::isHan(c)) {
      utf8::append(out, c);
    }
  }
  return out;
}

namespace {

std::string keyOf(std::string_view nameText, std::string_view classText) {
  std::string name = cleanText(nameText, 32);
  std::string key = normClassKey(cleanText(classText, 32));
  key.reserve(key.size() + 1 + name.size());
  key.push_back('|');
  key.append(name);
  return key;
}

}  // namespace

std::string identityKey(const Json& row) {
  return keyOf(view_detail::rowText(&row, "name"), view_detail::rowText(&row, "class_text"));
}

const std::string& rowIdentityKey(const Row& row, bool* hasClass) {
  std::call_once(row.keyOnce, [&row] {
    row.hasClass = !cleanText(row.facts.classText, 32).empty();
    row.key = keyOf(row.facts.name, row.facts.classText);
  });
  if (hasClass) *hasClass = row.hasClass;
  return row.key;
}
