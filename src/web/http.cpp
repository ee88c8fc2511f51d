/*
 * Case-insensitive header lookup and replacement over ordered name/value lists, plus exact-match
 * query lookup; the first match wins and a missing name yields an empty string.
 */
#include "web/http.h"

#include <strings.h>

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::string();
}

std::string Request::queryValue(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::string();
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) {
      v = std::string(value);
      return;
    }
  }
  // A name not yet present is appended, so earlier headers keep their order.
  headers.emplace_back(std::string(name), std::string(value));
}
