#include "store/pool.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "store/util.h"

namespace {

bool whitelisted(std::string_view k) {
  return std::find(kRowWhitelist.begin(), kRowWhitelist.end(), k) != kRowWhitelist.end();
}

// --- writing helpers: each appends `"name":value` with a leading comma
// unless it is the first member.

void key(std::string& out, std::string_view name, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(name);  // our own member names need no escaping
  out.append("\":");
}

void text(std::string& out, std::string_view name, std::string_view v, bool& first) {
  key(out, name, first);
  json::writeString(out, v);
}

void optText(std::string& out, std::string_view name, std::string_view v, bool& first) {
  if (!v.empty()) text(out, name, v, first);
}

void row(std::string& out, const RowPtr& r) {
  if (r) {
    out.append(r->encoded);
  } else {
    out.append("null");
  }
}

void encodeMember(std::string& out, const Member& m) {
  bool first = true;
  out.push_back('{');
  text(out, "id", m.ID, first);
  text(out, "name", m.Name, first);
  optText(out, "account_id", m.AccountID, first);
  text(out, "joined_at", m.JoinedAt, first);
  key(out, "kicked", first);
  out.append(m.Kicked ? "true" : "false");
  key(out, "kicked_at", first);
  if (m.KickedAt) {
    json::writeString(out, *m.KickedAt);
  } else {
    out.append("null");
  }
  out.push_back('}');
}

void encodeRecord(std::string& out, const Record& r) {
  bool first = true;
  out.push_back('{');
  text(out, "rid", r.Rid, first);
  text(out, "module", r.Module, first);
  text(out, "batch_label", r.BatchLabel, first);
  key(out, "row", first);
  row(out, r.Row);
  text(out, "created_by", r.CreatedBy, first);
  text(out, "created_by_name", r.CreatedByName, first);
  text(out, "created_at", r.CreatedAt, first);
  text(out, "updated_at", r.UpdatedAt, first);
  optText(out, "modified_by", r.ModifiedBy, first);
  optText(out, "modified_by_name", r.ModifiedByName, first);
  optText(out, "modified_at", r.ModifiedAt, first);
  out.push_back('}');
}

// --- reading helpers

Status expectObject(const Json& v, const char* what) {
  if (v.is_object() || v.is_null()) return Status::OK();
  return Status::Error(std::string("json: cannot unmarshal into ") + what);
}

#define FH_TRY(expr)                  \
  do {                                \
    Status _st = (expr);              \
    if (!_st.ok()) return _st;        \
  } while (0)

Status bindRow(Json& obj, std::string_view field, RowPtr& out) {
  Json* v = json::fieldOf(obj, field);
  if (!v || v->is_null()) return Status::OK();
  if (!v->is_object()) return Status::Error("json: cannot unmarshal into field " +
                                            std::string(field) + " of type map");
  out = makeRow(std::move(*v));
  return Status::OK();
}

Result<Member> decodeMember(const Json& v) {
  Member m;
  FH_TRY(expectObject(v, "Member"));
  FH_TRY(json::bindText(v, "id", m.ID));
  FH_TRY(json::bindText(v, "name", m.Name));
  FH_TRY(json::bindText(v, "account_id", m.AccountID));
  FH_TRY(json::bindText(v, "joined_at", m.JoinedAt));
  FH_TRY(json::bindBool(v, "kicked", m.Kicked));
  const Json* k = json::fieldOf(v, "kicked_at");
  if (k && !k->is_null()) {
    if (!k->is_string()) return Status::Error("json: cannot unmarshal into field kicked_at");
    m.KickedAt = k->get<std::string>();
  }
  return m;
}

Result<Record> decodeRecord(Json& v) {
  Record r;
  FH_TRY(expectObject(v, "Record"));
  FH_TRY(json::bindText(v, "rid", r.Rid));
  FH_TRY(json::bindText(v, "module", r.Module));
  FH_TRY(json::bindText(v, "batch_label", r.BatchLabel));
  FH_TRY(bindRow(v, "row", r.Row));
  FH_TRY(json::bindText(v, "created_by", r.CreatedBy));
  FH_TRY(json::bindText(v, "created_by_name", r.CreatedByName));
  FH_TRY(json::bindText(v, "created_at", r.CreatedAt));
  FH_TRY(json::bindText(v, "updated_at", r.UpdatedAt));
  FH_TRY(json::bindText(v, "modified_by", r.ModifiedBy));
  FH_TRY(json::bindText(v, "modified_by_name", r.ModifiedByName));
  FH_TRY(json::bindText(v, "modified_at", r.ModifiedAt));
  return r;
}

Status decodeList(Json* list, const char* what) {
  if (list && !list->is_null() && !list->is_array())
    return Status::Error(std::string("json: cannot unmarshal into ") + what);
  return Status::OK();
}

}  // namespace

