#include "view/pull_view.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_map>

namespace {

RowView rowView(const Record& r) {
  RowView v;
  v.rid = r.Rid;
  v.batch_label = r.BatchLabel;
  v.row = r.Row;
  v.created_at = r.CreatedAt;
  v.updated_at = r.UpdatedAt;
  if (!r.ModifiedByName.empty()) v.modified_by_name = r.ModifiedByName;
  if (!r.ModifiedAt.empty()) v.modified_at = r.ModifiedAt;
  return v;
}

ModuleView buildModule(const std::string& module, const std::vector<Record>& records) {
  ModuleView mv;
  mv.total_rows = static_cast<long long>(records.size());

  // Uploaders in order of first appearance; the map's keys point into the
  // records, which outlive this function.
  std::unordered_map<std::string_view, size_t> byUploader;
  std::vector<size_t> uploaderOf(records.size());
  std::vector<size_t> rowCount;
  for (size_t k = 0; k < records.size(); ++k) {
    const Record& r = records[k];
    auto [it, fresh] = byUploader.try_emplace(r.CreatedBy, mv.by_uploader.size());
    if (fresh) {
      mv.by_uploader.push_back(UploaderView{r.CreatedBy, r.CreatedByName, {}, {}});
      rowCount.push_back(0);
    }
    uploaderOf[k] = it->second;
    ++rowCount[it->second];
  }
  for (size_t u = 0; u < mv.by_uploader.size(); ++u) mv.by_uploader[u].rows.reserve(rowCount[u]);

  for (size_t k = 0; k < records.size(); ++k) {
    const Record& r = records[k];
    UploaderView& u = mv.by_uploader[uploaderOf[k]];
    u.rows.push_back(rowView(r));
    // Rows of one batch usually come together, so look from the newest batch.
    auto b = std::find_if(u.batches.rbegin(), u.batches.rend(),
                          [&](const BatchInfo& x) { return x.batch_label == r.BatchLabel; });
    if (b == u.batches.rend()) {
      u.batches.push_back(BatchInfo{r.BatchLabel, 1, r.UpdatedAt});
    } else {
      ++b->n;
      if (r.UpdatedAt > b->last_at) b->last_at = r.UpdatedAt;
    }
  }
  for (UploaderView& u : mv.by_uploader)
    std::sort(u.batches.begin(), u.batches.end(),
              [](const BatchInfo& a, const BatchInfo& b) { return a.batch_label < b.batch_label; });
  // Equal names keep their first-seen order.
  std::stable_sort(mv.by_uploader.begin(), mv.by_uploader.end(),
                   [](const UploaderView& a, const UploaderView& b) { return a.name < b.name; });

  DedupResult d = dedupRecords(records);
  mv.class_summary = classSummary(module, d.counted);
  long long pendingRows = 0;
  for (const PendingGroup& g : d.pending) pendingRows += static_cast<long long>(g.rows.size());
  mv.dedup.counted_rows = static_cast<long long>(d.counted.size());
  mv.dedup.total_rows = mv.total_rows;
  mv.dedup.pending_rows = pendingRows;
  mv.dedup.pending_groups = static_cast<long long>(d.pending.size());
  mv.dedup.complete = pendingRows == 0;
  mv.dedup.pending = std::move(d.pending);
  return mv;
}

// ---------------------------------------------------------------- writing
// Each fixed record is written with its member names as literals, in their
// fixed order; `out` has been reserved for the whole view.

void writeInt(std::string& out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void writeOptText(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::writeString(out, *v);
  } else {
    out.append("null");
  }
}

template <class T, class F>
void writeList(std::string& out, const std::vector<T>& list, F each) {
  out.push_back('[');
  for (size_t k = 0; k < list.size(); ++k) {
    if (k) out.push_back(',');
    each(out, list[k]);
  }
  out.push_back(']');
}

void writeRowView(std::string& out, const RowView& r) {
  out.append("{\"rid\":");
  json::writeString(out, r.rid);
  out.append(",\"batch_label\":");
  json::writeString(out, r.batch_label);
  out.append(",\"row\":");
  if (r.row) {
    out.append(r.row->encoded);
  } else {
    out.append("null");
  }
  out.append(",\"created_at\":");
  json::writeString(out, r.created_at);
  out.append(",\"updated_at\":");
  json::writeString(out, r.updated_at);
  out.append(",\"modified_by_name\":");
  writeOptText(out, r.modified_by_name);
  out.append(",\"modified_at\":");
  writeOptText(out, r.modified_at);
  out.push_back('}');
}

void writeBatch(std::string& out, const BatchInfo& b) {
  out.append("{\"batch_label\":");
  json::writeString(out, b.batch_label);
  out.append(",\"n\":");
  writeInt(out, b.n);
  out.append(",\"last_at\":");
  json::writeString(out, b.last_at);
  out.push_back('}');
}

void writeUploader(std::string& out, const UploaderView& u) {
  out.append("{\"member_id\":");
  json::writeString(out, u.member_id);
  out.append(",\"name\":");
  json::writeString(out, u.name);
  out.append(",\"batches\":");
  writeList(out, u.batches, writeBatch);
  out.append(",\"rows\":");
  writeList(out, u.rows, writeRowView);
  out.push_back('}');
}

void writeClassSum(std::string& out, const ClassSum& c) {
  out.append("{\"class_text\":");
  json::writeString(out, c.class_text);
  out.append(",\"n\":");
  writeInt(out, c.n);
  out.append(",\"avg_score\":");
  if (c.avg_score) {
    json::writeNumber(out, *c.avg_score);
  } else {
    out.append("null");
  }
  out.append(",\"grades\":");
  if (c.grades) {
    out.push_back('{');
    bool first = true;
    for (const auto& [band, n] : *c.grades) {  // std::map: byte order of keys
      if (!first) out.push_back(',');
      first = false;
      json::writeString(out, band);
      out.push_back(':');
      writeInt(out, n);
    }
    out.push_back('}');
  } else {
    out.append("null");
  }
  out.push_back('}');
}

void writePendingRow(std::string& out, const PendingRow& r) {
  out.append("{\"rid\":");
  json::writeString(out, r.rid);
  out.append(",\"uploader\":");
  json::writeString(out, r.uploader);
  out.append(",\"name\":");
  json::writeString(out, r.name);
  out.append(",\"class_text\":");
  json::write(out, r.class_text);
  out.append(",\"gender\":");
  json::write(out, r.gender);
  out.append(",\"grade\":");
  json::write(out, r.grade);
  out.append(",\"batch_label\":");
  json::writeString(out, r.batch_label);
  out.push_back('}');
}

void writePendingGroup(std::string& out, const PendingGroup& g) {
  out.append("{\"key\":");
  json::writeString(out, g.key);
  out.append(",\"reason\":");
  json::writeString(out, g.reason);
  out.append(",\"rows\":");
  writeList(out, g.rows, writePendingRow);
  out.push_back('}');
}

void writeDroppedRow(std::string& out, const DroppedRow& d) {
  out.append("{\"rid\":");
  json::writeString(out, d.rid);
  out.append(",\"uploader\":");
  json::writeString(out, d.uploader);
  out.append(",\"batch_label\":");
  json::writeString(out, d.batch_label);
  out.append(",\"updated_at\":");
  json::writeString(out, d.updated_at);
  out.push_back('}');
}

void writeMergedGroup(std::string& out, const MergedGroup& m) {
  out.append("{\"key\":");
  json::writeString(out, m.key);
  out.append(",\"class_text\":");
  json::writeString(out, m.class_text);
  out.append(",\"name\":");
  json::writeString(out, m.name);
  out.append(",\"n\":");
  writeInt(out, m.n);
  out.append(",\"kept_rid\":");
  json::writeString(out, m.kept_rid);
  out.append(",\"kept_by_name\":");
  json::writeString(out, m.kept_by_name);
  out.append(",\"dropped\":");
  writeList(out, m.dropped, writeDroppedRow);
  out.push_back('}');
}

void writeDedup(std::string& out, const DedupReport& d) {
  out.append("{\"counted_rows\":");
  writeInt(out, d.counted_rows);
  out.append(",\"total_rows\":");
  writeInt(out, d.total_rows);
  out.append(",\"pending_rows\":");
  writeInt(out, d.pending_rows);
  out.append(",\"pending_groups\":");
  writeInt(out, d.pending_groups);
  out.append(d.complete ? ",\"complete\":true" : ",\"complete\":false");
  out.append(",\"merged\":");
  writeList(out, d.merged, writeMergedGroup);
  out.append(",\"pending\":");
  writeList(out, d.pending, writePendingGroup);
  out.push_back('}');
}

void writeModule(std::string& out, const ModuleView& m) {
  out.append("{\"by_uploader\":");
  writeList(out, m.by_uploader, writeUploader);
  out.append(",\"class_summary\":");
  writeList(out, m.class_summary, writeClassSum);
  out.append(",\"total_rows\":");
  writeInt(out, m.total_rows);
  out.append(",\"dedup\":");
  writeDedup(out, m.dedup);
  out.push_back('}');
}

// A close upper estimate of the encoded size (texts needing escapes may run
// over; the string then grows once more).
size_t sizeHint(const PullView& v) {
  size_t n = 128 + v.school_name.size();
  for (const auto& [name, m] : v.modules) {
    n += 256 + name.size();
    for (const UploaderView& u : m.by_uploader) {
      n += 64 + u.member_id.size() + u.name.size();
      n += u.batches.size() * 64;
      for (const BatchInfo& b : u.batches) n += b.batch_label.size() + b.last_at.size();
      for (const RowView& r : u.rows) {
        n += 112 + (r.row ? r.row->encoded.size() : 4) + r.rid.size() + r.batch_label.size() +
             r.created_at.size() + r.updated_at.size();
        n += r.modified_by_name ? r.modified_by_name->size() + 2 : 4;
        n += r.modified_at ? r.modified_at->size() + 2 : 4;
      }
    }
    for (const ClassSum& c : m.class_summary)
      n += 96 + c.class_text.size() + (c.grades ? c.grades->size() * 24 : 0);
    for (const PendingGroup& g : m.dedup.pending)
      n += 48 + g.key.size() + g.reason.size() + g.rows.size() * 256;
  }
  return n;
}

}  // namespace

