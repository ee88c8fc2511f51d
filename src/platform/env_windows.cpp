// The Windows Env. Every path is UTF-8 inside the program and UTF-16 at the
// call (the narrow "A" calls would read it in the ANSI code page and garble
// the pool folder's Chinese name on systems that ignore the UTF-8 manifest).
// Files are opened sharing read, write and delete access, so that a reader of
// pool.json or audit.jsonl never stops the pool file from being replaced.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/env.h"
#include "platform/text_windows.h"

namespace platform {

namespace {

using win::narrow;
using win::opText;
using win::widen;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// True when a folder named on the way to `path` is a file.
bool runsThroughAFile(const std::string& path) {
  for (size_t at = path.find_first_of("/\\", 1); at != std::string::npos;
       at = path.find_first_of("/\\", at + 1)) {
    const DWORD attrs = ::GetFileAttributesW(widen(path.substr(0, at)).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return true;
  }
  return false;
}

// ERROR_PATH_NOT_FOUND also stands for a path that runs through a file ("a/n"
// where "a" is a file). That is an error, as ENOTDIR is on POSIX, not a missing
// name: a caller must never take it for a first run.
bool isNotFound(DWORD code, const std::string& path) {
  if (code == ERROR_PATH_NOT_FOUND) return !runsThroughAFile(path);
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_INVALID_DRIVE || code == ERROR_BAD_NETPATH;
}

Status fail(std::string_view op, const std::string& path, DWORD code) {
  std::string msg = opText(op, path, code);
  if (isNotFound(code, path)) return Status::NotFound(std::move(msg));
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
    return Status::Exists(std::move(msg));
  return Status::Error(std::move(msg));
}

// Closes a handle on every path out of a function.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Closes now; false (with the error in GetLastError) when closing failed.
  bool close() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

bool writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count; a pool beyond 1 GiB goes in pieces.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

class WindowsRandomAccessFile : public RandomAccessFile {
 public:
  WindowsRandomAccessFile(HANDLE h, uint64_t size, std::string path)
      : h_(h), size_(size), path_(std::move(path)) {}
  uint64_t size() const override { return size_; }
  Result<size_t> read(uint64_t offset, char* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      OVERLAPPED at{};
      const uint64_t pos = offset + got;
      at.Offset = static_cast<DWORD>(pos & 0xffffffffu);
      at.OffsetHigh = static_cast<DWORD>(pos >> 32);
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
      DWORD r = 0;
      if (!::ReadFile(h_.get(), buf + got, chunk, &r, &at)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_HANDLE_EOF) break;
        return fail("read", path_, code);
      }
      if (r == 0) break;
      got += r;
    }
    return got;
  }

 private:
  Handle h_;
  uint64_t size_;
  std::string path_;
};

class WindowsFileLock : public FileLock {
 public:
  explicit WindowsFileLock(HANDLE h) : h_(h) {}
  ~WindowsFileLock() override {
    OVERLAPPED whole{};
    ::UnlockFileEx(h_.get(), 0, MAXDWORD, MAXDWORD, &whole);
  }

 private:
  Handle h_;
};

// Splits off the part of a path that names a drive or a share ("C:\", "\\host\share\"),
// which is never created.
size_t rootLength(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':') return (p.size() >= 3 && (p[2] == '\\' || p[2] == '/')) ? 3 : 2;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
    // \\host\share\ (or \\?\C:\)
    size_t i = 2, parts = 0;
    while (i < p.size() && parts < 2) {
      if (sep(p[i])) ++parts;
      ++i;
    }
    return i;
  }
  if (!p.empty() && sep(p[0])) return 1;
  return 0;
}

