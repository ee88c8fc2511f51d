// GET /share/audit: the newest part of the audit trail, for the leader.
//
// Two optional query parameters narrow it, each a comma-separated list of
// action names: `action` keeps only those actions, `exclude` leaves them out
// (`?exclude=pull` lets pushes, edits and deletions show when frequent pulls
// would fill the newest 500 lines). The filter runs over the whole trail
// before the newest 500 are taken; without either parameter the answer is
// the plain newest 500.
#include <unordered_set>

#include "server/server.h"
#include "store/util.h"
#include "web/envelope.h"

namespace {

std::unordered_set<std::string> actionList(const std::string& text) {
  std::unordered_set<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string name(trimSpace(std::string_view(text).substr(start, comma - start)));
    if (!name.empty()) out.insert(std::move(name));
    start = comma + 1;
  }
  return out;
}

Server::AuditFilter auditFilter(const Request& r) {
  auto only = actionList(r.queryValue("action"));
  auto without = actionList(r.queryValue("exclude"));
  if (only.empty() && without.empty()) return {};
  return [only = std::move(only), without = std::move(without)](const AuditEntry& e) {
    return (only.empty() || only.count(e.Action) > 0) && without.count(e.Action) == 0;
  };
}

}  // namespace

void Server::handleAudit(ResponseWriter& w, const Request& r, const std::string& ip) {
  auto [id, refused] = ticketOf(r.header("X-ZN-Share-Token"));
  if (refused) return writeError(w, refused);
  if (!authorizeRequest(w, id, "admin_audit", ip)) return;
  if (id.Role != "admin") {
    audit(id.Name, "admin_audit", "denied", "not admin", ip);
    return writeError(w, 403, "只有组长（管理员）能查看审计");
  }
  MutexLock lock(mu);
  if (!adminLeaderGate(w, id, "admin_audit", ip)) return;
  std::vector<AuditEntry> entries = auditRead(auditFilter(r));
  lock.unlock();
  // Written after the read, so the answer never holds its own line.
  audit(id.Name, "admin_audit", "ok", "", ip);
  std::string out;  // members in byte order, as in every generic answer
  json::RecordWriter(out)
      .custom("audit", [&](std::string& o) { json::writeList(o, entries, encodeAuditEntry); })
      .boolean("ok", true)
      .end();
  writeJSONBytes(w, 200, std::move(out));
}
