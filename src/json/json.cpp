/*
 * Reads and writes JSON text. Parser reads with its own stack of open containers instead of
 * recursion, and it tells a syntax error apart from text that simply ended too soon, so a caller
 * receiving pieces can wait for more; parseDetailed and parse are its entry points. Writing goes
 * through walk, which visits a value depth first without recursion and hands each piece to a
 * visitor: JsonWriter spells compact JSON, TextFormWriter a bracketed plain form. Numbers are
 * printed from their shortest round-trip digits. RecordWriter appends named members one by one,
 * and the bind and member helpers read typed members back out of parsed objects.
 */
#include "json/json.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json/utf8.h"

namespace json {
namespace {

// ---------------------------------------------------------------- reading

bool isSpace(unsigned char c) {
  // Only the four JSON whitespace bytes count; any other byte, form feed included, ends a run of
  // space.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so callers test for a
// negative result.
int hexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds the text, the read position and the first error. One Parser reads one value; run is meant
// to be called once.
class Parser {
 public:
  Parser(std::string_view s, bool moreMayFollow) : s_(s), moreMayFollow_(moreMayFollow) {}

  // With firstValueOnly the text after the first value is left alone and its offset is reported in
  // consumed; otherwise only whitespace may follow.
  Parsed run(bool firstValueOnly) {
    Parsed out;
    if (!parseValue(out.value)) {
      // ranOut_ is set only when the first failure was a running-out, so a later running-out
      // cannot turn a real syntax error into "wait for more".
      out.end = ranOut_ ? ParseEnd::kRanOut : ParseEnd::kSyntaxError;
      out.error = std::move(err_);
      // A failed parse never hands back a half-built value.
      out.value = Json();
      return out;
    }
    if (!firstValueOnly) {
      skipSpace();
      if (pos_ != s_.size()) {
        out.error = "invalid character after top-level value";
        out.value = Json();
        return out;
      }
    }
    out.end = ParseEnd::kValue;
    out.consumed = pos_;
    return out;
  }

 private:
  // One open container while parsing. For objects, `key` is the member
  // whose value is being read.
  struct Frame {
    // Points into the parent's storage, or at the root, for as long as the container is open; the
    // parent is not grown until this frame has been popped.
    Json* node;
    bool isObject;
  };

  // Keeps only the first message, so the outermost callers that fail after an inner one do not
  // overwrite the cause.
  bool fail(const char* msg) {
    if (err_.empty()) err_ = msg;
    return false;
  }
  // The text ended where the value needs more: a longer input may be valid.
  bool ranOut(const char* msg) {
    // Marks the failure as recoverable only if nothing failed before it; fail then records the
    // message.
    if (err_.empty()) ranOut_ = true;
    return fail(msg);
  }
  bool atEnd() const { return pos_ >= s_.size(); }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // A partial word at the end of the text is a running-out: "tr" at the end may still become
  // "true", but "tx" is invalid at once.
  bool literal(std::string_view word) {
    std::string_view have = s_.substr(pos_, word.size());
    if (have != word) {
      if (have.size() < word.size() && word.substr(0, have.size()) == have)
        return ranOut("unexpected end of literal");
      return fail("invalid literal");
    }
    pos_ += word.size();
    return true;
  }

  // Scans the JSON number grammar by hand (sign, integer part without leading zeros, fraction,
  // exponent), then converts only the scanned span. A leading zero ends the integer part, so "01"
  // reads as 0 and the "1" is judged by the caller.
  bool parseNumber(Json& out) {
    size_t start = pos_;
    auto digit = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    auto needDigit = [&] {
      if (digit(pos_)) return true;
      // A missing digit at the end of the text may still arrive; a wrong byte in its place cannot
      // be repaired.
      return atEnd() ? ranOut("unexpected end of number") : fail("invalid number");
    };
    // Only a minus sign is allowed; a leading plus falls to the caller's "beginning of value"
    // error.
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (!needDigit()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!needDigit()) return false;
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!needDigit()) return false;
      while (digit(pos_)) ++pos_;
    }
    // More digits may still be on their way.
    if (atEnd() && moreMayFollow_) return ranOut("unexpected end of number");
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    double v = 0;
    // The span already matches the grammar, so from_chars should consume it whole; a short read is
    // treated as out of range.
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; strtod tells them
      // apart. Underflow reads as (signed) zero or a subnormal, overflow is
      // out of range.
      std::string copy(first, last);
      errno = 0;
      v = std::strtod(copy.c_str(), nullptr);
      // Example: "1e-400" underflows and is kept as 0, while "1e400" gives infinity and is
      // refused.
      if (std::isinf(v)) return fail("number out of range");
    } else if (ec != std::errc() || ptr != last || std::isinf(v)) {
      return fail("number out of range");
    }
    out = v;
    return true;
  }

