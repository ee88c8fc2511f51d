// Env on POSIX systems: plain system calls, descriptors opened close-on-exec,
// interrupted calls retried.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/env.h"

namespace platform {
namespace {

// "<op> <path>: <reason>", NotFound for ENOENT.
Status posixError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg.push_back(' ');
  msg.append(path);
  msg.append(": ");
  msg.append(std::strerror(err));
  if (err == ENOENT) return Status::NotFound(std::move(msg));
  // EEXIST, which an O_EXCL create in writeNewFile gets for a taken name, becomes Exists so
  // callers can tell it apart; any other code is a plain Error.
  if (err == EEXIST) return Status::Exists(std::move(msg));
  return Status::Error(std::move(msg));
}

// write may take fewer bytes than asked, so the loop resends the rest; an interrupted call is
// retried without moving p. Used by appendFile.
Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status::OK();
}

// writev takes at most IOV_MAX pieces at a time and may write fewer bytes
// than asked; `done` counts the bytes of pieces[i] already written.
Status writePieces(int fd, std::span<const std::string_view> pieces, const std::string& path) {
  size_t i = 0, done = 0;
  for (;;) {
    // Skips pieces already finished, empty ones included: for pieces {"", "ab"} at the start, i
    // moves to 1 before anything is written.
    while (i < pieces.size() && done == pieces[i].size()) {
      ++i;
      done = 0;
    }
    if (i == pieces.size()) return Status::OK();
    iovec iov[IOV_MAX];
    int count = 0;
    // Builds at most IOV_MAX entries from the first unfinished piece, starting that one `done`
    // bytes in; empty pieces get no entry, so count holds only non-empty ones.
    for (size_t j = i; j < pieces.size() && count < IOV_MAX; ++j) {
      const size_t skip = j == i ? done : 0;
      if (pieces[j].size() == skip) continue;
      iov[count].iov_base = const_cast<char*>(pieces[j].data() + skip);
      iov[count].iov_len = pieces[j].size() - skip;
      ++count;
    }
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("write", path, errno);
    }
    // Moves (i, done) forward by the n bytes written. For pieces "abc","de" and n = 4: step 3
    // finishes piece 0, then step 1 leaves i = 1, done = 1, and the next writev sends "e".
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const size_t step = std::min(left, pieces[i].size() - done);
      done += step;
      left -= step;
      if (done == pieces[i].size()) {
        ++i;
        done = 0;
      }
    }
  }
}

// Owns the descriptor and closes it when destroyed; the size is fixed at open time and is not
// refreshed.
class PosixRandomAccessFile final : public RandomAccessFile {
 public:
  PosixRandomAccessFile(int fd, uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  ~PosixRandomAccessFile() override { ::close(fd_); }

  uint64_t size() const override { return size_; }

  // pread leaves the descriptor's offset alone; the loop stops only when n bytes arrived or pread
  // returns 0, so a short result means the end of the file.
  Result<size_t> read(uint64_t offset, char* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return posixError("read", path_, errno);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  const int fd_;
  const uint64_t size_;
  const std::string path_;
};

// fcntl locks belong to the process: a second lock on the same file from the
// same process would simply succeed. The table makes it fail like one from
// another process.
class LockTable {
 public:
  // False when the path text is already held, which lockFile turns into Busy; entries compare as
  // text, so two spellings of one file are separate entries.
  bool insert(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.insert(path).second;
  }
  void remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(path);
  }

 private:
  std::mutex mu_;
  std::set<std::string> held_;
};

class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, std::string path, LockTable* table)
      : fd_(fd), path_(std::move(path)), table_(table) {}
  // Closing before removing the entry keeps another lockFile in this process from taking the path
  // while this descriptor is open; closing any descriptor of a file drops all of the process's
  // fcntl locks on it, so the other order could release a lock just taken.
  ~PosixFileLock() override {
    ::close(fd_);  // closing releases the fcntl lock
    table_->remove(path_);
  }

 private:
  const int fd_;
  const std::string path_;
  LockTable* const table_;
};

