// POST /share/push: one batch of rows for one module, accepted or refused
// whole. Validation, the stored form and its encoding are made before the
// mutex is taken, so the lock covers only the replacement, the new records,
// the cross-teacher check and the save.
#include <algorithm>
#include <unordered_set>

#include "json/utf8.h"
#include "records/validate.h"
#include "server/server.h"
#include "store/util.h"
#include "view/keys.h"
#include "web/envelope.h"

namespace {
// A batch of 3000 rows is accepted and one of 3001 is refused.
constexpr size_t kMaxRows = 3000;
// The warning names at most this many students, but its count covers every matched name.
constexpr size_t kNamesShown = 5;
// Used when batch_label is missing, or when cleaning leaves it empty.
const char kDefaultLabel[] = "未命名批次";
}  // namespace

void Server::handlePush(ResponseWriter& w, const Request& r, const std::string& ip) {
  auto body = readBody(r);
  if (!body.ok()) return writeError(w, 400, body.message());
  auto [id, refused] = ticketOf(r.header("X-ZN-Share-Token"));
  if (refused) {
    audit("", "push", "denied", refused.msg, ip);
    return writeError(w, refused);
  }
  if (!authorizeRequest(w, id, "push", ip)) return;
  if (rejectClosed(w, id.Name, "/share/push", ip)) return;

  const std::string module = cleanText(json::textMember(*body, "module"), 16);
  Json* payload = json::member(*body, "payload") ? &(*body)["payload"] : nullptr;
  // A payload that is not an object is treated as absent, which leads to the empty-rows error
  // rather than a type error.
  if (payload && !payload->is_object()) payload = nullptr;
  std::string label = payload ? cleanText(json::textMember(*payload, "batch_label"), 60) : "";
  if (label.empty()) label = kDefaultLabel;
  Json* rowsValue = payload && json::member(*payload, "rows") ? &(*payload)["rows"] : nullptr;
  Json::array_t noRows;
  Json::array_t& rows =
      (rowsValue && rowsValue->is_array()) ? rowsValue->get_ref<Json::array_t&>() : noRows;

  if (!isModule(module))
    return writeError(w, 400, "module 只能是 fitness（体质健康）或 final（体育成绩）");
  if (rows.empty()) return writeError(w, 400, "payload.rows 必须是非空数组");
  if (rows.size() > kMaxRows)
    return writeError(w, 400, "单次最多 " + std::to_string(kMaxRows) + " 行，请分批上传");
  // Every row is checked before any is stored, and the first bad row refuses the whole batch. For
  // example, i = 0 is reported as row 1.
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string m = checkRow(rows[i]);
    if (!m.empty()) {
      const std::string n = std::to_string(i + 1);
      audit(id.Name, "push", "denied", "第 " + n + " 行：" + m, ip);
      return writeError(w, 400, "第 " + n + " 行被拒——" + m);
    }
  }

  // Everything that depends only on the request is prepared unlocked.
  struct Prepared {
    RowPtr row;
    std::string key;
    std::string name;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(rows.size());
  // Rows are moved out of the body into their stored form, so the body's rows are not read again
  // after this.
  for (Json& row : rows) {
    Prepared p;
    p.row = makeRow(storedForm(std::move(row)));
    // The identity key is computed once per row here, so the duplicate check under the lock does
    // not recompute it for the batch.
    p.key = rowIdentityKey(*p.row);
    p.name = cleanText(p.row->facts.name, 32);
    prepared.push_back(std::move(p));
  }

  MutexLock lock(mu);
  if (rejectClosedLocked(w, id.Name, "/share/push", ip)) return;
  // The snapshot is taken before the first change. fail restores it, so an error at any later step
  // undoes both the removals and the additions.
  auto snapshot = snapshotState();
  if (!snapshot.ok()) return writeInternal(w, snapshot.message());
  auto fail = [&](const std::string& text) REQUIRES(mu) {
    restoreState(*snapshot);
    writeInternal(w, text);
  };

  std::vector<Record>& list = state.Records[module];
  // Replace: the caller's earlier records of this label leave the list (the
  // others close up in order, in place), each leaving an "overwrite" version.
  size_t kept = 0;
  // The list is compacted in place. For example, [A(mine, label), B, C(mine, label), D] leaves
  // kept = 2 and the list [B, D], so replaced = 2.
  for (size_t i = 0; i < list.size(); ++i) {
    Record& rec = list[i];
    if (rec.CreatedBy == id.MemberID && rec.BatchLabel == label) {
      // The version is written before the record leaves the list. If it fails, fail restores the
      // snapshot, which also brings back records removed earlier in this loop.
      Status st =
          historyAdd(module, rec.Rid, id.MemberID, id.Name, "overwrite", rec.Row, std::nullopt);
      if (!st.ok()) return fail(st.message());
      recordLeaves(module, rec);
      continue;
    }
    // Records are moved only once a removal has opened a gap.
    if (kept != i) list[kept] = std::move(rec);
    ++kept;
  }
  const size_t replaced = list.size() - kept;
  list.resize(kept);
  list.reserve(kept + prepared.size());

  // All rows of one batch share one timestamp for both created and updated.
  const std::string at = nowISO();
  Json rids = Json::array();
  for (Prepared& p : prepared) {
    auto rid = randHex(8);
    // A failed rid draw restores the pool, which drops the records already appended.
    if (!rid.ok()) return fail(rid.message());
    Record rec;
    rec.Rid = *rid;
    rec.Module = module;
    rec.BatchLabel = label;
    rec.Row = p.row;
    rec.CreatedBy = id.MemberID;
    rec.CreatedByName = id.Name;
    rec.CreatedAt = at;
    rec.UpdatedAt = at;
    rids.push_back(rec.Rid);
    list.push_back(std::move(rec));
    // recordEnters is given the element in the list, not the moved-from local.
    recordEnters(module, list.back());
  }

  // The keys of the batch form the small set that the other uploaders' rows
  // are looked up in; keys are kept with the rows, which outlive this walk.
  std::unordered_set<std::string_view> batchKeys;
  for (const Prepared& p : prepared)
    if (!p.name.empty()) batchKeys.insert(p.key);
  std::unordered_set<std::string_view> othersKeys;
  for (const Record& rec : list) {
    // The caller's own rows, the new batch included, are skipped, as are records without a row.
    if (rec.CreatedBy == id.MemberID || !rec.Row) continue;
    auto hit = batchKeys.find(rowIdentityKey(*rec.Row));
    if (hit != batchKeys.end()) othersKeys.insert(*hit);
  }
  std::vector<std::string> matched;
  // Names are kept in batch order without repeats. Two matching rows both named 张三 count once.
  for (const Prepared& p : prepared) {
    if (p.name.empty() || !othersKeys.count(p.key)) continue;
    if (std::find(matched.begin(), matched.end(), p.name) == matched.end())
      matched.push_back(p.name);
  }

  // The save happens under the lock. If it fails, the snapshot undoes the whole batch.
  Status saved = saveState();
  if (!saved.ok()) return fail(saved.message());
  lock.unlock();

  Json warnings = Json::array();
  if (!matched.empty()) {
    std::string names;
    // With 7 matched names, the first 5 are joined by "、" and the count still reads 7.
    for (size_t i = 0; i < matched.size() && i < kNamesShown; ++i) {
      if (i) names += "、";
      names += matched[i];
    }
    warnings.push_back(
        std::to_string(matched.size()) + " 名学生（" + names +
        "）与本校其他老师上传的疑似同一人（同名同班）——已列入『查看全校』的待确认区，"
        "不会自动合并计入全校统计，请核对后处理（若确认是同一人重复上传，"
        "删除多余一条即可）");
  }
  // For example: "fitness 未命名批次 120 行（覆盖旧 3 行）".
  std::string detail = module + " " + label + " " + std::to_string(prepared.size()) +
                       " 行（覆盖旧 " + std::to_string(replaced) + " 行）";
  if (!matched.empty()) detail += "；疑似跨老师重复 " + std::to_string(matched.size()) + " 人";
  audit(id.Name, "push", "ok", detail, ip);
  writeJSON(w, 200,
            Json{{"ok", true},
                 {"accepted", prepared.size()},
                 {"rids", std::move(rids)},
                 {"replaced", replaced},
                 {"at", at},
                 {"warnings", std::move(warnings)}});
}
