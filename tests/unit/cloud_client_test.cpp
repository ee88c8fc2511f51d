// The cloud client against the stand-in service (build/fieldhub-cloud-stub,
// or the path in FIELDHUB_STUB_BINARY), started once for the suite and
// reconfigured per test through its /__stub/ controls.
#include "access/cloud_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/files.h"

// Exercises cloudPost and accountIntrospect against a separate stub process. SetUpTestSuite writes
// the base configuration to a temporary file, spawns the stub with its standard output on a pipe,
// and takes the service URL from the first line it prints. TearDownTestSuite kills and reaps the
// stub. Before each test, SetUp restores the base configuration and clears the stub's call log, so
// calls() reports only that test's requests. Tests rewrite the configuration to script replies,
// then check statuses, parsed bodies, errors that never contain the pool secret, and what the stub
// recorded.
extern char** environ;

namespace {

const char kSecret[] = "s3cret-9f2";

std::string stubBinary() {
  // An environment setting wins, then the build's compile-time path, then a fieldhub-cloud-stub
  // file beside the running test binary, found through /proc/self/exe.
  if (const char* p = std::getenv("FIELDHUB_STUB_BINARY"); p && *p) return p;
#ifdef FIELDHUB_STUB_BINARY
  return FIELDHUB_STUB_BINARY;
#else
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/') + 1) + "fieldhub-cloud-stub";
#endif
}

// libcurl write callback: appends each chunk to the std::string given as write data and reports
// every byte consumed, since returning less makes libcurl abort the transfer.
size_t keep(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A plain request to the stub's controls; returns the status, 0 on failure.
int stubRequest(const std::string& url, const std::string& body, std::string* answer,
                bool post = true) {
  initCloudClient();
  CURL* h = curl_easy_init();
  // An empty Expect header stops libcurl from sending Expect: 100-continue with POST bodies.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // NOSIGNAL keeps libcurl from using signals; some tests call it from more than one thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (post) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, answer);
  long status = 0;
  // status stays 0 when the transfer itself fails, and 0 is the failure value callers check.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return static_cast<int>(status);
}

// A port on which nothing listens (bound once, then released).
int closedPort() {
  // Binding to port 0 lets the kernel pick a free loopback port. getsockname reads it back, and
  // closing the socket leaves nothing listening there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Builds the entry {"reply":{"status":…,"body":…}}. The tests place it under an account or token
// and expect exactly that status and body back.
Json reply(int status, std::string body) {
  Json r = Json::object();
  r["status"] = status;
  r["body"] = std::move(body);
  Json e = Json::object();
  e["reply"] = r;
  return e;
}

// T1's school id and user name are padded with ASCII and ideographic spaces, and blank's school id
// is all spaces, so trimming shows in the results. acc-slow answers only after 8000 ms.
Json baseConfig() {
  Result<Json> c = json::parse(R"({"pool_id":"p1","pool_secret":"s3cret-9f2",
    "credentials":{"C1":{"purpose":"join","accountId":"acc-1","workspaceId":"school-1",
                         "displayName":"张老师"}},
    "accounts":{"acc-1":{"allowed":true},"acc-slow":{"allowed":true,"delay_ms":8000}},
    "tokens":{"T1":{"school_id":" school-1 ","user_name":" 王组长　","role":"school_admin"},
              "blank":{"school_id":"  ","user_name":"x"}}})");
  return c.value();
}

class CloudClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the file name keeps concurrent runs from sharing a configuration file.
    std::string cfg =
        ::testing::TempDir() + "cloud-stub-config-" + std::to_string(::getpid()) + ".json";
    ASSERT_TRUE(writeFileAtomic(cfg, json::dump(baseConfig())).ok());
    std::string bin = stubBinary();
    ASSERT_EQ(::access(bin.c_str(), X_OK), 0)
        << "build the fieldhub-cloud-stub target first: " << bin;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string a0 = bin, a1 = "--config";
    char* argv[] = {a0.data(), a1.data(), cfg.data(), nullptr};
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    ASSERT_EQ(rc, 0);

    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    // The stub reads its configuration once, before it listens.
    std::remove(cfg.c_str());
    const std::string prefix = "fieldhub-cloud-stub listening on ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // Heap-allocated behind a static pointer and freed in TearDownTestSuite.
    url_ = new std::string(line.substr(prefix.size()));
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    delete url_;
    url_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(url_, nullptr);
    // Restores the base configuration so one test's scripted replies or redeemed credentials do
    // not carry into the next.
    configure(baseConfig());
    std::string ignored;
    ASSERT_EQ(stubRequest(*url_ + "/__stub/reset-calls", "", &ignored), 200);
  }

