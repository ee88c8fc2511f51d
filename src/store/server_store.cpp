// The pool file and the audit trail, as methods of Server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>

#include "json/utf8.h"
#include "store/files.h"
#include "store/server.h"
#include "store/util.h"

namespace {
constexpr size_t kAuditDetailMax = 200;
constexpr size_t kAuditReadMax = 500;

// Save numbers are unique in the process, so a slice can never be taken for
// one into another server's buffer.
std::atomic<uint64_t> lastSaveNumber{0};
}  // namespace

Status Server::saveState() {
  // Reuse an earlier buffer: the spare, or the one a snapshot held last time.
  if (retired_ && retired_.use_count() == 1) {
    if (retired_->capacity() > spare_.capacity()) spare_ = std::move(*retired_);
    retired_.reset();
  }
  std::string bytes = std::move(spare_);
  bytes.clear();
  // Room to grow, so that a reused buffer rarely has to be reallocated.
  if (saved_ && bytes.capacity() < saved_->size() + saved_->size() / 8)
    bytes.reserve(saved_->size() + saved_->size() / 2);
  const uint64_t thisSave = ++lastSaveNumber;
  if (saved_) {
    encodePool(bytes, state, *saved_, savedNumber_, thisSave);
  } else {
    encodePool(bytes, state, {}, 0, thisSave);
  }
  Status st = writeFileAtomic(joinPath(poolDir, "pool.json"), bytes);
  if (!st.ok()) {
    spare_ = std::move(bytes);
    return st;
  }
  // The previous bytes become the spare, or once the snapshot that shares
  // them is gone, the spare of the save after this one.
  if (saved_ && saved_.use_count() == 1) {
    spare_ = std::move(*saved_);
  } else {
    retired_ = std::move(saved_);
  }
  saved_ = std::make_shared<std::string>(std::move(bytes));
  savedNumber_ = thisSave;
  ++version_;
  return Status::OK();
}

Result<Snapshot> Server::snapshotState() {
  if (saved_) return Snapshot(saved_);
  return Snapshot(std::make_shared<const std::string>(encodePool(state)));
}

void Server::restoreState(const Snapshot& snapshot) {
  if (!snapshot) return;
  auto p = decodePool(*snapshot);
  if (!p.ok()) return;
  state = std::move(*p);
  historyCountsValid_ = false;
  ++version_;
}

namespace {

// Rows of one batch usually come together, so a member's labels are searched
// from the newest.
std::shared_ptr<const MemberTallies> talliesOf(const Pool& pool) {
  auto out = std::make_shared<MemberTallies>();
  for (size_t m = 0; m < std::size(kModules); ++m) {
    auto it = pool.Records.find(kModules[m]);
    if (it == pool.Records.end()) continue;
    std::unordered_map<std::string_view, std::vector<std::string_view>> labels;
    for (const Record& rec : it->second) {
      ModuleTally& t = (*out)[rec.CreatedBy][m];
      std::vector<std::string_view>& seen = labels[rec.CreatedBy];
      if (std::find(seen.rbegin(), seen.rend(), rec.BatchLabel) == seen.rend()) {
        seen.push_back(rec.BatchLabel);
        ++t.batches;
      }
      ++t.rows;
      if (rec.UpdatedAt > t.lastAt) t.lastAt = rec.UpdatedAt;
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
  MutexLock lock(pubMu_);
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
  // Cut by code points, never inside one.
  if (utf8::length(detail) > kAuditDetailMax) {
    size_t i = 0;
    for (size_t n = 0; n < kAuditDetailMax && i < detail.size(); ++n) {
      size_t len = utf8::validSequenceLength(detail, i);
      i += len ? len : 1;
    }
    e.Detail = detail.substr(0, i);
  } else {
    e.Detail = detail;
  }
  std::string line;
  encodeAuditEntry(line, e);
  line.push_back('\n');
  (void)appendFile(joinPath(poolDir, "audit.jsonl"), line);  // failures are dropped
}

// Reads audit.jsonl from its end backwards, block by block, until 500 entries
// decode or the file is exhausted, so the cost does not grow with the size of
// a trail that is never truncated.
std::vector<AuditEntry> Server::auditRead() {
  std::vector<AuditEntry> newestFirst;
  const std::string path = joinPath(poolDir, "audit.jsonl");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return {};
  }
  off_t pos = st.st_size;
  std::string carry;  // the start of a line whose beginning is not read yet
  constexpr size_t kBlock = 64 * 1024;
  std::string block;

  auto takeLine = [&](std::string_view piece) {
    std::string_view t = trimSpace(piece);
    if (t.empty()) return;
    auto v = json::parse(t);
    if (!v.ok()) return;
    auto e = decodeAuditEntry(*v);
    if (e.ok()) newestFirst.push_back(std::move(*e));
  };

  while (pos > 0 && newestFirst.size() < kAuditReadMax) {
    size_t len = static_cast<size_t>(std::min<off_t>(pos, kBlock));
    pos -= static_cast<off_t>(len);
    block.resize(len);
    size_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(fd, block.data() + got, len - got, pos + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < len) break;
    std::string buf = block + carry;
    // Every complete line after the first LF of this block can be taken now.
    size_t end = buf.size();
    while (newestFirst.size() < kAuditReadMax) {
      size_t lf = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
      if (lf == std::string::npos) break;
      takeLine(std::string_view(buf).substr(lf + 1, end - lf - 1));
      end = lf;
    }
    carry = buf.substr(0, end);
  }
  if (pos == 0 && newestFirst.size() < kAuditReadMax) takeLine(carry);
  ::close(fd);
  std::reverse(newestFirst.begin(), newestFirst.end());
  return newestFirst;
}
