// The JSON codec. Values live in nlohmann::json; reading and writing are our
// own, because what reaches files and peers must follow fixed byte-level rules
// that existing pool files and workbenches rely on:
//
//  * reading: every number becomes a double (correctly rounded; out of double
//    range is a syntax error); invalid UTF-8 bytes and lone escaped
//    surrogates become U+FFFD; a repeated member keeps its last value; more
//    than 10000 levels of nesting is refused; nothing but white space may
//    follow the value unless the caller reads only the first value.
//  * writing: compact; object members in byte order of their names (the DOM's
//    std::map order); <, >, &, U+2028, U+2029 and invalid bytes escaped;
//    numbers in the shortest form that reads back to the same double.
//
// Neither reader nor writer recurses on the value's depth, so any value the
// reader accepts can be walked on a thread's normal stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/status.h"

using Json = nlohmann::json;

namespace json {

inline constexpr int kMaxDepth = 10000;

struct ParseOptions {
  // When true, reading stops after the first complete value and `consumed`
  // reports how many bytes it used; trailing bytes are not looked at.
  bool firstValueOnly = false;
  // When true, the text may be the start of an input that is still arriving:
  // a number that reaches the end of the text is not taken as complete
  // ("12" may yet become "125").
  bool moreMayFollow = false;
};

// How reading a value ended.
enum class ParseEnd {
  kValue,        // a whole value was read
  kRanOut,       // the text ends inside a value: it may be the start of a valid one
  kSyntaxError,  // no continuation of the text can be valid JSON
};

struct Parsed {
  ParseEnd end = ParseEnd::kSyntaxError;
  Json value;           // when end is kValue
  size_t consumed = 0;  // bytes used by the value, when end is kValue
  std::string error;    // a short English description otherwise
};

// Parses one JSON value and says how reading ended. An input that stops part
// way (a cut-off object, literal, number or escape) is kRanOut, never
// kSyntaxError, so a reader of a stream can wait for more bytes.
Parsed parseDetailed(std::string_view text, ParseOptions opts = {});

// Parses one JSON value. Errors (syntax errors and input that ends too soon)
// carry a short English description; callers map them to their own messages.
Result<Json> parse(std::string_view text, ParseOptions opts = {}, size_t* consumed = nullptr);

// Appends the compact encoding of v to out.
void write(std::string& out, const Json& v);
std::string dump(const Json& v);

// Appends one encoded JSON string (with quotes) to out.
void writeString(std::string& out, std::string_view s);
// Appends a number in the JSON form: plain for 1e-6 <= |x| < 1e21.
void writeNumber(std::string& out, double x);

// The text form used to compare row leaves and to collect grade values:
// text as is, true/false, <nil>, numbers in shortest %g-like form, lists as
// "[a b c]".
std::string textForm(const Json& v);
std::string numberText(double x);

// True when v holds a number (whatever its stored representation).
inline bool isNumber(const Json& v) {
  return v.is_number();
}
inline double numberOf(const Json& v) {
  return v.get<double>();
}

// Writes one fixed record: members in the order they are added (generic
// objects, by contrast, are Json values written in byte order of names).
// Member names are the system's own and need no escaping.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  RecordWriter& text(std::string_view name, std::string_view v);
  RecordWriter& textIfSet(std::string_view name, std::string_view v);  // left out when empty
  RecordWriter& textOrNull(std::string_view name, const std::optional<std::string>& v);
  RecordWriter& boolean(std::string_view name, bool v);
  RecordWriter& integer(std::string_view name, long long v);
  RecordWriter& value(std::string_view name, const Json& v);
  RecordWriter& raw(std::string_view name, std::string_view encoded);  // already JSON
  // Writes the name, then lets `writeValue(out)` append the value.
  template <class F>
  RecordWriter& custom(std::string_view name, F&& writeValue) {
    key(name);
    writeValue(out_);
    return *this;
  }
  void end() { out_.push_back('}'); }

 private:
  void key(std::string_view name);
  std::string& out_;
  bool first_ = true;
};

// Appends `[` + each(out, element) separated by commas + `]`.
template <class List, class F>
void writeList(std::string& out, const List& list, F&& each) {
  out.push_back('[');
  bool first = true;
  for (const auto& element : list) {
    if (!first) out.push_back(',');
    first = false;
    each(out, element);
  }
  out.push_back(']');
}

// Appends a generic object from a std::map keyed by text (so members come in
// byte order of their names): each(out, value) writes a member's value.
template <class Map, class F>
void writeMap(std::string& out, const Map& map, F&& each) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    writeString(out, name);
    out.push_back(':');
    each(out, value);
  }
  out.push_back('}');
}

// --- Fixed records -------------------------------------------------------
// A fixed record's field matches a member exactly or, failing that, with ASCII
// letter case ignored. Unknown members are ignored, null leaves the field
// empty, a member of the wrong type fails the whole value.

// The member that binds to `field`, or nullptr.
const Json* fieldOf(const Json& obj, std::string_view field);
Json* fieldOf(Json& obj, std::string_view field);

// Binders: absent or null keep `out` untouched; a wrong type is an error.
Status bindText(const Json& obj, std::string_view field, std::string& out);
Status bindBool(const Json& obj, std::string_view field, bool& out);
Status bindInt(const Json& obj, std::string_view field, long long& out);

// --- Generic request members ---------------------------------------------
// Request bodies are generic objects whose members match exactly; a member of
// another type than expected counts as absent.

// The text of obj[name], or empty when absent or not text (or obj is not an
// object).
std::string textMember(const Json& obj, std::string_view name);
// obj[name] when it is present (any type), else nullptr.
const Json* member(const Json& obj, std::string_view name);

}  // namespace json
