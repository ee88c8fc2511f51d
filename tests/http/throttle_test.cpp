// Password guessing through the real binary: one loopback address guesses
// until it is locked out, others keep working, and the audit trail stays
// short. The first wait is cut to a few seconds through the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness.h"

using namespace harness;

namespace {

// Locks one loopback address out of the admin login and join routes after five wrong passwords or
// credentials. The tests check the 429 answer and its retry-after header, and that the lock covers
// both routes and lifts once the wait has passed. They also check that a second address keeps
// working and that the refusals reach the audit trail as a single summary line. The second test
// shows that wrong join credentials count the same way, and that a locked address's valid
// credential is never forwarded to the cloud service.
constexpr const char* kGuesser = "127.0.0.2";
constexpr const char* kColleague = "127.0.0.3";
constexpr int kWaitSeconds = 5;

Json adminBody(const std::string& password) {
  return Json{{"admin_password", password}};
}
Json joinBody(const std::string& password) {
  return Json{{"teacher", {{"name", "张老师"}, {"school_key", kSchoolKey}}},
              {"join_password", password}};
}

// The 429 body embeds the same number of seconds as the retry-after header, so the expected text
// is built from the header's value.
std::string throttledBody(int seconds) {
  return R"({"error":"口令或凭证错误次数太多，这台电脑暂时不能加入或登录，请 )" +
         std::to_string(seconds) + R"( 秒后再试","ok":false})";
}

// Audit lines of one address, as "action result detail".
std::vector<std::string> auditOf(Server& s, const std::string& ip) {
  std::vector<std::string> out;
  for (const Json& line : s.auditLines())
    if (line["ip"] == ip)
      out.push_back(line["action"].get<std::string>() + " " + line["result"].get<std::string>() +
                    " " + line["detail"].get<std::string>());
  return out;
}

// Cuts the first lockout to kWaitSeconds through the environment so the test can wait it out.
Server::Options withShortWait(Server::Options o) {
  o.env["ZN_SHARE_THROTTLE_WAIT"] = std::to_string(kWaitSeconds);
  return o;
}

TEST(ThrottleTest, GuessingAdminPasswordLocksOnlyTheGuesser) {
  TempTree tree;
  Server server(tree, withShortWait(firstRunOptions()));
  ASSERT_TRUE(server.ready()) << server.err();

  // Each of the five wrong guesses is refused as a wrong password, with no retry-after header.
  for (int i = 0; i < 5; ++i) {
    HttpReply r =
        server.postFrom(kGuesser, "/share/admin/login", adminBody("guess" + std::to_string(i)));
    ASSERT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.body, R"({"error":"管理口令不对","ok":false})");
    EXPECT_EQ(r.header("retry-after"), "");
  }
  HttpReply locked = server.postFrom(kGuesser, "/share/admin/login", adminBody("guess5"));
  ASSERT_EQ(locked.status, 429) << locked.body;
  const int retry = std::stoi(locked.header("retry-after"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, kWaitSeconds);
  EXPECT_EQ(locked.body, throttledBody(retry));
  EXPECT_EQ(locked.header("access-control-allow-origin"), "*");

  // Up to 200 more guesses, as many as fit well inside the wait (a slow
  // system, such as the Windows build under wine, manages fewer).
  const auto guessUntil = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds - 2);
  int moreGuesses = 0;
  for (; moreGuesses < 200 && std::chrono::steady_clock::now() < guessUntil; ++moreGuesses) {
    HttpReply r = server.postFrom(kGuesser, "/share/admin/login",
                                  adminBody("more" + std::to_string(moreGuesses)));
    ASSERT_EQ(r.status, 429) << moreGuesses;
  }
  EXPECT_GE(moreGuesses, 20);
  // The right password is not even looked at, from this address, on either route.
  HttpReply right = server.postFrom(kGuesser, "/share/admin/login", adminBody(kAdminPass));
  EXPECT_EQ(right.status, 429);
  // The join route is locked for this address too, although the lock was earned on the admin
  // route.
  EXPECT_EQ(server.postFrom(kGuesser, "/share/join", joinBody(kJoinPass)).status, 429);
  // Another computer is not affected.
  EXPECT_EQ(server.postFrom(kColleague, "/share/admin/login", adminBody(kAdminPass)).status, 200);
  EXPECT_EQ(server.postFrom(kColleague, "/share/join", joinBody(kJoinPass)).status, 200);

  // Waits out the rest of the lock as reported by the last refusal, plus a 200 ms margin.
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(right.header("retry-after"))) +
                              std::chrono::milliseconds(200));
  HttpReply after = server.postFrom(kGuesser, "/share/admin/login", adminBody(kAdminPass));
  ASSERT_EQ(after.status, 200) << after.body;

  // Five denials, one line for the lock, then one summary of everything refused while locked. The
  // summary counts the loop's guesses plus the right admin password and the join, hence
  // moreGuesses + 2: after 100 loop guesses it reads "refused 102 more". The join is counted
  // inside this admin_login line.
  const std::vector<std::string> want = {
      "admin_login denied 管理口令不对",
      "admin_login denied 管理口令不对",
      "admin_login denied 管理口令不对",
      "admin_login denied 管理口令不对",
      "admin_login denied 管理口令不对",
      "admin_login denied throttle: locked for 5s after 5 failed attempts",
      "admin_login denied throttle: refused " + std::to_string(moreGuesses + 2) + " more, released",
      "admin_login ok ",
  };
  EXPECT_EQ(auditOf(server, kGuesser), want);
}

TEST(ThrottleTest, WrongCredentialsLockBeforeTheServiceIsAsked) {
  // The stub knows one join credential, J1, for account acc-1 in this school. The server is
  // pointed at the stub through the environment, with the pool id and secret the stub expects.
  CloudStub stub(Json{{"pool_id", "p1"},
                      {"pool_secret", "s3cret-value"},
                      {"credentials",
                       {{"J1",
                         {{"purpose", "join"},
                          {"accountId", "acc-1"},
                          {"workspaceId", kSchoolKey},
                          {"displayName", "张老师"}}}}},
                      {"accounts", {{"acc-1", {{"allowed", true}}}}}});
  TempTree tree;
  Server::Options o = withShortWait(firstRunOptions());
  o.env["ZN_SHARE_CLOUD_BASE"] = stub.url();
  o.env["ZN_SHARE_POOL_ID"] = "p1";
  o.env["ZN_SHARE_POOL_SECRET"] = "s3cret-value";
  Server server(tree, o);
  ASSERT_TRUE(server.ready()) << server.err();
  auto join = [&server](const char* from, const std::string& credential) {
    return server.postFrom(from, "/share/join",
                           Json{{"credential", credential}, {"join_password", kJoinPass}});
  };

  for (int i = 0; i < 5; ++i) {
    HttpReply r = join(kGuesser, "NOPE" + std::to_string(i));
    ASSERT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.json()["error"], "共享凭证无效（不存在或不属于本池），请重新获取");
  }
  // The locked attempt with the valid credential is refused before any call to the service, which
  // leaves J1 unredeemed for the colleague's join below.
  EXPECT_EQ(join(kGuesser, "J1").status, 429);
  EXPECT_EQ(stub.calls().size(), 5u);  // the good credential was not spent
  HttpReply other = join(kColleague, "J1");
  EXPECT_EQ(other.status, 200) << other.body;
}

}  // namespace