  // Copies plain ASCII in runs and stops only at a quote, a backslash, a control byte or a byte of
  // 0x80 or above. Invalid UTF-8 bytes are each replaced by U+FFFD, never refused.
  bool parseString(std::string& out) {
    // s_[pos_] == '"'
    ++pos_;
    out.clear();
    while (true) {
      // Fast run of plain ASCII.
      size_t runStart = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + runStart, pos_ - runStart);
      if (atEnd()) return ranOut("unexpected end of string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters below 0x20 are not allowed inside a JSON string; they must be
      // escaped.
      if (c < 0x20) return fail("invalid character in string");
      if (c >= 0x80) {
        // A return of 0 means no valid sequence starts here; that single byte is replaced and
        // reading goes on with the next byte.
        size_t n = utf8::validSequenceLength(s_, pos_);
        if (n == 0) {
          utf8::append(out, 0xFFFD);
          ++pos_;
        } else {
          out.append(s_.data() + pos_, n);
          pos_ += n;
        }
        continue;
      }
      // Backslash escape.
      ++pos_;
      // A backslash as the last byte may still be followed by its escape letter.
      if (atEnd()) return ranOut("unexpected end of string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          int cp = hex4(pos_);
          if (cp == kHexCut) return ranOut("unexpected end of string");
          if (cp < 0) return fail("invalid escape");
          pos_ += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A high surrogate directly followed by an escaped low one is one
            // code point; anything else is a lone surrogate.
            if (cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              // A cut or invalid second escape fails the range test, so the high surrogate becomes
              // U+FFFD and the second escape is read again on the next pass.
              int lo = hex4(pos_ + 2);
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                pos_ += 6;
                utf8::append(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
            }
            cp = 0xFFFD;
          }
          utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // The value of four hex digits at `at`; -1 when they are not hex digits,
  // kHexCut when the text ends before four hex digits.
  static constexpr int kHexCut = -2;
  // Reads exactly four digits starting at `at`; it does not move pos_, so each caller advances
  // past the digits itself.
  int hex4(size_t at) const {
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      if (at + i >= s_.size()) return kHexCut;
      int h = hexVal(static_cast<unsigned char>(s_[at + i]));
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Reads a scalar into out, or opens a container (pushing a frame). Returns
  // false on a syntax error.
  bool parseScalarOrOpen(Json& out, std::vector<Frame>& stack) {
    // Leading whitespace is skipped here, so callers need not skip it before a value.
    skipSpace();
    if (atEnd()) return ranOut("unexpected end of input");
    char c = s_[pos_];
    switch (c) {
      case '{':
      case '[':
        // Depth counts open containers, so more than kMaxDepth nested brackets are refused before
        // any stack growth.
        if (static_cast<int>(stack.size()) >= kMaxDepth) return fail("exceeded max depth");
        ++pos_;
        out = (c == '{') ? Json::object() : Json::array();
        // The frame points at `out`, which is the root or a slot the caller made in the parent
        // container.
        stack.push_back(Frame{&out, c == '{'});
        return true;
      case '"': {
        std::string s;
        if (!parseString(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber(out);
        return fail("invalid character looking for beginning of value");
    }
  }

  // Runs until every opened container is closed; each pass reads either a closing bracket or one
  // more element or member, with a comma required between items but not after the opening bracket.
  bool parseValue(Json& root) {
    std::vector<Frame> stack;
    if (!parseScalarOrOpen(root, stack)) return false;
    // `justOpened` is true right after a container was opened, when an
    // immediate close is allowed and no comma is expected.
    bool justOpened = !stack.empty();
    std::string key;
    while (!stack.empty()) {
      Frame& top = stack.back();
      skipSpace();
      if (atEnd()) return ranOut("unexpected end of input");
      char c = s_[pos_];
      char close = top.isObject ? '}' : ']';
      // An empty container such as "[]" or "{}" closes right after it was opened.
      if (c == close && justOpened) {
        ++pos_;
        stack.pop_back();
        justOpened = false;
        continue;
      }
      if (!justOpened) {
        if (c == close) {
          ++pos_;
          stack.pop_back();
          continue;
        }
        // A trailing comma is refused as well: after the comma a value or member name is required,
        // not a close.
        if (c != ',') return fail("expected comma or end of container");
        ++pos_;
        skipSpace();
      }
      justOpened = false;
      Json* slot;
      if (top.isObject) {
        if (atEnd()) return ranOut("unexpected end of input");
        if (s_[pos_] != '"') return fail("expected member name");
        // key is reused across members so its buffer is not reallocated for each name.
        if (!parseString(key)) return false;
        skipSpace();
        if (atEnd()) return ranOut("unexpected end of input");
        if (s_[pos_] != ':') return fail("expected colon");
        ++pos_;
        auto& obj = top.node->get_ref<Json::object_t&>();
        auto [it, inserted] = obj.try_emplace(key);
        // Example: {"a":1,"a":2} reads as {"a":2}; the earlier value is cleared and then replaced.
        if (!inserted) it->second = nullptr;  // a repeated member keeps its last value
        slot = &it->second;
      } else {
        auto& arr = top.node->get_ref<Json::array_t&>();
        arr.emplace_back();
        slot = &arr.back();
      }
      // If the parsed value opened a container, the stack grew, and the next pass starts inside it
      // with an immediate close allowed.
      size_t depth = stack.size();
      if (!parseScalarOrOpen(*slot, stack)) return false;
      justOpened = stack.size() > depth;
    }
    return true;
  }

  std::string_view s_;
  const bool moreMayFollow_;
  size_t pos_ = 0;
  std::string err_;
  bool ranOut_ = false;
};

// ---------------------------------------------------------------- numbers

// Shortest round-trip digits of |x| and the decimal exponent of the first
// digit (x = d.ddd × 10^exp).
struct Shortest {
  // Room for the shortest round-trip digits of a double, which need at most 17.
  char digits[32];
  int n = 0;
  int exp = 0;
};

// to_chars in scientific form with no precision gives the shortest digits that read back to the
// same double. Example: 1234.5 prints "1.2345e+03", giving digits "12345", n 5, exp 3.
Shortest shortest(double x) {
  Shortest r;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') r.digits[r.n++] = *p;
    ++p;
  }
  if (p < end) {
    ++p;
    int sign = 1;
    if (*p == '-') {
      sign = -1;
      ++p;
    } else if (*p == '+') {
      ++p;
    }
    int e = 0;
    while (p < end) e = e * 10 + (*p++ - '0');
    r.exp = sign * e;
  }
  return r;
}

// Example: digits "12345" with exp 3 give "1234.5"; digits "12" with exp -4 give "0." then three
// zeros then "12", that is "0.00012". Missing integer digits are filled with zeros, so "12" with
// exp 4 gives "12000".
void appendPlain(std::string& out, const Shortest& s) {
  if (s.exp >= 0) {
    int intDigits = s.exp + 1;
    for (int i = 0; i < intDigits; ++i) out.push_back(i < s.n ? s.digits[i] : '0');
    if (s.n > intDigits) {
      out.push_back('.');
      out.append(s.digits + intDigits, s.n - intDigits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-s.exp - 1), '0');
    out.append(s.digits, s.n);
  }
}

// minExpDigits pads the exponent with zeros: 1e6 with 2 gives "1e+06", with 1 gives "1e+6".
void appendExponent(std::string& out, const Shortest& s, int minExpDigits) {
  out.push_back(s.digits[0]);
  if (s.n > 1) {
    out.push_back('.');
    out.append(s.digits + 1, s.n - 1);
  }
  out.push_back('e');
  out.push_back(s.exp < 0 ? '-' : '+');
  int e = s.exp < 0 ? -s.exp : s.exp;
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, e);
  int len = static_cast<int>(res.ptr - buf);
  for (int i = len; i < minExpDigits; ++i) out.push_back('0');
  out.append(buf, len);
}

// ---------------------------------------------------------------- writing

const char kHex[] = "0123456789abcdef";

// Besides what JSON requires, '<', '>' and '&' and every byte of 0x80 or above are flagged; valid
// multi-byte sequences are then let through by writeString.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  return t;
}();

bool needsEscape(unsigned char c) {
  return kNeedsEscape[c];
}

// Containers are not handled here; walk only passes scalars, so the default branch writes null for
// any other kind.
void writeScalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null");
      break;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_float:
      writeNumber(out, v.get<double>());
      break;
    case Json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr - buf);
      break;
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr - buf);
      break;
    }
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      break;
    default:
      out.append("null");
      break;
  }
}

}  // namespace