  static void configure(const Json& c) {
    std::string answer;
    ASSERT_EQ(stubRequest(*url_ + "/__stub/config", json::dump(c), &answer), 200) << answer;
  }

  static Json calls() {
    std::string answer;
    EXPECT_EQ(stubRequest(*url_ + "/__stub/calls", "", &answer, false), 200);
    Result<Json> v = json::parse(answer);
    // A log that does not parse gives an empty Json.
    return v.ok() ? (*v)["calls"] : Json();
  }

  static cloudEnv env(std::string secret = kSecret) { return {*url_, "p1", std::move(secret)}; }

  static pid_t pid_;
  static std::string* url_;
};

pid_t CloudClientTest::pid_ = -1;
std::string* CloudClientTest::url_ = nullptr;

TEST_F(CloudClientTest, PostsTextMembersWithPoolHeaders) {
  CloudReply r = cloudPost(env(), "/api/share/credentials/redeem", {{"credential", "C1"}});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["data"]["accountId"], "acc-1");
  EXPECT_EQ(r.body["data"]["displayName"], "张老师");

  // A status other than 200 with a JSON object is an answer, not an error.
  CloudReply again = cloudPost(env(), "/api/share/credentials/redeem", {{"credential", "C1"}});
  ASSERT_TRUE(again.error.ok()) << again.error.message();
  EXPECT_EQ(again.status, 409);

  CloudReply badSecret = cloudPost(env("wrong"), "/api/share/authorize", {{"accountId", "acc-1"}});
  ASSERT_TRUE(badSecret.error.ok());
  EXPECT_EQ(badSecret.status, 401);
  EXPECT_EQ(badSecret.body["reason"], "bad_pool");

  // Quotes, angle brackets, an ampersand, a backslash and U+2028 must survive JSON encoding. The
  // stub's record of this body is compared below.
  const std::string odd = "账号 \"<&>\" \\ \u2028";
  ASSERT_TRUE(cloudPost(env(), "/api/share/authorize", {{"accountId", odd}}).error.ok());

  Json seen = calls();
  // Four calls, including the one sent with the wrong secret, which the stub logs with secret_ok
  // false.
  ASSERT_EQ(seen.size(), 4u) << seen;
  EXPECT_EQ(seen[0]["path"], "/api/share/credentials/redeem");
  EXPECT_EQ(seen[0]["pool_id"], "p1");
  EXPECT_EQ(seen[0]["secret_ok"], true);
  EXPECT_EQ(seen[0]["body"], Json({{"credential", "C1"}}));
  EXPECT_EQ(seen[2]["secret_ok"], false);
  EXPECT_EQ(seen[3]["body"]["accountId"], odd);
}

TEST_F(CloudClientTest, AnswerThatIsNotAJsonObjectIsAnErrorWithStatusKept) {
  const size_t limit = kCloudMaxAnswerBytes;
  // The braces, the key and the quotes take 10 bytes, so padded(n) is exactly n bytes long:
  // padded(limit) is accepted and padded(limit + 1) is refused.
  auto padded = [](size_t total) { return R"({"pad":")" + std::string(total - 10, 'x') + R"("})"; };
  struct Case {
    const char* account;
    int status;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"html-404", 404, "<html>not found</html>", false},
      {"null", 200, "null", false},
      {"list", 200, "[1]", false},
      {"empty", 502, "", false},
      {"trailing", 200, R"({"ok":true} x)", false},
      {"at-limit", 200, padded(limit), true},
      {"over-limit", 200, padded(limit + 1), false},
  };
  Json cfg = baseConfig();
  for (const Case& c : cases) cfg["accounts"][c.account] = reply(c.status, c.body);
  configure(cfg);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    CloudReply r = cloudPost(env(), "/api/share/authorize", {{"accountId", c.account}});
    // The status is kept even when the body is refused.
    EXPECT_EQ(r.status, c.status);
    if (c.ok) {
      EXPECT_TRUE(r.error.ok()) << r.error.message();
      EXPECT_EQ(r.body["pad"].get_ref<const std::string&>().size(), c.body.size() - 10);
    } else {
      EXPECT_EQ(r.error.message(), "云端响应不是合法 JSON");
    }
  }
}

