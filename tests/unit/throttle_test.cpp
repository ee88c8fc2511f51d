// The login throttle as a state machine, driven by a made-up clock.
#include "server/throttle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "env_var.h"

namespace {

using std::chrono::seconds;

// kAdmit paired with a later kFail or kAbandon keeps an attempt open across steps, which lets the
// parallel-attempt scenario hold several at once.
enum class Op {
  kGuess,    // admitted, then a failed check
  kLogin,    // admitted, then a successful check
  kAdmit,    // admitted or refused as `refused` says; an admitted attempt stays open
  kFail,     // settles an open attempt as failed
  kAbandon,  // settles an open attempt as neither
};

struct Step {
  int at;  // seconds from the start
  Op op;
  const char* ip = "10.0.0.2";
  bool refused = false;
  int retryAfter = 0;
  // Lists, in order, the details of every note produced by admit and by the settle call of this
  // step.
  std::vector<std::string> notes = {};  // details of the audit notes this step yields
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  ThrottleLimits limits = {};
};

// Returns count identical guesses, all in the same second from one address.
std::vector<Step> guesses(int at, int count, const char* ip = "10.0.0.2") {
  return std::vector<Step>(count, Step{at, Op::kGuess, ip});
}

std::vector<Step> join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Under default limits, five failures bring a 60-second lock.
const std::string kLocked60 = "throttle: locked for 60s after 5 failed attempts";

TEST(LoginThrottleTest, Scenarios) {
  ThrottleLimits smallTable;
  smallTable.maxAddresses = 2;
  ThrottleLimits longWait;
  // A 300-second first wait makes the lock outlast the 61- and 62-second steps, so refusals can be
  // summed while the address is still locked.
  longWait.firstWait = seconds(300);

  // retryAfter is the lock's end minus now. A lock taken at 0 for 60s leaves 56 at second 4. Each
  // later lock doubles the wait: 120s from 60 (ends 180), 240s from 180, 480s from 420, then 900
  // from 900 instead of 960. With 3 failures of 5 used, two open attempts are admitted and a third
  // is refused.
  const Scenario scenarios[] = {
      {"five failures lock; the right password waits too; other addresses pass",
       join({guesses(0, 5),
             {{4, Op::kAdmit, "10.0.0.2", true, 56, {kLocked60}},
              {5, Op::kAdmit, "10.0.0.2", true, 55},
              {5, Op::kLogin, "10.0.0.3"},
              {59, Op::kAdmit, "10.0.0.2", true, 1},
              {60, Op::kLogin, "10.0.0.2", false, 0, {"throttle: refused 2 more, released"}}},
             // the success forgot the failures: four more do not lock
             guesses(61, 4),
             {{62, Op::kAdmit}, {62, Op::kAbandon}}})},
      {"each lock after the first doubles the wait up to the cap",
       join({guesses(0, 5),
             {{60, Op::kGuess},
              {60,
               Op::kAdmit,
               "10.0.0.2",
               true,
               120,
               {"throttle: locked for 120s after 6 failed attempts"}},
              {180, Op::kGuess},
              {180,
               Op::kAdmit,
               "10.0.0.2",
               true,
               240,
               {"throttle: locked for 240s after 7 failed attempts"}},
              {420, Op::kGuess},
              {420,
               Op::kAdmit,
               "10.0.0.2",
               true,
               480,
               {"throttle: locked for 480s after 8 failed attempts"}},
              {900, Op::kGuess},
              {900,
               Op::kAdmit,
               "10.0.0.2",
               true,
               900,
               {"throttle: locked for 900s after 9 failed attempts"}},
              {1800, Op::kGuess},
              {1800,
               Op::kAdmit,
               "10.0.0.2",
               true,
               900,
               {"throttle: locked for 900s after 10 failed attempts"}}}})},
      {"failures further apart than the window never lock",
       {{0, Op::kGuess},
        {100, Op::kGuess},
        {200, Op::kGuess},
        {299, Op::kGuess},
        {300, Op::kGuess},
        {301, Op::kAdmit},
        {301, Op::kAbandon}}},
      {"a quiet address is forgotten and its waits start over",
       join({guesses(0, 5), {{1800, Op::kGuess}, {1801, Op::kAdmit}, {1801, Op::kAbandon}}})},
      {"refusals are summed up, not noted one by one",
       join({guesses(0, 5),
             {{1,
               Op::kAdmit,
               "10.0.0.2",
               true,
               299,
               {"throttle: locked for 300s after 5 failed attempts"}},
              {2, Op::kAdmit, "10.0.0.2", true, 298},
              {3, Op::kAdmit, "10.0.0.2", true, 297},
              {4, Op::kAdmit, "10.0.0.2", true, 296},
              {61, Op::kAdmit, "10.0.0.2", true, 239, {"throttle: refused 3 more, still locked"}},
              {62, Op::kAdmit, "10.0.0.2", true, 238},
              // a sweep on another address's attempt reports the released one
              {300, Op::kAdmit, "10.0.0.3", false, 0, {"throttle: refused 2 more, released"}},
              {300, Op::kAbandon, "10.0.0.3"}}}),
       longWait},
      {"parallel attempts cannot run more checks than failures left",
       join({guesses(0, 3),
             {{1, Op::kAdmit},
              {1, Op::kAdmit},
              {1, Op::kAdmit, "10.0.0.2", true, 1},
              {1, Op::kAbandon},
              {1, Op::kAdmit, "10.0.0.2", false, 0, {"throttle: refused 1 more, released"}},
              {2, Op::kFail},
              {2, Op::kAdmit, "10.0.0.2", true, 1},
              {2, Op::kFail},
              {2, Op::kAdmit, "10.0.0.2", true, 60, {kLocked60}}}})},
      {"a full table drops the address seen longest ago",
       join({guesses(0, 5),
             {{1, Op::kGuess, "10.0.0.3"},
              {2, Op::kGuess, "10.0.0.4"},
              {3, Op::kAdmit},
              {3, Op::kAbandon}}}),
       smallTable},
  };

  // Every scenario starts from the same point, 1000 hours past the clock's zero, and each step
  // adds its `at` seconds.
  const auto start = ThrottleClock::time_point{} + std::chrono::hours(1000);
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // A new throttle per scenario, so no address state leaks between them.
    LoginThrottle t(sc.limits);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& s = sc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at));
      const auto now = start + seconds(s.at);
      std::vector<ThrottleNote> notes;
      auto add = [&notes](std::vector<ThrottleNote> more) {
        notes.insert(notes.end(), more.begin(), more.end());
      };
      // Guess, login and admit all go through admit first. The notes from admit and from the
      // following failed or succeeded call are checked together.
      if (s.op == Op::kGuess || s.op == Op::kLogin || s.op == Op::kAdmit) {
        ThrottleVerdict v = t.admit(s.ip, "admin_login", now);
        add(v.notes);
        // ASSERT returns from the whole test, so scenarios after a wrong verdict are not run.
        ASSERT_EQ(v.refused, s.refused);
        if (s.refused) {
          EXPECT_EQ(v.retryAfter.count(), s.retryAfter);
        }
      }
      if (s.op == Op::kGuess || s.op == Op::kFail) add(t.failed(s.ip, now));
      if (s.op == Op::kLogin) add(t.succeeded(s.ip, now));
      // abandoned returns nothing to add to the notes.
      if (s.op == Op::kAbandon) t.abandoned(s.ip);

      std::vector<std::string> details;
      for (const ThrottleNote& n : notes) {
        details.push_back(n.detail);
        EXPECT_EQ(n.action, "admin_login");
        EXPECT_EQ(n.ip, "10.0.0.2");
      }
      EXPECT_EQ(details, s.notes);
    }
  }
}

