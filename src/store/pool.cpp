#include "store/pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "store/util.h"

namespace {

bool whitelisted(std::string_view k) {
  return std::find(kRowWhitelist.begin(), kRowWhitelist.end(), k) != kRowWhitelist.end();
}

std::string_view rowBytes(const RowPtr& r) {
  return r ? std::string_view(r->encoded) : "null";
}

void encodeMember(std::string& out, const Member& m) {
  json::RecordWriter(out)
      .text("id", m.ID)
      .text("name", m.Name)
      .textIfSet("account_id", m.AccountID)
      .text("joined_at", m.JoinedAt)
      .boolean("kicked", m.Kicked)
      .textOrNull("kicked_at", m.KickedAt)
      .end();
}

void encodeRecord(std::string& out, const Record& r) {
  json::RecordWriter(out)
      .text("rid", r.Rid)
      .text("module", r.Module)
      .text("batch_label", r.BatchLabel)
      .raw("row", rowBytes(r.Row))
      .text("created_by", r.CreatedBy)
      .text("created_by_name", r.CreatedByName)
      .text("created_at", r.CreatedAt)
      .text("updated_at", r.UpdatedAt)
      .textIfSet("modified_by", r.ModifiedBy)
      .textIfSet("modified_by_name", r.ModifiedByName)
      .textIfSet("modified_at", r.ModifiedAt)
      .end();
}

// --- reading helpers

Status expectObject(const Json& v, const char* what) {
  if (v.is_object() || v.is_null()) return Status::OK();
  return Status::Error(std::string("json: cannot unmarshal into ") + what);
}

#define FH_TRY(expr)           \
  do {                         \
    Status _st = (expr);       \
    if (!_st.ok()) return _st; \
  } while (0)

Status bindRow(Json& obj, std::string_view field, RowPtr& out) {
  Json* v = json::fieldOf(obj, field);
  if (!v || v->is_null()) return Status::OK();
  if (!v->is_object())
    return Status::Error("json: cannot unmarshal into field " + std::string(field) +
                         " of type map");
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

bool isModule(std::string_view m) {
  return m == "fitness" || m == "final";
}

namespace {

std::string textOf(const Json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const Json* objectMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const auto& m = obj.get_ref<const Json::object_t&>();
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// Encodes an object member by member, exactly as json::write does, noting
// where the values of the members the view reads begin and end.
void encodeRowObject(Row& r, const Json::object_t& members) {
  std::string& out = r.encoded;
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    json::writeString(out, name);
    out.push_back(':');
    const size_t start = out.size();
    json::write(out, value);
    const RowSlice slice{static_cast<uint32_t>(start), static_cast<uint32_t>(out.size() - start)};
    if (name == "class_text") r.facts.classValue = slice;
    if (name == "gender") r.facts.genderValue = slice;
    if (name == "grade") r.facts.gradeValue = slice;
  }
  out.push_back('}');
}

}  // namespace

RowPtr makeRow(Json value) {
  auto r = std::make_shared<Row>();
  if (!value.is_object()) {
    r->encoded = json::dump(value);
    return r;
  }
  encodeRowObject(*r, value.get_ref<const Json::object_t&>());
  RowFacts& f = r->facts;
  f.name = textOf(objectMember(value, "name"));
  f.classText = textOf(objectMember(value, "class_text"));
  f.gender = textOf(objectMember(value, "gender"));
  const Json* total = objectMember(value, "total");
  const Json* national = total ? objectMember(*total, "national") : nullptr;
  if (national) {
    const Json* score = objectMember(*national, "score");
    if (score && score->is_number()) {
      f.hasNationalScore = true;
      f.nationalScore = json::numberOf(*score);
    }
    f.nationalGrade = textOf(objectMember(*national, "grade"));
  }
  const Json* totalScore = objectMember(value, "total_score");
  if (totalScore && totalScore->is_number()) {
    f.hasTotalScore = true;
    f.totalScore = json::numberOf(*totalScore);
  }
  return r;
}

Json rowValue(const Row& row) {
  auto v = json::parse(row.encoded);
  return v.ok() ? std::move(*v) : Json();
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
  json::writeList(out, *diff, [](std::string& o, const DiffItem& d) {
    json::RecordWriter(o).text("field", d.Field).value("old", d.Old).value("new", d.New).end();
  });
}

void encodeHistEntry(std::string& out, const HistEntry& h) {
  json::RecordWriter(out)
      .text("at", h.At)
      .text("hid", h.Hid)
      .text("module", h.Module)
      .text("rid", h.Rid)
      .text("by", h.By)
      .text("by_name", h.ByName)
      .text("action", h.Action)
      .raw("before", rowBytes(h.Before))
      .custom("diff", [&](std::string& o) { encodeDiff(o, h.Diff); })
      .end();
}

void encodeAuditEntry(std::string& out, const AuditEntry& a) {
  json::RecordWriter(out)
      .text("at", a.At)
      .text("ip", a.IP)
      .text("actor", a.Actor)
      .text("action", a.Action)
      .text("result", a.Result)
      .text("detail", a.Detail)
      .end();
}

namespace {

// The whole pool in the file's order; `record` and `hist` append one entry.
template <class AppendRecord, class AppendHist>
void encodePoolWith(std::string& out, const Pool& p, AppendRecord record, AppendHist hist) {
  json::RecordWriter w(out);
  w.integer("schema", p.Schema)
      .text("school_name", p.SchoolName)
      .text("school_key", p.SchoolKey)
      .text("admin_name", p.AdminName)
      .text("salt", p.Salt)
      .text("admin_pass", p.AdminPass)
      .text("join_pass", p.JoinPass)
      .boolean("closed", p.Closed)
      .custom("members", [&](std::string& o) { json::writeList(o, p.Members, encodeMember); })
      .custom("records", [&](std::string& o) {
        json::writeMap(o, p.Records, [&](std::string& o2, const std::vector<Record>& records) {
          json::writeList(o2, records, record);
        });
      });
  if (!p.History.empty())
    w.custom("history", [&](std::string& o) { json::writeList(o, p.History, hist); });
  if (!p.LeaderAccountIDs.empty())
    w.custom("leader_account_ids", [&](std::string& o) {
      json::writeList(o, p.LeaderAccountIDs,
                      [](std::string& o2, const std::string& id) { json::writeString(o2, id); });
    });
  w.text("created_at", p.CreatedAt).end();
}

// Builds the image of one save. What is encoded now goes into new buffers
// of about `chunkBytes` each, so that a large save never copies what it has
// written to grow a buffer; an entry the previous image holds is referenced
// where it is, and neighbouring references merge, so the unchanged stretches
// of a large pool stay a few long pieces.
class ImageWriter {
 public:
  ImageWriter(uint64_t save, const PoolImage* previous, size_t chunkBytes)
      : buf_(std::make_shared<std::string>()),
        previous_(previous),
        save_(save),
        chunkBytes_(std::max<size_t>(chunkBytes, 1)) {
    buf_->reserve(chunkBytes_);
  }

  // The pool's glue (brackets, names, commas) is appended here; it is always
  // the buffer being filled.
  std::string& out() { return *buf_; }

  template <class Entry, class Encode>
  void entry(const Entry& e, Encode encode) {
    if (previous_ && e.Saved.save == previous_->save && e.Saved.at) {
      cut();
      reuse(e.Saved.at, e.Saved.length);
      e.Saved.save = save_;
      reusedAny_ = true;
      return;
    }
    // An entry starts a new buffer when this one is nearly full, so buffers
    // seldom grow past their first size.
    if (buf_->size() + chunkBytes_ / 16 > chunkBytes_) nextChunk();
    const size_t start = buf_->size();
    encode(*buf_, e);
    // Where the bytes sit is known once the buffer stops growing.
    e.Saved = SavedSlice{save_, nullptr, buf_->size() - start};
    placed_.push_back({&e.Saved, chunks_.size(), start});
  }

  PoolImage finish() {
    cut();
    // The last buffer is often nearly empty (a save of one changed row); it
    // may live as long as that row, so it keeps only what it holds.
    if (buf_->capacity() > 2 * buf_->size() + 4096) buf_->shrink_to_fit();
    chunks_.push_back(buf_);
    PoolImage image;
    image.save = save_;
    for (const Piece& piece : pieces_) {
      const char* at = piece.reused ? piece.reused : chunks_[piece.chunk]->data() + piece.offset;
      image.pieces.emplace_back(at, piece.length);
      image.size += piece.length;
    }
    for (const Placed& p : placed_) p.slice->at = chunks_[p.chunk]->data() + p.offset;
    if (reusedAny_) keepReferencedBuffers(image);
    for (auto& chunk : chunks_)
      if (!chunk->empty()) image.buffers.push_back(std::move(chunk));
    for (const auto& b : image.buffers) image.held += b->size();
    return image;
  }

 private:
  struct Piece {
    const char* reused;  // null: `offset` is in chunk `chunk`
    size_t chunk;
    size_t offset;
    size_t length;
  };
  struct Placed {
    SavedSlice* slice;
    size_t chunk;
    size_t offset;
  };

  // Of the previous image's buffers, those that a reused piece points into:
  // a buffer whose entries have all changed is let go with the previous
  // image.
  void keepReferencedBuffers(PoolImage& image) const {
    struct Range {
      const char* begin;
      size_t index;
    };
    const auto& old = previous_->buffers;
    std::vector<Range> ranges;
    ranges.reserve(old.size());
    for (size_t i = 0; i < old.size(); ++i) ranges.push_back({old[i]->data(), i});
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::vector<bool> used(old.size(), false);
    for (const Piece& piece : pieces_) {
      if (!piece.reused) continue;
      auto after = std::upper_bound(
          ranges.begin(), ranges.end(), piece.reused,
          [](const char* at, const Range& r) { return std::less<const char*>()(at, r.begin); });
      if (after != ranges.begin()) used[std::prev(after)->index] = true;
    }
    for (size_t i = 0; i < old.size(); ++i)
      if (used[i]) image.buffers.push_back(old[i]);
  }

  // The filled buffer is set aside and `out()` continues in a fresh one.
  void nextChunk() {
    cut();
    chunks_.push_back(std::make_shared<std::string>(std::move(*buf_)));
    *buf_ = std::string();
    buf_->reserve(chunkBytes_);
    cutAt_ = 0;
  }

  // Ends the run of newly written bytes. A single byte (the comma between
  // entries) that already follows the previous reused piece extends that
  // piece instead. Reading that byte is safe: a buffer is a std::string, so
  // even at its end there is its terminating zero.
  void cut() {
    const size_t end = buf_->size();
    if (end == cutAt_) return;
    if (end - cutAt_ == 1 && !pieces_.empty() && pieces_.back().reused &&
        pieces_.back().reused[pieces_.back().length] == (*buf_)[cutAt_]) {
      ++pieces_.back().length;
      buf_->resize(cutAt_);
      return;
    }
    pieces_.push_back({nullptr, chunks_.size(), cutAt_, end - cutAt_});
    cutAt_ = end;
  }

  void reuse(const char* at, size_t length) {
    if (!pieces_.empty() && pieces_.back().reused &&
        pieces_.back().reused + pieces_.back().length == at) {
      pieces_.back().length += length;
      return;
    }
    pieces_.push_back({at, 0, 0, length});
  }

  // The buffer being filled; `out()` hands out this one object for the whole
  // save, and filled buffers move out of it into chunks_.
  std::shared_ptr<std::string> buf_;
  std::vector<std::shared_ptr<std::string>> chunks_;
  const PoolImage* previous_;
  const uint64_t save_;
  const size_t chunkBytes_;
  size_t cutAt_ = 0;
  bool reusedAny_ = false;
  std::vector<Piece> pieces_;
  std::vector<Placed> placed_;
};

}  // namespace

std::string PoolImage::bytes() const {
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

void encodePool(std::string& out, const Pool& p) {
  encodePoolWith(out, p, encodeRecord, encodeHistEntry);
}

PoolImage encodePoolImage(const Pool& p, const PoolImage* previous, uint64_t thisSave,
                          size_t chunkBytes) {
  // Buffers stay while an entry still points into them. Once they hold half
  // as much again as the file itself, everything is encoded afresh.
  if (previous && previous->held > previous->size + previous->size / 2) previous = nullptr;
  ImageWriter w(thisSave, previous, chunkBytes);
  encodePoolWith(
      w.out(), p, [&](std::string&, const Record& r) { w.entry(r, encodeRecord); },
      [&](std::string&, const HistEntry& h) { w.entry(h, encodeHistEntry); });
  return w.finish();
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
  if (!v.is_object() && !v.is_null())
    return Status::Error("json: cannot unmarshal into AuditEntry");
  FH_TRY(json::bindText(v, "at", a.At));
  FH_TRY(json::bindText(v, "ip", a.IP));
  FH_TRY(json::bindText(v, "actor", a.Actor));
  FH_TRY(json::bindText(v, "action", a.Action));
  FH_TRY(json::bindText(v, "result", a.Result));
  FH_TRY(json::bindText(v, "detail", a.Detail));
  return a;
}

namespace {

// The members of the pool before and after its records and history, in the
// order their errors are reported.
Status bindPoolHead(Json& v, Pool& p) {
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
  return Status::OK();
}

Status bindPoolTail(Json& v, Pool& p) {
  const Json* leaders = json::fieldOf(v, "leader_account_ids");
  if (leaders && !leaders->is_null()) {
    if (!leaders->is_array())
      return Status::Error("json: cannot unmarshal into field leader_account_ids");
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
  return Status::OK();
}

// Reads a plain pool file one record and one history entry at a time, so
// that loading a large pool never holds the whole file as one JSON tree. It
// gives up (nullopt) on anything out of the ordinary: a repeated member, a
// member name that differs from a known one only in letter case, a records
// object or list that is not one, an entry that does not decode, a value
// nested deeply enough to come near the reader's limit, or broken JSON. The caller
// then reads the file whole, which decides those cases as it always has.
class PieceReader {
 public:
  // With `marks`, an image whose one buffer holds `bytes`, each record and
  // history entry whose bytes are exactly its encoding is noted as saved in
  // that image, so that the next save writes it from there.
  explicit PieceReader(std::string_view bytes, const PoolImage* marks = nullptr)
      : s_(bytes), marks_(marks) {}

  std::optional<Pool> read() {
    Pool p;
    Json top = Json::object();
    bool sawRecords = false, sawHistory = false;
    if (!punct('{')) return std::nullopt;
    if (!punct('}')) {
      do {
        std::string key;
        if (!readKey(key)) return std::nullopt;
        if (key == "records" || key == "history") {
          bool& seen = key == "records" ? sawRecords : sawHistory;
          if (seen) return std::nullopt;
          seen = true;
          if (!(key == "records" ? readRecords(p) : readHistory(p))) return std::nullopt;
          continue;
        }
        if (sameLetters(key, "records") || sameLetters(key, "history") || top.contains(key))
          return std::nullopt;
        auto value = next();
        if (!value) return std::nullopt;
        top[key] = std::move(*value);
      } while (punct(','));
      if (!punct('}')) return std::nullopt;
    }
    skipSpace();
    if (pos_ != s_.size()) return std::nullopt;
    if (!bindPoolHead(top, p).ok() || !bindPoolTail(top, p).ok()) return std::nullopt;
    for (const char* m : kModules) p.Records[m];
    return p;
  }

 private:
  // A piece nested this deep is left to the whole-file reader, which counts
  // the levels of the file around it too. Only a piece at least twice as
  // long can nest so deep.
  static constexpr size_t kDeep = 4096;

  // The deepest nesting of brackets in a piece of valid JSON.
  static size_t nesting(std::string_view piece) {
    size_t depth = 0, most = 0;
    bool inText = false;
    for (size_t i = 0; i < piece.size(); ++i) {
      const char c = piece[i];
      if (inText) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inText = false;
        }
      } else if (c == '"') {
        inText = true;
      } else if (c == '[' || c == '{') {
        most = std::max(most, ++depth);
      } else if (c == ']' || c == '}') {
        --depth;
      }
    }
    return most;
  }

  static bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
      if (x != b[i]) return false;
    }
    return true;
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool punct(char c) {
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::optional<Json> next() {
    json::ParseOptions opts;
    opts.firstValueOnly = true;
    size_t used = 0;
    auto v = json::parse(s_.substr(pos_), opts, &used);
    if (!v.ok()) return std::nullopt;
    if (used >= 2 * kDeep && nesting(s_.substr(pos_, used)) >= kDeep) return std::nullopt;
    pos_ += used;
    return std::move(*v);
  }
  bool readKey(std::string& key) {
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    auto v = next();
    if (!v || !v->is_string() || !punct(':')) return false;
    key = v->get<std::string>();
    return true;
  }
  // `each` decodes one element of a list; false ends the reading.
  template <class Each>
  bool readList(Each&& each) {
    if (!punct('[')) return false;
    if (punct(']')) return true;
    do {
      skipSpace();
      const size_t start = pos_;
      auto e = next();
      if (!e || !each(*e, s_.substr(start, pos_ - start))) return false;
    } while (punct(','));
    return punct(']');
  }
  // Notes where the entry's bytes sit when they are what encoding it gives.
  template <class Entry, class Encode>
  void mark(const Entry& e, std::string_view bytes, Encode encode) {
    if (!marks_) return;
    scratch_.clear();
    encode(scratch_, e);
    if (scratch_ == bytes) e.Saved = SavedSlice{marks_->save, bytes.data(), bytes.size()};
  }
  bool readRecords(Pool& p) {
    if (!punct('{')) return false;
    if (punct('}')) return true;
    do {
      std::string module;
      if (!readKey(module) || p.Records.count(module)) return false;
      auto& dst = p.Records[module];
      bool ok = readList([&](Json& e, std::string_view bytes) {
        auto r = decodeRecord(e);
        if (!r.ok()) return false;
        mark(*r, bytes, encodeRecord);
        dst.push_back(std::move(*r));
        return true;
      });
      if (!ok) return false;
    } while (punct(','));
    return punct('}');
  }
  bool readHistory(Pool& p) {
    return readList([&](Json& e, std::string_view bytes) {
      auto h = decodeHistEntry(e);
      if (!h.ok()) return false;
      mark(*h, bytes, encodeHistEntry);
      p.History.push_back(std::move(*h));
      return true;
    });
  }

  std::string_view s_;
  size_t pos_ = 0;
  const PoolImage* marks_;
  std::string scratch_;
};

}  // namespace

uint64_t newSaveNumber() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

PoolImage imageOfFile(std::shared_ptr<const std::string> bytes) {
  PoolImage image;
  image.save = newSaveNumber();
  image.size = image.held = bytes->size();
  image.pieces.push_back(*bytes);
  image.buffers.push_back(std::move(bytes));
  return image;
}

Result<Pool> decodePool(std::string_view bytes, const PoolImage* marks) {
  if (auto p = PieceReader(bytes, marks).read()) return std::move(*p);
  auto parsed = json::parse(bytes);
  if (!parsed.ok()) return parsed.status();
  Json& v = *parsed;
  if (!v.is_object() && !v.is_null()) return Status::Error("json: cannot unmarshal into Pool");
  Pool p;
  FH_TRY(bindPoolHead(v, p));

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
  FH_TRY(bindPoolTail(v, p));
  return p;
}
