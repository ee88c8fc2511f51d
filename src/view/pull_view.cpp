/*
 * Builds the whole-school pull view and writes it as compact JSON. buildPullView makes one
 * ModuleView per wanted module, and buildModule groups the records by uploader and batch and takes
 * the class summary and pending counts from dedupRecords. The writers emit each record through
 * json::RecordWriter, and a RowSink decides whether a row's stored encoding is copied into the
 * text or noted with its offset. encodePullView yields one string; encodePullPieces yields the
 * text around the rows plus the rows' own encodings as separate pieces, all held by the returned
 * body.
 */
#include "view/pull_view.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace {

// An empty modifier name or time leaves its optional absent, so writeRowView emits null for it.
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
  // uploaderOf keeps each record's uploader index so the second pass needs no map lookup, and
  // rowCount lets each uploader's rows be reserved exactly.
  std::vector<size_t> uploaderOf(records.size());
  std::vector<size_t> rowCount;
  for (size_t k = 0; k < records.size(); ++k) {
    const Record& r = records[k];
    // try_emplace inserts only on an uploader's first record, with the next free index; creators
    // A, B, A give indices 0, 1, 0 and rowCount 2, 1.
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
    // A label this uploader has not shown yet starts a batch with n 1 and this row's updated_at;
    // otherwise n grows and last_at keeps the greater updated_at by string comparison.
    if (b == u.batches.rend()) {
      u.batches.push_back(BatchInfo{r.BatchLabel, 1, r.UpdatedAt});
    } else {
      ++b->n;
      if (r.UpdatedAt > b->last_at) b->last_at = r.UpdatedAt;
    }
  }
  // Batches are sorted by label only once all counting is done, since the search above scans them
  // in the order they were appended.
  for (UploaderView& u : mv.by_uploader)
    std::sort(u.batches.begin(), u.batches.end(),
              [](const BatchInfo& a, const BatchInfo& b) { return a.batch_label < b.batch_label; });
  // Equal names keep their first-seen order.
  std::stable_sort(mv.by_uploader.begin(), mv.by_uploader.end(),
                   [](const UploaderView& a, const UploaderView& b) { return a.name < b.name; });

  // Only the counted rows feed the class summary, while total_rows counts every record. complete
  // is true exactly when the pending groups hold no rows; one pending group of 2 rows gives
  // pending_groups 1, pending_rows 2, complete false.
  DedupResult d = dedupRecords(records);
  mv.class_summary = classSummary(module, d.counted);
  long long pendingRows = 0;
  for (const PendingGroup& g : d.pending) pendingRows += static_cast<long long>(g.rows.size());
  mv.dedup.counted_rows = static_cast<long long>(d.counted.size());
  mv.dedup.total_rows = mv.total_rows;
  mv.dedup.pending_rows = pendingRows;
  mv.dedup.pending_groups = static_cast<long long>(d.pending.size());
  mv.dedup.complete = pendingRows == 0;
  // Moved only after its rows have been counted above.
  mv.dedup.pending = std::move(d.pending);
  return mv;
}

// ---------------------------------------------------------------- writing
// Each fixed record is written with its members in their fixed order; `out`
// has been reserved for the whole view.

// Where each row's encoding goes: into the text, or, when `spliced` is set,
// noted with the place in the text where it belongs.
struct RowSink {
  // Null means every row is written inline; encodePullPieces points it at a vector that gathers
  // (offset in out, row) pairs in writing order.
  std::vector<std::pair<size_t, RowPtr>>* spliced = nullptr;

  // A missing row is written as null in both modes, so it never becomes a splice point.
  void put(std::string& out, const RowPtr& row) const {
    if (!row) {
      out += "null";
    } else if (spliced) {
      spliced->emplace_back(out.size(), row);
    } else {
      out += row->encoded;
    }
  }
};

// The row member goes through the sink, so when splicing the text holds nothing where the row
// belongs and its bytes are inserted there later.
void writeRowView(std::string& out, const RowView& r, const RowSink& rows) {
  json::RecordWriter(out)
      .text("rid", r.rid)
      .text("batch_label", r.batch_label)
      .custom("row", [&](std::string& o) { rows.put(o, r.row); })
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at)
      .textOrNull("modified_by_name", r.modified_by_name)
      .textOrNull("modified_at", r.modified_at)
      .end();
}

