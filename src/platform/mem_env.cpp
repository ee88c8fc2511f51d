/*
 * Implements MemEnv on two sorted tables, files_ and dirs_, guarded by mu_ in every method that
 * touches state, so each call is atomic with respect to the others. Each path is first made
 * canonical by normal(). A changing method checks its preconditions, then counts the call through
 * step(), and only then changes the tables, so any refusal or injected failure leaves them as they
 * were. A file's contents are an immutable shared string that each change replaces, so a MemFile
 * opened earlier keeps the bytes it saw. Locks live in a separate shared table that a FileLock can
 * outlive.
 */
#include "platform/mem_env.h"

#include <algorithm>
#include <utility>

namespace platform {
namespace {

// One spelling per path: no repeated or trailing slashes.
std::string normal(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // The size check keeps the root intact: "/" stays "/", "//" becomes "/", and "a//b/" becomes
  // "a/b".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Finds the parent by the last slash: "a" gives ".", "/a" gives "/", and "/a/b" gives "/a". Walks
// up the tree stop at "/" or ".", which dirs_ always holds.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Messages read "<op> <path>: <reason>", for example "open /d/f: File exists".
std::string failure(const char* op, const std::string& path, const char* reason) {
  return std::string(op) + " " + path + ": " + reason;
}

Status notADirectory(const char* op, const std::string& path) {
  return Status::Error(failure(op, path, "Not a directory"));
}

Status isADirectory(const char* op, const std::string& path) {
  return Status::Error(failure(op, path, "Is a directory"));
}

class MemFile final : public RandomAccessFile {
 public:
  explicit MemFile(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_->size(); }
  Result<size_t> read(uint64_t offset, char* buf, size_t n) override {
    // Reading at or past the end gives 0. Otherwise copy returns the count: with size 10, offset 8
    // and n 5, 2 bytes are copied.
    if (offset >= bytes_->size()) return size_t{0};
    return bytes_->copy(buf, n, static_cast<size_t>(offset));
  }

 private:
  const std::shared_ptr<const std::string> bytes_;
};

}  // namespace

void MemEnv::failAll(Op op, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  failAll_[static_cast<size_t>(op)] = on;
}

void MemEnv::failNth(Op op, int n) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t i = static_cast<size_t>(op);
  // Counts from the calls made so far. With 3 calls made, n = 2 stores 5, so call 4 passes and
  // call 5 fails. When n <= 0, 0 is stored, which no call number can match.
  failAt_[i] = n > 0 ? calls_[i] + n : 0;
}

void MemEnv::setFailWhen(FailWhen failWhen) {
  std::lock_guard<std::mutex> lock(mu_);
  failWhen_ = std::move(failWhen);
}

void MemEnv::clearFailures() {
  std::lock_guard<std::mutex> lock(mu_);
  failAll_ = {};
  failAt_ = {};
  failWhen_ = nullptr;
}

int MemEnv::calls(Op op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[static_cast<size_t>(op)];
}

int MemEnv::injectedFailures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return injected_;
}

std::optional<std::string> MemEnv::contents(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(normal(path));
  if (it == files_.end()) return std::nullopt;
  return *it->second;
}

std::vector<std::string> MemEnv::allFiles() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  // files_ is a std::map, so the paths come out sorted.
  for (const auto& entry : files_) out.push_back(entry.first);
  return out;
}

Status MemEnv::step(Op op, const char* opName, const std::string& path) {
  const size_t i = static_cast<size_t>(op);
  // The call is counted before the decision, so failed calls count too and failNth targets stay
  // aligned with calls().
  const int call = ++calls_[i];
  bool fail = failAll_[i];
  // A failNth hit fires once; clearing failAt_ stops later calls from matching.
  if (call == failAt_[i]) {
    failAt_[i] = 0;
    fail = true;
  }
  // The predicate is only asked when neither fixed rule has already failed the call.
  if (!fail && failWhen_) fail = failWhen_(op, path);
  if (!fail) return Status::OK();
  ++injected_;
  return Status::Error(failure(opName, path, "injected failure"));
}

