// Small pieces the record routes share: identifier checks and lookups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/pool.h"

// True when s is min..max lowercase hex digits and nothing else.
inline bool isHexID(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
inline bool isRid(std::string_view s) { return isHexID(s, 4, 64); }
inline bool isHid(std::string_view s) { return isHexID(s, 4, 32); }

// The first record of a module's list with this rid, or nullptr.
inline Record* findRecord(Pool& pool, const std::string& module, const std::string& rid) {
  auto it = pool.Records.find(module);
  if (it == pool.Records.end()) return nullptr;
  for (Record& r : it->second)
    if (r.Rid == rid) return &r;
  return nullptr;
}
