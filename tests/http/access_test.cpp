// Joining, the leader's login, tickets and the members listing in preview
// mode, through the real binary (the introspection endpoint is the stand-in
// cloud service).
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"

using namespace harness;

namespace {

// Builds a join request with the name and school key nested under "teacher" and the join password
// at top level. The defaults make a join that succeeds, so each refusal case changes only the
// field under test.
Json joinBody(const std::string& name, const std::string& password = kJoinPass,
              const std::string& key = kSchoolKey) {
  return Json{{"teacher", {{"name", name}, {"school_key", key}}}, {"join_password", password}};
}

// Each test gets a fresh Server on its own TempTree, started with firstRunOptions. SetUp stops the
// test and prints err() if the server never becomes ready.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>(tree, firstRunOptions());
    ASSERT_TRUE(server->ready()) << server->err();
  }
  // Newest audit line. Call it only after a request that is known to write one, since back() on an
  // empty list is undefined.
  Json lastAudit() { return server->auditLines().back(); }
  TempTree tree;
  std::unique_ptr<Server> server;
};

// One name maps to one member. Blanks around the name are trimmed, a repeat join reuses the member
// id with a new ticket, and names are cut to 32 characters both in the reply and in the pool file.
TEST_F(AccessTest, JoinFindsMembersByName) {
  HttpReply a = server->post("/share/join", joinBody("  张老师 "));
  ASSERT_EQ(a.status, 200) << a.body;
  Json ja = a.json();
  EXPECT_EQ(ja["member"]["name"], "张老师");
  EXPECT_EQ(ja["school_name"], kSchool);
  EXPECT_EQ(ja["ticket"].get<std::string>().size(), 48u);
  EXPECT_TRUE(ja["expires_at"].is_number());
  // rfind with position 0 is a prefix test: the raw body must begin with the expires_at key, which
  // the parsed JSON alone cannot show.
  EXPECT_EQ(a.body.rfind(R"({"expires_at":)", 0), 0u);
  const std::string id = ja["member"]["id"];
  // 14 characters: the two-character "m-" prefix plus 12 more.
  EXPECT_EQ(id.size(), 14u);
  EXPECT_EQ(id.rfind("m-", 0), 0u);

  // Same name without the blanks finds the first member, so "  张老师 " and "张老师" are one person.
  HttpReply b = server->post("/share/join", joinBody("张老师"));
  EXPECT_EQ(b.json()["member"]["id"], id);
  EXPECT_NE(b.json()["ticket"], ja["ticket"]);

  // 40 'n' characters come back as 32, the cap on stored names.
  const std::string longName(40, 'n');
  HttpReply c = server->post("/share/join", joinBody(longName));
  EXPECT_EQ(c.json()["member"]["name"], std::string(32, 'n'));

  auto pool = json::parse(readFileText(server->poolFile()));
  ASSERT_TRUE(pool.ok());
  // Two members, not three: 张老师 joined twice but is stored once; the long name is the second
  // entry.
  ASSERT_EQ((*pool)["members"].size(), 2u);
  EXPECT_EQ((*pool)["members"][1]["name"], std::string(32, 'n'));
  EXPECT_EQ(lastAudit()["action"], "join");
  EXPECT_EQ(lastAudit()["detail"], "");
}

// Each case gives the body, the status and error it expects, and the audit detail. An empty detail
// means the refusal must add no audit line, which holds for the missing-name cases.
TEST_F(AccessTest, JoinRefusals) {
  struct Case {
    Json body;
    int status;
    std::string error;
    std::string auditDetail;  // empty: no new audit line
  };
  // A trailing blank on the password is refused, so the join password is compared untrimmed. A
  // "teacher" that is a plain string reads the same as no teacher at all.
  const Case cases[] = {
      {joinBody("张老师", std::string(kJoinPass) + " "), 401, "入网口令不对，请向组长确认校内口令",
       "入网口令不对"},
      {joinBody("张老师", ""), 401, "入网口令不对，请向组长确认校内口令", "入网口令不对"},
      {joinBody("张老师", kJoinPass, "school-2"), 403,
       "学校标识与共享池登记的学校不一致——你不是本校成员，不能加入", "学校标识不匹配"},
      {Json{{"join_password", kJoinPass}}, 400, "请填写你的姓名", ""},
      {Json{{"teacher", "张老师"}, {"join_password", kJoinPass}}, 400, "请填写你的姓名", ""},
  };
  // Counting lines before each request lets each case check only the lines it added.
  for (const Case& c : cases) {
    const size_t before = server->auditLines().size();
    HttpReply r = server->post("/share/join", c.body);
    EXPECT_EQ(r.status, c.status) << json::dump(c.body);
    EXPECT_EQ(r.json()["error"], c.error);
    auto lines = server->auditLines();
    if (c.auditDetail.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back()["detail"], c.auditDetail);
      EXPECT_EQ(lines.back()["result"], "denied");
    }
  }
}