Status MemEnv::absent(const char* opName, const std::string& path, const std::string& shown) const {
  // Looks at each ancestor up to "/" or ".". A file among them turns the error into "Not a
  // directory"; for example, "/a/b/c" with a file at "/a".
  for (std::string up = parentOf(path); up != "/" && up != "."; up = parentOf(up))
    if (files_.count(up)) return notADirectory(opName, shown);
  return Status::NotFound(failure(opName, shown, "No such file or directory"));
}

Status MemEnv::mayPutAt(const char* opName, const std::string& path,
                        const std::string& shown) const {
  if (dirs_.count(path)) return isADirectory(opName, shown);
  if (dirs_.count(parentOf(path))) return Status::OK();
  return absent(opName, path, shown);
}

Status MemEnv::writeNewFile(const std::string& name, std::span<const std::string_view> pieces) {
  const std::string path = normal(name);
  std::lock_guard<std::mutex> lock(mu_);
  if (files_.count(path) || dirs_.count(path))
    return Status::Exists(failure("open", path, "File exists"));
  if (Status st = mayPutAt("open", path, path); !st.ok()) return st;
  // kWrite and kSync both pass before anything is stored, so failing either one leaves no file.
  if (Status st = step(Op::kWrite, "write", path); !st.ok()) return st;
  // A flush that fails leaves no file, as on disk.
  if (Status st = step(Op::kSync, "sync", path); !st.ok()) return st;
  auto bytes = std::make_shared<std::string>();
  for (std::string_view piece : pieces) bytes->append(piece);
  files_[path] = std::move(bytes);
  return Status::OK();
}

Status MemEnv::replaceFile(const std::string& fromName, const std::string& toName) {
  const std::string from = normal(fromName), to = normal(toName);
  // Errors name both paths, for example "rename /a /b: No such file or directory".
  const std::string both = from + " " + to;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(from);
  if (it == files_.end()) {
    if (dirs_.count(from)) return isADirectory("rename", both);
    return absent("rename", from, both);
  }
  if (Status st = mayPutAt("rename", to, both); !st.ok()) return st;
  if (Status st = step(Op::kReplace, "rename", both); !st.ok()) return st;
  // The shared bytes move unchanged, so readers opened under the old name keep working. A file
  // already at `to` is overwritten. Erasing before inserting keeps from == to working.
  Bytes bytes = std::move(it->second);
  files_.erase(it);
  files_[to] = std::move(bytes);
  return Status::OK();
}

// There is nothing to flush, and no step is counted.
void MemEnv::syncDir(const std::string&) {}

Status MemEnv::appendFile(const std::string& name, std::string_view bytes) {
  const std::string path = normal(name);
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = mayPutAt("open", path, path); !st.ok()) return st;
  if (Status st = step(Op::kAppend, "write", path); !st.ok()) return st;
  // A missing file is created. operator[] inserts a null slot, which the size calculation treats
  // as empty.
  Bytes& slot = files_[path];
  // Builds a new string instead of appending in place, so MemFile readers opened earlier keep
  // their snapshot.
  auto grown = std::make_shared<std::string>();
  grown->reserve((slot ? slot->size() : 0) + bytes.size());
  if (slot) grown->append(*slot);
  grown->append(bytes);
  slot = std::move(grown);
  return Status::OK();
}

Result<std::string> MemEnv::readFile(const std::string& name) {
  const std::string path = normal(name);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(path);
  if (it != files_.end()) return std::string(*it->second);
  if (dirs_.count(path)) return isADirectory("read", path);
  return absent("open", path, path);
}

Result<std::unique_ptr<RandomAccessFile>> MemEnv::openForReading(const std::string& name) {
  const std::string path = normal(name);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(path);
  if (it != files_.end()) return std::unique_ptr<RandomAccessFile>(new MemFile(it->second));
  if (dirs_.count(path)) return isADirectory("open", path);
  return absent("open", path, path);
}

Status MemEnv::removeFile(const std::string& name) {
  const std::string path = normal(name);
  std::lock_guard<std::mutex> lock(mu_);
  if (!files_.count(path)) {
    if (dirs_.count(path)) return isADirectory("remove", path);
    return absent("remove", path, path);
  }
  if (Status st = step(Op::kRemove, "remove", path); !st.ok()) return st;
  files_.erase(path);
  return Status::OK();
}

