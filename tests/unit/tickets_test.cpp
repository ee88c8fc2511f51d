// Tickets and the closed gate on an in-process Server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "server/server.h"
#include "test_util.h"

namespace {

// Builds a pool with two members: "m-aaaaaaaaaaaa", bound to account "acc-a", and
// "m-bbbbbbbbbbbb", with no account, at index 1. Indexing Records with operator[] creates the
// empty "fitness" and "final" tables.
Pool poolWithMembers() {
  Pool p;
  p.Schema = 1;
  p.SchoolName = "阳光小学";
  p.Records["fitness"];
  p.Records["final"];
  Member a;
  a.ID = "m-aaaaaaaaaaaa";
  a.Name = "张老师";
  a.AccountID = "acc-a";
  p.Members.push_back(a);
  Member b;
  b.ID = "m-bbbbbbbbbbbb";
  b.Name = "李老师";
  p.Members.push_back(b);
  return p;
}

// Sets the three formal settings for the lifetime of the object.
class FormalMode {
 public:
  // Setting all three variables is what puts the server into formal mode in
  // FormalModeChecksAccounts. The destructor unsets them rather than restoring earlier values, so
  // later tests in the process run in preview mode.
  FormalMode() {
    setEnvVar("ZN_SHARE_CLOUD_BASE", "http://127.0.0.1:9");
    setEnvVar("ZN_SHARE_POOL_ID", "p1");
    setEnvVar("ZN_SHARE_POOL_SECRET", "s");
  }
  ~FormalMode() {
    unsetEnvVar("ZN_SHARE_CLOUD_BASE");
    unsetEnvVar("ZN_SHARE_POOL_ID");
    unsetEnvVar("ZN_SHARE_POOL_SECRET");
  }
};

class TicketTest : public ::testing::Test {
 protected:
  // The server's ticket lifetime is one hour by default and zero in ExpiredTicketTest. dir is
  // declared before server, so it is constructed first and dir.path() is valid in this
  // initializer; reordering the two members would break that.
  explicit TicketTest(std::chrono::seconds ttl = std::chrono::hours(1))
      : server(poolWithMembers(), dir.path(), ttl) {}
  // Issues the ticket under server.mu, as issueTicket requires. It checks that the ticket text is
  // 48 characters long and returns only the ticket text.
  std::string issue(const std::string& id, const std::string& role, const std::string& account) {
    MutexLock lock(server.mu);
    auto t = server.issueTicket(id, role, "名字", account);
    EXPECT_TRUE(t.ok());
    EXPECT_EQ(t->first.size(), 48u);
    return t->first;
  }
  // Keeps only the error half of ticketOf, so the member-resolution tests can compare status and
  // message directly.
  httpError refusal(const std::string& header) { return server.ticketOf(header).second; }

  TempDir dir;
  Server server;
};

TEST_F(TicketTest, ResolvesAndRefusesInOrder) {
  const std::string t = issue("m-bbbbbbbbbbbb", "member", "");
  // Leading spaces and a trailing tab around the ticket are ignored when it is resolved.
  auto [id, err] = server.ticketOf("  " + t + "\t");
  EXPECT_FALSE(err);
  EXPECT_EQ(id.MemberID, "m-bbbbbbbbbbbb");
  EXPECT_EQ(id.Name, "名字");

  EXPECT_EQ(refusal("   ").status, 401);
  EXPECT_EQ(refusal("   ").msg, "请先加入共享（输入入网口令）");
  EXPECT_EQ(refusal("0123").msg, "票据无效，请重新加入共享");

  // Issuing a ticket for an ID that has no member record succeeds; the refusal comes only when the
  // ticket is used, as 403.
  const std::string gone = issue("m-nobody000000", "member", "");
  EXPECT_EQ(refusal(gone).status, 403);
  EXPECT_EQ(refusal(gone).msg, "你已被管理员移出共享");

  {
    MutexLock lock(server.mu);
    // Members[1] is "m-bbbbbbbbbbbb", the owner of ticket t, so t is now refused with the same
    // message as an unknown member.
    server.state.Members[1].Kicked = true;
  }
  EXPECT_EQ(refusal(t).msg, "你已被管理员移出共享");

  // A leader's ticket needs no member record in preview mode.
  EXPECT_FALSE(refusal(issue("admin", "admin", "")));
}

class ExpiredTicketTest : public TicketTest {
 protected:
  // With a zero lifetime, a ticket expires as soon as it is issued; the 5 ms sleep makes sure time
  // has passed.
  ExpiredTicketTest() : TicketTest(std::chrono::seconds(0)) {}
};

TEST_F(ExpiredTicketTest, ExpiredOnceThenUnknown) {
  const std::string t = issue("m-bbbbbbbbbbbb", "member", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The first lookup reports expiry; the second treats the ticket as unknown, so the expired
  // ticket is no longer found.
  EXPECT_EQ(refusal(t).msg, "票据已过期，请重新输入口令加入");
  EXPECT_EQ(refusal(t).msg, "票据无效，请重新加入共享");
}

TEST_F(TicketTest, FormalModeChecksAccounts) {
  FormalMode formal;
  // A member ticket must carry the member's bound account.
  EXPECT_FALSE(refusal(issue("m-aaaaaaaaaaaa", "member", "acc-a")));
  // A different account on the ticket is refused, and so is a member with no bound account.
  EXPECT_EQ(refusal(issue("m-aaaaaaaaaaaa", "member", "acc-x")).msg,
            "账号绑定已变化，请重新加入共享");
  EXPECT_EQ(refusal(issue("m-bbbbbbbbbbbb", "member", "")).msg, "账号绑定已变化，请重新加入共享");

  // A leader ticket follows the leader list, and stays in the table.
  const std::string leader = issue("admin", "admin", "acc-l");
  // With an empty leader list the leader ticket is refused, but it stays valid: once "acc-l" is
  // listed, the same ticket passes without being issued again.
  EXPECT_EQ(refusal(leader).msg, "组长权限已撤销，请重新登录");
  {
    MutexLock lock(server.mu);
    server.state.LeaderAccountIDs = {"acc-l"};
  }
  EXPECT_FALSE(refusal(leader));
  // A leader ticket without an account is refused with 403 even though a leader list exists.
  EXPECT_EQ(refusal(issue("admin", "admin", "")).status, 403);
}

TEST_F(TicketTest, ClosedGateAnswersAndAudits) {
  ResponseWriter w;
  // While the gate is open, rejectClosed returns false and writes nothing to w.
  EXPECT_FALSE(server.rejectClosed(w, "张老师", "/share/pull", "10.0.0.7"));
  EXPECT_FALSE(w.written);
  {
    MutexLock lock(server.mu);
    server.state.Closed = true;
  }
  EXPECT_TRUE(server.rejectClosed(w, "张老师", "/share/pull", "10.0.0.7"));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body,
            R"({"error":"共享已被组长关闭，暂时不能读写；各人本机数据不受影响","ok":false})");
  // This lock stays held until the end of the test, covering every read of the audit lines.
  MutexLock lock(server.mu);
  auto lines = server.auditRead();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Action, "closed_reject");
  EXPECT_EQ(lines[0].Result, "denied");
  EXPECT_EQ(lines[0].Detail, "/share/pull");
  EXPECT_EQ(lines[0].Actor, "张老师");
  EXPECT_EQ(lines[0].IP, "10.0.0.7");
}

}  // namespace