bool isModule(std::string_view m) { return m == "fitness" || m == "final"; }

RowPtr makeRow(Json value) {
  auto r = std::make_shared<Row>();
  r->value = std::move(value);
  r->encoded = json::dump(r->value);
  return r;
}

Json storedForm(Json row) {
  Json out = Json::object();
  if (!row.is_object()) return out;
  auto& src = row.get_ref<Json::object_t&>();
  auto& dst = out.get_ref<Json::object_t&>();
  for (auto& [k, v] : src)
    if (!v.is_null() && whitelisted(k)) dst.emplace(k, std::move(v));
  return out;
}

Result<Pool> newPool(const std::string& schoolName, const std::string& schoolKey,
                     const std::string& adminName, const std::string& adminPass,
                     const std::string& joinPass) {
  auto salt = randHex(16);
  if (!salt.ok()) return salt.status();
  Pool p;
  p.Schema = 1;
  p.SchoolName = schoolName;
  p.SchoolKey = schoolKey;
  p.AdminName = adminName;
  p.Salt = *salt;
  p.AdminPass = hashPass(p.Salt, adminPass);
  p.JoinPass = hashPass(p.Salt, joinPass);
  for (const char* m : kModules) p.Records[m];
  p.CreatedAt = nowISO();
  return p;
}

void encodeDiff(std::string& out, const std::optional<std::vector<DiffItem>>& diff) {
  if (!diff) {
    out.append("null");
    return;
  }
  out.push_back('[');
  bool firstItem = true;
  for (const DiffItem& d : *diff) {
    if (!firstItem) out.push_back(',');
    firstItem = false;
    bool first = true;
    out.push_back('{');
    text(out, "field", d.Field, first);
    key(out, "old", first);
    json::write(out, d.Old);
    key(out, "new", first);
    json::write(out, d.New);
    out.push_back('}');
  }
  out.push_back(']');
}

void encodeHistEntry(std::string& out, const HistEntry& h) {
  bool first = true;
  out.push_back('{');
  text(out, "at", h.At, first);
  text(out, "hid", h.Hid, first);
  text(out, "module", h.Module, first);
  text(out, "rid", h.Rid, first);
  text(out, "by", h.By, first);
  text(out, "by_name", h.ByName, first);
  text(out, "action", h.Action, first);
  key(out, "before", first);
  row(out, h.Before);
  key(out, "diff", first);
  encodeDiff(out, h.Diff);
  out.push_back('}');
}

void encodeAuditEntry(std::string& out, const AuditEntry& a) {
  bool first = true;
  out.push_back('{');
  text(out, "at", a.At, first);
  text(out, "ip", a.IP, first);
  text(out, "actor", a.Actor, first);
  text(out, "action", a.Action, first);
  text(out, "result", a.Result, first);
  text(out, "detail", a.Detail, first);
  out.push_back('}');
}