// Builds a fresh Parser per call; opts.moreMayFollow decides whether a number at the very end
// counts as complete.
Parsed parseDetailed(std::string_view text, ParseOptions opts) {
  return Parser(text, opts.moreMayFollow).run(opts.firstValueOnly);
}

// Drops the ran-out/syntax distinction; callers that need it use parseDetailed.
Result<Json> parse(std::string_view text, ParseOptions opts, size_t* consumed) {
  Parsed p = parseDetailed(text, opts);
  if (p.end != ParseEnd::kValue) return Status::Error(std::move(p.error));
  if (consumed) *consumed = p.consumed;
  return std::move(p.value);
}

// Negative zero keeps its sign. Magnitudes below 1e-6 or at least 1e21 use exponent form, so 1e21
// prints "1e+21" and 1e20 prints "100000000000000000000".
void writeNumber(std::string& out, double x) {
  if (x == 0) {
    out.append(std::signbit(x) ? "-0" : "0");
    return;
  }
  if (!std::isfinite(x)) {  // never produced by the reader; keep output valid
    out.append("null");
    return;
  }
  Shortest s = shortest(x);
  if (x < 0) out.push_back('-');
  double a = std::fabs(x);
  if (a < 1e-6 || a >= 1e21) {
    appendExponent(out, s, 1);
  } else {
    appendPlain(out, s);
  }
}