TEST(LoginThrottleTest, TableStaysBounded) {
  ThrottleLimits limits;
  limits.maxAddresses = 64;
  LoginThrottle t(limits);
  const auto now = ThrottleClock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 1000; ++i) {
    std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    // Each address is new with no failures yet, so none may be refused.
    ASSERT_FALSE(t.admit(ip, "join", now).refused);
    t.failed(ip, now);
  }
  // Only 64 of the 1000 failing addresses remain in the table.
  EXPECT_EQ(t.addresses(), 64u);
}

TEST(LoginThrottleTest, WaitTexts) {
  // Under 120 seconds the wait is shown in seconds, with 0 as 1. From 120 it is shown in minutes
  // rounded up, so 121 gives 3 and 900 gives 15.
  const std::pair<int, const char*> cases[] = {
      {0, "1 秒"},     {1, "1 秒"},     {59, "59 秒"},    {119, "119 秒"},
      {120, "2 分钟"}, {121, "3 分钟"}, {900, "15 分钟"},
  };
  for (auto [s, text] : cases) EXPECT_EQ(waitText(seconds(s)), text) << s;
  EXPECT_EQ(throttledMessage(seconds(60)),
            "口令或凭证错误次数太多，这台电脑暂时不能加入或登录，请 60 秒后再试");
}

TEST(LoginThrottleTest, FirstWaitFromEnvironment) {
  const std::pair<const char*, int> cases[] = {
      {"5", 5}, {" 7 ", 7}, {"900", 900}, {"0", 60}, {"901", 60}, {"-3", 60}, {"2s", 60}, {"", 60},
  };
  for (auto [text, want] : cases) {
    setEnvVar("ZN_SHARE_THROTTLE_WAIT", text);
    EXPECT_EQ(throttleLimitsFromEnv().firstWait.count(), want) << text;
  }
  // Unset after the loop so the variable does not reach other tests. The unset case also gives 60.
  unsetEnvVar("ZN_SHARE_THROTTLE_WAIT");
  EXPECT_EQ(throttleLimitsFromEnv().firstWait.count(), 60);
}

}  // namespace