class PosixEnv final : public Env {
 public:
  using Env::writeNewFile;
  Status writeNewFile(const std::string& path, std::span<const std::string_view> pieces) override {
    // O_EXCL makes an existing name fail with EEXIST (Exists); 0600 keeps the file to its owner.
    // The data is fsynced before close, and any failure unlinks the half-written file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return posixError("open", path, errno);
    Status st = writePieces(fd, pieces, path);
    if (st.ok() && ::fsync(fd) != 0) st = posixError("sync", path, errno);
    if (!st.ok()) {
      ::close(fd);
      ::unlink(path.c_str());
      return st;
    }
    // close can report a write error deferred until then, so that failure removes the file too.
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return posixError("close", path, err);
    }
    return Status::OK();
  }

  Status replaceFile(const std::string& from, const std::string& to) override {
    // rename replaces an existing `to` in one step; the error names both paths.
    if (::rename(from.c_str(), to.c_str()) == 0) return Status::OK();
    return posixError("rename", from + " " + to, errno);
  }

  void syncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  }

  Status appendFile(const std::string& path, std::string_view bytes) override {
    // O_APPEND positions every write at the current end of the file; 0644 applies only when the
    // call creates it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return posixError("open", path, errno);
    Status st = writeAll(fd, bytes, path);
    ::close(fd);
    return st;
  }

  Result<std::string> readFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return posixError("open", path, errno);
    std::string out;
    struct stat st {};
    // The fstat size only reserves room; reading goes on until read returns 0, so the result holds
    // whatever the file has at that time.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return posixError("read", path, err);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  Result<std::unique_ptr<RandomAccessFile>> openForReading(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return posixError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return posixError("stat", path, err);
    }
    return std::unique_ptr<RandomAccessFile>(
        new PosixRandomAccessFile(fd, static_cast<uint64_t>(st.st_size), path));
  }

  Status removeFile(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Status::OK();
    return posixError("remove", path, errno);
  }

  Status createDirs(const std::string& path) override {
    // Creates each prefix in turn. For "a/b": "a" is made, then "a/b"; i becomes 4 and the loop
    // ends. Empty parts from "//" or a trailing slash are skipped.
    if (path.empty()) return Status::Error("mkdir: empty path");
    std::string cur;
    size_t i = 0;
    if (path[0] == '/') {
      cur = "/";
      i = 1;
    }
    while (i <= path.size()) {
      size_t slash = path.find('/', i);
      if (slash == std::string::npos) slash = path.size();
      std::string part = path.substr(i, slash - i);
      i = slash + 1;
      if (part.empty()) continue;
      if (!cur.empty() && cur.back() != '/') cur.push_back('/');
      cur += part;
      if (::mkdir(cur.c_str(), 0755) != 0) {
        int err = errno;
        struct stat st {};
        // An existing directory counts as done; an existing non-directory is reported as ENOTDIR,
        // so it is an Error rather than Exists.
        if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return posixError("mkdir", cur, err == EEXIST ? ENOTDIR : err);
      }
    }
    return Status::OK();
  }

  Result<std::vector<std::string>> listDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return posixError("opendir", dir, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, cleared here, tells them
    // apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return posixError("readdir", dir, err);
    return names;
  }

  FileState fileState(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return FileState::kPresent;
    // Only ENOENT means missing; any other stat failure, such as no permission, gives kUnknown.
    return errno == ENOENT ? FileState::kMissing : FileState::kUnknown;
  }

  Result<std::unique_ptr<FileLock>> lockFile(const std::string& path) override {
    // The table entry is taken first so a second lock from this process is Busy; each failure path
    // below removes it again.
    if (!locks_.insert(path))
      return Status::Busy("lock " + path + ": already held by this process");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      int err = errno;
      locks_.remove(path);
      return posixError("open", path, err);
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;  // l_start and l_len 0: the whole file
    // F_SETLK never waits: a lock held elsewhere fails at once with EACCES or EAGAIN, both
    // reported as Busy.
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
      int err = errno;
      ::close(fd);
      locks_.remove(path);
      if (err == EACCES || err == EAGAIN)
        return Status::Busy("lock " + path + ": held by another process");
      return posixError("lock", path, err);
    }
    // The lock keeps a pointer to locks_, which lives as long as this Env; Default never destroys
    // its Env.
    return std::unique_ptr<FileLock>(new PosixFileLock(fd, path, &locks_));
  }

 private:
  LockTable locks_;
};

}  // namespace

Env* Env::Default() {
  // Never destroyed: threads may still use it while the process exits.
  static Env* env = new PosixEnv;
  return env;
}

}  // namespace platform