// While closed, joins are refused and audited with detail "closed", but the leader can still log
// in. After a kick the member's tickets stop working and the same name cannot rejoin, while a
// different name joins as a new member.
TEST_F(AccessTest, ClosedPoolAndKickedMembers) {
  const std::string admin = adminLogin(*server);
  const std::string zhangTicket = joinAs(*server, "张老师");
  ASSERT_EQ(server->post("/share/admin/close", Json::object(), admin).status, 200);

  HttpReply closed = server->post("/share/join", joinBody("张老师"));
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.json()["error"], "共享已被组长关闭，暂时不能加入");
  EXPECT_EQ(lastAudit()["detail"], "closed");
  // The closed check comes before the name check.
  EXPECT_EQ(server->post("/share/join", Json{{"join_password", kJoinPass}}).status, 403);
  // The leader still logs in.
  EXPECT_EQ(server->post("/share/admin/login", Json{{"admin_password", kAdminPass}}).status, 200);
  // Reopens so the kick and the rejoin below are judged on the kick alone, not on the closed flag.
  ASSERT_EQ(server->post("/share/admin/open", Json::object(), admin).status, 200);

  // Looks the member id up through the leader's members listing.
  const std::string memberID = memberIDOf(*server, admin, "张老师");
  ASSERT_EQ(server->post("/share/admin/kick", Json{{"member_id", memberID}}, admin).status, 200);
  // The ticket taken before the kick now gets 401, so kicking invalidates tickets already issued.
  EXPECT_EQ(server->get("/share/members", zhangTicket).status, 401);  // kicked tickets are gone
  // A kicked member keeps its name, so rejoining under it is refused with 403 instead of creating
  // a fresh member.
  HttpReply again = server->post("/share/join", joinBody("张老师"));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.json()["error"], "你已被组长移出本共享池，如需重新加入请联系组长");
  EXPECT_EQ(lastAudit()["detail"], "已被移出");
  // Under another name the teacher becomes a new member.
  HttpReply other = server->post("/share/join", joinBody("张老师2"));
  // "张老师2" is a different name, so it gets its own new member id.
  ASSERT_EQ(other.status, 200);
  EXPECT_NE(other.json()["member"]["id"], memberID);
}

// Blanks around a ticket are trimmed before lookup. A request without a ticket gets 401 with the
// "join first" message. A ticket issued before a restart gets the "invalid ticket" message
// afterwards.
TEST_F(AccessTest, TicketsAcrossRequestsAndRestarts) {
  const std::string t = joinAs(*server, "张老师");
  EXPECT_EQ(server->get("/share/members", "  " + t + " ").status, 200);
  HttpReply none = server->get("/share/members");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.json()["error"], "请先加入共享（输入入网口令）");

  server->stop();
  // Plain Options{} over the same tree: the pool saved by the first server is reused, only the
  // process is new.
  server = std::make_unique<Server>(tree, Server::Options{});
  ASSERT_TRUE(server->ready());
  HttpReply stale = server->get("/share/members", t);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.json()["error"], "票据无效，请重新加入共享");
}

// ZN_SHARE_TTL set to "1" makes tickets last one second. expires_at is absolute seconds since the
// epoch, hence greater than 1.7e9.
TEST(Tickets, ExpireAfterTheConfiguredLifetime) {
  TempTree tree;
  Server::Options o = firstRunOptions();
  o.env["ZN_SHARE_TTL"] = "1";
  Server s(tree, o);
  ASSERT_TRUE(s.ready());
  HttpReply joined = s.post("/share/join", joinBody("张老师"));
  const std::string t = joined.json()["ticket"];
  const double expires = joined.json()["expires_at"];
  EXPECT_GT(expires, 1.7e9);
  // Round-tripping through long long leaves the value unchanged only if expires_at has no
  // fractional part.
  EXPECT_EQ(expires, static_cast<double>(static_cast<long long>(expires)));
  // 2.1 seconds is safely past a one-second lifetime, even if expires_at was rounded to a whole
  // second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The first use after expiry says "expired"; the second says "invalid". So the expired ticket is
  // dropped when it is first refused.
  EXPECT_EQ(s.get("/share/members", t).json()["error"], "票据已过期，请重新输入口令加入");
  EXPECT_EQ(s.get("/share/members", t).json()["error"], "票据无效，请重新加入共享");
}

