// Start-up run as a real process: exit statuses, messages, banner, the pool
// file it writes, and the formal-mode guard.
#include <gtest/gtest.h>

#include "harness.h"
#include "store/util.h"

using namespace harness;

namespace {

// Holds the exit status and both output streams of a launch that is expected to end rather than
// serve.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Waits up to 20000 for the process to exit, then collects its output.
Outcome runToExit(const TempTree& tree, Server::Options o) {
  Server s(tree, std::move(o));
  int status = s.exitStatus(20000);
  return {status, s.out(), s.err()};
}

// An unreadable or missing pool file gives an empty Json value.
Json poolJson(const Server& s) {
  auto v = json::parse(readFileText(s.poolFile()));
  return v.ok() ? *v : Json();
}

TEST(Startup, FirstRunFromStandardInput) {
  TempTree tree;
  Server s(tree, firstRunOptions());
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string out = s.out();
  EXPECT_NE(out.find("同校共享数据池已启动（阳光小学）\n"), std::string::npos) << out;
  EXPECT_NE(out.find("把下面地址和入网口令告诉校内老师（同一校内网/热点）：\n"), std::string::npos);
  EXPECT_NE(out.find("  http://"), std::string::npos);
  EXPECT_NE(out.find(":" + std::to_string(s.port()) + "\n"), std::string::npos);
  EXPECT_NE(
      out.find("数据目录：" + s.poolDir() + "（关闭本窗口=共享暂停，各老师本机数据不受影响）\n"),
      std::string::npos);

  // The new pool has schema 1, both modules empty and no history member. It is written on one
  // line, and the admin password never appears in it in plain text.
  Json pool = poolJson(s);
  EXPECT_EQ(pool["schema"], 1);
  EXPECT_EQ(pool["school_name"], kSchool);
  EXPECT_EQ(pool["admin_name"], kAdminName);
  EXPECT_EQ(json::dump(pool["records"]), R"({"final":[],"fitness":[]})");
  EXPECT_FALSE(pool.contains("history"));
  const std::string raw = readFileText(s.poolFile());
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  EXPECT_EQ(raw.find(kAdminPass), std::string::npos);

  auto lines = s.auditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["actor"], kAdminName);
  EXPECT_EQ(lines[0]["action"], "setup");
  EXPECT_EQ(lines[0]["detail"], kSchool);
  EXPECT_EQ(lines[0]["ip"], "127.0.0.1");
  s.stop();

  // A second start loads the pool: no setup line, no first-run hint, and the
  // standard input object is still read but not used.
  Server::Options again;
  again.args = {"--init-stdin"};
  again.stdinText = initObject("别的学校");
  Server t(tree, again);
  ASSERT_TRUE(t.ready()) << t.err();
  EXPECT_EQ(t.out().find("把下面地址"), std::string::npos);
  EXPECT_EQ(poolJson(t)["school_name"], kSchool);
  EXPECT_EQ(t.auditLines().size(), 1u);
}

// Each bad launch exits with status 2 and exactly the expected message on standard error, and
// leaves no pool file behind.
TEST(Startup, LaunchFailuresExitWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"--school"}, "", 2, "参数 --school 缺少值\n"},
      {{"--school=a", "--school-key=b"}, "", 2, "启动失败：管理口令至少 4 位\n"},
      {{"--init-stdin"}, "not json", 2, "安全初始化参数读取失败\n"},
      {{"--init-stdin"},
       R"({"schoolKey":"k","adminPass":"1234","joinPass":"1234"})",
       2,
       "启动失败：学校名不能为空（--school）\n"},
  };
  for (const Case& c : cases) {
    TempTree tree;
    Server::Options o;
    o.args = c.args;
    o.stdinText = c.stdinText;
    Outcome r = runToExit(tree, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readFileText(tree.path("pool/pool.json")), "");
  }
}

// Help and version exit with 0 and create nothing. The help text is expected to name every option
// and environment variable listed.
TEST(Startup, HelpAndVersionExitAtOnce) {
  TempTree tree;
  Server::Options help;
  help.args = {"--help"};
  Outcome h = runToExit(tree, help);
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  for (const char* named :
       {"用法：fieldhub", "--school", "--school-key", "--admin-name", "--init-stdin", "--version",
        "ZN_SHARE_POOL_DIR", "ZN_SHARE_TTL", "ZN_SHARE_CLOUD_BASE", "ZN_SHARE_POOL_ID",
        "ZN_SHARE_POOL_SECRET", "ZN_SHARE_ACCOUNT_INTROSPECT", "ZN_SHARE_POOL_WORKSPACE_ID",
        "ZN_SHARE_POOL_BOOTSTRAP_LEADER", "8946"})
    EXPECT_NE(h.out.find(named), std::string::npos) << named;

  Server::Options version;
  version.args = {"--version"};
  Outcome v = runToExit(tree, version);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("fieldhub ", 0), 0u) << v.out;
  EXPECT_GT(v.out.size(), std::string("fieldhub \n").size());
  // Neither touched the pool directory.
  EXPECT_FALSE(pathExists(tree.path("pool")));
}

