// POST /share/revert: sets a record's row back to the row a version saved.
// The revert is itself a change with its own version, so it can be undone.
#include "records/record_ops.h"
#include "records/validate.h"
#include "server/server.h"
#include "store/util.h"
#include "web/envelope.h"

void Server::handleRevert(ResponseWriter& w, const Request& r, const std::string& ip) {
  auto body = readBody(r);
  if (!body.ok()) return writeError(w, 400, body.message());
  auto [id, refused] = ticketOf(r.header("X-ZN-Share-Token"));
  if (refused) {
    audit("", "revert", "denied", refused.msg, ip);
    return writeError(w, refused);
  }
  if (!authorizeRequest(w, id, "revert", ip)) return;
  if (rejectClosed(w, id.Name, "/share/revert", ip)) return;

  const std::string module = cleanText(json::textMember(*body, "module"), 16);
  const std::string rid = cleanText(json::textMember(*body, "rid"), 64);
  const std::string toHid = cleanText(json::textMember(*body, "to_hid"), 32);
  if (!isModule(module) || !isRid(rid) || !isHid(toHid))
    return writeError(w, 400, "module、rid 或 to_hid 不合法");
  const bool leader = id.Role == "admin";

  MutexLock lock(mu);
  if (rejectClosedLocked(w, id.Name, "/share/revert", ip)) return;
  Record* rec = findRecord(state, module, rid);
  if (!rec) return writeError(w, 404, "找不到这条记录（可能已被删除，无法回退）");
  // The uploader's name is copied before unlocking, because rec points into the locked state.
  if (rec->CreatedBy != id.MemberID && !leader) {
    const std::string uploader = rec->CreatedByName;
    lock.unlock();
    audit(id.Name, "revert", "denied", "回退他人记录 " + rid, ip);
    return writeError(w, 403, "这条数据是 " + uploader + " 上传的，你不能回退");
  }
  RowPtr before;
  // The first version with this hid is used. If that version holds no Before row, before stays
  // null and the answer is 404.
  for (const HistEntry& h : historyRead(rid)) {
    if (h.Hid == toHid) {
      before = h.Before;
      break;
    }
  }
  if (!before)
    return writeError(
        w, 404, "找不到这个版本（早期历史没有版本号不能一键回退，可在历史里看旧值后手动改回）");
  // The saved row is rebuilt into stored form and must pass the same checkRow as a new upload
  // before it can replace the current one.
  Json restoredValue = storedForm(rowValue(*before));
  std::string message = checkRow(restoredValue);
  if (!message.empty()) {
    lock.unlock();
    audit(id.Name, "revert", "denied", message, ip);
    return writeError(w, 400, message);
  }
  // The detail is taken before replaceRow, while rec is certain to point at the record. A failed
  // replaceRow restores the pool and leaves rec unusable.
  const std::string detail = changeDetail(*rec, id, "组长回退");
  auto at = replaceRow(*this, module, *rec, makeRow(std::move(restoredValue)), id, "revert");
  // replaceRow has already restored the pool here, so the only thing left is the answer.
  if (!at.ok()) return writeInternal(w, at.message());
  lock.unlock();
  audit(id.Name, "revert", "ok", detail, ip);
  // The answer echoes the hid that was asked for. The revert itself gets a new version of its own.
  writeJSON(w, 200, Json{{"ok", true}, {"at", *at}, {"reverted_to_hid", toHid}});
}
