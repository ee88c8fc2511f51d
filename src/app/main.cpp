// fieldhub: the program's entry. Runs the start-up sequence on one thread —
// options, standard input, the listening socket (bound before the pool is
// touched, so a second copy on the same port fails without harm), the pool
// directory, loading or creating the pool, the start-up guards, the first
// save and the banner — and then serves until the process is ended. Every
// failure prints one line to standard error and exits: status 2 for what was
// supplied at launch, 1 for everything else.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "access/cloud_client.h"
#include "app/formal_guard.h"
#include "app/launch.h"
#include "platform/system.h"
#include "records/validate.h"
#include "server/server.h"
#include "store/environment.h"
#include "store/files.h"
#include "store/pool_dir.h"
#include "store/util.h"
#include "view/keys.h"
#include "web/http_server.h"

// The build defines the version (git describe at configure time).
#ifndef FIELDHUB_VERSION
#define FIELDHUB_VERSION "unknown"
#endif

namespace {

[[noreturn]] void die(int status, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(status);
}

// Where a damaged pool file can be restored from: the newest daily backup.
std::string restoreHint(const std::string& dir, const std::string& poolPath) {
  std::string backup = newestBackup(dir);
  if (backup.empty()) return "";
  return "；最新备份为 " + backup + "，把它复制为 " + poolPath + " 后重新启动即可恢复";
}

}  // namespace

int main(int argc, char** argv) {
  // A peer or a terminal that goes away must end one write, not the server.
  platform::ignoreBrokenPipe();
  platform::useUtf8Output();
  // Fixed tables are built before any request thread exists and never change.
  initRowTables();
  initKeyTables();
  initCloudClient();

  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = parseLaunchArgs(args);
  if (!flags.ok()) die(2, flags.message());
  if (flags->help || flags->version) {
    std::fputs(flags->help ? usageText().c_str() : "fieldhub " FIELDHUB_VERSION "\n", stdout);
    return 0;
  }

  if (flags->initStdin && !readInitStdin(*flags, platform::kStandardInput).ok())
    die(2, "安全初始化参数读取失败");

  auto listener = HttpServer::listen("0.0.0.0", flags->port);
  if (!listener.ok())
    die(1, "启动失败：端口 " + std::to_string(flags->port) + " 已被占用（" + listener.message() +
               "）。请换一个端口：fieldhub <新端口>");

  auto dir = poolDir();
  if (!dir.ok()) die(1, "启动失败：" + dir.message());

  // One server per pool directory: two would each keep their own pool in
  // memory and overwrite each other's saves. The lock lives as long as the
  // process, and the system drops it when the process ends in any way.
  auto lock = platform::Env::Default()->lockFile(poolLockPath(*dir));
  if (!lock.ok() && lock.status().isBusy())
    die(1, "启动失败：另一个 fieldhub 正在使用数据目录 " + *dir +
               "（同一数据目录同时只能运行一个共享池；请先关闭正在运行的那一个）");
  if (!lock.ok()) die(1, "启动失败：无法锁定数据目录 " + *dir + "（" + lock.message() + "）");
  // Saves cut off by a crash or a power cut leave their temporary files.
  removeLeftoverTemporaries(*dir);

  const std::string poolPath = joinPath(*dir, "pool.json");
  const bool firstRun = fileState(poolPath) == FileState::kMissing;
  Pool pool;
  Snapshot loadedFrom;  // pool.json as read, when there was one
  if (firstRun) {
    if (flags->present) {
      auto made = initPoolFromFlags(*flags);
      if (!made.ok())
        die(made.message() == kRandomUnavailable ? 1 : 2, "启动失败：" + made.message());
      pool = std::move(*made);
    } else {
      auto made = setupInteractive(std::cin, std::cout, platform::standardInputIsTerminal());
      if (!made.ok())
        die(made.message() == kRandomUnavailable ? 1 : 2,
            made.message() == kRandomUnavailable ? "启动失败：" + made.message() : made.message());
      pool = std::move(*made);
    }
  } else {
    auto load = [&]() -> Result<Pool> {
      auto bytes = readFile(poolPath);
      if (!bytes.ok()) return bytes.status();
      auto file = std::make_shared<const PoolImage>(
          imageOfFile(std::make_shared<const std::string>(std::move(*bytes))));
      auto decoded = decodePool(file->pieces.front(), file.get());
      if (decoded.ok()) loadedFrom = std::move(file);
      return decoded;
    };
    Result<Pool> loaded = load();
    if (!loaded.ok())
      die(1, "共享池配置读取失败（" + loaded.message() + "）：请检查 " + poolPath +
                 restoreHint(*dir, poolPath));
    pool = std::move(*loaded);
  }

  Status ws = verifyPoolWorkspace(pool);
  if (!ws.ok()) die(1, "启动失败：" + ws.message());

  Server server(std::move(pool), *dir, ticketTTL(envText("ZN_SHARE_TTL")),
                *platform::Env::Default(), std::move(loadedFrom));

  std::string backupPath;
  std::string schoolName;
  std::string adminName;
  bool closed = false;
  {
    MutexLock lock(server.mu);
    auto backup = prepareFormalStartup(server.state, server.poolDir);
    if (!backup.ok())
      die(1, "迁移保护失败，拒绝启动（" + backup.message() + "）。原数据未动，请检查 " + poolPath);
    backupPath = *backup;
    Status saved = server.saveState();
    if (!saved.ok()) die(1, "启动失败：无法写入配置 " + saved.message());
    schoolName = server.state.SchoolName;
    adminName = server.state.AdminName;
    closed = server.state.Closed;
  }

  if (!backupPath.empty()) {
    server.audit("system", "migration_backup", "ok", baseName(backupPath), "127.0.0.1");
  }
  if (firstRun) server.audit(adminName, "setup", "ok", schoolName, "127.0.0.1");

  std::printf("同校共享数据池已启动（%s%s）\n", schoolName.c_str(), closed ? "，共享已关闭" : "");
  if (firstRun) std::printf("把下面地址和入网口令告诉校内老师（同一校内网/热点）：\n");
  for (const std::string& ip : localIPs()) std::printf("  http://%s:%d\n", ip.c_str(), flags->port);
  std::printf("数据目录：%s（关闭本窗口=共享暂停，各老师本机数据不受影响）\n",
              server.poolDir.c_str());
  std::fflush(stdout);

  // Serving runs on its own thread so that this one can wait for a stop
  // request (Ctrl-C, the window closing) and end the process as that request
  // would: there is no other shutdown.
  platform::holdStopRequests();
  std::thread serving([&server, &listener] {
    Status served = (*listener)->serve(
        [&server](ResponseWriter& w, const Request& r) { server.ServeHTTP(w, r); });
    die(1, "共享池服务异常退出（" + served.message() + "）");
  });
  serving.detach();
  platform::endForStopRequest(platform::waitForStopRequest());
}
