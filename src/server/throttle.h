// LoginThrottle: failed password and credential checks counted per client
// address, so that guessing costs time instead of costing nothing.
//
// An address that fails `failures` times inside `window` is locked for
// `firstWait`; each failure after a lock has ended locks it again for twice
// the previous wait, up to `maxWait`. A locked address is refused before any
// password is looked at. A success (from an address that is not locked)
// forgets the address, and so does `forgetAfter` without any attempt. Other
// addresses are never affected.
//
// Every attempt that is let through is settled exactly once with failed(),
// succeeded() or abandoned(); until then it holds a place, so that parallel
// connections from one address cannot run more checks than the address has
// failures left.
//
// The throttle never writes audit lines itself: it hands back notes for the
// caller to write after its own lock is released. The first refusal of a
// lock is noted at once; later refusals are counted and noted as one line
// when the lock ends, or every `reportEvery` while it lasts.
//
// Thread-safe; its lock is held only inside its own methods, never across a
// call out. Time is always passed in, so tests run without a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/mutex.h"

using ThrottleClock = std::chrono::steady_clock;

struct ThrottleLimits {
  int failures = 5;
  std::chrono::seconds window{5 * 60};
  std::chrono::seconds firstWait{60};
  std::chrono::seconds maxWait{15 * 60};
  std::chrono::seconds forgetAfter{30 * 60};
  std::chrono::seconds reportEvery{60};
  size_t maxAddresses = 4096;
};

// The limits in use: the defaults, with the first wait taken from the
// environment setting ZN_SHARE_THROTTLE_WAIT (whole seconds, 1 to 900) when
// it is valid.
ThrottleLimits throttleLimitsFromEnv();

// An audit line the caller writes: empty actor, result "denied".
struct ThrottleNote {
  std::string ip;
  std::string action;
  std::string detail;
};

struct ThrottleVerdict {
  bool refused = false;
  std::chrono::seconds retryAfter{0};  // when refused: wait at least this long
  std::vector<ThrottleNote> notes;
};

class LoginThrottle {
 public:
  explicit LoginThrottle(ThrottleLimits limits = {}) : limits_(limits) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Before a check. When not refused, the attempt must be settled.
  ThrottleVerdict admit(const std::string& ip, const std::string& action,
                        ThrottleClock::time_point now) EXCLUDES(mu_);
  std::vector<ThrottleNote> failed(const std::string& ip, ThrottleClock::time_point now)
      EXCLUDES(mu_);
  std::vector<ThrottleNote> succeeded(const std::string& ip, ThrottleClock::time_point now)
      EXCLUDES(mu_);
  // The attempt ended without deciding anything (a bad body, a closed pool,
  // the cloud service unreachable).
  void abandoned(const std::string& ip) EXCLUDES(mu_);

  size_t addresses() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::deque<ThrottleClock::time_point> recent;  // failures inside the window
    long long failures = 0;                        // since the address was last forgotten
    int locks = 0;
    std::chrono::seconds wait{0};  // of the latest lock
    ThrottleClock::time_point lockedUntil{};
    ThrottleClock::time_point lastSeen{};
    int inFlight = 0;
    // refusals of the current lock
    bool refusalNoted = false;
    std::string action;
    long long unreported = 0;
    ThrottleClock::time_point lastReport{};
    std::list<std::string>::iterator age;  // place in age_
  };

  Entry& touch(const std::string& ip, ThrottleClock::time_point now,
               std::vector<ThrottleNote>& notes) REQUIRES(mu_);
  void lockOut(Entry& e, ThrottleClock::time_point now) REQUIRES(mu_);
  void forget(const std::string& ip, std::vector<ThrottleNote>& notes, const char* why)
      REQUIRES(mu_);
  void prune(ThrottleClock::time_point now, std::vector<ThrottleNote>& notes) REQUIRES(mu_);
  void sweep(ThrottleClock::time_point now, std::vector<ThrottleNote>& notes) REQUIRES(mu_);
  void report(const std::string& ip, Entry& e, std::vector<ThrottleNote>& notes, const char* why,
              ThrottleClock::time_point now) REQUIRES(mu_);

  const ThrottleLimits limits_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Entry> table_ GUARDED_BY(mu_);
  std::list<std::string> age_ GUARDED_BY(mu_);  // least recently seen first
  std::unordered_set<std::string> unreported_ GUARDED_BY(mu_);
  ThrottleClock::time_point nextSweep_ GUARDED_BY(mu_) = ThrottleClock::time_point::min();
};

// "%d 秒" under two minutes, otherwise whole minutes rounded up.
std::string waitText(std::chrono::seconds wait);
// The Chinese refusal of a locked address.
std::string throttledMessage(std::chrono::seconds wait);
