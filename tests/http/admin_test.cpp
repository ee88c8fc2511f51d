// The leader's actions and the audit view through the real binary.
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

// Each test starts with a ready server, a leader ticket (admin) and a member ticket (zhang), in
// that order. start() takes the options so a test can choose them.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override { start(firstRunOptions()); }
  void start(Server::Options o) {
    server = std::make_unique<Server>(tree, std::move(o));
    ASSERT_TRUE(server->ready()) << server->err();
    admin = adminLogin(*server);
    zhang = joinAs(*server, "张老师");
  }
  // Posts to /share/admin/<action>. An empty token means the leader's, so act cannot send a
  // request without a ticket.
  HttpReply act(const std::string& action, const Json& body, const std::string& token = "") {
    return server->post("/share/admin/" + action, body, token.empty() ? admin : token);
  }
  std::string memberID(const std::string& name) { return memberIDOf(*server, admin, name); }
  // An unreadable pool file yields a null Json, so later checks fail instead of dereferencing a
  // failed parse.
  Json pool() {
    auto v = json::parse(readFileText(server->poolFile()));
    return v.ok() ? *v : Json();
  }
  Json lastAudit() { return server->auditLines().back(); }

  TempTree tree;
  std::unique_ptr<Server> server;
  std::string admin, zhang;
};

// The leader gate comes before the action name: a member's ticket on "leader/grant" gets 403,
// audited as "admin_" plus the raw rest of the path. With the leader's ticket, these options
// answer 404 for the account and leader actions, "Kick" (case matters), "kick/" (trailing slash),
// the bare prefix and unknown names.
TEST_F(AdminTest, GateAndActionNames) {
  HttpReply member = act("leader/grant", Json{{"account_id", "x"}}, zhang);
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.json()["error"], "只有组长（管理员）能做这个操作");
  EXPECT_EQ(lastAudit()["action"], "admin_leader/grant");
  EXPECT_EQ(lastAudit()["detail"], "not admin");
  EXPECT_EQ(lastAudit()["actor"], "张老师");

  // None of the 404, 400 or 401 answers below may add an audit line; this count proves it.
  const size_t lines = server->auditLines().size();
  for (const char* action : {"leader/grant", "bind-account", "unbind-account", "leader/revoke",
                             "Kick", "kick/", "", "nothing"}) {
    HttpReply r = act(action, Json{{"account_id", "x"}, {"member_id", "y"}});
    EXPECT_EQ(r.status, 404) << action;
    EXPECT_EQ(r.json()["error"], "管理接口不存在");
  }
  EXPECT_EQ(server->postRaw("/share/admin/open", "", admin).json()["error"],
            "请求体必须是有效 JSON（且不超过 16MB）");
  // An empty body with a bad ticket gets 400, not 401, so the body is parsed before the ticket is
  // checked.
  EXPECT_EQ(server->postRaw("/share/admin/open", "", "bad").status, 400);  // body before ticket
  EXPECT_EQ(act("open", Json::object(), "bad").status, 401);
  EXPECT_EQ(server->auditLines().size(), lines);
}

// Repeating close or open still answers 200 with the same exact body. The pool file and the audit
// action follow each call. Once closed, /status reports it and a member's pull is refused, audited
// as "closed_reject" with the refused path as detail.
TEST_F(AdminTest, OpenAndCloseAreIdempotent) {
  for (const char* action : {"close", "close", "open", "open"}) {
    HttpReply r = act(action, Json::object());
    ASSERT_EQ(r.status, 200);
    const bool closed = std::string(action) == "close";
    // Exact body text: "closed" comes before "ok" in the serialized reply.
    EXPECT_EQ(r.body,
              std::string(R"({"closed":)") + (closed ? "true" : "false") + R"(,"ok":true})");
    EXPECT_EQ(pool()["closed"], closed);
    EXPECT_EQ(lastAudit()["action"], std::string("admin_") + action);
    EXPECT_EQ(lastAudit()["result"], "ok");
  }
  act("close", Json::object());
  EXPECT_EQ(server->get("/share/status").json()["closed"], true);
  HttpReply pull = server->get("/share/pull", zhang);
  EXPECT_EQ(pull.status, 403);
  EXPECT_EQ(lastAudit()["action"], "closed_reject");
  EXPECT_EQ(lastAudit()["detail"], "/share/pull");
}

