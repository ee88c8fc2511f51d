// Formal mode end to end: the real binary against the stand-in cloud account
// service.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "harness.h"

using namespace harness;

namespace {

// Builds the stub's starting configuration. The pool id and secret match what SetUp hands the
// server, and each credential maps to the identity the stub returns for it. Some credentials are
// chosen for edge cases: J1 and J1b share acc-1 under two display names, J3 has an empty display
// name, JNOACC lacks accountId, and JX belongs to another workspace. The R* entries force a raw
// status and body instead of an identity. The accounts map decides each account's re-authorization
// answer.
Json stubConfig() {
  return Json{
      {"pool_id", "p1"},
      {"pool_secret", "s3cret-value"},
      {"credentials",
       {{"J1",
         {{"purpose", "join"},
          {"accountId", "acc-1"},
          {"workspaceId", kSchoolKey},
          {"displayName", "张老师"}}},
        {"J1b",
         {{"purpose", "join"},
          {"accountId", "acc-1"},
          {"workspaceId", kSchoolKey},
          {"displayName", "张三丰"}}},
        {"J2",
         {{"purpose", "join"},
          {"accountId", "acc-2"},
          {"workspaceId", kSchoolKey},
          {"displayName", "李老师"}}},
        {"J3",
         {{"purpose", "join"},
          {"accountId", "acc-3"},
          {"workspaceId", kSchoolKey},
          {"displayName", ""}}},
        {"JX",
         {{"purpose", "join"},
          {"accountId", "acc-x"},
          {"workspaceId", "school-9"},
          {"displayName", "外校"}}},
        {"JNOACC", {{"purpose", "join"}, {"workspaceId", kSchoolKey}, {"displayName", "无账号"}}},
        {"OLD",
         {{"purpose", "join"},
          {"accountId", "acc-1"},
          {"workspaceId", kSchoolKey},
          {"expired", true}}},
        {"A1",
         {{"purpose", "admin"},
          {"accountId", "acc-lead"},
          {"workspaceId", kSchoolKey},
          {"displayName", "赵组长"}}},
        {"A1b",
         {{"purpose", "admin"},
          {"accountId", "acc-lead"},
          {"workspaceId", kSchoolKey},
          {"displayName", ""}}},
        {"A2",
         {{"purpose", "admin"},
          {"accountId", "acc-2"},
          {"workspaceId", kSchoolKey},
          {"displayName", "李老师"}}},
        {"R500", {{"purpose", "join"}, {"reply", {{"status", 500}, {"body", "{}"}}}}},
        {"ROKTEXT",
         {{"purpose", "join"},
          {"reply", {{"status", 200}, {"body", R"({"ok":"true","data":{}})"}}}}},
        {"R404TEXT", {{"purpose", "join"}, {"reply", {{"status", 404}, {"body", "not found"}}}}},
        {"R410",
         {{"purpose", "join"},
          {"reply", {{"status", 410}, {"body", R"({"reason":"pool_revoked"})"}}}}}}},
      {"accounts",
       {{"acc-1", {{"allowed", true}}},
        {"acc-2", {{"allowed", true}}},
        {"acc-3", {{"allowed", true}}},
        {"acc-lead", {{"allowed", true}}}}}};
}

// Each test gets a fresh stub and a freshly initialised server. The fixture keeps its own copy of
// the stub configuration, so edits accumulate across setAccount calls.
class FormalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stub must be running first, because its URL goes into the server's environment.
    stub = std::make_unique<CloudStub>(stubConfig());
    Server::Options o = firstRunOptions();
    // The pool id and secret equal those in stubConfig, so the stub reports secret_ok on each
    // call. Naming acc-lead as bootstrap leader is what lets A1 log in as admin.
    o.env = {{"ZN_SHARE_CLOUD_BASE", stub->url() + "/"},
             {"ZN_SHARE_POOL_ID", "p1"},
             {"ZN_SHARE_POOL_SECRET", "s3cret-value"},
             {"ZN_SHARE_POOL_BOOTSTRAP_LEADER", "acc-lead"}};
    server = std::make_unique<Server>(tree, o);
    ASSERT_TRUE(server->ready()) << server->err();
  }
  // `from`: the loopback address to send from; empty for the usual one.
  HttpReply join(const std::string& credential, const std::string& name = "请求名",
                 const std::string& password = kJoinPass, const std::string& from = "") {
    // An empty `from` sends from the usual loopback address; RedeemOutcomes passes distinct ones.
    return server->postFrom(from, "/share/join",
                            Json{{"credential", credential},
                                 {"join_password", password},
                                 {"teacher", {{"name", name}}}});
  }
  HttpReply login(const std::string& credential, const std::string& password = kAdminPass) {
    return server->post("/share/admin/login",
                        Json{{"credential", credential}, {"admin_password", password}});
  }
  std::string ticketOf(const HttpReply& r) { return json::textMember(r.json(), "ticket"); }
  // Rereads and parses the whole audit file on each call, so it sees lines the server wrote a
  // moment ago.
  Json lastAudit() { return server->auditLines().back(); }
  // Edits the fixture's copy and then sends the whole configuration, so earlier edits survive
  // later calls.
  void setAccount(const std::string& account, const Json& entry) {
    config["accounts"][account] = entry;
    stub->setConfig(config);
  }

  Json config = stubConfig();
  TempTree tree;
  std::unique_ptr<CloudStub> stub;
  std::unique_ptr<Server> server;
};