void writeBatch(std::string& out, const BatchInfo& b) {
  json::RecordWriter(out)
      .text("batch_label", b.batch_label)
      .integer("n", b.n)
      .text("last_at", b.last_at)
      .end();
}

void writeUploader(std::string& out, const UploaderView& u, const RowSink& rows) {
  json::RecordWriter(out)
      .text("member_id", u.member_id)
      .text("name", u.name)
      .custom("batches", [&](std::string& o) { json::writeList(o, u.batches, writeBatch); })
      .custom("rows",
              [&](std::string& o) {
                json::writeList(o, u.rows, [&](std::string& o2, const RowView& r) {
                  writeRowView(o2, r, rows);
                });
              })
      .end();
}

// An absent average or grade map is written as raw null; each grade count is written through a
// Json integer.
void writeClassSum(std::string& out, const ClassSum& c) {
  json::RecordWriter w(out);
  w.text("class_text", c.class_text).integer("n", c.n);
  if (c.avg_score) {
    w.custom("avg_score", [&](std::string& o) { json::writeNumber(o, *c.avg_score); });
  } else {
    w.raw("avg_score", "null");
  }
  if (c.grades) {
    w.custom("grades", [&](std::string& o) {
      json::writeMap(o, *c.grades, [](std::string& o2, long long n) { json::write(o2, Json(n)); });
    });
  } else {
    w.raw("grades", "null");
  }
  w.end();
}

void writePendingRow(std::string& out, const PendingRow& r) {
  json::RecordWriter(out)
      .text("rid", r.rid)
      .text("uploader", r.uploader)
      .text("name", r.name)
      .value("class_text", r.class_text)
      .value("gender", r.gender)
      .value("grade", r.grade)
      .text("batch_label", r.batch_label)
      .end();
}

void writePendingGroup(std::string& out, const PendingGroup& g) {
  json::RecordWriter(out)
      .text("key", g.key)
      .text("reason", g.reason)
      .custom("rows", [&](std::string& o) { json::writeList(o, g.rows, writePendingRow); })
      .end();
}

void writeDroppedRow(std::string& out, const DroppedRow& d) {
  json::RecordWriter(out)
      .text("rid", d.rid)
      .text("uploader", d.uploader)
      .text("batch_label", d.batch_label)
      .text("updated_at", d.updated_at)
      .end();
}

void writeMergedGroup(std::string& out, const MergedGroup& m) {
  json::RecordWriter(out)
      .text("key", m.key)
      .text("class_text", m.class_text)
      .text("name", m.name)
      .integer("n", m.n)
      .text("kept_rid", m.kept_rid)
      .text("kept_by_name", m.kept_by_name)
      .custom("dropped", [&](std::string& o) { json::writeList(o, m.dropped, writeDroppedRow); })
      .end();
}

void writeDedup(std::string& out, const DedupReport& d) {
  json::RecordWriter(out)
      .integer("counted_rows", d.counted_rows)
      .integer("total_rows", d.total_rows)
      .integer("pending_rows", d.pending_rows)
      .integer("pending_groups", d.pending_groups)
      .boolean("complete", d.complete)
      .custom("merged", [&](std::string& o) { json::writeList(o, d.merged, writeMergedGroup); })
      .custom("pending", [&](std::string& o) { json::writeList(o, d.pending, writePendingGroup); })
      .end();
}

void writeModule(std::string& out, const ModuleView& m, const RowSink& rows) {
  json::RecordWriter(out)
      .custom("by_uploader",
              [&](std::string& o) {
                json::writeList(o, m.by_uploader, [&](std::string& o2, const UploaderView& u) {
                  writeUploader(o2, u, rows);
                });
              })
      .custom("class_summary",
              [&](std::string& o) { json::writeList(o, m.class_summary, writeClassSum); })
      .integer("total_rows", m.total_rows)
      .custom("dedup", [&](std::string& o) { writeDedup(o, m.dedup); })
      .end();
}

