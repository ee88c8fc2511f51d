// Server: the one object every request works on.
//
// It owns the pool in memory (`state`), the ticket table and the pool
// directory for the life of the process. `mu` guards the pool and is held by
// every change from its first step to the end of its save; it is not
// re-entrant. Readers do not take it: whenever `mu` is released the little
// they need (school name, closed flag, members, leaders, per-member tallies)
// is published as an immutable snapshot, and between changes the pool is
// exactly what was last saved, so a reader sees only saved state and never
// waits for a write to disk. The ticket table has its own lock. The
// annotations below let clang check the rules: methods marked REQUIRES(mu)
// run with the lock held by their caller, EXCLUDES(mu) methods take it
// themselves. No call to the cloud account service is ever made while `mu`
// is held. Lock order: pullBuildMu_, mu, ticketMu, answersMu_, pubMu_.
//
// Handlers live in the directory of their subsystem (src/access, src/records,
// src/view, src/admin); each reads its request, runs its checks in a fixed
// order and writes its own answer into the ResponseWriter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "platform/env.h"
#include "platform/status.h"
#include "server/request.h"
#include "server/throttle.h"
#include "server/ticket.h"
#include "store/environment.h"
#include "store/mutex.h"
#include "store/pool.h"

struct PullView;

// One member's uploads in one module, as the members listing shows them.
struct ModuleTally {
  long long batches = 0;  // distinct batch labels
  long long rows = 0;
  std::string lastAt;  // greatest updated_at, as bytes
  bool operator==(const ModuleTally&) const = default;
};
// By member id (created_by); one tally per module in kModules order.
using MemberTallies = std::unordered_map<std::string, std::array<ModuleTally, 2>>;

// The tallies by a walk over every record of the pool: what the counts the
// server keeps as records come and go must always add up to.
std::shared_ptr<const MemberTallies> talliesOf(const Pool& pool);

// One uploader's records in one module, counted so that a tally stays right
// when records leave: the number of distinct labels is the number of labels
// with rows left, the last change the greatest time with rows left.
struct UploaderCounts {
  long long rows = 0;
  std::unordered_map<std::string, long long> labels;  // rows per batch label
  std::map<std::string, long long> times;             // rows per updated_at; batches share one
};

// What readers need of the pool as it stood when `mu` was last released.
struct Published {
  uint64_t version = 0;  // moves on whenever the records may have changed
  std::string schoolName;
  bool closed = false;
  std::vector<Member> members;
  std::vector<std::string> leaderAccountIDs;
  std::shared_ptr<const MemberTallies> tallies;
};

// An answer body built once for one pool version and sent to every request
// until the pool changes. The gzip form is made by the first request that
// accepts it.
struct CachedAnswer {
  uint64_t version = 0;
  std::shared_ptr<const BodyPieces> body;
  std::string etag;  // strong, quoted, of the pieces' bytes in order
  mutable std::once_flag gzipOnce;
  mutable std::shared_ptr<const BodyPieces> gzipped;
};

// The pool serialised as in pool.json, shared rather than copied: a snapshot
// of a large pool is taken on every change.
using Snapshot = std::shared_ptr<const PoolImage>;

class Server {
 public:
  // `fileEnv` holds the pool directory: the system's files, or for tests and
  // fuzzers files kept in memory. `loadedFrom`, when the pool was read from
  // pool.json, is that file's image (see decodePool): the first save then
  // writes unchanged entries from it instead of encoding them again.
  Server(Pool pool, std::string dir, std::chrono::seconds ticketTTL,
         platform::Env& fileEnv = *platform::Env::Default(), Snapshot loadedFrom = nullptr)
      : state(std::move(pool)),
        poolDir(std::move(dir)),
        ttl(ticketTTL),
        fileEnv(fileEnv),
        image_(std::move(loadedFrom)) {
    mu.setBeforeRelease([this] {
      mu.assertHeld();
      publish();
    });
    MutexLock first(mu);  // publishes the pool as loaded
    recountTallies();
  }

  Mutex mu;
  Pool state GUARDED_BY(mu);
  const std::string poolDir;  // absolute, fixed after start-up
  Mutex ticketMu;
  std::unordered_map<std::string, Ticket> tickets GUARDED_BY(ticketMu);
  const std::chrono::seconds ttl;
  // Every file of the pool directory is read and written through it.
  platform::Env& fileEnv;
  // Failed logins per client address; has its own lock, never held with mu.
  LoginThrottle loginThrottle{throttleLimitsFromEnv()};