// The first join must make exactly one redeem call, and its body must carry only the credential.
TEST_F(FormalTest, JoinRedeemsOnceAndFindsMembersByAccount) {
  HttpReply first = join("J1");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.json()["member"]["id"];
  EXPECT_EQ(first.json()["member"]["name"], "张老师");
  EXPECT_EQ(lastAudit()["detail"], "formal:acc-1");
  Json calls = stub->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/api/share/credentials/redeem");
  EXPECT_EQ(calls[0]["pool_id"], "p1");
  EXPECT_EQ(calls[0]["secret_ok"], true);
  EXPECT_EQ(json::dump(calls[0]["body"]), R"({"credential":"J1"})");

  // Redeeming J1 a second time is refused with 401, and the audit line gives the reason.
  HttpReply reused = join("J1");
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.json()["error"], "凭证已被使用，请重新获取共享凭证后重试");
  EXPECT_EQ(lastAudit()["detail"], "凭证已被使用");

  // The same account under another display name: the same member, whose
  // stored name stays; the answer carries the new name.
  HttpReply second = join("J1b");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.json()["member"]["id"], id);
  EXPECT_EQ(second.json()["member"]["name"], "张三丰");
  // The pool is read from disk to check that no second member was created and that the stored name
  // is the first one.
  auto pool = json::parse(readFileText(server->poolFile()));
  ASSERT_EQ((*pool)["members"].size(), 1u);
  EXPECT_EQ((*pool)["members"][0]["name"], "张老师");
  EXPECT_EQ((*pool)["members"][0]["account_id"], "acc-1");

  // The display name wins; the request's name is the fallback.
  HttpReply fallback = join("J3", "钱老师");
  // J3's display name is empty, so the name sent in the request is used.
  EXPECT_EQ(fallback.json()["member"]["name"], "钱老师");

  // Nothing in audit lines, answers or the pool shows the secret.
  EXPECT_EQ(readFileText(server->auditFile()).find("s3cret"), std::string::npos);
  EXPECT_EQ(readFileText(server->poolFile()).find("s3cret"), std::string::npos);
  EXPECT_EQ(server->out().find("s3cret"), std::string::npos);
}

