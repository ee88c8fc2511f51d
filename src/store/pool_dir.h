// Upkeep of the pool directory beside pool.json: its lock file, leftovers of
// interrupted saves, and the daily backups in its "backups" folder. Files go
// through `env`, the system's unless a test passes another.
//
// Only names this server itself creates are ever removed: ".tmp-" or
// ".probe-" followed by decimal digits (a save or a write test that was cut
// off), and "pool-YYYY-MM-DD.json" in the backups folder beyond the number of
// days to keep. Callers hold the pool directory's lock, so no other server
// can be writing these files at the same time.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/status.h"

// The file whose lock marks the pool directory as in use by one server.
std::string poolLockPath(const std::string& poolDir);

// True for ".tmp-<digits>" and ".probe-<digits>".
bool isLeftoverTemporary(std::string_view name);

// Removes leftover temporaries in the pool directory and its backups folder;
// returns how many were removed. Files that cannot be removed are left.
int removeLeftoverTemporaries(const std::string& poolDir,
                              platform::Env& env = *platform::Env::Default());

// How many daily backups to keep: ZN_SHARE_BACKUP_DAYS when it is a whole
// number of 0 or more (0 turns backups off), otherwise 7.
int backupDaysSetting();

// The backups folder and the backup of one day ("2026-12-15").
std::string backupFolder(const std::string& poolDir);
std::string backupPath(const std::string& poolDir, std::string_view day);

// True when the backup of `day` exists.
bool hasBackup(const std::string& poolDir, std::string_view day,
               platform::Env& env = *platform::Env::Default());

// Stores `previous` (the pool file as it was before the day's first save) as
// the backup of `day`, atomically and readable by the owner only, then keeps
// only the newest `keep` backups. An existing backup of the day is left as
// it is.
Status writeDailyBackup(const std::string& poolDir, std::string_view day,
                        std::span<const std::string_view> previous, int keep,
                        platform::Env& env = *platform::Env::Default());
inline Status writeDailyBackup(const std::string& poolDir, std::string_view day,
                               std::string_view previous, int keep,
                               platform::Env& env = *platform::Env::Default()) {
  return writeDailyBackup(poolDir, day, std::span<const std::string_view>(&previous, 1), keep, env);
}

// The path of the newest backup, or empty when there is none.
std::string newestBackup(const std::string& poolDir,
                         platform::Env& env = *platform::Env::Default());
