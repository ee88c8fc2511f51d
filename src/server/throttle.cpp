/*
 * Limits login and join attempts per client address. A caller asks admit before an attempt and
 * then reports it with one of failed, succeeded or abandoned, each of which gives back the
 * in-flight slot admit took. Failures that reach the limit within the window lock the address for
 * a wait that doubles with each further lock. Refusals during a lock are summed into notes
 * returned to the caller and reported at most once per report interval. Addresses are kept in
 * least-recently-seen order, so quiet ones can be forgotten and the oldest dropped when the table
 * is full.
 */
#include "server/throttle.h"

#include <algorithm>

#include "store/environment.h"
#include "store/util.h"

namespace {

using std::chrono::seconds;

// Pending summaries and forgotten addresses are looked at no more often than
// this, so that a flood of attempts does not walk the table each time.
constexpr seconds kSweepEvery{1};

// Doubles the first wait once per lock after the first, stopping at maxWait; with a first wait of
// 30 s, the third lock waits 30, 60, 120 = 120 s.
seconds waitFor(const ThrottleLimits& limits, int locks) {
  seconds wait = limits.firstWait;
  for (int i = 1; i < locks && wait < limits.maxWait; ++i) wait *= 2;
  return std::min(wait, limits.maxWait);
}

}  // namespace

ThrottleLimits throttleLimitsFromEnv() {
  ThrottleLimits limits;
  std::string text(trimSpace(envText("ZN_SHARE_THROTTLE_WAIT")));
  // Only one to three decimal digits are read, so the loop cannot overflow; anything else leaves
  // the defaults untouched.
  if (text.empty() || text.size() > 3) return limits;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return limits;
    value = value * 10 + (c - '0');
  }
  if (value >= 1 && value <= 900) limits.firstWait = seconds(value);
  return limits;
}

std::string waitText(seconds wait) {
  long long s = std::max<long long>(wait.count(), 1);
  // Below two minutes the wait is shown in seconds, never less than 1; longer waits are rounded up
  // to whole minutes, so 125 s reads as 3 minutes.
  if (s < 120) return std::to_string(s) + " 秒";
  return std::to_string((s + 59) / 60) + " 分钟";
}

std::string throttledMessage(seconds wait) {
  return "口令或凭证错误次数太多，这台电脑暂时不能加入或登录，请 " + waitText(wait) + "后再试";
}

LoginThrottle::Entry& LoginThrottle::touch(const std::string& ip, ThrottleClock::time_point now,
                                           std::vector<ThrottleNote>& notes) {
  auto it = table_.find(ip);
  if (it == table_.end()) {
    if (table_.size() >= limits_.maxAddresses) {
      prune(now, notes);
      // Still full after dropping the quiet addresses: the least recently seen address is
      // forgotten even if it is locked.
      if (table_.size() >= limits_.maxAddresses) forget(age_.front(), notes, "dropped");
    }
    it = table_.emplace(ip, Entry{}).first;
    it->second.age = age_.insert(age_.end(), ip);
  } else {
    // Moving the address to the back keeps age_ ordered by last touch, which prune and the drop
    // above rely on.
    age_.splice(age_.end(), age_, it->second.age);
  }
  it->second.lastSeen = now;
  return it->second;
}

void LoginThrottle::lockOut(Entry& e, ThrottleClock::time_point now) {
  e.locks++;
  e.wait = waitFor(limits_, e.locks);
  e.lockedUntil = now + e.wait;
  // Clearing refusalNoted makes the first refusal of the new lock produce its own note.
  e.recent.clear();
  e.refusalNoted = false;
}

void LoginThrottle::report(const std::string& ip, Entry& e, std::vector<ThrottleNote>& notes,
                           const char* why, ThrottleClock::time_point now) {
  notes.push_back(
      {ip, e.action, "throttle: refused " + std::to_string(e.unreported) + " more, " + why});
  e.unreported = 0;
  e.lastReport = now;
  unreported_.erase(ip);
}

void LoginThrottle::forget(const std::string& ip, std::vector<ThrottleNote>& notes,
                           const char* why) {
  auto it = table_.find(ip);
  if (it == table_.end()) return;
  // A refusal count not yet reported is reported before the entry vanishes, stamped with the time
  // it was last seen.
  if (it->second.unreported > 0) report(ip, it->second, notes, why, it->second.lastSeen);
  age_.erase(it->second.age);
  table_.erase(it);  // `ip` may refer into age_: not used after this
}