// Each refused redeem maps to a status, an answer text and an audit detail. Failures of the
// service itself become 503. For example, ROKTEXT answers 200 with "ok" as the string "true"
// rather than a boolean, so it counts as abnormal:200. R404TEXT's plain-text body counts as
// unreachable.
TEST_F(FormalTest, RedeemOutcomes) {
  struct Case {
    std::string credential;
    int status;
    std::string error;
    std::string detail;
  };
  const std::string unreachable = "云端暂不可达，共享暂停；本机原始资料不受影响，请稍后重试";
  const Case cases[] = {
      {"   ", 401, "正式模式需要统一账号凭证：请先在工作台登录你的统一账号，再重新获取共享凭证加入",
       "缺少凭证"},
      {"NOPE", 401, "共享凭证无效（不存在或不属于本池），请重新获取", "unknown_credential"},
      {"OLD", 401, "凭证已过期，请重新获取共享凭证", "凭证已过期"},
      {"R410", 401, "共享池已被组长撤销，不能再加入；如有需要请联系组长重新开启", "pool_revoked"},
      {"R500", 503, unreachable, "redeem_abnormal:500"},
      {"ROKTEXT", 503, unreachable, "redeem_abnormal:200"},
      {"R404TEXT", 503, unreachable, "cloud_unreachable"},
      {"A1", 401, "这张凭证不是「加入共享」用途的凭证，请重新获取共享凭证", "凭证用途不符:admin"},
      {"JNOACC", 401, "凭证未返回账号身份，不能加入共享", "凭证未返回账号"},
      {"JX", 403, "统一账号属于其他学校，不能加入本校共享池", "凭证学校不符:school-9"},
  };
  // Each case comes from an address of its own: more than five refusals from
  // one address would lock it out.
  int from = 10;
  for (const Case& c : cases) {
    HttpReply r = join(c.credential, "请求名", kJoinPass, "127.0.0." + std::to_string(from++));
    EXPECT_EQ(r.status, c.status) << c.credential;
    EXPECT_EQ(r.json()["error"], c.error) << c.credential;
    Json line = lastAudit();
    EXPECT_EQ(line["detail"], c.detail) << c.credential;
    // Every refusal is logged as denied, and the request's name is the actor.
    EXPECT_EQ(line["result"], "denied");
    EXPECT_EQ(line["actor"], "请求名");
  }
  // The blank credential never reached the service.
  for (const Json& call : stub->calls()) EXPECT_NE(call["body"]["credential"], "");

  // J2 is a join credential, so admin login refuses it. No identity is credited, which is why the
  // actor is empty.
  HttpReply admin = login("J2");
  EXPECT_EQ(admin.json()["error"], "这张凭证不是「本池管理」用途的凭证，请重新获取共享凭证");
  EXPECT_EQ(lastAudit()["actor"], "");

  // The display name and the request name are both empty, so the join is refused with 400 rather
  // than 401.
  HttpReply noName = join("J3", "");
  EXPECT_EQ(noName.status, 400);
  EXPECT_EQ(noName.json()["error"], "缺少姓名（云端凭证未返回姓名）：请先在工作台设置姓名再加入");
  EXPECT_EQ(lastAudit()["detail"], "无显示名");
}

TEST_F(FormalTest, JoinPasswordAndClosedPool) {
  HttpReply noPassword = join("J1", "x", "");
  EXPECT_EQ(noPassword.status, 401);
  // The actor is J1's display name, so the password refusal comes after the credential was
  // resolved.
  EXPECT_EQ(noPassword.json()["error"], "入网口令不对，请向组长确认校内口令");
  EXPECT_EQ(lastAudit()["actor"], "张老师");

  const std::string admin = ticketOf(login("A1"));
  ASSERT_EQ(server->post("/share/admin/close", Json::object(), admin).status, 200);
  // Calls are cleared so that only calls made while the pool is closed are checked below.
  stub->resetCalls();
  HttpReply closed = join("J2");
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.json()["error"], "共享已被组长关闭，暂时不能加入");
  // Refused before redeeming: the credential is still good after reopening.
  for (const Json& call : stub->calls()) EXPECT_NE(call["path"], "/api/share/credentials/redeem");
  ASSERT_EQ(server->post("/share/admin/open", Json::object(), admin).status, 200);
  // Reopening lets J2 join, which shows the refused attempt did not use up the credential.
  EXPECT_EQ(join("J2").status, 200);
}

