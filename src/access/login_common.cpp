/*
 * Carries a login request through the throttle and adds members to the saved pool. The guard asks
 * the throttle to admit the address when built and answers 429 on refusal; when destroyed it reads
 * the status the handler wrote to report a failure, a success or an abandoned attempt, and it
 * writes the throttle's notes as denied audit lines. addMember snapshots the state before
 * appending, so a failed save can restore it.
 */
#include "access/login_common.h"

#include "web/envelope.h"

namespace {
void writeNotes(const Server& s, const std::vector<ThrottleNote>& notes) {
  for (const ThrottleNote& n : notes) s.audit("", n.action, "denied", n.detail, n.ip);
}
}  // namespace

LoginGuard::LoginGuard(Server& s, ResponseWriter& w, const char* action, const std::string& ip)
    : s_(s), w_(w), ip_(ip) {
  ThrottleVerdict verdict = s_.loginThrottle.admit(ip_, action, ThrottleClock::now());
  writeNotes(s_, verdict.notes);
  if (!verdict.refused) return;
  refused_ = true;
  writeError(w_, 429, throttledMessage(verdict.retryAfter));
  w_.setHeader("Retry-After", std::to_string(verdict.retryAfter.count()));
}

LoginGuard::~LoginGuard() {
  // A refused attempt reports no outcome back to the throttle.
  if (refused_) return;
  try {
    if (w_.written && w_.status == 401)
      writeNotes(s_, s_.loginThrottle.failed(ip_, ThrottleClock::now()));
    else if (w_.written && w_.status == 200)
      writeNotes(s_, s_.loginThrottle.succeeded(ip_, ThrottleClock::now()));
    else
      s_.loginThrottle.abandoned(ip_);
  } catch (...) {  // an audit line that cannot be built is dropped like one that cannot be written
  }
}

Result<std::string> addMember(Server& s, const std::string& name, const std::string& accountID) {
  auto snapshot = s.snapshotState();
  if (!snapshot.ok()) return snapshot.status();
  auto tail = randHex(6);
  if (!tail.ok()) return tail.status();
  Member m;
  m.ID = "m-" + *tail;
  m.Name = name;
  m.AccountID = accountID;
  m.JoinedAt = nowISO();
  std::string id = m.ID;
  s.state.Members.push_back(std::move(m));
  Status saved = s.saveState();
  if (!saved.ok()) {
    s.restoreState(*snapshot);
    return saved;
  }
  return id;
}
