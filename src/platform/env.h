// Env: the files and directories of the operating system, as fieldhub uses
// them. Nothing outside src/platform opens, writes, renames or locks a file
// itself; it asks an Env.
//
// Paths are UTF-8 text inside the program; a half that needs another form
// (UTF-16 on Windows) converts at each call. Env::Default() is the system's
// Env: created on first use, never destroyed, safe to call from any thread at
// once. Tests may pass another Env where a function accepts one.
//
// Every failure is a Status whose message reads "<op> <path>: <reason>". Two
// kinds are marked for callers that decide on them: NotFound (the file, or a
// directory on its path, does not exist) and Exists (an exclusive creation met
// a name already taken).
//
// One half per system: env_posix.cpp and, on Windows, env_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform {

enum class FileState { kMissing, kPresent, kUnknown };

// A file open for reading at any offset. Not shared between threads.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // The size when the file was opened.
  virtual uint64_t size() const = 0;
  // Reads up to n bytes at offset into buf; fewer only at the end of the file.
  virtual Result<size_t> read(uint64_t offset, char* buf, size_t n) = 0;
};

// Proof of an exclusive lock. Destroying it releases the lock; so does the end
// of the process, however it ends.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  static Env* Default();

  // Creates `path`, which must not exist yet (Exists otherwise), readable and
  // writable by its owner only; writes the pieces one after another, flushes
  // them to stable storage and closes the file. On any other failure the file
  // is removed. Pieces let a large file be written from where its parts
  // already are, without first copying them into one buffer.
  virtual Status writeNewFile(const std::string& path,
                              std::span<const std::string_view> pieces) = 0;
  Status writeNewFile(const std::string& path, std::string_view bytes) {
    return writeNewFile(path, std::span<const std::string_view>(&bytes, 1));
  }

  // Puts `from` in the place of `to` in one step, replacing an existing `to`:
  // a reader of `to` finds the old file or the new one, never neither.
  virtual Status replaceFile(const std::string& from, const std::string& to) = 0;

  // Makes the directory's entries (a replacement done in it) survive a power
  // cut. Best effort: a system without such a flush, or a failure, is silent.
  virtual void syncDir(const std::string& dir) = 0;

  // Appends all of `bytes` at the end of the file, creating it readable by
  // everyone and writable by its owner. Each call lands in one piece after
  // whatever other threads or processes appended before it.
  virtual Status appendFile(const std::string& path, std::string_view bytes) = 0;

  // The whole content of a file.
  virtual Result<std::string> readFile(const std::string& path) = 0;

  virtual Result<std::unique_ptr<RandomAccessFile>> openForReading(const std::string& path) = 0;

  virtual Status removeFile(const std::string& path) = 0;

  // Creates a directory and its missing parents; OK when it already is one.
  virtual Status createDirs(const std::string& path) = 0;

  // The names in a directory (not "." or ".."), in no particular order.
  virtual Result<std::vector<std::string>> listDir(const std::string& dir) = 0;

  virtual FileState fileState(const std::string& path) = 0;

  // Takes an exclusive lock on `path`, creating the file if needed. Refused
  // with a Busy status while any holder has it, in this process or another.
  virtual Result<std::unique_ptr<FileLock>> lockFile(const std::string& path) = 0;
};

}  // namespace platform
