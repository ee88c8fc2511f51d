// Pieces the record routes share: identifier checks, lookups, and the one
// way a stored row is replaced.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"
#include "server/ticket.h"
#include "store/pool.h"

// True when s is min..max lowercase hex digits and nothing else.
inline bool isHexID(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
inline bool isRid(std::string_view s) {
  return isHexID(s, 4, 64);
}
inline bool isHid(std::string_view s) {
  return isHexID(s, 4, 32);
}

// The first record of a module's list with this rid, or nullptr.
inline Record* findRecord(Pool& pool, const std::string& module, const std::string& rid) {
  auto it = pool.Records.find(module);
  if (it == pool.Records.end()) return nullptr;
  for (Record& r : it->second)
    if (r.Rid == rid) return &r;
  return nullptr;
}

// Replaces a record's row by `next` as one versioned change: the version with
// its leaf diff goes into the history, the record is stamped (a leader's
// change also in the modified_ fields), and the pool is saved. When anything
// fails the pool is put back as it was. Returns the new updated_at or the
// error text.
Result<std::string> replaceRow(Server& s, const std::string& module, Record& rec, RowPtr next,
                               const ident& id, const std::string& action) REQUIRES(s.mu);

// The audit detail of a change: the bare rid on the uploader's own row, else
// "<leaderVerb> <uploader> 的记录 <rid>".
std::string changeDetail(const Record& rec, const ident& id, const std::string& leaderVerb);