// A correct password gives role "admin" and the fixed member {"id":"admin"} with the leader's
// name, and no school_name, unlike a join. Variants with a leading blank, empty or "x" all give
// 401. Each is audited with an empty actor, so the admin password is not trimmed either.
TEST_F(AccessTest, AdminLoginByPassword) {
  HttpReply ok = server->post("/share/admin/login", Json{{"admin_password", kAdminPass}});
  ASSERT_EQ(ok.status, 200);
  Json j = ok.json();
  EXPECT_EQ(j["role"], "admin");
  EXPECT_EQ(json::dump(j["member"]), R"({"id":"admin","name":"王组长"})");
  EXPECT_FALSE(j.contains("school_name"));
  EXPECT_EQ(lastAudit()["actor"], kAdminName);
  EXPECT_EQ(lastAudit()["detail"], "");

  for (const std::string& bad : {std::string(" ") + kAdminPass, std::string(), std::string("x")}) {
    HttpReply r = server->post("/share/admin/login", Json{{"admin_password", bad}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["error"], "管理口令不对");
    EXPECT_EQ(lastAudit()["actor"], "");
    EXPECT_EQ(lastAudit()["detail"], "管理口令不对");
  }
}

// The stub answers for three tokens: a leader and a teacher of school-1, and a leader of school-9.
// Only tokens from this school with the right role are accepted; an unknown token falls back to
// passwords.
TEST(AccessIntrospection, AccountTokensJoinAndLogIn) {
  CloudStub stub(Json{
      {"pool_id", "p"},
      {"pool_secret", "s"},
      {"tokens",
       {{"LEAD", {{"school_id", "school-1"}, {"user_name", "赵组长"}, {"role", "school_admin"}}},
        {"TEACH", {{"school_id", "school-1"}, {"user_name", "钱老师"}, {"role", "teacher"}}},
        {"OTHER",
         {{"school_id", "school-9"}, {"user_name", "孙老师"}, {"role", "school_admin"}}}}}});
  TempTree tree;
  Server::Options o = firstRunOptions();
  o.env["ZN_SHARE_ACCOUNT_INTROSPECT"] = stub.url() + "/introspect";
  Server s(tree, o);
  ASSERT_TRUE(s.ready());
  auto last = [&] { return s.auditLines().back(); };

  // A vouched token joins without password or school key.
  HttpReply j =
      s.post("/share/join", Json{{"teacher", {{"name", "钱老师"}}}, {"account_token", "TEACH"}});
  ASSERT_EQ(j.status, 200) << j.body;
  auto lines = s.auditLines();
  // The introspection result is audited as its own line, "via account", just before the join line,
  // whose detail is empty.
  EXPECT_EQ(lines[lines.size() - 2]["detail"], "via account");
  EXPECT_EQ(lines.back()["detail"], "");

  // A token from another school is refused outright. The detail records the school id the stub
  // reported.
  HttpReply other =
      s.post("/share/join", Json{{"teacher", {{"name", "孙老师"}}}, {"account_token", "OTHER"}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.json()["error"], "统一账号属于其他学校，不能加入本校共享池");
  EXPECT_EQ(last()["detail"], "introspect_school_mismatch:school-9");

  // An unknown token with a valid password and school key still joins. The introspection line
  // before the join is marked "warn" with "introspect_invalid".
  HttpReply invalid =
      s.post("/share/join", Json{{"teacher", {{"name", "周老师"}, {"school_key", kSchoolKey}}},
                                 {"account_token", "NOPE"},
                                 {"join_password", kJoinPass}});
  EXPECT_EQ(invalid.status, 200);
  lines = s.auditLines();
  EXPECT_EQ(lines[lines.size() - 2]["result"], "warn");
  EXPECT_EQ(lines[lines.size() - 2]["detail"], "introspect_invalid");

  // The leader's login by token.
  HttpReply lead = s.post("/share/admin/login", Json{{"account_token", "LEAD"}});
  ASSERT_EQ(lead.status, 200);
  EXPECT_EQ(lead.json()["member"]["name"], "赵组长");
  EXPECT_EQ(last()["detail"], "via account");
  // A valid token whose role is "teacher" is refused with 403, even with the correct admin
  // password beside it. The token's answer wins over the password.
  HttpReply teacher = s.post("/share/admin/login",
                             Json{{"account_token", "TEACH"}, {"admin_password", kAdminPass}});
  EXPECT_EQ(teacher.status, 403);
  EXPECT_EQ(teacher.json()["error"], "统一账号不是本校组长（school_admin）角色，不能登录管理");
  EXPECT_EQ(last()["detail"], "introspect_role_not_admin:teacher");
  // A leader token from another school cannot log in to this pool's admin either.
  HttpReply wrongSchool = s.post("/share/admin/login", Json{{"account_token", "OTHER"}});
  EXPECT_EQ(wrongSchool.json()["error"], "统一账号属于其他学校，不能登录本校共享池管理");
}

// If the introspection URL cannot be reached, both join and admin login fall back to their
// passwords. Each writes a "warn" line with detail "introspect_unreachable" before its own line.
TEST(AccessIntrospection, UnreachableEndpointFallsBackToPasswords) {
  TempTree tree;
  Server::Options o = firstRunOptions();
  o.env["ZN_SHARE_ACCOUNT_INTROSPECT"] = kClosedEndpoint + std::string("/x");
  Server s(tree, o);
  ASSERT_TRUE(s.ready());
  HttpReply j =
      s.post("/share/join", Json{{"teacher", {{"name", "张老师"}, {"school_key", kSchoolKey}}},
                                 {"account_token", "T"},
                                 {"join_password", kJoinPass}});
  ASSERT_EQ(j.status, 200);
  auto lines = s.auditLines();
  EXPECT_EQ(lines[lines.size() - 2]["result"], "warn");
  EXPECT_EQ(lines[lines.size() - 2]["detail"], "introspect_unreachable");

  HttpReply a =
      s.post("/share/admin/login", Json{{"account_token", "T"}, {"admin_password", kAdminPass}});
  ASSERT_EQ(a.status, 200);
  lines = s.auditLines();
  // The fallback warning on login has an empty actor, since no account was identified.
  EXPECT_EQ(lines[lines.size() - 2]["actor"], "");
  EXPECT_EQ(lines[lines.size() - 2]["detail"], "introspect_unreachable");
}

// Per-member tallies in the listing are counted per module: batches, rows and the time of the last
// push. Teacher and leader see the same members; once the pool is closed the listing is refused
// and audited.
TEST_F(AccessTest, MembersListingTallies) {
  const std::string zhang = joinAs(*server, "张老师");
  joinAs(*server, "李老师");
  const std::string admin = adminLogin(*server);
  // Pushes n rows named 学生0, 学生1, … under zhang's ticket with the given batch label.
  auto push = [&](const std::string& module, const std::string& label, int n) {
    Json rows = Json::array();
    for (int i = 0; i < n; ++i) rows.push_back(Json{{"name", "学生" + std::to_string(i)}});
    HttpReply r = server->post(
        "/share/push",
        Json{{"module", module}, {"payload", {{"batch_label", label}, {"rows", rows}}}}, zhang);
    EXPECT_EQ(r.status, 200) << r.body;
  };
  push("fitness", "A", 2);
  // An empty batch label still counts as a batch of its own: fitness ends at 2 batches and 2 + 3 =
  // 5 rows.
  push("fitness", "", 3);
  push("final", "B", 1);

  HttpReply asTeacher = server->get("/share/members", zhang);
  HttpReply asLeader = server->get("/share/members", admin);
  ASSERT_EQ(asTeacher.status, 200);
  Json j = asLeader.json();
  EXPECT_EQ(j["closed"], false);
  EXPECT_EQ(j["lan_addresses"].size(), 1u);
  ASSERT_EQ(j["members"].size(), 2u);
  Json z = j["members"][0];
  EXPECT_EQ(z["name"], "张老师");
  EXPECT_EQ(z["fitness_batches"], 2);
  EXPECT_EQ(z["fitness_rows"], 5);
  EXPECT_EQ(z["final_batches"], 1);
  EXPECT_EQ(z["final_rows"], 1);
  // A 19-character time stamp, so the time is kept to the second.
  EXPECT_EQ(z["fitness_last_at"].get<std::string>().size(), 19u);
  // account_id is never shown in the listing.
  EXPECT_FALSE(z.contains("account_id"));
  Json l = j["members"][1];
  // A member who pushed nothing shows 0 rows and an empty last-at text, not missing fields.
  EXPECT_EQ(l["fitness_rows"], 0);
  EXPECT_EQ(l["final_last_at"], "");
  // Compared as dumped JSON, so the teacher's listing must match the leader's exactly, field for
  // field.
  EXPECT_EQ(json::dump(asTeacher.json()["members"]), json::dump(j["members"]));
  EXPECT_EQ(server->auditLines().back()["action"], "members");

  ASSERT_EQ(server->post("/share/admin/close", Json::object(), admin).status, 200);
  HttpReply closed = server->get("/share/members", admin);
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.json()["error"], "共享已被组长关闭，暂时不能读写；各人本机数据不受影响");
  EXPECT_EQ(server->auditLines().back()["detail"], "closed");
}

}  // namespace
