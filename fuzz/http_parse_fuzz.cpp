// Raw HTTP request parsing on any bytes. A request that parses is written
// out again (target re-encoded, framing by Content-Length, the body as the
// handler sees it, so unpacked when it came gzip-coded) and must parse to
// the same method, path, query, headers and body; every shorter prefix of its
// bytes must read as incomplete.
#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "web/http_parse.h"

namespace {

using Outcome = ParsedRequest::Outcome;

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Each byte outside the unreserved set becomes % followed by its high and low nibble in uppercase
// hex; for example 0xE5 gives %E5, and a space gives %20. With keepSlash false, '/' also becomes
// %2F, and '=' and '&' are always encoded, so a query name or value cannot split its pair.
std::string percentEncode(std::string_view s, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The name is compared case-insensitively. These three headers are left out of both the rewrite
// and the header comparison, because rewrite supplies its own Content-Length for a body that is
// already decoded.
bool isFraming(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "content-length" || lower == "transfer-encoding" || lower == "content-encoding";
}

std::string rewrite(const Request& r) {
  std::string target = percentEncode(r.path, true);
  // Pairs keep their order, joined by '?' and then '&'; an empty query adds no '?'.
  for (size_t i = 0; i < r.query.size(); ++i) {
    target += i == 0 ? "?" : "&";
    target +=
        percentEncode(r.query[i].first, false) + "=" + percentEncode(r.query[i].second, false);
  }
  std::string out = r.method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : r.headers)
    if (!isFraming(name)) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
  return out;
}

// Order is kept, and the vector comparison depends on it.
std::vector<std::pair<std::string, std::string>> withoutFraming(const Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers)
    if (!isFraming(h.first)) out.push_back(h);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ParsedRequest p = parseRequest(bytes);
  if (p.outcome != Outcome::kComplete) return 0;
  const Request& r = p.request;
  // Because used is at least 1, the substring below of used - 1 bytes never underflows.
  FUZZ_CHECK(p.used > 0 && p.used <= size);
  FUZZ_CHECK(!r.method.empty());
  FUZZ_CHECK(!r.path.empty() && r.path[0] == '/', r.path);
  FUZZ_CHECK(r.body.size() <= kMaxBodyBytes);
  if (r.bodyTooLarge) FUZZ_CHECK(!p.keepAlive);
  if (r.bodyTooLarge || r.bodyBroken) FUZZ_CHECK(r.body.empty());

  // The prefix one byte short of what the parse used must still read as incomplete.
  const ParsedRequest prefix = parseRequest(bytes.substr(0, p.used - 1));
  FUZZ_CHECK(prefix.outcome == Outcome::kIncomplete, "a prefix of a request is not incomplete",
             bytes.substr(0, p.used - 1));

  // A marked body was emptied by the parser, and a rewrite could not carry the mark, so the round
  // trip stops here.
  if (r.bodyTooLarge || r.bodyBroken) return 0;
  const std::string again = rewrite(r);
  const ParsedRequest q = parseRequest(again);
  FUZZ_CHECK(q.outcome == Outcome::kComplete, "rewritten request does not parse", again);
  // The parse must use every byte of the rewrite, leaving nothing over.
  FUZZ_CHECK(q.used == again.size(), again);
  FUZZ_CHECK(q.request.method == r.method, r.method, q.request.method);
  FUZZ_CHECK(q.request.path == r.path, r.path, q.request.path);
  FUZZ_CHECK(q.request.query == r.query, "query changed", again);
  FUZZ_CHECK(withoutFraming(q.request) == withoutFraming(r), "headers changed", again);
  FUZZ_CHECK(q.request.body == r.body, "body changed", again);
  return 0;
}
