// The pool: the one piece of persistent state, kept in memory and written
// whole to pool.json after every change. These are plain records; the server
// owns exactly one Pool and changes it only under its mutex.
//
// Rows are immutable once stored. A Row holds the row's compact encoding and
// the few members the whole-school view reads, both made once; records, history entries and pull
// views share a Row through RowPtr, and every change to a record's row puts a new Row in place.
// That is what lets a view built under the mutex be written out after the
// mutex is released, and what keeps saving a large pool cheap.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "platform/status.h"

// The only top-level members a stored row may have.
inline constexpr std::array<std::string_view, 10> kRowWhitelist = {
    "name",  "gender", "grade",  "class_text", "class_no",
    "items", "total",  "scores", "raws",       "total_score"};

// Module names, in the order every walk over all modules takes.
inline constexpr const char* kModules[] = {"fitness", "final"};
bool isModule(std::string_view m);

// Where one member's value sits inside Row::encoded; length 0 when the row
// has no such member.
struct RowSlice {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The few members of a row that keys, duplicates and the class summary read,
// taken out once when the row is made. Texts are as stored (not cleaned) and
// empty when the member is absent or not a JSON text.
struct RowFacts {
  std::string name;
  std::string classText;
  std::string gender;
  // The stored values of class_text, gender and grade, as the duplicate
  // report shows them.
  RowSlice classValue, genderValue, gradeValue;
  // total.national.score / .grade (fitness) and total_score (final).
  bool hasNationalScore = false;
  double nationalScore = 0;
  std::string nationalGrade;
  bool hasTotalScore = false;
  double totalScore = 0;
};

// A stored row in compact form: its encoding, which is what files and
// answers carry, plus the facts the whole-school view needs. The general
// value is rebuilt from the encoding only by the rare callers that need it
// (a row diff, a revert).
struct Row {
  std::string encoded;  // json::dump of the row, made when the Row is made
  RowFacts facts;
  // The row's identity key and whether its class text is non-empty, filled
  // in once by the first caller that needs them (the key rules belong to the
  // whole-school view; see view/keys.h).
  mutable std::once_flag keyOnce;
  mutable std::string key;
  mutable bool hasClass = false;

  std::string_view slice(RowSlice s) const {
    return std::string_view(encoded).substr(s.offset, s.length);
  }
};
using RowPtr = std::shared_ptr<const Row>;

// Makes an immutable Row from a value (moved in; only its encoding and facts
// are kept).
RowPtr makeRow(Json value);
// The row's value, decoded again from its encoding.
Json rowValue(const Row& row);

// Where an entry's bytes sit in the image of one save (see PoolImage). The
// next save writes them from there instead of encoding the entry again; an
// entry that changes drops its slice.
struct SavedSlice {
  uint64_t save = 0;  // the save whose image holds the bytes; 0 for none
  const char* at = nullptr;
  size_t length = 0;
};

struct Member {
  std::string ID;
  std::string Name;
  std::string AccountID;  // left out of the file when empty
  std::string JoinedAt;
  bool Kicked = false;
  std::optional<std::string> KickedAt;  // written as null while unset
};

struct Record {
  std::string Rid;
  std::string Module;
  std::string BatchLabel;
  RowPtr Row;  // null only for a hand-written file that says "row": null
  std::string CreatedBy;
  std::string CreatedByName;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string ModifiedBy;      // the three modification fields are left out
  std::string ModifiedByName;  // of the file while empty
  std::string ModifiedAt;
  // Reset by whoever changes a field above.
  mutable SavedSlice Saved;
};

// One changed leaf of a row.
struct DiffItem {
  std::string Field;
  Json Old;
  Json New;
};

// One version of a row: the row as it was just before a change.
struct HistEntry {
  std::string At;
  std::string Hid;
  std::string Module;
  std::string Rid;
  std::string By;
  std::string ByName;
  std::string Action;                         // overwrite, update, delete, revert
  RowPtr Before;                              // null when absent
  std::optional<std::vector<DiffItem>> Diff;  // null for overwrite and delete
  mutable SavedSlice Saved;                   // entries never change once made
};

struct AuditEntry {
  std::string At;
  std::string IP;
  std::string Actor;
  std::string Action;
  std::string Result;
  std::string Detail;
};

struct Pool {
  long long Schema = 0;
  std::string SchoolName;
  std::string SchoolKey;
  std::string AdminName;
  std::string Salt;
  std::string AdminPass;
  std::string JoinPass;
  bool Closed = false;
  std::vector<Member> Members;
  // Module name to its records in upload order. Loading supplies an empty
  // list for each known module, so writers can rely on both being present.
  std::map<std::string, std::vector<Record>> Records;
  std::vector<HistEntry> History;
  std::vector<std::string> LeaderAccountIDs;
  std::string CreatedAt;
};

// A new pool; the caller has cleaned and validated the five texts. Fails only
// when the secure random source does.
Result<Pool> newPool(const std::string& schoolName, const std::string& schoolKey,
                     const std::string& adminName, const std::string& adminPass,
                     const std::string& joinPass);

// pool.json: compact, members in the documented order, optional members left
// out when empty.
void encodePool(std::string& out, const Pool& p);
std::string encodePool(const Pool& p);

// The bytes of one save of pool.json, as pieces in file order. The pieces
// point into the buffers held here: the one that save encoded its changed
// parts into, and those of earlier saves whose entries it took unchanged.
struct PoolImage {
  uint64_t save = 0;
  std::vector<std::shared_ptr<const std::string>> buffers;
  std::vector<std::string_view> pieces;
  size_t size = 0;  // the file's length
  size_t held = 0;  // bytes in the buffers
  std::string bytes() const;
};
// The pool as save `thisSave` (non-zero): each record and history entry that
// the previous image holds is taken from there, the others are encoded, and
// every entry then notes where it sits in the new image. The bytes are those
// of encodePool. New bytes go into buffers of about `chunkBytes`.
inline constexpr size_t kImageChunkBytes = size_t{1} << 20;
PoolImage encodePoolImage(const Pool& p, const PoolImage* previous, uint64_t thisSave,
                          size_t chunkBytes = kImageChunkBytes);
// A number no other save of this process has; images of different saves
// never share one.
uint64_t newSaveNumber();
// pool.json as read from disk, as the image of a save of its own.
PoolImage imageOfFile(std::shared_ptr<const std::string> bytes);
// With `marks` (imageOfFile of `bytes`), every record and history entry whose
// bytes in the file are exactly its encoding is noted as saved in that image:
// the next save writes those bytes from the file as read.
Result<Pool> decodePool(std::string_view bytes, const PoolImage* marks = nullptr);

// Single entries, as they appear in pool.json, audit.jsonl and history.jsonl.
void encodeHistEntry(std::string& out, const HistEntry& h);
// Rows are moved out of v.
Result<HistEntry> decodeHistEntry(Json& v);
void encodeAuditEntry(std::string& out, const AuditEntry& a);
Result<AuditEntry> decodeAuditEntry(const Json& v);
void encodeDiff(std::string& out, const std::optional<std::vector<DiffItem>>& diff);

// The stored form of a row: the whitelisted top-level members whose value is
// not null, nested values unchanged. Moves out of `row` where it can.
Json storedForm(Json row);
