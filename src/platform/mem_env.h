// MemEnv: an Env that keeps its files and directories in memory. Tests and
// fuzzers use it where a real disk is too slow or cannot be made to fail on
// demand; nothing here touches the operating system.
//
// It keeps the contract of env.h, including what a careless caller would get
// away with on a lenient implementation: a file can only be created in an
// existing directory, writeNewFile refuses a taken name (Exists), a missing
// file is NotFound, a file on the way of a path is "not a directory", a lock
// is refused (Busy) while anyone holds it, and a failed write leaves nothing
// behind. Flushing always succeeds unless made to fail: everything written is
// "on disk" at once.
//
// Failures can be injected into every step that changes something: every call
// of a kind while a flag is set (failAll), the nth call of a kind from now
// (failNth), or whatever a predicate picks (setFailWhen). An injected failure
// changes nothing and says "injected failure" in its message.
//
// All methods are safe from any number of threads at once. The root "/" and
// the current directory "." always exist.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace platform {

class MemEnv final : public Env {
 public:
  // The steps a failure can be injected into. kWrite creates and fills the
  // file of writeNewFile; kSync is its flush before closing (syncDir reports
  // no failure, so it is no step). A failed kSync removes the new file.
  enum class Op { kWrite, kSync, kReplace, kAppend, kRemove, kCreateDirs, kLock };
  static constexpr size_t kOps = static_cast<size_t>(Op::kLock) + 1;
  using FailWhen = std::function<bool(Op op, const std::string& path)>;

  MemEnv() = default;

  // While `on`, every call of `op` fails.
  void failAll(Op op, bool on);
  // The nth call of `op` from now on (1: the next) fails, once; 0 cancels.
  void failNth(Op op, int n);
  // Asked for every step the two rules above let through; an empty one fails
  // nothing. Called with the env's lock held: it must not call the env.
  void setFailWhen(FailWhen failWhen);
  // Forgets every rule above.
  void clearFailures();
  // How many calls of `op` were made, failed ones included.
  int calls(Op op) const;
  // How many steps failed by injection.
  int injectedFailures() const;

  // Direct access for checks, bypassing injected failures: the bytes of a
  // file (nullopt when there is none) and the paths of all files, sorted.
  std::optional<std::string> contents(const std::string& path) const;
  std::vector<std::string> allFiles() const;

  using Env::writeNewFile;
  Status writeNewFile(const std::string& path, std::span<const std::string_view> pieces) override;
  Status replaceFile(const std::string& from, const std::string& to) override;
  void syncDir(const std::string& dir) override;
  Status appendFile(const std::string& path, std::string_view bytes) override;
  Result<std::string> readFile(const std::string& path) override;
  Result<std::unique_ptr<RandomAccessFile>> openForReading(const std::string& path) override;
  Status removeFile(const std::string& path) override;
  Status createDirs(const std::string& path) override;
  Result<std::vector<std::string>> listDir(const std::string& dir) override;
  FileState fileState(const std::string& path) override;
  Result<std::unique_ptr<FileLock>> lockFile(const std::string& path) override;

 private:
  using Bytes = std::shared_ptr<const std::string>;
  // Held locks live apart from the files: a FileLock may outlive its MemEnv.
  struct LockTable {
    std::mutex mu;
    std::set<std::string> held;
  };

  // Counts a step of `op` and fails it when a rule says so. mu_ held.
  Status step(Op op, const char* opName, const std::string& path);
  // Why `path` names nothing: NotFound, or "Not a directory" when a file
  // stands on its way. The message names `shown`. mu_ held.
  Status absent(const char* opName, const std::string& path, const std::string& shown) const;
  // OK when a file may be put at `path`: its directory exists and `path` is
  // not a directory. mu_ held.
  Status mayPutAt(const char* opName, const std::string& path, const std::string& shown) const;

  mutable std::mutex mu_;
  std::array<int, kOps> calls_{};
  std::array<bool, kOps> failAll_{};
  std::array<int, kOps> failAt_{};  // the call number that fails; 0 for none
  FailWhen failWhen_;
  int injected_ = 0;
  // A file's bytes are shared with readers opened earlier; every change puts
  // new bytes in place.
  std::map<std::string, Bytes> files_;
  std::set<std::string> dirs_{"/", "."};
  std::shared_ptr<LockTable> locks_ = std::make_shared<LockTable>();
};

}  // namespace platform