// A second process on a busy port exits with 1 before it creates its own pool directory. The first
// server's pool is left byte for byte as it was.
TEST(Startup, PortInUseFailsBeforeThePoolIsTouched) {
  TempTree tree;
  Server first(tree, firstRunOptions());
  ASSERT_TRUE(first.ready());
  const std::string before = readFileText(first.poolFile());

  Process::Options o;
  o.binary = FIELDHUB_BINARY;
  o.args = {std::to_string(first.port())};
  o.env = {{"HOME", tree.path("home")}, {"ZN_SHARE_POOL_DIR", tree.path("other")}};
  Process second(o);
  EXPECT_EQ(second.waitExit(20000), 1);
  const std::string err = second.err();
  EXPECT_EQ(err.rfind("启动失败：端口 " + std::to_string(first.port()) + " 已被占用（", 0), 0u)
      << err;
  EXPECT_NE(err.find("）。请换一个端口：fieldhub <新端口>\n"), std::string::npos);
  EXPECT_FALSE(pathExists(tree.path("other")));  // the pool directory was never made
  EXPECT_EQ(readFileText(first.poolFile()), before);
}

// Without ZN_SHARE_POOL_DIR, the pool goes to a default folder under the home directory. An empty
// HOME exits with 1, and so does a configured path below a regular file.
TEST(Startup, PoolDirectory) {
  {  // The default folder in Documents.
    TempTree tree;
    DefaultPoolFolder folder(tree);
    ASSERT_TRUE(folder.usable()) << folder.path() << " holds a pool already";
    Server::Options o = firstRunOptions();
    o.setPoolDirEnv = false;
    Server s(tree, o);
    ASSERT_TRUE(s.ready()) << s.err();
    EXPECT_NE(readFileText(folder.path() + kPathSeparator + "pool.json"), "");
  }
  {  // No home directory.
    TempTree tree;
    Server::Options o = firstRunOptions();
    o.setPoolDirEnv = false;
    o.env["HOME"] = "";
    Outcome r = runToExit(tree, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "启动失败：找不到用户主目录\n");
  }
  {  // A configured directory that cannot be made.
    TempTree tree;
    writeFileText(tree.path("file"), "x");
    Server::Options o = firstRunOptions();
    o.env["ZN_SHARE_POOL_DIR"] = tree.path("file/pool");
    Outcome r = runToExit(tree, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("启动失败：", 0), 0u) << r.err;
  }
}

// A pool file indented by hand is accepted, and it is saved again compactly: no newlines and no ":
// " separators.
TEST(Startup, ExistingPoolIsRewrittenCompactly) {
  TempTree tree;
  {
    Server s(tree, firstRunOptions());
    ASSERT_TRUE(s.ready());
  }
  const std::string path = tree.path("pool/pool.json");
  auto v = json::parse(readFileText(path));
  ASSERT_TRUE(v.ok());
  writeFileText(path, (*v).dump(2) + "\n");  // indented by hand
  Server s(tree, {});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string after = readFileText(path);
  EXPECT_EQ(after.find('\n'), std::string::npos);
  EXPECT_EQ(after.find(": "), std::string::npos);
}

// A wrongly typed member makes start-up fail with status 1. The message names the pool file, and
// the file is not touched.
TEST(Startup, BrokenPoolFileIsReported) {
  TempTree tree;
  makeDir(tree.path("pool"));
  writeFileText(tree.path("pool/pool.json"), "{\"closed\":\"yes\"}");
  Outcome r = runToExit(tree, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("共享池配置读取失败（", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("）：请检查 " + tree.path("pool/pool.json") + "\n"), std::string::npos);
  EXPECT_EQ(readFileText(tree.path("pool/pool.json")), "{\"closed\":\"yes\"}");
}

// Interactive answers come in this order: school, school key, admin name, admin password, join
// password. A blank admin name takes the default.
TEST(Startup, InteractiveFirstRun) {
  TempTree tree;
  Server::Options o;
  o.stdinText = "阳光小学\nschool-1\n\nadmin-pass\njoin-pass\n";
  Server s(tree, o);
  ASSERT_TRUE(s.ready()) << s.err();
  EXPECT_NE(s.out().find("首次使用同校共享数据池——请完成初始化（只此一次）"), std::string::npos);
  EXPECT_EQ(poolJson(s)["admin_name"], "教研组长");

  // A password typed with a space is refused, never shown, and asked again.
  TempTree spaced;
  Server::Options typed;
  // The fourth answer contains a space, so it is refused without being echoed. The next line
  // becomes the admin password, and its stored value is hashPass of the pool's salt and that
  // password.
  typed.stdinText = "阳光小学\nschool-1\n\njoin 1234\nadmin-pass\njoin-pass\n";
  Server t(spaced, typed);
  ASSERT_TRUE(t.ready()) << t.err();
  EXPECT_NE(t.out().find("管理口令不能含空格，请重输\n"), std::string::npos) << t.out();
  EXPECT_EQ(t.out().find("1234"), std::string::npos);
  const Json pool = poolJson(t);
  EXPECT_EQ(pool["admin_pass"], hashPass(pool["salt"].get<std::string>(), "admin-pass"));

  TempTree early;
  Server::Options cut;
  // Input that ends after the school name exits with 2 and writes to standard error.
  cut.stdinText = "阳光小学\n";
  Outcome r = runToExit(early, cut);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err, "");
}

