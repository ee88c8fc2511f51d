/*
 * Runs the start-up checks declared in the header. verifyPoolWorkspace compares an environment
 * setting with the pool's school key. prepareFormalStartup, only in formal mode, seeds an empty
 * leader list; when any member lacks an account, it writes a timestamped copy of pool.json, reads
 * it back and decodes it before returning its path.
 */
#include "app/formal_guard.h"

#include <ctime>

#include "store/environment.h"
#include "store/files.h"
#include "store/util.h"

Status verifyPoolWorkspace(const Pool& pool) {
  bool set = false;
  std::string ws = envText("ZN_SHARE_POOL_WORKSPACE_ID", &set);
  if (!set) return Status::OK();
  if (!ws.empty() && ws == pool.SchoolKey) return Status::OK();
  return Status::Error("共享池学校标识与当前登录账号不一致，已拒绝启动");
}

Result<std::string> prepareFormalStartup(Pool& pool, const std::string& dir) {
  if (!formalEnv()) return std::string();
  std::string bootstrap(trimSpace(envText("ZN_SHARE_POOL_BOOTSTRAP_LEADER")));
  // An existing leader list is never replaced by the bootstrap setting.
  if (!bootstrap.empty() && pool.LeaderAccountIDs.empty()) pool.LeaderAccountIDs = {bootstrap};

  bool unbound = false;
  for (const Member& m : pool.Members)
    if (m.AccountID.empty()) unbound = true;
  if (!unbound) return std::string();

  auto original = readFile(joinPath(dir, "pool.json"));
  if (!original.ok()) return Status::Error("无法读取原始 pool.json: " + original.message());
  const std::string backup =
      joinPath(dir, "pool-migration-backup-" +
                        std::to_string(static_cast<long long>(std::time(nullptr))) + ".json");
  Status st = writeFileAtomic(backup, *original);
  if (!st.ok()) return Status::Error("无法写迁移备份: " + st.message());
  auto readBack = readFile(backup);
  if (!readBack.ok()) return Status::Error("无法回读迁移备份: " + readBack.message());
  auto decoded = decodePool(*readBack);
  if (!decoded.ok())
    return Status::Error("迁移备份回读校验失败（不是合法 JSON）: " + decoded.message());
  // The decoded copy must hold as many members as the pool in memory, or the backup is refused.
  if (decoded->Members.size() != pool.Members.size())
    return Status::Error("迁移备份回读校验失败（成员数与正本不一致）");
  return backup;
}
