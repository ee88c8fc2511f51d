/*
 * Keeps the pool directory in order: it names the lock file, clears leftover temporaries and
 * writes and prunes the dated daily backups. Backup names are recognised by their shape alone, and
 * because their dates are fixed-width, a plain text sort orders them by day. writeDailyBackup
 * writes a day's backup at most once, then uses that ordering to drop the oldest.
 */
#include "store/pool_dir.h"

#include <algorithm>
#include <vector>

#include "store/environment.h"
#include "store/files.h"

namespace {

constexpr int kDefaultBackupDays = 7;
constexpr std::string_view kBackupPrefix = "pool-";
constexpr std::string_view kBackupSuffix = ".json";

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasDigitsAfter(std::string_view name, std::string_view prefix) {
  return name.substr(0, prefix.size()) == prefix && allDigits(name.substr(prefix.size()));
}

// "pool-YYYY-MM-DD.json".
bool isBackupName(std::string_view name) {
  // A backup name is exactly 20 characters: "pool-" (5), a date like "2026-12-15" (10) and ".json"
  // (5).
  if (name.size() != kBackupPrefix.size() + 10 + kBackupSuffix.size()) return false;
  if (name.substr(0, kBackupPrefix.size()) != kBackupPrefix) return false;
  if (name.substr(name.size() - kBackupSuffix.size()) != kBackupSuffix) return false;
  std::string_view day = name.substr(kBackupPrefix.size(), 10);
  return allDigits(day.substr(0, 4)) && day[4] == '-' && allDigits(day.substr(5, 2)) &&
         day[7] == '-' && allDigits(day.substr(8, 2));
}

// Backup names, newest first (the date in the name orders them).
std::vector<std::string> backupNames(const std::string& poolDir, platform::Env& env) {
  std::vector<std::string> names;
  auto listed = env.listDir(backupFolder(poolDir));
  // A folder that cannot be listed (for example, before the first backup exists) gives no names,
  // so pruning removes nothing and newestBackup returns empty.
  if (!listed.ok()) return names;
  for (std::string& name : *listed)
    if (isBackupName(name)) names.push_back(std::move(name));
  // Zero-padded dates sort as text in date order, so greater<> puts the newest day first.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

}  // namespace

std::string poolLockPath(const std::string& poolDir) {
  return joinPath(poolDir, "fieldhub.lock");
}

bool isLeftoverTemporary(std::string_view name) {
  return hasDigitsAfter(name, ".tmp-") || hasDigitsAfter(name, ".probe-");
}

int removeLeftoverTemporaries(const std::string& poolDir, platform::Env& env) {
  int removed = 0;
  // A missing backups folder fails to list and is skipped like any other unreadable directory.
  for (const std::string& dir : {poolDir, backupFolder(poolDir)}) {
    auto names = env.listDir(dir);
    if (!names.ok()) continue;
    for (const std::string& name : *names)
      if (isLeftoverTemporary(name) && env.removeFile(joinPath(dir, name)).ok()) ++removed;
  }
  return removed;
}

int backupDaysSetting() {
  std::string text = envText("ZN_SHARE_BACKUP_DAYS");
  // At most six digits keeps stoi inside int range. Empty text, a sign or any letter falls back to
  // 7, while "0" passes and turns backups off.
  if (!allDigits(text) || text.size() > 6) return kDefaultBackupDays;
  return std::stoi(text);
}

std::string backupFolder(const std::string& poolDir) {
  return joinPath(poolDir, "backups");
}

std::string backupPath(const std::string& poolDir, std::string_view day) {
  std::string name(kBackupPrefix);
  name.append(day);
  name.append(kBackupSuffix);
  return joinPath(backupFolder(poolDir), name);
}

bool hasBackup(const std::string& poolDir, std::string_view day, platform::Env& env) {
  return fileState(backupPath(poolDir, day), env) == FileState::kPresent;
}

Status writeDailyBackup(const std::string& poolDir, std::string_view day,
                        std::span<const std::string_view> previous, int keep, platform::Env& env) {
  // Returning early when the day's backup exists keeps it as the file before that day's first
  // save.
  if (keep <= 0 || hasBackup(poolDir, day, env)) return Status::OK();
  Status st = mkdirAll(backupFolder(poolDir), env);
  if (!st.ok()) return st;
  st = writeFileAtomic(backupPath(poolDir, day), previous, env);
  if (!st.ok()) return st;
  std::vector<std::string> names = backupNames(poolDir, env);
  // Names run newest first, so indexes from `keep` on are the oldest: with keep 7 and 9 backups,
  // the last two go.
  for (size_t i = static_cast<size_t>(keep); i < names.size(); ++i)
    (void)env.removeFile(joinPath(backupFolder(poolDir), names[i]));  // tried again next day
  return Status::OK();
}

std::string newestBackup(const std::string& poolDir, platform::Env& env) {
  std::vector<std::string> names = backupNames(poolDir, env);
  return names.empty() ? std::string() : joinPath(backupFolder(poolDir), names.front());
}