// A plain text form: exponent form for a first-digit exponent below -4 or at least 6, with two
// exponent digits at least, so 123456 stays "123456" and 1234567 becomes "1.234567e+06". Unlike
// writeNumber it spells NaN and infinities.
std::string numberText(double x) {
  std::string out;
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  Shortest s = shortest(x);
  if (x < 0) out.push_back('-');
  if (s.exp < -4 || s.exp >= 6) {
    appendExponent(out, s, 2);
  } else {
    appendPlain(out, s);
  }
  return out;
}

// Runs that need no escape, valid multi-byte sequences included, are copied
// in one piece: most texts (names, class texts, times) are one such run.
void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  const size_t n = s.size();
  size_t from = 0;  // start of the run not yet copied
  size_t i = 0;
  // Bytes are counted into the current run until one needs escaping; the run is then copied in one
  // append before the escape is written.
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needsEscape(c)) {
      ++i;
      continue;
    }
    size_t len = 1;
    const char* escape = nullptr;
    if (c >= 0x80) {
      len = utf8::validSequenceLength(s, i);
      // An invalid byte is escaped as U+FFFD one byte at a time.
      if (len == 0) {
        len = 1;
        escape = "\\ufffd";
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
      } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        // These two are valid UTF-8 but are escaped so the output stays safe to embed in script
        // text.
        escape = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        i += len;
        continue;
      }
    }
    out.append(s.data() + from, i - from);
    if (escape) {
      out.append(escape);
    } else {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
      }
    }
    i += len;
    from = i;
  }
  out.append(s.data() + from, n - from);
  out.push_back('"');
}

