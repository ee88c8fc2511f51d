// POST /share/update and /share/delete: the uploader changes or removes one
// of their rows, the leader any row. Every accepted change leaves a version
// in the history; a new row object replaces the stored one, never an edit in
// place, so views already built keep the row they were built with.
#include "records/record_ops.h"
#include "records/validate.h"
#include "server/server.h"
#include "store/util.h"
#include "web/envelope.h"

namespace {

// The record addressed by a request: module cleaned to 16 and rid to 64, then checked by the
// caller.
struct Target {
  std::string module;
  std::string rid;
};

// Missing members go through cleanText like any others, and isModule and isRid in the caller
// reject whatever comes out.
Target targetOf(const Json& body) {
  return {cleanText(json::textMember(body, "module"), 16),
          cleanText(json::textMember(body, "rid"), 64)};
}

}  // namespace

void Server::handleUpdate(ResponseWriter& w, const Request& r, const std::string& ip) {
  auto body = readBody(r);
  if (!body.ok()) return writeError(w, 400, body.message());
  auto [id, refused] = ticketOf(r.header("X-ZN-Share-Token"));
  if (refused) {
    audit("", "update", "denied", refused.msg, ip);
    return writeError(w, refused);
  }
  if (!authorizeRequest(w, id, "update", ip)) return;
  if (rejectClosed(w, id.Name, "/share/update", ip)) return;

  const Target t = targetOf(*body);
  if (!isModule(t.module) || !isRid(t.rid)) return writeError(w, 400, "module 或 rid 不合法");
  Json* row = json::member(*body, "row") ? &(*body)["row"] : nullptr;
  // An empty message means the row passed. A missing or non-object row gets the same text checkRow
  // uses for a non-object.
  std::string message = (!row || !row->is_object()) ? "数据行必须是对象" : checkRow(*row);
  if (!message.empty()) {
    audit(id.Name, "update", "denied", message, ip);
    return writeError(w, 400, message);
  }
  const bool leader = id.Role == "admin";  // may change any row
  // The stored form is built before locking, so the lock covers only the lookup and replaceRow.
  // The row is moved out of the body here.
  RowPtr next = makeRow(storedForm(std::move(*row)));

  MutexLock lock(mu);
  if (rejectClosedLocked(w, id.Name, "/share/update", ip)) return;
  Record* rec = findRecord(state, t.module, t.rid);
  if (!rec) return writeError(w, 404, "找不到这条记录");
  // Only the uploader or the leader passes. Anyone else is refused and audited.
  if (rec->CreatedBy != id.MemberID && !leader) {
    audit(id.Name, "update", "denied", "改他人记录 " + t.rid, ip);
    return writeError(w, 403, "这条数据是 " + rec->CreatedByName + " 上传的，你只能查看，不能修改");
  }
  // The detail is taken before replaceRow, which can restore the pool and leave rec unusable.
  const std::string detail = changeDetail(*rec, id, "组长修改");
  auto at = replaceRow(*this, t.module, *rec, next, id, "update");
  // On failure replaceRow has already put the pool back.
  if (!at.ok()) return writeInternal(w, at.message());
  lock.unlock();
  audit(id.Name, "update", "ok", detail, ip);
  writeJSON(w, 200, Json{{"ok", true}, {"at", *at}});
}

void Server::handleDelete(ResponseWriter& w, const Request& r, const std::string& ip) {
  auto body = readBody(r);
  if (!body.ok()) return writeError(w, 400, body.message());
  auto [id, refused] = ticketOf(r.header("X-ZN-Share-Token"));
  if (refused) {
    audit("", "delete", "denied", refused.msg, ip);
    return writeError(w, refused);
  }
  if (!authorizeRequest(w, id, "delete", ip)) return;
  if (rejectClosed(w, id.Name, "/share/delete", ip)) return;

  const Target t = targetOf(*body);
  if (!isModule(t.module) || !isRid(t.rid)) return writeError(w, 400, "module 或 rid 不合法");
  const bool leader = id.Role == "admin";

  MutexLock lock(mu);
  if (rejectClosedLocked(w, id.Name, "/share/delete", ip)) return;
  Record* rec = findRecord(state, t.module, t.rid);
  // The same lookup as in update: the first record in this module's list with the rid.
  if (!rec) return writeError(w, 404, "找不到这条记录");
  if (rec->CreatedBy != id.MemberID && !leader) {
    audit(id.Name, "delete", "denied", "删他人记录 " + t.rid, ip);
    return writeError(w, 403, "这条数据是 " + rec->CreatedByName + " 上传的，你只能查看，不能删除");
  }
  // The detail is built from rec before the record is erased from the list.
  const std::string detail = changeDetail(*rec, id, "组长删除");
  // The snapshot covers both the history write and the removal, so a failure at either step leaves
  // the pool as it was.
  auto snapshot = snapshotState();
  if (!snapshot.ok()) return writeInternal(w, snapshot.message());
  // The delete version keeps the removed row but carries no diff.
  Status st = historyAdd(t.module, t.rid, id.MemberID, id.Name, "delete", rec->Row, std::nullopt);
  if (!st.ok()) {
    restoreState(*snapshot);
    return writeInternal(w, st.message());
  }
  std::vector<Record>& list = state.Records[t.module];
  // recordLeaves runs while rec still points at the record, before erase invalidates it.
  recordLeaves(t.module, *rec);
  // rec points into this same list, so its offset from data() is its index. For example, data()+2
  // erases element 2.
  list.erase(list.begin() + (rec - list.data()));
  Status saved = saveState();
  // A failed save restores the snapshot, which puts the erased record back into the pool.
  if (!saved.ok()) {
    restoreState(*snapshot);
    return writeInternal(w, saved.message());
  }
  lock.unlock();
  audit(id.Name, "delete", "ok", detail, ip);
  writeJSON(w, 200, Json{{"ok", true}});
}
