/*
 * Lookups and edits on the plain request and answer values. Header names match without ASCII case
 * both when read from a request and when set on an answer; query names match exactly. The first
 * match wins, and a missing name gives empty text.
 */
#include "server/request.h"

namespace {

// Header names compare without regard to ASCII case.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters fold; bytes of 128 and above, as in UTF-8 names, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return std::string();
}

std::string Request::queryValue(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::string();
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (sameName(k, name)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

std::string BodyPieces::joined() const {
  std::string out;
  out.reserve(size);
  for (std::string_view p : pieces) out += p;
  return out;
}

std::shared_ptr<const BodyPieces> bodyOf(std::string bytes) {
  // The bytes move into shared ownership before the piece views them, so the view stays valid for
  // as long as the body lives.
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  auto body = std::make_shared<BodyPieces>();
  body->pieces.push_back(*owned);
  body->size = owned->size();
  body->holds = std::move(owned);
  return body;
}