TEST_F(FormalTest, AdminLoginNeedsALeaderAccount) {
  HttpReply lead = login("A1");
  ASSERT_EQ(lead.status, 200) << lead.body;
  EXPECT_EQ(lead.json()["member"]["name"], "赵组长");
  EXPECT_EQ(lastAudit()["detail"], "formal:acc-lead");

  // A1b has no display name, so the audit names the account id as actor.
  HttpReply wrong = login("A1b", "bad");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["error"], "管理口令不对");
  EXPECT_EQ(lastAudit()["actor"], "acc-lead");

  HttpReply notLeader = login("A2");
  EXPECT_EQ(notLeader.status, 403);
  EXPECT_EQ(notLeader.json()["error"],
            "这个账号没有被指定为本池组长，请由现任组长在管理面板里指定");
  EXPECT_EQ(lastAudit()["detail"], "不在组长清单");

  // Granting acc-2 lets it log in; no display name falls back to admin_name.
  const std::string admin = ticketOf(lead);
  HttpReply grant = server->post("/share/admin/leader/grant", Json{{"account_id", "acc-2"}}, admin);
  ASSERT_EQ(grant.status, 200) << grant.body;
  // The leader list keeps insertion order: the bootstrap leader first, then the granted account.
  EXPECT_EQ(json::dump(grant.json()["leader_account_ids"]), R"(["acc-lead","acc-2"])");
  // A2b is added after startup and has no display name, so the server falls back to kAdminName.
  config["credentials"]["A2b"] = {
      {"purpose", "admin"}, {"accountId", "acc-2"}, {"workspaceId", kSchoolKey}};
  stub->setConfig(config);
  HttpReply second = login("A2b");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.json()["member"]["name"], kAdminName);

  // Revoking acc-lead ends its ticket at once.
  ASSERT_EQ(
      server->post("/share/admin/leader/revoke", Json{{"account_id", "acc-lead"}}, ticketOf(second))
          .status,
      200);
  // The old ticket held by acc-lead is refused on its next use, not at its expiry.
  HttpReply gone = server->get("/share/audit", admin);
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(gone.json()["error"], "组长权限已撤销，请重新登录");
}

TEST_F(FormalTest, EveryTicketedRequestIsReauthorized) {
  const std::string t = ticketOf(join("J1"));
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(server->get("/share/members", t).status, 200);

  struct Case {
    Json entry;
    int status;
    std::string error;
    std::string detail;
  };
  const std::string unreachable = "云端暂不可达，共享访问已暂停；本机原始资料不受影响";
  // A 40-character reason shows up cut to 32 characters in both the answer and the audit detail.
  const std::string longReason(40, 'r');
  const Case cases[] = {
      {Json{{"allowed", false}, {"reason", "已离校"}}, 403,
       "云端复核未通过（已离校）：你的统一账号可能已不在本校，共享访问被拒绝；本机原始资料不受影响",
       "authorize_refused:已离校"},
      {Json{{"allowed", false}}, 403,
       "云端复核未通过（unknown）：你的统一账号可能已不在本校，共享访问被拒绝；本机原始资料不受影"
       "响",
       "authorize_refused:unknown"},
      {Json{{"allowed", false}, {"reason", longReason}}, 403,
       "云端复核未通过（" + std::string(32, 'r') +
           "）：你的统一账号可能已不在本校，共享访问被拒绝；本机原始资料不受影响",
       "authorize_refused:" + std::string(32, 'r')},
      {Json{{"reply", {{"status", 200}, {"body", R"({"ok":"true"})"}}}}, 403,
       "云端复核未通过（unknown）：你的统一账号可能已不在本校，共享访问被拒绝；本机原始资料不受影"
       "响",
       "authorize_refused:unknown"},
      {Json{{"reply", {{"status", 410}, {"body", R"({"reason":"pool_revoked"})"}}}}, 403,
       "共享池已被组长撤销，共享已停止；各人本机数据不受影响", "pool_revoked"},
      {Json{{"reply", {{"status", 410}, {"body", R"({"reason":"other"})"}}}}, 503, unreachable,
       "cloud_unreachable:410"},
      {Json{{"reply", {{"status", 500}, {"body", "{}"}}}}, 503, unreachable,
       "cloud_unreachable:500"},
      {Json{{"reply", {{"status", 200}, {"body", "oops"}}}}, 503, unreachable, "cloud_unreachable"},
  };
  // Each case swaps acc-1's answer and pulls with the same ticket. Every ticketed request asks the
  // service again, so each case takes effect at once.
  for (const Case& c : cases) {
    setAccount("acc-1", c.entry);
    HttpReply r = server->get("/share/pull", t);
    EXPECT_EQ(r.status, c.status) << json::dump(c.entry);
    EXPECT_EQ(r.json()["error"], c.error);
    Json line = lastAudit();
    EXPECT_EQ(line["action"], "pull");
    EXPECT_EQ(line["detail"], c.detail);
    EXPECT_EQ(line["actor"], "张老师");
  }
  // Restoring access makes the same ticket work again, so the refusals did not end it.
  setAccount("acc-1", Json{{"allowed", true}});
  EXPECT_EQ(server->get("/share/pull", t).status, 200);
}

