// GET /share/audit: the newest part of the audit trail, for the leader.
#include "server/server.h"
#include "web/envelope.h"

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
  std::vector<AuditEntry> entries = auditRead();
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
