// Reading members of a stored row without copying them. Internal to the
// whole-school view.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace view_detail {

// obj[name] when obj is a non-null object holding that member, else null.
// Looks the name up without building a key string.
inline const Json* memberOf(const Json* obj, std::string_view name) {
  if (!obj || !obj->is_object()) return nullptr;
  const auto& m = obj->get_ref<const Json::object_t&>();
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// The text of row[name], or empty when the row is not an object or the member
// is absent or not a JSON text.
inline std::string_view rowText(const Json* row, std::string_view name) {
  const Json* v = memberOf(row, name);
  if (!v || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

}  // namespace view_detail
