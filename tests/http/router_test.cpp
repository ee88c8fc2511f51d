// The router and the HTTP behaviour of the real binary: common headers,
// preflight, unknown routes, the status endpoint in each mode, body limits.
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

// The same message answers a body that is not a JSON object and a body over the size limit.
const char kBadBody[] = "请求体必须是有效 JSON（且不超过 16MB）";

// Every answer is expected to carry these headers, including the 404, 204 and oversized-body
// answers.
void expectCommonHeaders(const HttpReply& r) {
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.header("access-control-allow-headers"), "Content-Type, X-ZN-Share-Token");
  EXPECT_EQ(r.header("cache-control"), "no-store");
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>(tree, firstRunOptions());
    ASSERT_TRUE(server->ready()) << server->err();
  }
  TempTree tree;
  std::unique_ptr<Server> server;
};

// OPTIONS is answered before routing, so even unknown paths get 204 with an empty body.
TEST_F(RouterTest, PreflightAnswersEveryPath) {
  for (const char* path : {"/share/push", "/nowhere", "/share/admin/kick"}) {
    HttpReply r = request(server->port(), "OPTIONS", path);
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "");
    expectCommonHeaders(r);
    EXPECT_EQ(r.header("access-control-max-age"), "600");
  }
  // Only preflight answers carry the cache time.
  EXPECT_EQ(server->get("/share/status").header("access-control-max-age"), "");
}

// Routes match exactly on method and path: a trailing slash, a different letter case or another
// method all give 404.
TEST_F(RouterTest, UnknownRoutesAnswer404) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/share/join"},  {"POST", "/share/status"}, {"HEAD", "/share/pull"},
      {"GET", "/share/pull/"}, {"GET", "/share/Pull"},    {"POST", "/share/admin"},
      {"POST", "/"},           {"GET", "/index.html"},    {"GET", "/api/"},
  };
  for (const auto& [method, path] : cases) {
    HttpReply r = request(server->port(), method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    expectCommonHeaders(r);
    // A HEAD answer has no body, so only its status and headers are checked.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, R"({"error":"接口不存在","ok":false})");
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    }
  }
  // Unknown routes write no audit line; the one line is from setup.
  EXPECT_TRUE(server->auditLines().size() == 1);  // only the setup line
}

// The query string is ignored when routing, and percent-encoding in the path is decoded before
// matching ("%70" is "p").
TEST_F(RouterTest, QueryStringsAndEncodedPathsRoute) {
  // No ticket: a 401 from the pull handler proves the route matched.
  EXPECT_EQ(server->get("/share/pull?module=fitness").status, 401);
  EXPECT_EQ(server->get("/share/%70ull").status, 401);
  // The bare admin prefix reaches the admin handler, which reads the body first.
  HttpReply r = server->postRaw("/share/admin/", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], kBadBody);
}

// Preview mode on a first run: no pool_id, a 19-character server time, and no audit line for the
// status call.
TEST_F(RouterTest, StatusInPreviewMode) {
  HttpReply r = server->get("/share/status");
  ASSERT_EQ(r.status, 200);
  expectCommonHeaders(r);
  Json j = r.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["ready"], true);
  EXPECT_EQ(j["school_name"], kSchool);
  EXPECT_EQ(j["closed"], false);
  EXPECT_EQ(j["mode"], "preview");
  EXPECT_EQ(j["dev_env"], true);
  EXPECT_FALSE(j.contains("pool_id"));
  EXPECT_EQ(j["server_time"].get<std::string>().size(), 19u);
  // Members come out in byte order.
  EXPECT_EQ(
      r.body.rfind(
          R"({"closed":false,"dev_env":true,"mode":"preview","ok":true,"ready":true,"school_name":")",
          0),
      0u);
  EXPECT_EQ(server->auditLines().size(), 1u);
}

