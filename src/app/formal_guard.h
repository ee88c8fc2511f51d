// Start-up checks that keep a pool directory from being served under another
// school's login, and that make a verified backup before a formal-mode start
// migrates a pool whose members are not yet bound to accounts.
#pragma once

#include <string>

#include "platform/status.h"
#include "store/pool.h"

// Succeeds unless ZN_SHARE_POOL_WORKSPACE_ID is set and is not exactly the
// pool's school key (an empty setting never matches).
Status verifyPoolWorkspace(const Pool& pool);

// In formal mode: seeds the leader list from ZN_SHARE_POOL_BOOTSTRAP_LEADER
// when it is empty, and while any member lacks an account copies pool.json to
// "pool-migration-backup-<unix seconds>.json" and proves the copy reads back.
// Returns the backup's path, or empty text when none was written.
Result<std::string> prepareFormalStartup(Pool& pool, const std::string& dir);
