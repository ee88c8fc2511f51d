/*
 * Replaces a stored row as one versioned change, and builds the audit text of a change. replaceRow
 * snapshots the pool, writes a history version carrying the leaf diff from the old row to the new
 * one, swaps the row in and stamps the record, then saves. If the history write or the save fails,
 * the snapshot is restored. The routes call changeDetail before replaceRow, while the record still
 * points into the pool.
 */
#include "records/record_ops.h"

#include "records/diff.h"
#include "store/util.h"

Result<std::string> replaceRow(Server& s, const std::string& module, Record& rec, RowPtr next,
                               const ident& id, const std::string& action) {
  auto snapshot = s.snapshotState();
  if (!snapshot.ok()) return snapshot.status();
  // Rows keep only their encoding; the two values are decoded for the diff.
  const Json oldValue = rec.Row ? rowValue(*rec.Row) : Json();
  const Json newValue = rowValue(*next);
  // With no old row, rowDiff treats the old side as an empty object, so every leaf of the new row
  // appears with Old null.
  std::vector<DiffItem> diff = rowDiff(rec.Row ? &oldValue : nullptr, &newValue);
  Status st = s.historyAdd(module, rec.Rid, id.MemberID, id.Name, action, rec.Row, std::move(diff));
  if (!st.ok()) {
    s.restoreState(*snapshot);
    return st;
  }
  // recordLeaves runs on the old row before the swap and recordEnters on the new one after it, so
  // both see the row they concern.
  s.recordLeaves(module, rec);
  rec.Row = std::move(next);
  rec.UpdatedAt = nowISO();
  rec.Saved = {};
  if (id.Role == "admin") {
    rec.ModifiedBy = id.MemberID;
    rec.ModifiedByName = id.Name;
    rec.ModifiedAt = rec.UpdatedAt;
  }
  s.recordEnters(module, rec);
  std::string at = rec.UpdatedAt;  // `rec` is gone if the pool is restored below
  Status saved = s.saveState();
  if (!saved.ok()) {
    s.restoreState(*snapshot);
    return saved;
  }
  return at;
}

std::string changeDetail(const Record& rec, const ident& id, const std::string& leaderVerb) {
  if (rec.CreatedBy == id.MemberID) return rec.Rid;
  return leaderVerb + " " + rec.CreatedByName + " 的记录 " + rec.Rid;
}