namespace {

// Walks a value depth first without recursing on its depth: objects in member
// order, lists in element order. The visitor spells containers, separators,
// member names and scalars.
struct WalkFrame {
  // node stays valid because the value being written is not changed during the walk.
  const Json* node;
  Json::object_t::const_iterator objIt;
  size_t arrIdx = 0;
  // Set until the first item is emitted, so the separator goes only between items.
  bool first = true;
};

template <class Visitor>
void walk(const Json& root, Visitor& v) {
  // A scalar root has no container around it and goes to the visitor directly.
  if (!root.is_structured()) {
    v.scalar(root);
    return;
  }
  std::vector<WalkFrame> stack;
  auto open = [&](const Json& node) {
    WalkFrame f{&node, {}, 0, true};
    if (node.is_object()) f.objIt = node.get_ref<const Json::object_t&>().begin();
    v.open(node.is_object());
    stack.push_back(f);
  };
  open(root);
  while (!stack.empty()) {
    WalkFrame& f = stack.back();
    const Json* next = nullptr;
    const bool isObject = f.node->is_object();
    if (isObject) {
      // Members come out in the container's iteration order, so the written member order follows
      // the object's own order.
      if (f.objIt == f.node->get_ref<const Json::object_t&>().end()) {
        v.close(true);
        stack.pop_back();
        continue;
      }
      if (!f.first) v.separator();
      v.key(f.objIt->first);
      next = &f.objIt->second;
      ++f.objIt;
    } else {
      const auto& arr = f.node->get_ref<const Json::array_t&>();
      if (f.arrIdx == arr.size()) {
        v.close(false);
        stack.pop_back();
        continue;
      }
      if (!f.first) v.separator();
      next = &arr[f.arrIdx++];
    }
    f.first = false;
    if (next->is_structured()) {
      open(*next);  // may reallocate `stack`; `f` is not used afterwards
    } else {
      v.scalar(*next);
    }
  }
}

// Compact JSON: no spaces, member names escaped like any string.
struct JsonWriter {
  std::string& out;
  void scalar(const Json& v) { writeScalar(out, v); }
  void open(bool isObject) { out.push_back(isObject ? '{' : '['); }
  void close(bool isObject) { out.push_back(isObject ? '}' : ']'); }
  void separator() { out.push_back(','); }
  void key(const std::string& k) {
    writeString(out, k);
    out.push_back(':');
  }
};

// Lists as "[a b c]", objects (only ever inside lists) as "map[k:v ...]".
struct TextFormWriter {
  std::string& out;
  // Strings are written as they are, unquoted; null and any other kind print "<nil>"; integers
  // pass through a double, so magnitudes above 2^53 may lose digits.
  void scalar(const Json& v) {
    switch (v.type()) {
      case Json::value_t::boolean:
        out.append(v.get<bool>() ? "true" : "false");
        break;
      case Json::value_t::string:
        out.append(v.get_ref<const std::string&>());
        break;
      case Json::value_t::number_float:
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        out.append(numberText(v.get<double>()));
        break;
      default:
        out.append("<nil>");
        break;
    }
  }
  void open(bool isObject) { out.append(isObject ? "map[" : "["); }
  void close(bool) { out.push_back(']'); }
  void separator() { out.push_back(' '); }
  // Member names are written unquoted and unescaped, so a name holding ':' or ' ' reads
  // ambiguously.
  void key(const std::string& k) {
    out.append(k);
    out.push_back(':');
  }
};

}  // namespace

// Appends to `out` and does not clear it, so several values can be written into one buffer.
void write(std::string& out, const Json& root) {
  JsonWriter w{out};
  walk(root, w);
}

std::string dump(const Json& v) {
  std::string out;
  write(out, v);
  return out;
}

std::string textForm(const Json& root) {
  std::string out;
  TextFormWriter w{out};
  walk(root, w);
  return out;
}

// ---------------------------------------------------------------- fixed records