Status MemEnv::createDirs(const std::string& name) {
  const std::string path = normal(name);
  // An empty path is refused before taking the lock, and no step is counted.
  if (path.empty()) return Status::Error("mkdir: empty path");
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> missing;
  // Walks up to the nearest existing directory, reaching "/" or "." at the latest. For example,
  // "/a/b/c" with only "/a" existing collects "/a/b/c" and "/a/b".
  for (std::string dir = path; !dirs_.count(dir); dir = parentOf(dir)) {
    if (files_.count(dir)) return notADirectory("mkdir", dir);
    missing.push_back(dir);
  }
  // When nothing is missing, the call returns OK without a step, so calls(kCreateDirs) does not
  // grow.
  if (missing.empty()) return Status::OK();
  if (Status st = step(Op::kCreateDirs, "mkdir", path); !st.ok()) return st;
  // Every missing level is added at once, and only after the step passes.
  dirs_.insert(missing.begin(), missing.end());
  return Status::OK();
}

Result<std::vector<std::string>> MemEnv::listDir(const std::string& name) {
  const std::string dir = normal(name);
  std::lock_guard<std::mutex> lock(mu_);
  if (!dirs_.count(dir)) {
    if (files_.count(dir)) return notADirectory("opendir", dir);
    return absent("opendir", dir, dir);
  }
  // Children sort right after "dir/" in both tables, so only that range is
  // walked; deeper entries in it are skipped.
  const std::string prefix = dir == "/" ? "/" : dir == "." ? "" : dir + "/";
  std::vector<std::string> out;
  // Returns false at the first path outside the prefix, which ends the loop, and keeps only direct
  // children. For "/d", "/d/x" is kept as "x" and "/d/x/y" is skipped. For ".", the prefix is
  // empty: absolute paths are skipped because they contain '/', and "." itself is dropped.
  auto take = [&](const std::string& path) {
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    if (!rest.empty() && rest != "." && rest.find('/') == std::string_view::npos)
      out.emplace_back(rest);
    return true;
  };
  // Files come before directories in the result, each group in sorted order.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && take(it->first); ++it) {
  }
  for (auto it = dirs_.lower_bound(prefix); it != dirs_.end() && take(*it); ++it) {
  }
  return out;
}

FileState MemEnv::fileState(const std::string& name) {
  const std::string path = normal(name);
  std::lock_guard<std::mutex> lock(mu_);
  if (files_.count(path) || dirs_.count(path)) return FileState::kPresent;
  // A file in the way gives "Not a directory", which maps to kUnknown; a plain absence maps to
  // kMissing.
  return absent("stat", path, path).isNotFound() ? FileState::kMissing : FileState::kUnknown;
}

Result<std::unique_ptr<FileLock>> MemEnv::lockFile(const std::string& name) {
  // On destruction, removes its path from the shared table. Holding the table by shared_ptr keeps
  // it alive after the MemEnv is gone.
  class Held final : public FileLock {
   public:
    Held(std::shared_ptr<LockTable> table, std::string path)
        : table_(std::move(table)), path_(std::move(path)) {}
    ~Held() override {
      std::lock_guard<std::mutex> lock(table_->mu);
      table_->held.erase(path_);
    }

   private:
    const std::shared_ptr<LockTable> table_;
    const std::string path_;
  };

  const std::string path = normal(name);
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = mayPutAt("open", path, path); !st.ok()) return st;
  // The step runs before the Busy check, so a refused lock still counts as a kLock call.
  if (Status st = step(Op::kLock, "lock", path); !st.ok()) return st;
  // Lock order is mu_ and then the table's mutex. Held's destructor takes only the table's mutex,
  // so the two cannot deadlock.
  std::lock_guard<std::mutex> tableLock(locks_->mu);
  if (!locks_->held.insert(path).second)
    return Status::Busy(failure("lock", path, "held by another holder"));
  // Locking creates an empty file when none exists, so the lock path shows up in allFiles and
  // readFile.
  Bytes& slot = files_[path];
  if (!slot) slot = std::make_shared<const std::string>();
  return std::unique_ptr<FileLock>(new Held(locks_, path));
}

}  // namespace platform