PullView buildPullView(const std::map<std::string, std::vector<Record>>& records,
                       const std::string& schoolName, const std::string& module,
                       const std::string& generatedAt) {
  static const std::vector<Record> kNone;
  PullView v;
  v.ok = true;
  v.school_name = schoolName;
  std::vector<std::string> wanted;
  if (module.empty()) {
    wanted.assign(std::begin(kModules), std::end(kModules));
  } else {
    wanted.push_back(module);
  }
  for (const std::string& m : wanted) {
    auto it = records.find(m);
    v.modules[m] = buildModule(m, it == records.end() ? kNone : it->second);
  }
  v.generated_at = generatedAt;
  return v;
}

void encodePullView(std::string& out, const PullView& v) {
  out.reserve(out.size() + sizeHint(v));
  out.append(v.ok ? "{\"ok\":true" : "{\"ok\":false");
  out.append(",\"school_name\":");
  json::writeString(out, v.school_name);
  out.append(",\"generated_at\":");
  json::writeString(out, v.generated_at);
  out.append(",\"modules\":{");
  bool first = true;
  for (const auto& [name, m] : v.modules) {  // std::map: byte order of names
    if (!first) out.push_back(',');
    first = false;
    json::writeString(out, name);
    out.push_back(':');
    writeModule(out, m);
  }
  out.append("}}");
}