// The account introspection setting alone keeps preview mode but turns dev_env off. All three
// cloud settings switch to formal mode and expose pool_id but never the secret. A whitespace-only
// secret counts as missing.
TEST(Status, ModesFollowTheEnvironment) {
  {
    TempTree tree;
    Server::Options o = firstRunOptions();
    o.env["ZN_SHARE_ACCOUNT_INTROSPECT"] = "http://127.0.0.1:9/introspect";
    Server s(tree, o);
    ASSERT_TRUE(s.ready());
    Json j = s.get("/share/status").json();
    EXPECT_EQ(j["mode"], "preview");
    EXPECT_EQ(j["dev_env"], false);
  }
  {
    TempTree tree;
    Server::Options o = firstRunOptions();
    o.env = {{"ZN_SHARE_CLOUD_BASE", "http://127.0.0.1:9/"},
             {"ZN_SHARE_POOL_ID", "pool-7"},
             {"ZN_SHARE_POOL_SECRET", "secret"}};
    Server s(tree, o);
    ASSERT_TRUE(s.ready());
    HttpReply r = s.get("/share/status");
    Json j = r.json();
    EXPECT_EQ(j["mode"], "formal");
    EXPECT_EQ(j["pool_id"], "pool-7");
    EXPECT_EQ(j["dev_env"], false);
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  {  // A blank formal setting keeps formal mode off.
    TempTree tree;
    Server::Options o = firstRunOptions();
    o.env = {{"ZN_SHARE_CLOUD_BASE", "http://127.0.0.1:9"},
             {"ZN_SHARE_POOL_ID", "pool-7"},
             {"ZN_SHARE_POOL_SECRET", "  "}};
    Server s(tree, o);
    ASSERT_TRUE(s.ready());
    EXPECT_EQ(s.get("/share/status").json()["mode"], "preview");
  }
}

// Empty, non-object, truncated and trailing-garbage bodies all get the same 400.
TEST_F(RouterTest, BodiesMustBeJSONObjects) {
  for (const char* bad : {"", "[]", "null", "\"x\"", "{", "{\"a\":1} x"}) {
    HttpReply r = server->postRaw("/share/join", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["error"], kBadBody) << bad;
  }
  // {} is a body; the join then fails on its own terms.
  HttpReply r = server->postRaw("/share/join", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "请填写你的姓名");
}

// Builds a JSON object of exactly total bytes: the 8-byte head and the 2-byte tail leave total −
// 10 pad characters, so 12 gives {"pad":"xx"}. total must be at least 10.
std::string paddedObject(size_t total) {
  const std::string head = "{\"pad\":\"";
  const std::string tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// The limit is 16 << 20 = 16,777,216 bytes. A body of exactly that size is parsed and reaches the
// join handler. One byte more gets the bad-body answer, and the server closes the connection.
TEST_F(RouterTest, BodyLimitIsSixteenMebibytes) {
  const size_t limit = 16u << 20;
  HttpReply ok = server->postRaw("/share/join", paddedObject(limit));
  EXPECT_EQ(ok.status, 400);
  EXPECT_EQ(ok.json()["error"], "请填写你的姓名");

  HttpReply over = server->postRaw("/share/join", paddedObject(limit + 1));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.json()["error"], kBadBody);
  EXPECT_TRUE(over.connectionClosed);
  expectCommonHeaders(over);
}

// The test sends only the headers with Expect: 100-continue and waits for the interim answer
// before sending the 2 MiB body. It then reads pieces until the join error arrives.
TEST_F(RouterTest, ExpectContinueIsAnswered) {
  const std::string body = paddedObject(2u << 20);
  Connection conn(server->port());
  ASSERT_TRUE(conn.connected());
  std::string head =
      "POST /share/join HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_TRUE(conn.send(head));
  const std::string interim = conn.receive(5000);
  ASSERT_FALSE(interim.empty()) << "no interim answer";
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue", 0), 0u);
  ASSERT_TRUE(conn.send(body));
  std::string answer;
  while (answer.find("请填写你的姓名") == std::string::npos) {
    std::string piece = conn.receive(5000);
    ASSERT_FALSE(piece.empty());
    answer += piece;
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u);
}

// The join adds a second audit line after setup, and its ip holds the address with no port.
TEST_F(RouterTest, AuditLinesCarryTheClientAddressWithoutPort) {
  joinAs(*server, "张老师");
  auto lines = server->auditLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["action"], "join");
  EXPECT_EQ(lines[1]["ip"], "127.0.0.1");
}

}  // namespace