  // The snapshot readers use; see the top of this file.
  std::shared_ptr<const Published> published() EXCLUDES(pubMu_);

  // ---- pool store (src/store) -------------------------------------------
  // Writes the whole pool to pool.json atomically.
  Status saveState() REQUIRES(mu);
  // The pool serialised as in pool.json. Every change is saved at once and a
  // failed save restores the pool, so between changes the pool is exactly
  // what was last saved: those bytes serve as the snapshot without encoding
  // the pool again.
  Result<Snapshot> snapshotState() REQUIRES(mu);
  // Makes a decoded snapshot the state; a snapshot that does not decode is
  // ignored. Restoring the last save's own bytes keeps the pool's version.
  void restoreState(const Snapshot& snapshot) REQUIRES(mu);
  // Appends one line to audit.jsonl; failures are dropped. Needs no lock: it
  // touches only the file, and each line is appended in one piece.
  void audit(const std::string& actor, const std::string& action, const std::string& result,
             const std::string& detail, const std::string& ip) const;
  // The newest 500 readable audit entries that `keep` accepts (all when it is
  // empty), oldest first.
  using AuditFilter = std::function<bool(const AuditEntry&)>;
  std::vector<AuditEntry> auditRead(const AuditFilter& keep = {}) REQUIRES(mu);
  // Records a version of a row in the pool's history, keeping each record's
  // 20 newest. Fails only when no version id can be drawn.
  Status historyAdd(const std::string& module, const std::string& rid, const std::string& by,
                    const std::string& byName, const std::string& action, RowPtr before,
                    std::optional<std::vector<DiffItem>> diff) REQUIRES(mu);
  // A record's versions from history.jsonl, then from the pool; the last 20.
  std::vector<HistEntry> historyRead(const std::string& rid) REQUIRES(mu);

  // The per-member tallies are kept up to date as records change rather
  // than walked out of the whole pool after every change. Whatever takes a
  // record out of a module's list, or changes its uploader, label or
  // updated_at, calls recordLeaves with the record as it was and (unless it
  // is gone) recordEnters with the record as it is now.
  void recordLeaves(std::string_view module, const Record& rec) REQUIRES(mu);
  void recordEnters(std::string_view module, const Record& rec) REQUIRES(mu);
  // Counts every record afresh, for whoever replaces the records wholesale.
  void recountTallies() REQUIRES(mu);
  // The tallies as the kept counts give them, in O(uploaders).
  std::shared_ptr<const MemberTallies> keptTallies() REQUIRES(mu);

  // ---- HTTP front (src/web) ---------------------------------------------
  void ServeHTTP(ResponseWriter& w, const Request& r) EXCLUDES(mu);

  // ---- access control (src/access) --------------------------------------
  // Returns the ticket text and its expiry in whole Unix seconds; fails only
  // when the secure random source does.
  Result<std::pair<std::string, double>> issueTicket(const std::string& memberID,
                                                     const std::string& role,
                                                     const std::string& name,
                                                     const std::string& accountID)
      EXCLUDES(ticketMu);
  std::pair<ident, httpError> ticketOf(const std::string& header) EXCLUDES(ticketMu);
  bool rejectClosed(ResponseWriter& w, const std::string& actor, const std::string& path,
                    const std::string& ip) EXCLUDES(mu);
  bool rejectClosedLocked(ResponseWriter& w, const std::string& actor, const std::string& path,
                          const std::string& ip) REQUIRES(mu);
  // The `data` object of a redeemed credential, or a refusal (audited here).
  std::pair<Json, httpError> redeemCredential(const cloudEnv& env, const std::string& credential,
                                              const std::string& purpose, const std::string& action,
                                              const std::string& actor, const std::string& ip)
      EXCLUDES(mu);
  bool authorizeRequest(ResponseWriter& w, const ident& id, const std::string& action,
                        const std::string& ip) EXCLUDES(mu);
  bool adminLeaderGate(ResponseWriter& w, const ident& id, const std::string& action,
                       const std::string& ip) REQUIRES(mu);

