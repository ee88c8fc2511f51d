// The pool directory as the real binary keeps it: one server at a time, no
// leftovers of cut-off saves, daily backups and the way back from a damaged
// pool file; and the initialisation object arriving in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "platform/env.h"
#include "store/util.h"

using namespace harness;

namespace {

std::vector<std::string> namesIn(const std::string& dir) {
  auto listed = platform::Env::Default()->listDir(dir);
  std::vector<std::string> out = listed.ok() ? *listed : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// `name` in `dir`, written the way the server writes its own paths.
std::string in(const std::string& dir, const std::string& name) {
  return dir + kPathSeparator + name;
}

std::string today() {
  return nowISO().substr(0, 10);
}

TEST(PoolDirectory, SecondServerOnTheSameDirectoryIsRefused) {
  TempTree tree;
  Server first(tree, firstRunOptions());
  ASSERT_TRUE(first.ready()) << first.err();
  std::string ticket = joinAs(first, "张老师");
  const std::string before = readFileText(first.poolFile());

  Server second(tree, {});  // another port, the same pool directory
  EXPECT_EQ(second.exitStatus(), 1);
  EXPECT_EQ(second.err(), "启动失败：另一个 fieldhub 正在使用数据目录 " + first.poolDir() +
                              "（同一数据目录同时只能运行一个共享池；请先关闭正在运行的那一个）\n");
  EXPECT_EQ(readFileText(first.poolFile()), before);
  EXPECT_EQ(first.get("/share/members", ticket).status, 200);  // the first one serves on

  // A killed server leaves no lock behind.
  first.process().kill();
  first.exitStatus();
  Server third(tree, {});
  ASSERT_TRUE(third.ready()) << third.err();
}

TEST(PoolDirectory, StartRemovesLeftoversOfCutOffSavesOnly) {
  TempTree tree;
  {
    Server s(tree, firstRunOptions());
    ASSERT_TRUE(s.ready());
  }
  const std::string dir = tree.path("pool");
  makeDir(in(dir, "backups"));
  for (const char* name :
       {".tmp-2857311", ".probe-42", ".tmp-", ".tmp-1x", "mine.tmp-1", "notes.txt"})
    writeFileText(in(dir, name), std::string(1000, 'x'));
  for (const char* name : {".tmp-99", "readme"}) writeFileText(in(in(dir, "backups"), name), "x");

  Server s(tree, {});
  ASSERT_TRUE(s.ready()) << s.err();
  EXPECT_EQ(namesIn(dir),
            (std::vector<std::string>{".tmp-", ".tmp-1x", "audit.jsonl", "backups", "fieldhub.lock",
                                      "mine.tmp-1", "notes.txt", "pool.json"}));
  std::vector<std::string> backups = namesIn(in(dir, "backups"));
  EXPECT_EQ(std::count(backups.begin(), backups.end(), ".tmp-99"), 0);
  EXPECT_EQ(std::count(backups.begin(), backups.end(), "readme"), 1);
}

TEST(PoolDirectory, DailyBackupRestoresADamagedPool) {
  TempTree tree;
  const std::string dir = tree.path("pool");
  {
    Server s(tree, firstRunOptions());
    ASSERT_TRUE(s.ready());
    joinAs(s, "张老师");
    EXPECT_EQ(namesIn(in(dir, "backups")), std::vector<std::string>{"pool-" + today() + ".json"});
  }
  const std::string backups = in(dir, "backups");
  const std::string backup = in(backups, "pool-" + today() + ".json");
  const std::string atFirstChange = readFileText(backup);
  const std::string beforeRestart = readFileText(in(dir, "pool.json"));
  {  // The same day again: the day's backup stays as it was.
    Server s(tree, {});
    ASSERT_TRUE(s.ready()) << s.err();
    EXPECT_EQ(readFileText(backup), atFirstChange);
  }
#ifndef _WIN32  // Windows files take the folder's rights
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(backup).permissions() & perms::all,
            perms::owner_read | perms::owner_write);
#endif

  // Older backups beyond the number of days to keep go at the next backup.
  ASSERT_EQ(std::rename(backup.c_str(), in(backups, "pool-2000-01-03.json").c_str()), 0);
  for (const char* day : {"2000-01-01", "2000-01-02"})
    writeFileText(in(backups, "pool-" + std::string(day) + ".json"), "old");
  Server::Options keepTwo;
  keepTwo.env["ZN_SHARE_BACKUP_DAYS"] = "2";
  {
    Server s(tree, keepTwo);
    ASSERT_TRUE(s.ready()) << s.err();
    EXPECT_EQ(namesIn(in(dir, "backups")),
              (std::vector<std::string>{"pool-2000-01-03.json", "pool-" + today() + ".json"}));
    EXPECT_EQ(readFileText(backup), beforeRestart);
  }

  // A damaged pool file: the message names the newest backup and the way back.
  writeFileText(in(dir, "pool.json"), "{\"members\":");
  {
    Server s(tree, {});
    EXPECT_EQ(s.exitStatus(), 1);
    const std::string err = s.err();
    EXPECT_EQ(err.rfind("共享池配置读取失败（", 0), 0u) << err;
    EXPECT_NE(err.find("）：请检查 " + in(dir, "pool.json") + "；最新备份为 " + backup +
                       "，把它复制为 " + in(dir, "pool.json") + " 后重新启动即可恢复\n"),
              std::string::npos)
        << err;
  }
  writeFileText(in(dir, "pool.json"), readFileText(backup));
  Server s(tree, {});
  ASSERT_TRUE(s.ready()) << s.err();
  std::string admin = adminLogin(s);
  EXPECT_NE(memberIDOf(s, admin, "张老师"), "");
}

TEST(PoolDirectory, BackupsCanBeTurnedOff) {
  TempTree tree;
  Server::Options o = firstRunOptions();
  o.env["ZN_SHARE_BACKUP_DAYS"] = "0";
  Server s(tree, o);
  ASSERT_TRUE(s.ready());
  joinAs(s, "张老师");
  EXPECT_EQ(namesIn(tree.path("pool")),
            (std::vector<std::string>{"audit.jsonl", "fieldhub.lock", "pool.json"}));
}

// A launching program may write the object in pieces, with pauses, and keep
// standard input open: each cut below once made the start fail.
TEST(PoolDirectory, InitObjectInPieces) {
  const std::string object =
      R"({"school":"阳光小学","schoolKey":"school-1","adminName":"王组长","debug":true,)"
      R"("build":1234.5,"adminPass":"admin-pass","joinPass":"join\u002dpass"})";
  for (
      const std::string& cutAfter :
      {std::string(R"({"school":"阳光小学",)"), std::string(R"({"school")"),
       std::string(
           R"({"school":"阳光小学","schoolKey":"school-1","adminName":"王组长","debug":tr)"),
       std::string(
           R"({"school":"阳光小学","schoolKey":"school-1","adminName":"王组长","debug":true,"build":12)"),
       std::string(object.substr(0, object.find("\\u002d") + 4))}) {
    ASSERT_EQ(object.compare(0, cutAfter.size(), cutAfter), 0) << cutAfter;
    TempTree tree;
    Server::Options o;
    o.args = {"--init-stdin"};
    o.stdinText = cutAfter;
    o.keepStdinOpen = true;
    Server s(tree, o);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.process().writeStdin(object.substr(cutAfter.size()));
    ASSERT_TRUE(s.ready()) << cutAfter << ": " << s.err();
    EXPECT_EQ(joinAs(s, "张老师").size(), 48u);
  }
}

}  // namespace