// The workspace id must equal the school key exactly. An empty value, another key or a trailing
// space stops start-up with status 1.
TEST(Startup, WorkspaceCheck) {
  struct Case {
    std::string value;
    bool starts;
  };
  const Case cases[] = {
      {kSchoolKey, true}, {"", false}, {"school-2", false}, {std::string(kSchoolKey) + " ", false}};
  for (const Case& c : cases) {
    TempTree tree;
    Server::Options o = firstRunOptions();
    o.env["ZN_SHARE_POOL_WORKSPACE_ID"] = c.value;
    Server s(tree, o);
    if (c.starts) {
      EXPECT_TRUE(s.ready()) << s.err();
    } else {
      EXPECT_EQ(s.exitStatus(), 1);
      EXPECT_EQ(s.err(), "启动失败：共享池学校标识与当前登录账号不一致，已拒绝启动\n");
    }
  }
}

// The base address has surrounding spaces and extra trailing slashes, and formal mode still starts
// with it.
std::map<std::string, std::string> formalEnvVars() {
  return {{"ZN_SHARE_CLOUD_BASE", " http://127.0.0.1:9// "},
          {"ZN_SHARE_POOL_ID", "p1"},
          {"ZN_SHARE_POOL_SECRET", "s3cret"}};
}

// Switching an existing preview pool with a joined member to formal mode seeds the trimmed
// bootstrap leader. It also copies the old pool file, byte for byte, into a backup named in a
// system audit line.
TEST(Startup, FormalModeSeedsLeaderAndBacksUpUnboundPools) {
  TempTree tree;
  {  // A preview pool with one member who has no account.
    Server s(tree, firstRunOptions());
    ASSERT_TRUE(s.ready());
    joinAs(s, "张老师");
  }
  const std::string before = readFileText(tree.path("pool/pool.json"));

  Server::Options o;
  o.env = formalEnvVars();
  o.env["ZN_SHARE_POOL_BOOTSTRAP_LEADER"] = "  acc-leader ";
  Server s(tree, o);
  ASSERT_TRUE(s.ready()) << s.err();
  Json pool = poolJson(s);
  EXPECT_EQ(json::dump(pool["leader_account_ids"]), R"(["acc-leader"])");

  std::string backupName;
  for (const Json& line : s.auditLines())
    if (line["action"] == "migration_backup") backupName = line["detail"].get<std::string>();
  ASSERT_NE(backupName, "");
  EXPECT_EQ(backupName.rfind("pool-migration-backup-", 0), 0u);
  EXPECT_EQ(readFileText(tree.path("pool/" + backupName)), before);
  for (const Json& line : s.auditLines()) {
    if (line["action"] == "migration_backup") {
      EXPECT_EQ(line["actor"], "system");
    }
  }
  s.stop();

  // A non-empty leader list is kept whatever the setting says.
  Server::Options other = o;
  other.env["ZN_SHARE_POOL_BOOTSTRAP_LEADER"] = "acc-other";
  Server t(tree, other);
  ASSERT_TRUE(t.ready());
  EXPECT_EQ(json::dump(poolJson(t)["leader_account_ids"]), R"(["acc-leader"])");
}

// A fresh formal pool has no members and gets no bootstrap setting, so it writes no backup line
// and no leader list.
TEST(Startup, FormalModeWithoutUnboundMembersWritesNoBackup) {
  TempTree tree;
  Server::Options o = firstRunOptions();
  o.env = formalEnvVars();
  Server s(tree, o);
  ASSERT_TRUE(s.ready()) << s.err();
  for (const Json& line : s.auditLines()) EXPECT_NE(line["action"], "migration_backup");
  EXPECT_FALSE(poolJson(s).contains("leader_account_ids"));
}

// In preview mode the bootstrap leader setting is ignored, and no backup is made, even with a
// joined member present.
TEST(Startup, PreviewModeIgnoresBootstrapAndMakesNoBackup) {
  TempTree tree;
  {
    Server s(tree, firstRunOptions());
    ASSERT_TRUE(s.ready());
    joinAs(s, "张老师");
  }
  Server::Options o;
  o.env["ZN_SHARE_POOL_BOOTSTRAP_LEADER"] = "acc-leader";
  Server s(tree, o);
  ASSERT_TRUE(s.ready());
  EXPECT_FALSE(poolJson(s).contains("leader_account_ids"));
  for (const Json& line : s.auditLines()) EXPECT_NE(line["action"], "migration_backup");
}

}  // namespace