// A kick refuses every ticket of the member, including a second one from a repeat join. The
// member's pushed rows stay in the pool. Kicking again succeeds and renews kicked_at.
TEST_F(AdminTest, KickEndsTicketsAndKeepsRows) {
  ASSERT_EQ(server
                ->post("/share/push",
                       Json{{"module", "final"},
                            {"payload", {{"rows", Json::array({{{"name", "甲"}}})}}}},
                       zhang)
                .status,
            200);
  const std::string id = memberID("张老师");
  const std::string second = joinAs(*server, "张老师");

  // "admin" is the leader's fixed id, not a pool member, so it cannot be kicked.
  EXPECT_EQ(act("kick", Json{{"member_id", "admin"}}).json()["error"], "找不到这个成员");
  EXPECT_EQ(act("kick", Json{{"member_id", "m-000000000000"}}).status, 404);
  // A well-formed but unknown id gets 404, and the last audit line is not an admin_kick.
  EXPECT_NE(lastAudit()["action"], "admin_kick");

  // Blanks around member_id are trimmed before lookup.
  HttpReply r = act("kick", Json{{"member_id", " " + id + " "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"kicked":"张老师","ok":true})");
  EXPECT_EQ(lastAudit()["detail"], "张老师");
  for (const std::string& t : {zhang, second})
    EXPECT_EQ(server->get("/share/members", t).status, 401);
  Json p = pool();
  EXPECT_EQ(p["members"][0]["kicked"], true);
  const std::string firstKick = p["members"][0]["kicked_at"];
  EXPECT_EQ(p["records"]["final"].size(), 1u);

  // More than a second passes, so the renewed kicked_at can differ from the first at one-second
  // resolution.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(act("kick", Json{{"member_id", id}}).status, 200);
  EXPECT_NE(pool()["members"][0]["kicked_at"], firstKick);
}

// Three characters are too few; four blanks are accepted, so the new password is neither trimmed
// nor checked for content. The old password stops working at once, while tickets already issued
// keep working.
TEST_F(AdminTest, ResetJoinPassword) {
  EXPECT_EQ(act("reset-join-password", Json{{"new_password", "abc"}}).json()["error"],
            "新入网口令至少 4 位");
  HttpReply r = act("reset-join-password", Json{{"new_password", "    "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(lastAudit()["action"], "admin_reset_join_password");
  // The old password no longer joins, the four blanks do; tickets stay valid.
  Json body{{"teacher", {{"name", "李老师"}, {"school_key", kSchoolKey}}},
            {"join_password", kJoinPass}};
  EXPECT_EQ(server->post("/share/join", body).status, 401);
  body["join_password"] = "    ";
  EXPECT_EQ(server->post("/share/join", body).status, 200);
  EXPECT_EQ(server->get("/share/members", zhang).status, 200);
}

// The view lists lines written before the request; its own audit line is appended afterwards, so
// each view is one line longer than the last. With 600 lines on file (details 0–599) it returns
// the newest 500, oldest first: "100" through "599". A missing file gives an empty list.
TEST_F(AdminTest, AuditView) {
  HttpReply member = server->get("/share/audit", zhang);
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.json()["error"], "只有组长（管理员）能查看审计");
  EXPECT_EQ(lastAudit()["detail"], "not admin");

  HttpReply first = server->get("/share/audit", admin);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body.rfind(R"({"audit":[{"at":")", 0), 0u);
  Json a = first.json()["audit"];
  EXPECT_EQ(a.back()["detail"], "not admin");  // its own line is not in it
  HttpReply second = server->get("/share/audit", admin);
  Json b = second.json()["audit"];
  ASSERT_EQ(b.size(), a.size() + 1);
  EXPECT_EQ(b.back()["action"], "admin_audit");
  EXPECT_EQ(b.back()["result"], "ok");

  // Only the newest 500, oldest first.
  std::string lines;
  // 600 hand-written lines with details "0" to "599", replacing whatever the file held.
  for (int i = 0; i < 600; ++i)
    lines += R"({"at":"t","ip":"","actor":"","action":"x","result":"ok","detail":")" +
             std::to_string(i) + "\"}\n";
  writeFileText(server->auditFile(), lines);
  Json c = server->get("/share/audit", admin).json()["audit"];
  ASSERT_EQ(c.size(), 500u);
  EXPECT_EQ(c.front()["detail"], "100");
  EXPECT_EQ(c.back()["detail"], "599");

  removeFile(server->auditFile());
  EXPECT_EQ(server->get("/share/audit", admin).body, R"({"audit":[],"ok":true})");
}

TEST_F(AdminTest, AuditViewFilters) {
  // 520 pushes, then 600 pulls, then 3 updates and a deletion: the plain view
  // shows no push at all.
  std::string lines;
  auto add = [&](const std::string& action, int n) {
    for (int i = 0; i < n; ++i)
      lines += R"({"at":"t","ip":"","actor":"","action":")" + action +
               R"(","result":"ok","detail":")" + std::to_string(i) + "\"}\n";
  };
  add("push", 520);
  add("pull", 600);
  add("update", 3);
  add("delete", 1);
  struct Case {
    std::string query;
    size_t size;
    std::string firstAction, firstDetail, lastAction;
  };
  const Case cases[] = {
      {"", 500, "pull", "104", "delete"},
      {"?action=", 500, "pull", "104", "delete"},
      {"?exclude=pull,admin_audit", 500, "push", "24", "delete"},
      {"?action=push", 500, "push", "20", "push"},
      {"?action=update,delete", 4, "update", "0", "delete"},
      {"?action=update,delete&exclude=delete", 3, "update", "0", "update"},
      {"?action=%20update%20", 3, "update", "0", "update"},
      {"?action=nothing", 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Rewriting the file before each view removes the admin_audit lines earlier views added, so
    // every case counts from the same 1124 lines.
    writeFileText(server->auditFile(), lines);  // drops the lines of earlier views
    HttpReply r = server->get("/share/audit" + c.query, admin);
    ASSERT_EQ(r.status, 200);
    Json a = r.json()["audit"];
    ASSERT_EQ(a.size(), c.size);
    if (c.size == 0) {
      EXPECT_EQ(r.body, R"({"audit":[],"ok":true})");
      continue;
    }
    EXPECT_EQ(a.front()["action"], c.firstAction);
    EXPECT_EQ(a.front()["detail"], c.firstDetail);
    EXPECT_EQ(a.back()["action"], c.lastAction);
  }
  // The filtered view is audited like the plain one.
  EXPECT_EQ(lastAudit()["action"], "admin_audit");
  EXPECT_EQ(lastAudit()["result"], "ok");
}

// Only where the system enforces a per-process file size limit. A first server stores one member
// and 100 rows, and its pool file size is recorded. A second server on the same tree may write
// only 4 bytes more, so a kick's save fails. The test expects a 500 reply, a "failed" audit line,
// an unchanged pool file, and the member left unkicked in memory.
TEST(AdminSaveFailure, FailedSaveIsUndone) {
  if (!kFileSizeLimits) GTEST_SKIP() << "no per-process file size limit on this system";
  TempTree tree;
  size_t size = 0;
  {
    Server s(tree, firstRunOptions());
    ASSERT_TRUE(s.ready());
    const std::string t = joinAs(s, "张老师");
    Json rows = Json::array();
    for (int i = 0; i < 100; ++i) rows.push_back(Json{{"name", "学生" + std::to_string(i)}});
    ASSERT_EQ(
        s.post("/share/push", Json{{"module", "final"}, {"payload", {{"rows", rows}}}}, t).status,
        200);
    size = readFileText(s.poolFile()).size();
  }
  // A kick adds a time stamp to the pool file, which the limit does not
  // allow; the audit trail stays far below it.
  Server::Options o;
  // Four bytes of slack fit the same data rewritten but not the kicked fields a kick adds.
  o.fileSizeLimit = static_cast<long long>(size) + 4;
  Server s(tree, o);
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string admin = adminLogin(s);
  // 张老师 already exists, so this join reuses the stored member and does not grow the pool file
  // before `before` is read.
  const std::string zhang = joinAs(s, "张老师");
  const std::string id = memberIDOf(s, admin, "张老师");
  const std::string before = readFileText(s.poolFile());

  HttpReply r = s.post("/share/admin/kick", Json{{"member_id", id}}, admin);
  EXPECT_EQ(r.status, 500);
  // The 500 error text starts with the internal-error prefix that the router's catch adds.
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("服务内部错误：", 0), 0u);
  Json line = s.auditLines().back();
  EXPECT_EQ(line["action"], "admin_kick");
  EXPECT_EQ(line["result"], "failed");
  EXPECT_EQ(line["detail"], "state save failed");
  EXPECT_EQ(readFileText(s.poolFile()), before);
  // Undone in memory: the member is not kicked and keeps its ticket.
  EXPECT_EQ(s.get("/share/members", zhang).status, 200);
  EXPECT_EQ(s.get("/share/members", admin).json()["members"][0]["kicked"], false);
}

// The stub issues credentials: A1 for admin, and J1 and J2 for joining, each tied to an allowed
// account of this school. The env points the server at the stub, names the pool and its secret,
// and sets acc-lead as the first leader. SetUp logs in with A1 and joins J1 then J2.
class FormalAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub = std::make_unique<CloudStub>(Json{{"pool_id", "p1"},
                                            {"pool_secret", "s"},
                                            {"credentials",
                                             {{"A1",
                                               {{"purpose", "admin"},
                                                {"accountId", "acc-lead"},
                                                {"workspaceId", kSchoolKey},
                                                {"displayName", "赵组长"}}},
                                              {"J1",
                                               {{"purpose", "join"},
                                                {"accountId", "acc-1"},
                                                {"workspaceId", kSchoolKey},
                                                {"displayName", "张老师"}}},
                                              {"J2",
                                               {{"purpose", "join"},
                                                {"accountId", "acc-2"},
                                                {"workspaceId", kSchoolKey},
                                                {"displayName", "李老师"}}}}},
                                            {"accounts",
                                             {{"acc-lead", {{"allowed", true}}},
                                              {"acc-1", {{"allowed", true}}},
                                              {"acc-2", {{"allowed", true}}}}}});
    Server::Options o = firstRunOptions();
    o.env = {{"ZN_SHARE_CLOUD_BASE", stub->url()},
             {"ZN_SHARE_POOL_ID", "p1"},
             {"ZN_SHARE_POOL_SECRET", "s"},
             {"ZN_SHARE_POOL_BOOTSTRAP_LEADER", "acc-lead"}};
    server = std::make_unique<Server>(tree, o);
    ASSERT_TRUE(server->ready()) << server->err();
    HttpReply login = server->post("/share/admin/login",
                                   Json{{"credential", "A1"}, {"admin_password", kAdminPass}});
    ASSERT_EQ(login.status, 200) << login.body;
    // The leader ticket from the login reply; act sends it on every call.
    lead = json::textMember(login.json(), "ticket");
    for (const char* cred : {"J1", "J2"}) {
      HttpReply j =
          server->post("/share/join", Json{{"credential", cred}, {"join_password", kJoinPass}});
      ASSERT_EQ(j.status, 200) << j.body;
      // In join order, ids[0] is bound to acc-1 and ids[1] to acc-2, the credentials' accounts.
      ids.push_back(j.json()["member"]["id"]);
    }
  }
  HttpReply act(const std::string& action, const Json& body) {
    return server->post("/share/admin/" + action, body, lead);
  }
  Json lastAudit() { return server->auditLines().back(); }

  TempTree tree;
  std::unique_ptr<CloudStub> stub;
  std::unique_ptr<Server> server;
  std::string lead;
  std::vector<std::string> ids;
};