void RecordWriter::key(std::string_view name) {
  // The name is appended without escaping, so it must need none; a comma goes before every member
  // except the first.
  if (!first_) out_.push_back(',');
  first_ = false;
  out_.push_back('"');
  out_.append(name);
  out_.append("\":");
}

RecordWriter& RecordWriter::text(std::string_view name, std::string_view v) {
  key(name);
  writeString(out_, v);
  return *this;
}

RecordWriter& RecordWriter::textIfSet(std::string_view name, std::string_view v) {
  // An empty text leaves the member out entirely instead of writing "".
  return v.empty() ? *this : text(name, v);
}

RecordWriter& RecordWriter::textOrNull(std::string_view name, const std::optional<std::string>& v) {
  // An absent optional writes JSON null; an empty but present text writes "".
  return v ? text(name, *v) : raw(name, "null");
}

RecordWriter& RecordWriter::boolean(std::string_view name, bool v) {
  return raw(name, v ? "true" : "false");
}

RecordWriter& RecordWriter::integer(std::string_view name, long long v) {
  char buf[24];
  // 24 bytes hold any 64-bit signed decimal with its sign.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return raw(name, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

RecordWriter& RecordWriter::value(std::string_view name, const Json& v) {
  key(name);
  write(out_, v);
  return *this;
}

// encoded is appended as is and must already be valid JSON.
RecordWriter& RecordWriter::raw(std::string_view name, std::string_view encoded) {
  key(name);
  out_.append(encoded);
  return *this;
}

namespace {
// Folds only A to Z; other bytes, UTF-8 included, must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Status typeError(std::string_view field, const char* want) {
  return Status::Error("json: cannot unmarshal into field " + std::string(field) + " of type " +
                       want);
}
}  // namespace

// An exact name match wins; otherwise the first member, in the object's order, whose name matches
// ignoring ASCII case is taken. A non-object gives nullptr.
const Json* fieldOf(const Json& obj, std::string_view field) {
  if (!obj.is_object()) return nullptr;
  const auto& m = obj.get_ref<const Json::object_t&>();
  auto it = m.find(std::string(field));
  if (it != m.end()) return &it->second;
  for (const auto& [k, v] : m)
    if (asciiEqualFold(k, field)) return &v;
  return nullptr;
}

Json* fieldOf(Json& obj, std::string_view field) {
  // The cast only removes constness the caller already had, since obj itself is non-const.
  return const_cast<Json*>(fieldOf(static_cast<const Json&>(obj), field));
}

// A missing member or null leaves out unchanged, so a default set beforehand survives; a value of
// another type is an error and out is untouched.
Status bindText(const Json& obj, std::string_view field, std::string& out) {
  const Json* v = fieldOf(obj, field);
  if (!v || v->is_null()) return Status::OK();
  if (!v->is_string()) return typeError(field, "string");
  out = v->get_ref<const std::string&>();
  return Status::OK();
}

Status bindBool(const Json& obj, std::string_view field, bool& out) {
  const Json* v = fieldOf(obj, field);
  if (!v || v->is_null()) return Status::OK();
  if (!v->is_boolean()) return typeError(field, "bool");
  out = v->get<bool>();
  return Status::OK();
}

Status bindInt(const Json& obj, std::string_view field, long long& out) {
  const Json* v = fieldOf(obj, field);
  if (!v || v->is_null()) return Status::OK();
  if (!v->is_number()) return typeError(field, "int");
  double d = v->get<double>();
  // Refuses fractions (3.5) and magnitudes above 9.2e18, a bound just under 2^63, so the cast
  // below cannot overflow; 3.0 is accepted as 3.
  if (d != std::floor(d) || std::fabs(d) > 9.2e18) return typeError(field, "int");
  out = static_cast<long long>(d);
  return Status::OK();
}

// Unlike fieldOf, only an exact name matches.
const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const auto& m = obj.get_ref<const Json::object_t&>();
  auto it = m.find(std::string(name));
  return it == m.end() ? nullptr : &it->second;
}

// A missing member and a member of another type both give an empty text, so callers cannot tell
// them apart from "".
std::string textMember(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (!v || !v->is_string()) return std::string();
  return v->get_ref<const std::string&>();
}

}  // namespace json