TEST_F(FormalTest, BindingAccountsEndsTickets) {
  const std::string lead = ticketOf(login("A1"));
  const std::string t = ticketOf(join("J1"));
  const std::string memberID = memberIDOf(*server, lead, "张老师");

  HttpReply unbind =
      server->post("/share/admin/unbind-account", Json{{"member_id", memberID}}, lead);
  ASSERT_EQ(unbind.status, 200) << unbind.body;
  // The audit detail keeps the account the member was bound to before unbinding.
  EXPECT_EQ(server->auditLines().back()["detail"], memberID + "（原绑:acc-1）");
  HttpReply refused = server->get("/share/members", t);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "账号绑定已变化，请重新加入共享");

  HttpReply bind = server->post("/share/admin/bind-account",
                                Json{{"member_id", memberID}, {"account_id", "acc-1"}}, lead);
  ASSERT_EQ(bind.status, 200);
  // The body is compared byte for byte, with keys in sorted order.
  EXPECT_EQ(bind.body, R"({"account_id":"acc-1","member_id":")" + memberID + R"(","ok":true})");
  EXPECT_EQ(server->get("/share/members", t).status, 200);
}

TEST_F(FormalTest, AHangingServiceDelaysOnlyItsOwnRequest) {
  const std::string fast = ticketOf(join("J1"));
  const std::string slow = ticketOf(join("J2"));
  // Only acc-2's re-authorization is slowed, by 8000 ms.
  setAccount("acc-2", Json{{"allowed", true}, {"delay_ms", 8000}});
  auto hanging =
      std::async(std::launch::async, [&] { return server->get("/share/members", slow); });
  // The pause gives the slow request time to reach the service before the other checks run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // While that call waits on the service, other requests are answered.
  EXPECT_EQ(server->get("/share/status").status, 200);
  EXPECT_EQ(server->get("/share/members", fast).status, 200);
  // The slow request must still be pending after the others were answered.
  EXPECT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  HttpReply r = hanging.get();
  // The delayed call ends in 503 with cloud_unreachable rather than success.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(server->auditLines().back()["detail"], "cloud_unreachable");
}

// The cloud base points at an endpoint where nothing listens.
TEST(FormalDown, ServiceDownRefusesCleanly) {
  TempTree tree;
  Server::Options o = firstRunOptions();
  o.env = {{"ZN_SHARE_CLOUD_BASE", kClosedEndpoint},
           {"ZN_SHARE_POOL_ID", "p1"},
           {"ZN_SHARE_POOL_SECRET", "s"}};
  Server s(tree, o);
  ASSERT_TRUE(s.ready());
  const std::string before = readFileText(s.poolFile());
  HttpReply r = s.post(
      "/share/join",
      Json{{"credential", "J1"}, {"join_password", kJoinPass}, {"teacher", {{"name", "张老师"}}}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(s.auditLines().back()["detail"], "cloud_unreachable");
  // The pool file must be byte-identical after the refused join.
  EXPECT_EQ(readFileText(s.poolFile()), before);
}

}  // namespace