  void handleJoin(ResponseWriter& w, const Request& r, const std::string& ip) EXCLUDES(mu);
  // Returns {joined by account, already answered}.
  std::pair<bool, bool> joinViaAccount(ResponseWriter& w, const std::string& token,
                                       const std::string& name, const std::string& ip) EXCLUDES(mu);
  void handleAdminLogin(ResponseWriter& w, const Request& r, const std::string& ip) EXCLUDES(mu);
  void handleJoinFormal(ResponseWriter& w, const cloudEnv& env, const Json& body,
                        const std::string& ip) EXCLUDES(mu);
  void handleAdminLoginFormal(ResponseWriter& w, const cloudEnv& env, const Json& body,
                              const std::string& ip) EXCLUDES(mu);

  // ---- records (src/records) --------------------------------------------
  void handlePush(ResponseWriter& w, const Request& r, const std::string& ip) EXCLUDES(mu);
  void handleUpdate(ResponseWriter& w, const Request& r, const std::string& ip) EXCLUDES(mu);
  void handleDelete(ResponseWriter& w, const Request& r, const std::string& ip) EXCLUDES(mu);
  void handleHistory(ResponseWriter& w, const Request& r, const std::string& ip) EXCLUDES(mu);
  void handleRevert(ResponseWriter& w, const Request& r, const std::string& ip) EXCLUDES(mu);

  // ---- whole-school view (src/view) -------------------------------------
  void handleMembers(ResponseWriter& w, const Request& r, const std::string& ip) EXCLUDES(mu);
  PullView buildPull(const std::string& module) REQUIRES(mu);
  void handlePull(ResponseWriter& w, const Request& r, const std::string& ip) EXCLUDES(mu);
  // The encoded pull answer for the published pool, built on the first
  // request after a change. Null when the pool was found closed while
  // building (the refusal is then written into w).
  std::shared_ptr<const CachedAnswer> pullAnswer(const std::string& module, ResponseWriter& w,
                                                 const std::string& actor, const std::string& path,
                                                 const std::string& ip)
      EXCLUDES(mu, pullBuildMu_, answersMu_);

  // ---- administration (src/admin) ---------------------------------------
  void handleAdminAction(ResponseWriter& w, const Request& r, const std::string& ip) EXCLUDES(mu);
  void handleAudit(ResponseWriter& w, const Request& r, const std::string& ip) EXCLUDES(mu);

 private:
  void serveStatus(ResponseWriter& w) EXCLUDES(mu);
  // GET "/", "/api" and "/api/openapi.yaml"; false for any other request.
  bool servePage(ResponseWriter& w, const Request& r) EXCLUDES(mu);
  // Copies what readers need out of the pool and makes it the snapshot.
  void publish() REQUIRES(mu) EXCLUDES(pubMu_);

  // Moves on with every successful save and every restore to other bytes
  // than the last save's.
  uint64_t version_ GUARDED_BY(mu) = 0;
  Mutex pubMu_;
  std::shared_ptr<const Published> pub_ GUARDED_BY(pubMu_);

  // Pull answers by module choice ("" for all). One build at a time, so
  // requests that miss together share one build.
  Mutex pullBuildMu_;
  Mutex answersMu_;
  std::unordered_map<std::string, std::shared_ptr<const CachedAnswer>> answers_
      GUARDED_BY(answersMu_);

  // Versions per record id in state.History, kept beside it so that adding a
  // version does not walk the whole history (a push may replace thousands of
  // rows). Rebuilt on first use and after restoreState replaces the pool.
  std::unordered_map<std::string, size_t> historyCounts_ GUARDED_BY(mu);
  bool historyCountsValid_ GUARDED_BY(mu) = false;

  // By module (kModules order), then uploader (created_by); see recordLeaves.
  std::array<std::unordered_map<std::string, UploaderCounts>, 2> counts_ GUARDED_BY(mu);

  // The last successful save (or the file as loaded), as pieces of the
  // buffers they sit in; the next save writes its unchanged entries from
  // there.
  std::shared_ptr<const PoolImage> image_ GUARDED_BY(mu);

  // The day ("YYYY-MM-DD") whose backup is known to exist; the first save
  // of another day writes one.
  std::string backupDay_ GUARDED_BY(mu);
};
