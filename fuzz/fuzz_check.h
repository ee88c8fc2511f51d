// What every fuzz target shares: a failed property prints what was seen and
// aborts, which libFuzzer reports as a crash and saves the input for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                                      \
  do {                                                                                             \
    if (!(cond)) ::fuzzcheck::fail(__FILE__, __LINE__, #cond, ::fuzzcheck::describe(__VA_ARGS__)); \
  } while (0)

namespace fuzzcheck {

[[noreturn]] inline void fail(const char* file, int line, const char* cond,
                              const std::string& what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, cond, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Joins the details given to FUZZ_CHECK, each on a line of its own, with
// bytes outside printable ASCII shown as \xNN so the report stays readable.
inline std::string printable(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
inline std::string describe() {
  return {};
}
template <class... Rest>
std::string describe(std::string_view first, const Rest&... rest) {
  std::string out = "  " + printable(first.substr(0, 2000)) + "\n";
  if constexpr (sizeof...(rest) > 0) out += describe(rest...);
  return out;
}

// Reads a fuzz input piece by piece; past the end, everything is empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : s_(reinterpret_cast<const char*>(data), size) {}
  bool empty() const { return s_.empty(); }
  uint8_t byte() {
    if (s_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return b;
  }
  // The bytes up to the next `sep` (dropped) or to the end.
  std::string_view until(char sep) {
    size_t at = s_.find(sep);
    std::string_view out = s_.substr(0, at);
    s_.remove_prefix(at == std::string_view::npos ? s_.size() : at + 1);
    return out;
  }
  std::string_view rest() {
    std::string_view out = s_;
    s_ = {};
    return out;
  }

 private:
  std::string_view s_;
};

}  // namespace fuzzcheck

#include "json/utf8.h"

namespace fuzzcheck {

inline bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8::validSequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace fuzzcheck
