// The pool directory's upkeep: its lock, leftovers of cut-off saves, and the
// daily backups.
#include "store/pool_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "server/server.h"
#include "store/files.h"
#include "store/util.h"
#include "test_util.h"

namespace {

// Lists the folder through the default Env and sorts the names so comparisons ignore listing
// order; a failed listing is reported as a test failure and gives an empty list instead of
// stopping the test.
std::vector<std::string> sortedNames(const std::string& dir) {
  auto names = platform::Env::Default()->listDir(dir);
  EXPECT_TRUE(names.ok()) << names.message();
  std::vector<std::string> out = names.ok() ? *names : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be read gives a marker text, so a missing backup shows up as an unequal value
// in the expectation rather than a crash.
std::string readAll(const std::string& path) {
  auto r = readFile(path);
  return r.ok() ? *r : std::string("<unreadable>");
}

TEST(PoolDir, OnlyTheServersOwnTemporaryNamesAreLeftovers) {
  // Only a leading dot, then tmp- or probe-, then one or more decimal digits and nothing more
  // counts; empty or non-digit suffixes, signs, extensions, trailing spaces, other letter case or
  // any text before the dot all stay.
  const std::pair<const char*, bool> cases[] = {
      {".tmp-1", true},       {".tmp-4294967295", true},
      {".probe-123", true},   {".tmp-", false},
      {".probe-", false},     {".tmp-12a", false},
      {".tmp-1.json", false}, {"tmp-1", false},
      {"x.tmp-1", false},     {".TMP-1", false},
      {".tmp--1", false},     {".probe-+1", false},
      {"pool.json", false},   {"audit.jsonl", false},
      {".tmp-1 ", false},     {"pool-2026-12-15.json", false},
  };
  for (const auto& [name, leftover] : cases) EXPECT_EQ(isLeftoverTemporary(name), leftover) << name;
}

TEST(PoolDir, RemovesLeftoversAndNothingElse) {
  TempDir dir;
  const std::string backups = backupFolder(dir.path());
  ASSERT_TRUE(mkdirAll(backups).ok());
  for (const char* name : {".tmp-17", ".probe-3", "pool.json", "audit.jsonl", ".tmp-x",
                           "notes.tmp-1", "history.jsonl"})
    ASSERT_TRUE(writeFileAtomic(dir.file(name), "x").ok());
  for (const char* name : {".tmp-99", "pool-2026-12-15.json", ".probe-x"})
    ASSERT_TRUE(writeFileAtomic(backups + "/" + name, "x").ok());
  ASSERT_TRUE(mkdirAll(dir.file(".tmp-5")).ok());  // a folder is never removed

  // Three go: the two leftovers at the top and the one inside the backups folder; non-digit
  // suffixes, names that merely contain the pattern and the folder named like a leftover remain.
  EXPECT_EQ(removeLeftoverTemporaries(dir.path()), 3);
  EXPECT_EQ(sortedNames(dir.path()),
            (std::vector<std::string>{".tmp-5", ".tmp-x", "audit.jsonl", "backups", "history.jsonl",
                                      "notes.tmp-1", "pool.json"}));
  EXPECT_EQ(sortedNames(backups), (std::vector<std::string>{".probe-x", "pool-2026-12-15.json"}));
}

TEST(PoolDir, LockIsRefusedAsBusyWhileHeld) {
  TempDir dir;
  platform::Env& env = *platform::Env::Default();
  const std::string path = poolLockPath(dir.path());
  {
    auto first = env.lockFile(path);
    ASSERT_TRUE(first.ok()) << first.message();
    // A second lock on the same path while the first handle lives must fail as busy, not with some
    // other error.
    auto second = env.lockFile(path);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.status().isBusy()) << second.message();
  }
  // Leaving the block drops the first handle and with it the lock, so locking again succeeds.
  EXPECT_TRUE(env.lockFile(path).ok());
  // A path whose folder does not exist fails too, but not as busy, so contention can be told apart
  // from a bad path.
  auto missing = env.lockFile(dir.file("missing/fieldhub.lock"));
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.status().isBusy());
}

