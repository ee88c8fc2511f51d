#include "store/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace {

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(errnoText("write", path, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status::OK();
}

// Temporary names only need to avoid clashes, not to be unguessable: the file
// is created exclusively and is private to its owner.
uint32_t tempSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

}  // namespace

std::string errnoText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out.push_back(' ');
  out.append(path);
  out.append(": ");
  out.append(std::strerror(err));
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
  const std::string dir = dirOf(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = joinPath(dir, ".tmp-" + std::to_string(tempSuffix()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Status::Error(errnoText("open", tmp, errno));

  Status st = writeAll(fd, bytes, tmp);
  if (st.ok() && ::fsync(fd) != 0) st = Status::Error(errnoText("sync", tmp, errno));
  if (!st.ok()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Status::Error(errnoText("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Status::Error("rename " + tmp + " " + path + ": " + std::strerror(err));
  }
  // Flush the directory entry too; without it a power cut can bring back the
  // old file after a change was answered. Failing here is not an error: the
  // new content is in place either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::OK();
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error(errnoText("open", path, errno));
  std::string out;
  struct stat stbuf {};
  if (::fstat(fd, &stbuf) == 0 && stbuf.st_size > 0)
    out.reserve(static_cast<size_t>(stbuf.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Status::Error(errnoText("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status appendFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error(errnoText("open", path, errno));
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return Status::Error(errnoText("write", path, err));
  return Status::OK();
}

Status mkdirAll(const std::string& path) {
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
      if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (err == EEXIST) return Status::Error(errnoText("mkdir", cur, ENOTDIR));
      return Status::Error(errnoText("mkdir", cur, err));
    }
  }
  return Status::OK();
}

FileState fileState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return FileState::kPresent;
  return errno == ENOENT ? FileState::kMissing : FileState::kUnknown;
}

Status makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return Status::OK();
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
  return Status::Error(errnoText("mkdir", path, err == EEXIST ? ENOTDIR : err));
}

Result<std::vector<std::string>> listDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Status::Error(errnoText("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Status::Error(errnoText("read", dir, err));
  return names;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Status::Error(errnoText("remove", path, errno));
  return Status::OK();
}

DirectoryLock DirectoryLock::acquire(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DirectoryLock(Outcome::kFailed, -1, errnoText("open", dir, errno));
  // flock belongs to this open file: another process, or another open of the
  // same directory, is refused until this descriptor is closed.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return DirectoryLock(Outcome::kHeldElsewhere, -1, "");
    return DirectoryLock(Outcome::kFailed, -1, errnoText("lock", dir, err));
  }
  return DirectoryLock(Outcome::kLocked, fd, "");
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : outcome_(other.outcome_), fd_(other.fd_), error_(std::move(other.error_)) {
  other.fd_ = -1;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}