void encodePool(std::string& out, const Pool& p) {
  bool first = true;
  out.push_back('{');
  key(out, "schema", first);
  json::write(out, Json(p.Schema));
  text(out, "school_name", p.SchoolName, first);
  text(out, "school_key", p.SchoolKey, first);
  text(out, "admin_name", p.AdminName, first);
  text(out, "salt", p.Salt, first);
  text(out, "admin_pass", p.AdminPass, first);
  text(out, "join_pass", p.JoinPass, first);
  key(out, "closed", first);
  out.append(p.Closed ? "true" : "false");
  key(out, "members", first);
  out.push_back('[');
  for (size_t i = 0; i < p.Members.size(); ++i) {
    if (i) out.push_back(',');
    encodeMember(out, p.Members[i]);
  }
  out.push_back(']');
  key(out, "records", first);
  out.push_back('{');
  bool firstModule = true;
  for (const auto& [module, records] : p.Records) {  // std::map: byte order
    if (!firstModule) out.push_back(',');
    firstModule = false;
    json::writeString(out, module);
    out.append(":[");
    for (size_t i = 0; i < records.size(); ++i) {
      if (i) out.push_back(',');
      encodeRecord(out, records[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  if (!p.History.empty()) {
    key(out, "history", first);
    out.push_back('[');
    for (size_t i = 0; i < p.History.size(); ++i) {
      if (i) out.push_back(',');
      encodeHistEntry(out, p.History[i]);
    }
    out.push_back(']');
  }
  if (!p.LeaderAccountIDs.empty()) {
    key(out, "leader_account_ids", first);
    out.push_back('[');
    for (size_t i = 0; i < p.LeaderAccountIDs.size(); ++i) {
      if (i) out.push_back(',');
      json::writeString(out, p.LeaderAccountIDs[i]);
    }
    out.push_back(']');
  }
  text(out, "created_at", p.CreatedAt, first);
  out.push_back('}');
}

std::string encodePool(const Pool& p) {
  std::string out;
  encodePool(out, p);
  return out;
}

Result<HistEntry> decodeHistEntry(Json& v) {
  HistEntry h;
  if (!v.is_object() && !v.is_null()) return Status::Error("json: cannot unmarshal into HistEntry");
  FH_TRY(json::bindText(v, "at", h.At));
  FH_TRY(json::bindText(v, "hid", h.Hid));
  FH_TRY(json::bindText(v, "module", h.Module));
  FH_TRY(json::bindText(v, "rid", h.Rid));
  FH_TRY(json::bindText(v, "by", h.By));
  FH_TRY(json::bindText(v, "by_name", h.ByName));
  FH_TRY(json::bindText(v, "action", h.Action));
  FH_TRY(bindRow(v, "before", h.Before));
  const Json* d = json::fieldOf(v, "diff");
  if (d && !d->is_null()) {
    if (!d->is_array()) return Status::Error("json: cannot unmarshal into field diff");
    std::vector<DiffItem> items;
    for (const Json& e : *d) {
      DiffItem item;
      if (!e.is_object() && !e.is_null()) return Status::Error("json: cannot unmarshal DiffItem");
      FH_TRY(json::bindText(e, "field", item.Field));
      if (const Json* o = json::fieldOf(e, "old")) item.Old = *o;
      if (const Json* n = json::fieldOf(e, "new")) item.New = *n;
      items.push_back(std::move(item));
    }
    h.Diff = std::move(items);
  }
  return h;
}

Result<AuditEntry> decodeAuditEntry(const Json& v) {
  AuditEntry a;
  if (!v.is_object() && !v.is_null()) return Status::Error("json: cannot unmarshal into AuditEntry");
  FH_TRY(json::bindText(v, "at", a.At));
  FH_TRY(json::bindText(v, "ip", a.IP));
  FH_TRY(json::bindText(v, "actor", a.Actor));
  FH_TRY(json::bindText(v, "action", a.Action));
  FH_TRY(json::bindText(v, "result", a.Result));
  FH_TRY(json::bindText(v, "detail", a.Detail));
  return a;
}

Result<Pool> decodePool(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed.ok()) return parsed.status();
  Json& v = *parsed;
  if (!v.is_object() && !v.is_null()) return Status::Error("json: cannot unmarshal into Pool");
  Pool p;
  FH_TRY(json::bindInt(v, "schema", p.Schema));
  FH_TRY(json::bindText(v, "school_name", p.SchoolName));
  FH_TRY(json::bindText(v, "school_key", p.SchoolKey));
  FH_TRY(json::bindText(v, "admin_name", p.AdminName));
  FH_TRY(json::bindText(v, "salt", p.Salt));
  FH_TRY(json::bindText(v, "admin_pass", p.AdminPass));
  FH_TRY(json::bindText(v, "join_pass", p.JoinPass));
  FH_TRY(json::bindBool(v, "closed", p.Closed));

  Json* members = json::fieldOf(v, "members");
  FH_TRY(decodeList(members, "field members"));
  if (members && members->is_array()) {
    for (const Json& e : *members) {
      auto m = decodeMember(e);
      if (!m.ok()) return m.status();
      p.Members.push_back(std::move(*m));
    }
  }

  Json* records = json::fieldOf(v, "records");
  if (records && !records->is_null()) {
    if (!records->is_object()) return Status::Error("json: cannot unmarshal into field records");
    for (auto& [module, list] : records->get_ref<Json::object_t&>()) {
      FH_TRY(decodeList(&list, "records list"));
      auto& dst = p.Records[module];
      if (!list.is_array()) continue;
      dst.reserve(list.size());
      for (Json& e : list) {
        auto r = decodeRecord(e);
        if (!r.ok()) return r.status();
        dst.push_back(std::move(*r));
      }
    }
  }
  for (const char* m : kModules) p.Records[m];  // a missing list reads as empty

  Json* history = json::fieldOf(v, "history");
  FH_TRY(decodeList(history, "field history"));
  if (history && history->is_array()) {
    p.History.reserve(history->size());
    for (Json& e : *history) {
      auto h = decodeHistEntry(e);
      if (!h.ok()) return h.status();
      p.History.push_back(std::move(*h));
    }
  }

  const Json* leaders = json::fieldOf(v, "leader_account_ids");
  if (leaders && !leaders->is_null()) {
    if (!leaders->is_array()) return Status::Error("json: cannot unmarshal into field leader_account_ids");
    for (const Json& e : *leaders) {
      if (e.is_null()) {
        p.LeaderAccountIDs.emplace_back();
        continue;
      }
      if (!e.is_string()) return Status::Error("json: cannot unmarshal into leader_account_ids");
      p.LeaderAccountIDs.push_back(e.get<std::string>());
    }
  }
  FH_TRY(json::bindText(v, "created_at", p.CreatedAt));
  return p;
}