class WindowsEnv : public Env {
 public:
  using Env::writeNewFile;
  Status writeNewFile(const std::string& path, std::span<const std::string_view> pieces) override {
    const std::wstring wpath = widen(path);
    // The file takes the folder's rights; in the user's own folders they
    // already keep other users out.
    Handle h(::CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail("open", path, ::GetLastError());
    const char* op = nullptr;
    if (!std::all_of(pieces.begin(), pieces.end(),
                     [&](std::string_view piece) { return writeAll(h.get(), piece); })) {
      op = "write";
    } else if (!::FlushFileBuffers(h.get())) {
      op = "sync";
    }
    if (op) {
      DWORD code = ::GetLastError();
      h.close();
      ::DeleteFileW(wpath.c_str());
      return fail(op, path, code);
    }
    if (!h.close()) {
      DWORD code = ::GetLastError();
      ::DeleteFileW(wpath.c_str());
      return fail("close", path, code);
    }
    return Status::OK();
  }

  Status replaceFile(const std::string& from, const std::string& to) override {
    const std::wstring wfrom = widen(from), wto = widen(to);
    // A virus scanner or an indexer may hold the target for a moment; a few
    // short retries ride that out instead of failing the change.
    DWORD code = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (::MoveFileExW(wfrom.c_str(), wto.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Status::OK();
      code = ::GetLastError();
      if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION &&
          code != ERROR_LOCK_VIOLATION)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::string msg = "rename " + from + " " + to + ": " + win::errorText(code);
    if (isNotFound(code, from) && isNotFound(code, to)) return Status::NotFound(std::move(msg));
    return Status::Error(std::move(msg));
  }

  // MOVEFILE_WRITE_THROUGH already waited for the replacement to reach the
  // disk; Windows has no separate flush of a directory.
  void syncDir(const std::string&) override {}

  Status appendFile(const std::string& path, std::string_view bytes) override {
    // With append access only, every write goes to the end of the file as
    // one piece, whoever else appends.
    Handle h(::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail("open", path, ::GetLastError());
    if (bytes.size() > MAXDWORD) return Status::Error("write " + path + ": File too large");
    DWORD written = 0;
    if (!::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
      return fail("write", path, ::GetLastError());
    if (written != bytes.size()) return fail("write", path, ERROR_DISK_FULL);
    return Status::OK();
  }

  Result<std::string> readFile(const std::string& path) override {
    Handle h(::CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h.valid()) return fail("open", path, ::GetLastError());
    std::string out;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0)
      out.reserve(static_cast<size_t>(size.QuadPart));
    char buf[1 << 16];
    while (true) {
      DWORD n = 0;
      if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
        return fail("read", path, ::GetLastError());
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  Result<std::unique_ptr<RandomAccessFile>> openForReading(const std::string& path) override {
    HANDLE raw = ::CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return fail("open", path, ::GetLastError());
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(raw, &size)) {
      DWORD code = ::GetLastError();
      ::CloseHandle(raw);
      return fail("stat", path, code);
    }
    return std::unique_ptr<RandomAccessFile>(
        new WindowsRandomAccessFile(raw, static_cast<uint64_t>(size.QuadPart), path));
  }

  Status removeFile(const std::string& path) override {
    if (!::DeleteFileW(widen(path).c_str())) return fail("remove", path, ::GetLastError());
    return Status::OK();
  }

  Status createDirs(const std::string& path) override {
    if (path.empty()) return Status::Error("mkdir: empty path");
    size_t i = rootLength(path);
    std::string cur = path.substr(0, i);
    while (i <= path.size()) {
      size_t sep = path.find_first_of("\\/", i);
      if (sep == std::string::npos) sep = path.size();
      std::string part = path.substr(i, sep - i);
      i = sep + 1;
      if (part.empty()) continue;
      if (!cur.empty() && cur.back() != '\\' && cur.back() != '/' && cur.back() != ':')
        cur.push_back('\\');
      cur += part;
      const std::wstring wcur = widen(cur);
      if (::CreateDirectoryW(wcur.c_str(), nullptr)) continue;
      DWORD code = ::GetLastError();
      if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
        // An existing directory (a drive's root may also answer "access denied").
        DWORD attrs = ::GetFileAttributesW(wcur.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
        if (code == ERROR_ALREADY_EXISTS) code = ERROR_DIRECTORY;
      }
      return fail("mkdir", cur, code);
    }
    return Status::OK();
  }

  Result<std::vector<std::string>> listDir(const std::string& dir) override {
    std::string pattern = dir;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(widen(pattern).c_str(), &found);
    std::vector<std::string> names;
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) return names;  // an empty drive root
      return fail("open", dir, code);
    }
    do {
      std::wstring_view name(found.cFileName);
      if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (::FindNextFileW(h, &found));
    DWORD code = ::GetLastError();
    ::FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return fail("read", dir, code);
    return names;
  }

  FileState fileState(const std::string& path) override {
    if (::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES)
      return FileState::kPresent;
    const DWORD code = ::GetLastError();
    return isNotFound(code, path) ? FileState::kMissing : FileState::kUnknown;
  }

  Result<std::unique_ptr<FileLock>> lockFile(const std::string& path) override {
    HANDLE raw = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return fail("open", path, ::GetLastError());
    // A lock over every byte there could ever be, refused at once when held
    // (also through another handle of this process); it ends with the handle.
    OVERLAPPED whole{};
    if (!::LockFileEx(raw, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &whole)) {
      DWORD code = ::GetLastError();
      ::CloseHandle(raw);
      if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
        return Status::Busy("lock " + path + ": already held");
      return fail("lock", path, code);
    }
    return std::unique_ptr<FileLock>(new WindowsFileLock(raw));
  }
};

}  // namespace

Env* Env::Default() {
  static Env* env = new WindowsEnv;
  return env;
}

}  // namespace platform