TEST(PoolDir, DailyBackupsKeepTheNewestDays) {
  TempDir dir;
  const std::string backups = backupFolder(dir.path());
  // Before any backup is written, newestBackup gives an empty path.
  EXPECT_EQ(newestBackup(dir.path()), "");
  // Days out of order, one day twice (the first copy of a day stays).
  for (const char* day : {"2026-12-01", "2026-12-03", "2026-12-02", "2026-11-30", "2026-12-03",
                          "2026-12-05", "2026-12-04"})
    ASSERT_TRUE(writeDailyBackup(dir.path(), day, std::string("pool of ") + day + "?", 3).ok());
  // A name that is not exactly a daily backup name is neither counted nor pruned, though its day
  // is older than every other.
  ASSERT_TRUE(writeFileAtomic(backups + "/pool-2026-01-01.json.bak", "keep me").ok());
  // With three days kept, this save leaves the three latest days; the earlier days were pruned as
  // newer ones arrived.
  ASSERT_TRUE(writeDailyBackup(dir.path(), "2026-12-06", "pool of 12-06", 3).ok());
  EXPECT_EQ(sortedNames(backups),
            (std::vector<std::string>{"pool-2026-01-01.json.bak", "pool-2026-12-04.json",
                                      "pool-2026-12-05.json", "pool-2026-12-06.json"}));
  EXPECT_EQ(readAll(backupPath(dir.path(), "2026-12-06")), "pool of 12-06");
  EXPECT_EQ(newestBackup(dir.path()), backupPath(dir.path(), "2026-12-06"));
#ifndef _WIN32  // Windows files take the folder's rights
  using std::filesystem::perms;
  // Backups are created readable and writable by the owner only.
  EXPECT_EQ(
      std::filesystem::status(backupPath(dir.path(), "2026-12-06")).permissions() & perms::all,
      perms::owner_read | perms::owner_write);
#endif

  TempDir off;
  // A keep count of zero writes nothing, not even the backups folder.
  ASSERT_TRUE(writeDailyBackup(off.path(), "2026-12-06", "x", 0).ok());
  EXPECT_TRUE(off.names().empty());
}

TEST(PoolDir, BackupDaysSetting) {
  const std::pair<const char*, int> cases[] = {
      {"", 7}, {"3", 3}, {"0", 0}, {"30", 30}, {"-1", 7}, {" 3", 7}, {"3d", 7}, {"99999999", 7},
  };
  // Plain decimal text parses, zero included; empty, negative, padded, suffixed or too large text
  // falls back to seven days.
  for (const auto& [text, days] : cases) {
    setEnvVar("ZN_SHARE_BACKUP_DAYS", text);
    EXPECT_EQ(backupDaysSetting(), days) << text;
  }
  unsetEnvVar("ZN_SHARE_BACKUP_DAYS");
  EXPECT_EQ(backupDaysSetting(), 7);
}

// The day's first save keeps the file it replaces; later saves that day
// leave that backup alone.
TEST(PoolDir, FirstSaveOfTheDayBacksUpThePreviousFile) {
  TempDir dir;
  unsetEnvVar("ZN_SHARE_BACKUP_DAYS");
  // The backup is named by today's date, the first ten characters of the timestamp.
  const std::string today = nowISO().substr(0, 10);
  ASSERT_TRUE(writeFileAtomic(dir.file("pool.json"), "yesterday's pool").ok());
  Pool p = newPool("阳光小学", "k", "王", "admin", "join").value();
  Server server(std::move(p), dir.path(), std::chrono::hours(1));
  MutexLock lock(server.mu);
  // The first save of the day copies the pool file it replaces into today's backup.
  ASSERT_TRUE(server.saveState().ok());
  EXPECT_EQ(readAll(backupPath(dir.path(), today)), "yesterday's pool");
  server.state.Closed = true;
  // A second save the same day changes the file but must leave the backup untouched.
  ASSERT_TRUE(server.saveState().ok());
  EXPECT_EQ(readAll(backupPath(dir.path(), today)), "yesterday's pool");
  EXPECT_EQ(sortedNames(backupFolder(dir.path())).size(), 1u);

  // A first run has no previous file: its first change is what gets kept.
  TempDir fresh;
  Server first(newPool("阳光小学", "k", "王", "admin", "join").value(), fresh.path(),
               std::chrono::hours(1));
  MutexLock lock2(first.mu);
  ASSERT_TRUE(first.saveState().ok());
  // With no pool file before, the first save makes no backup; the file it writes is what the next
  // save keeps.
  EXPECT_FALSE(hasBackup(fresh.path(), today));
  const std::string initial = readAll(fresh.file("pool.json"));
  first.state.Closed = true;
  ASSERT_TRUE(first.saveState().ok());
  EXPECT_EQ(readAll(backupPath(fresh.path(), today)), initial);
}

}  // namespace