// A missing account_id gets 400 with no audit line. Unknown members and members already bound
// elsewhere are refused and audited with the id. After ids[0] is unbound, it cannot take acc-2,
// which ids[1] holds; it can take acc-1 back, and binding the same account again still succeeds.
TEST_F(FormalAdminTest, BindRefusals) {
  struct Case {
    Json body;
    int status;
    std::string error;
    std::string detail;  // empty: no audit line
  };
  const Case cases[] = {
      {Json{{"member_id", ids[0]}}, 400, "请提供要绑定的 member_id 与 account_id", ""},
      {Json{{"member_id", "admin"}, {"account_id", "acc-9"}}, 404, "找不到这个成员",
       "成员不存在:admin"},
      {Json{{"member_id", ids[0]}, {"account_id", "acc-9"}}, 409,
       "这个成员已绑定其他账号，不能改绑", "成员已绑他账号:" + ids[0]},
  };
  for (const Case& c : cases) {
    const size_t before = server->auditLines().size();
    HttpReply r = act("bind-account", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["error"], c.error);
    if (c.detail.empty()) {
      EXPECT_EQ(server->auditLines().size(), before);
    } else {
      EXPECT_EQ(lastAudit()["detail"], c.detail);
      EXPECT_EQ(lastAudit()["action"], "admin_bind_account");
    }
  }
  // Free the first member, then try to give it the second member's account.
  ASSERT_EQ(act("unbind-account", Json{{"member_id", ids[0]}}).status, 200);
  HttpReply taken = act("bind-account", Json{{"member_id", ids[0]}, {"account_id", "acc-2"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.json()["error"], "这个账号已绑定到其他成员（同名≠同一人），不能绑定");
  EXPECT_EQ(lastAudit()["detail"], "账号已绑他成员:acc-2");
  HttpReply ok = act("bind-account", Json{{"member_id", ids[0]}, {"account_id", "acc-1"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(lastAudit()["detail"], ids[0] + "→acc-1");
  // Binding the same account again saves again and succeeds.
  EXPECT_EQ(act("bind-account", Json{{"member_id", ids[0]}, {"account_id", "acc-1"}}).status, 200);
}

// Revoking the only leader is refused with 400. Revoking a non-leader gets 404, and granting an
// existing leader is an idempotent 200. Once acc-1 is leader and acc-lead revoked, the fixture's
// ticket (logged in as acc-lead) fails the ticket check with 403 before the action runs, so no
// audit line is written.
TEST_F(FormalAdminTest, LeaderListKeepsAtLeastOneLeader) {
  EXPECT_EQ(act("leader/grant", Json::object()).json()["error"], "请提供要授予的 account_id");
  EXPECT_EQ(act("leader/revoke", Json::object()).json()["error"], "请提供要撤销的 account_id");

  HttpReply last = act("leader/revoke", Json{{"account_id", "acc-lead"}});
  EXPECT_EQ(last.status, 400);
  EXPECT_EQ(last.json()["error"], "至少要保留一个组长：请先指定新组长再撤销");
  EXPECT_EQ(lastAudit()["detail"], "将零组长");
  HttpReply notLeader = act("leader/revoke", Json{{"account_id", "acc-9"}});
  EXPECT_EQ(notLeader.status, 404);
  EXPECT_EQ(lastAudit()["detail"], "不是组长:acc-9");

  const std::string before = readFileText(server->poolFile());
  HttpReply again = act("leader/grant", Json{{"account_id", "acc-lead"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(lastAudit()["detail"], "acc-lead（已是组长，幂等）");

  // Unbinding the only leader's member is refused without an audit line.
  ASSERT_EQ(act("leader/grant", Json{{"account_id", "acc-1"}}).status, 200);
  ASSERT_EQ(act("leader/revoke", Json{{"account_id", "acc-lead"}}).status, 200);
  const size_t lines = server->auditLines().size();
  // The refusal comes from the ticket check, not from the unbind's leader rule.
  HttpReply only = act("unbind-account", Json{{"member_id", ids[0]}});
  // The lead's ticket is no longer a leader's: the ticket check refuses first.
  EXPECT_EQ(only.status, 403);
  EXPECT_EQ(only.json()["error"], "组长权限已撤销，请重新登录");
  EXPECT_EQ(server->auditLines().size(), lines);
  (void)before;
}

// Unbinding a leader's member drops the account from leader_account_ids, and the member loses its
// account_id. Once the sole leader account acc-lead is bound to ids[0], unbinding it is refused,
// since zero leaders would remain, and no unbind line is audited.
TEST_F(FormalAdminTest, UnbindRemovesTheAccountFromTheLeaderList) {
  ASSERT_EQ(act("leader/grant", Json{{"account_id", "acc-1"}}).status, 200);
  HttpReply r = act("unbind-account", Json{{"member_id", ids[0]}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto pool = json::parse(readFileText(server->poolFile()));
  EXPECT_EQ(json::dump((*pool)["leader_account_ids"]), R"(["acc-lead"])");
  EXPECT_FALSE((*pool)["members"][0].contains("account_id"));

  ASSERT_EQ(act("bind-account", Json{{"member_id", ids[0]}, {"account_id", "acc-lead"}}).status,
            200);
  HttpReply refused = act("unbind-account", Json{{"member_id", ids[0]}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "至少要保留一个组长：请先指定新组长再解绑");
  EXPECT_NE(server->auditLines().back()["action"], "admin_unbind_account");
  EXPECT_EQ(act("unbind-account", Json::object()).json()["error"], "请提供要撤绑的 member_id");
}

}  // namespace