TEST_F(CloudClientTest, UnreachableServiceIsATransportError) {
  // Nothing listens on that port, so the request fails in transport with status 0 and an error
  // whose text leaves out the secret.
  cloudEnv down = {"http://127.0.0.1:" + std::to_string(closedPort()), "p1", kSecret};
  CloudReply r = cloudPost(down, "/api/share/authorize", {{"accountId", "acc-1"}});
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error.message().find(kSecret), std::string::npos);

  IntrospectResult i = accountIntrospect(down.base + "/introspect", "T1");
  EXPECT_FALSE(i.error.ok());
  EXPECT_FALSE(i.vouched);

  // The library names an unresolvable host in its message; a secret that is
  // part of the address must still not come back.
  cloudEnv inHost = {"http://" + std::string(kSecret) + ".invalid", "p1", kSecret};
  CloudReply leaked = cloudPost(inHost, "/api/share/authorize", {{"accountId", "acc-1"}});
  EXPECT_FALSE(leaked.error.ok());
  EXPECT_EQ(leaked.error.message().find(kSecret), std::string::npos) << leaked.error.message();
}

TEST_F(CloudClientTest, HeaderBreakingSettingIsRefusedBeforeSending) {
  // A CR LF in the secret would start a new header. The call is refused locally, and the stub
  // records no call.
  CloudReply r = cloudPost(env(std::string(kSecret) + "\r\nX-Injected: 1"), "/api/share/authorize",
                           {{"accountId", "acc-1"}});
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message().find(kSecret), std::string::npos);
  EXPECT_EQ(calls().size(), 0u);
}

TEST_F(CloudClientTest, SlowServiceTimesOutWithoutHoldingUpOtherCalls) {
  // acc-slow's reply is delayed by 8000 ms, so this call runs on its own thread.
  auto slow = std::async(std::launch::async, [] {
    return cloudPost(env(), "/api/share/authorize", {{"accountId", "acc-slow"}});
  });
  // Wait until the slow call has reached the stub, so the next one overlaps it.
  for (int i = 0; i < 200 && calls().size() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  CloudReply fast = cloudPost(env(), "/api/share/authorize", {{"accountId", "acc-1"}});
  EXPECT_TRUE(fast.error.ok()) << fast.error.message();
  EXPECT_EQ(fast.body["ok"], true);

  // The slow call ends in an error without the secret, after the fast call has already finished.
  CloudReply r = slow.get();
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message().find(kSecret), std::string::npos);
}

TEST_F(CloudClientTest, IntrospectionVouchesOnlyForAGoodAnswer) {
  struct Case {
    const char* token;
    bool vouched;
    bool error;
    const char* schoolID;
  };
  // Vouching needs status 200 and a JSON object whose ok is true and whose school id is a
  // non-blank string. Member names match regardless of case, and extra members are ignored. A 500
  // status, a null body, an unknown token or a blank school id are refusals without an error.
  // Wrong member types, non-JSON text and a list are errors.
  const Case cases[] = {
      {"T1", true, false, "school-1"},  {"unknown", false, false, ""},
      {"blank", false, false, ""},      {"folded-case", true, false, "s2"},
      {"status-500", false, false, ""}, {"null", false, false, ""},
      {"ok-as-text", false, true, ""},  {"school-as-number", false, true, ""},
      {"not-json", false, true, ""},    {"list", false, true, ""},
  };
  Json cfg = baseConfig();
  cfg["tokens"]["folded-case"] = reply(200, R"({"OK":true,"School_ID":"s2","extra":[1]})");
  cfg["tokens"]["status-500"] = reply(500, R"({"ok":true,"school_id":"s"})");
  cfg["tokens"]["null"] = reply(200, "null");
  cfg["tokens"]["ok-as-text"] = reply(200, R"({"ok":"true","school_id":"s"})");
  cfg["tokens"]["school-as-number"] = reply(200, R"({"ok":true,"school_id":5})");
  cfg["tokens"]["not-json"] = reply(200, "<html>");
  cfg["tokens"]["list"] = reply(200, R"(["ok"])");
  configure(cfg);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    IntrospectResult r = accountIntrospect(*url_ + "/introspect", c.token);
    EXPECT_EQ(r.vouched, c.vouched);
    EXPECT_EQ(!r.error.ok(), c.error) << r.error.message();
    EXPECT_EQ(r.schoolID, c.schoolID);
  }

  IntrospectResult t1 = accountIntrospect(*url_ + "/introspect", "T1");
  EXPECT_EQ(t1.userName, "王组长");  // the ideographic space is trimmed too
  EXPECT_EQ(t1.role, "school_admin");

  Json seen = calls();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]["path"], "/introspect");
  EXPECT_EQ(seen[0]["pool_id"], "");  // no pool headers on introspection
  EXPECT_EQ(seen[0]["body"], Json({{"token", "T1"}}));
}

}  // namespace