// A close upper estimate of the encoded size, with or without the rows' own
// encodings (texts needing escapes may run over; the string then grows once
// more).
size_t sizeHint(const PullView& v, bool withRows) {
  size_t n = 128 + v.school_name.size();
  for (const auto& [name, m] : v.modules) {
    n += 256 + name.size();
    for (const UploaderView& u : m.by_uploader) {
      n += 64 + u.member_id.size() + u.name.size();
      n += u.batches.size() * 64;
      for (const BatchInfo& b : u.batches) n += b.batch_label.size() + b.last_at.size();
      for (const RowView& r : u.rows) {
        // Without rows, each row is counted as 4 bytes, the length of null, since its encoding
        // becomes a separate piece; a row with a 300-byte encoding adds 112 + 300 plus its field
        // lengths with rows, 112 + 4 plus them without.
        n += 112 + (r.row && withRows ? r.row->encoded.size() : 4) + r.rid.size() +
             r.batch_label.size() + r.created_at.size() + r.updated_at.size();
        // An absent text counts 4 bytes for null, a present one its length plus 2 for the quotes.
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
  // A module with no list in records builds from this empty one; being static, the reference stays
  // valid for buildModule.
  static const std::vector<Record> kNone;
  PullView v;
  v.ok = true;
  v.school_name = schoolName;
  std::vector<std::string> wanted;
  // An empty module means every name in kModules; otherwise only the given name, even when records
  // has no list for it.
  if (module.empty()) {
    wanted.assign(std::begin(kModules), std::end(kModules));
  } else {
    wanted.push_back(module);
  }
  for (const std::string& m : wanted) {
    auto it = records.find(m);
    // v.modules is a std::map, so modules come out in name order whatever order kModules lists
    // them in.
    v.modules[m] = buildModule(m, it == records.end() ? kNone : it->second);
  }
  v.generated_at = generatedAt;
  return v;
}

namespace {

void encode(std::string& out, const PullView& v, const RowSink& rows) {
  json::RecordWriter(out)
      .boolean("ok", v.ok)
      .text("school_name", v.school_name)
      .text("generated_at", v.generated_at)
      .custom("modules",
              [&](std::string& o) {
                json::writeMap(o, v.modules, [&](std::string& o2, const ModuleView& m) {
                  writeModule(o2, m, rows);
                });
              })
      .end();
}

// The text around the rows, and the rows it holds.
struct PullPieces {
  std::string glue;
  std::vector<RowPtr> rows;
};

}  // namespace

void encodePullView(std::string& out, const PullView& v) {
  // Reserves room for the full size including the rows' encodings, on top of whatever out already
  // holds.
  out.reserve(out.size() + sizeHint(v, true));
  encode(out, v, RowSink{});
}

BodyPieces encodePullPieces(const PullView& v) {
  auto held = std::make_shared<PullPieces>();
  std::vector<std::pair<size_t, RowPtr>> spliced;
  // Counts every row, null ones included though they add no splice, so the reserve is an upper
  // bound.
  size_t rowCount = 0;
  for (const auto& [name, m] : v.modules)
    for (const UploaderView& u : m.by_uploader) rowCount += u.rows.size();
  spliced.reserve(rowCount);
  // The glue leaves the rows' encodings out, so the hint counts only 4 bytes per row.
  held->glue.reserve(sizeHint(v, false));
  encode(held->glue, v, RowSink{&spliced});

  // The glue is complete and never changes again: the pieces may point into it.
  const std::string_view glue = held->glue;
  BodyPieces body;
  body.pieces.reserve(2 * spliced.size() + 1);
  held->rows.reserve(spliced.size());
  size_t at = 0;
  // Empty pieces, such as a zero-length gap between two splice points, are skipped; size is the
  // sum of the pieces kept.
  auto add = [&body](std::string_view piece) {
    if (piece.empty()) return;
    body.pieces.push_back(piece);
    body.size += piece.size();
  };
  // Offsets rise in writing order: each step adds the glue from the last offset to this one, then
  // the row's bytes, and keeps the row in held->rows because the piece points into row->encoded.
  // Glue of 100 bytes with rows at 10 and 40 yields glue[0,10), row 1, glue[10,40), row 2,
  // glue[40,100).
  for (auto& [offset, row] : spliced) {
    add(glue.substr(at, offset - at));
    add(row->encoded);
    held->rows.push_back(std::move(row));
    at = offset;
  }
  add(glue.substr(at));
  body.holds = std::move(held);
  return body;
}