// Forgets the addresses that have been quiet long enough, oldest first.
void LoginThrottle::prune(ThrottleClock::time_point now, std::vector<ThrottleNote>& notes) {
  while (!age_.empty()) {
    const Entry& oldest = table_.at(age_.front());
    bool quiet = now >= oldest.lockedUntil && now - oldest.lastSeen >= limits_.forgetAfter;
    // Stops at the first address that is still locked, seen too recently or has attempts in
    // flight; later ones wait for another sweep.
    if (!quiet || oldest.inFlight > 0) break;
    forget(age_.front(), notes, "released");
  }
}

void LoginThrottle::sweep(ThrottleClock::time_point now, std::vector<ThrottleNote>& notes) {
  if (now < nextSweep_) return;
  nextSweep_ = now + kSweepEvery;
  prune(now, notes);
  // Copied first because report erases from unreported_ while the loop runs.
  std::vector<std::string> pending(unreported_.begin(), unreported_.end());
  for (const std::string& ip : pending) {
    Entry& e = table_.at(ip);
    if (now >= e.lockedUntil)
      report(ip, e, notes, "released", now);
    else if (now - e.lastReport >= limits_.reportEvery)
      report(ip, e, notes, "still locked", now);
  }
}

ThrottleVerdict LoginThrottle::admit(const std::string& ip, const std::string& action,
                                     ThrottleClock::time_point now) {
  MutexLock hold(mu_);
  ThrottleVerdict verdict;
  sweep(now, verdict.notes);
  Entry& e = touch(ip, now, verdict.notes);
  // The first refusal of a lock is noted at once; later ones only raise the count that sweep
  // summarises.
  if (now < e.lockedUntil) {
    verdict.refused = true;
    verdict.retryAfter = std::chrono::ceil<seconds>(e.lockedUntil - now);
    if (!e.refusalNoted) {
      e.refusalNoted = true;
      e.action = action;
      e.lastReport = now;
      verdict.notes.push_back({ip, action,
                               "throttle: locked for " + std::to_string(e.wait.count()) +
                                   "s after " + std::to_string(e.failures) + " failed attempts"});
    } else {
      e.unreported++;
      unreported_.insert(ip);
    }
    return verdict;
  }
  if (e.unreported > 0) report(ip, e, verdict.notes, "released", now);

  while (!e.recent.empty() && now - e.recent.front() >= limits_.window) e.recent.pop_front();
  // After any lock one failure locks again, so only one attempt may run; otherwise what is left of
  // the limit, e.g. a limit of 5 with 3 recent failures leaves 2.
  const long long left =
      e.locks > 0 ? 1 : limits_.failures - static_cast<long long>(e.recent.size());
  if (e.inFlight >= left) {
    // Parallel attempts already hold every failure this address has left;
    // their outcome decides whether it is locked.
    verdict.refused = true;
    verdict.retryAfter = seconds(1);
    if (e.action.empty()) e.action = action;
    e.unreported++;
    unreported_.insert(ip);
    return verdict;
  }
  e.inFlight++;
  return verdict;
}

std::vector<ThrottleNote> LoginThrottle::failed(const std::string& ip,
                                                ThrottleClock::time_point now) {
  MutexLock hold(mu_);
  std::vector<ThrottleNote> notes;
  Entry& e = touch(ip, now, notes);
  if (e.inFlight > 0) e.inFlight--;
  e.failures++;
  while (!e.recent.empty() && now - e.recent.front() >= limits_.window) e.recent.pop_front();
  e.recent.push_back(now);
  // A parallel attempt has already locked the address; this failure is counted but does not lock
  // it again.
  if (now < e.lockedUntil) return notes;  // admitted before a parallel failure locked it
  if (e.locks > 0 || static_cast<long long>(e.recent.size()) >= limits_.failures) lockOut(e, now);
  return notes;
}

std::vector<ThrottleNote> LoginThrottle::succeeded(const std::string& ip,
                                                   ThrottleClock::time_point now) {
  MutexLock hold(mu_);
  std::vector<ThrottleNote> notes;
  auto it = table_.find(ip);
  if (it == table_.end()) return notes;
  Entry& e = it->second;
  if (e.inFlight > 0) e.inFlight--;
  // Kept while a parallel failure's lock runs; otherwise the whole entry, its lock count included,
  // is forgotten.
  if (now < e.lockedUntil) return notes;  // a parallel failure locked it meanwhile
  e.lastSeen = now;
  forget(ip, notes, "released");
  return notes;
}

// Gives back the in-flight slot of an attempt that neither failed nor succeeded, leaving the
// failure counts as they are.
void LoginThrottle::abandoned(const std::string& ip) {
  MutexLock hold(mu_);
  auto it = table_.find(ip);
  if (it != table_.end() && it->second.inFlight > 0) it->second.inFlight--;
}

size_t LoginThrottle::addresses() const {
  MutexLock hold(mu_);
  return table_.size();
}
