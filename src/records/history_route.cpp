// GET /share/history?rid=…: the versions of one of the caller's records (the
// leader may list any record's).
#include "records/record_ops.h"
#include "server/server.h"
#include "store/util.h"
#include "web/envelope.h"

void Server::handleHistory(ResponseWriter& w, const Request& r, const std::string& ip) {
  auto [id, refused] = ticketOf(r.header("X-ZN-Share-Token"));
  if (refused) return writeError(w, refused);
  if (!authorizeRequest(w, id, "history", ip)) return;
  if (rejectClosed(w, id.Name, "/share/history", ip)) return;
  const std::string rid = cleanText(r.queryValue("rid"), 64);
  if (!isRid(rid)) return writeError(w, 400, "rid 不合法");

  // The closed check is repeated once mu is held, because the unlocked check ran before the lock
  // was taken.
  MutexLock lock(mu);
  if (rejectClosedLocked(w, id.Name, "/share/history", ip)) return;
  const Record* rec = nullptr;
  // Modules are searched in kModules order, and the first module whose list holds this rid wins.
  for (const char* module : kModules) {
    rec = findRecord(state, module, rid);
    if (rec) break;
  }
  if (!rec) return writeError(w, 404, "找不到这条记录（可能已被删除；修改历史仍在池端文件中）");
  // The permission is decided while rec still points into the locked state. After unlocking, only
  // the copied versions and this flag are used.
  const bool allowed = id.Role == "admin" || rec->CreatedBy == id.MemberID;
  std::vector<HistEntry> versions = historyRead(rid);
  // The lock is dropped before auditing and writing the answer, so neither holds mu.
  lock.unlock();

  // A refused caller's versions are read but never sent.
  if (!allowed) {
    audit(id.Name, "history", "denied", rid, ip);
    return writeError(w, 403, "只能查看自己记录的修改历史");
  }
  audit(id.Name, "history", "ok", rid, ip);
  // Members in byte order, as in every generic answer.
  std::string out;
  json::RecordWriter(out)
      .boolean("ok", true)
      .text("rid", rid)
      .custom("versions", [&](std::string& o) { json::writeList(o, versions, encodeHistEntry); })
      .end();
  writeJSONBytes(w, 200, std::move(out));
}
