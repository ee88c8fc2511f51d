// The pool file and the audit trail, as methods of Server.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "server/server.h"
#include "store/audit.h"
#include "store/files.h"
#include "store/pool_dir.h"
#include "store/util.h"

namespace {
constexpr size_t kAuditReadMax = 500;
}  // namespace

Status Server::saveState() {
  // Save numbers are unique in the process, so a slice can never be taken
  // for one into another server's buffer.
  const uint64_t thisSave = newSaveNumber();
  auto image = std::make_shared<const PoolImage>(encodePoolImage(state, image_.get(), thisSave));
  const std::string path = joinPath(poolDir, "pool.json");
  // The day's first save keeps the file it replaces as the day's backup. The
  // last save's image is that file; before the first save of this run it is
  // read from disk (absent on a first run).
  const std::string today = nowISO().substr(0, 10);
  const int keep = backupDaysSetting();
  std::optional<std::string> fromDisk;
  const bool backupDue = keep > 0 && today != backupDay_ && !hasBackup(poolDir, today, fileEnv);
  if (backupDue && !image_) {
    auto read = readFile(path, fileEnv);
    if (read.ok()) fromDisk = std::move(*read);
  }
  Status st = writeFileAtomic(path, image->pieces, fileEnv);
  if (!st.ok()) return st;
  if (!backupDue) {
    backupDay_ = today;
  } else if (image_ || fromDisk) {
    // A backup that cannot be written does not undo the save; the next save
    // tries again.
    std::string_view whole = fromDisk ? std::string_view(*fromDisk) : std::string_view();
    std::span<const std::string_view> previous =
        image_ ? std::span<const std::string_view>(image_->pieces)
               : std::span<const std::string_view>(&whole, 1);
    if (writeDailyBackup(poolDir, today, previous, keep, fileEnv).ok()) backupDay_ = today;
  }
  image_ = std::move(image);
  ++version_;
  return Status::OK();
}

Result<Snapshot> Server::snapshotState() {
  if (image_) return Snapshot(image_);
  // Nothing saved in this run yet: the pool's bytes, made without marking
  // any entry as saved.
  auto image = std::make_shared<PoolImage>();
  auto bytes = std::make_shared<const std::string>(encodePool(state));
  image->pieces.push_back(*bytes);
  image->size = image->held = bytes->size();
  image->buffers.push_back(std::move(bytes));
  return Snapshot(std::move(image));
}

void Server::restoreState(const Snapshot& snapshot) {
  if (!snapshot) return;
  auto p = decodePool(snapshot->bytes());
  if (!p.ok()) return;
  state = std::move(*p);
  historyCountsValid_ = false;
  // Back to exactly what the last save wrote: what readers were shown still
  // stands, and so do the answers cached for it.
  if (snapshot != image_) ++version_;
}

namespace {

// This runs under the mutex after every change, over every record. Rows of
// one batch usually come together, so a record of the same uploader (and
// label) as the one before it needs no lookup; otherwise one lookup finds the
// uploader and one tells whether the label is new for them.
struct LabelOf {
  const void* uploader;
  std::string_view label;
  bool operator==(const LabelOf&) const = default;
};
struct LabelOfHash {
  size_t operator()(const LabelOf& k) const {
    return std::hash<std::string_view>()(k.label) ^ (std::hash<const void*>()(k.uploader) << 1);
  }
};

std::shared_ptr<const MemberTallies> talliesOf(const Pool& pool) {
  auto out = std::make_shared<MemberTallies>();
  for (size_t m = 0; m < std::size(kModules); ++m) {
    auto it = pool.Records.find(kModules[m]);
    if (it == pool.Records.end()) continue;
    // Texts stay views into the records until the walk is done.
    struct Walk {
      long long batches = 0, rows = 0;
      std::string_view lastAt;
    };
    std::unordered_map<std::string_view, Walk> uploaders;  // nodes never move
    std::unordered_set<LabelOf, LabelOfHash> labels;
    const Record* prev = nullptr;
    Walk* t = nullptr;
    for (const Record& rec : it->second) {
      const bool sameUploader = prev && rec.CreatedBy == prev->CreatedBy;
      if (!sameUploader) t = &uploaders[rec.CreatedBy];
      if ((!sameUploader || rec.BatchLabel != prev->BatchLabel) &&
          labels.insert({t, rec.BatchLabel}).second)
        ++t->batches;
      prev = &rec;
      ++t->rows;
      if (rec.UpdatedAt > t->lastAt) t->lastAt = rec.UpdatedAt;
    }
    for (const auto& [uploader, walk] : uploaders) {
      ModuleTally& tally = (*out)[std::string(uploader)][m];
      tally.batches = walk.batches;
      tally.rows = walk.rows;
      tally.lastAt = std::string(walk.lastAt);
    }
  }
  return out;
}

}  // namespace

void Server::publish() {
  auto next = std::make_shared<Published>();
  next->version = version_;
  next->schoolName = state.SchoolName;
  next->closed = state.Closed;
  next->members = state.Members;
  next->leaderAccountIDs = state.LeaderAccountIDs;
  auto prev = published();
  next->tallies = prev && prev->version == version_ ? prev->tallies : talliesOf(state);
  // Declared before the lock, so that the snapshot replaced here is freed
  // after readers may take the lock again.
  std::shared_ptr<const Published> old;
  MutexLock lock(pubMu_);
  old = std::move(pub_);
  pub_ = std::move(next);
}

std::shared_ptr<const Published> Server::published() {
  MutexLock lock(pubMu_);
  return pub_;
}

void Server::audit(const std::string& actor, const std::string& action, const std::string& result,
                   const std::string& detail, const std::string& ip) const {
  AuditEntry e;
  e.At = nowISO();
  e.IP = ip;
  e.Actor = actor;
  e.Action = action;
  e.Result = result;
  e.Detail = detail;
  appendAudit(joinPath(poolDir, "audit.jsonl"), std::move(e), fileEnv);
}

std::vector<AuditEntry> Server::auditRead(const AuditFilter& keep) {
  return readNewestAudit(joinPath(poolDir, "audit.jsonl"), kAuditReadMax, keep, fileEnv);
}
