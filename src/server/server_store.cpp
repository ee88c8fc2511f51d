// The pool file and the audit trail, as methods of Server.
#include "server/server.h"
#include "store/audit.h"
#include "store/files.h"
#include "store/util.h"

namespace {
constexpr size_t kAuditReadMax = 500;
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
  encodePool(bytes, state);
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
  appendAudit(joinPath(poolDir, "audit.jsonl"), std::move(e));
}

std::vector<AuditEntry> Server::auditRead() {
  return readNewestAudit(joinPath(poolDir, "audit.jsonl"), kAuditReadMax);
}
