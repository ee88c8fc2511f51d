// File-system operations with the care a pool file needs. Errors come back as
// Status values whose message names the operation, the path and the reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/status.h"

// Replaces the file at `path` so that a reader sees either the old or the new
// bytes, never a mix: write a ".tmp-" file beside it (mode 0600, created
// exclusively), flush it, close it, rename it over the target, then flush the
// directory so the rename survives a power cut. On failure the old file is
// untouched and the temporary file is removed.
Status writeFileAtomic(const std::string& path, std::string_view bytes);

// Reads a whole file.
Result<std::string> readFile(const std::string& path);

// Appends bytes to the file with one write(2), creating it with mode 0644.
// Concurrent appends of whole lines do not mix.
Status appendFile(const std::string& path, std::string_view bytes);

// Creates a directory and its missing parents (mode 0755).
Status mkdirAll(const std::string& path);

// Creates one directory, private to its owner (mode 0700); an existing
// directory is fine.
Status makeDirectory(const std::string& path);

// The names in a directory, without "." and "..", in no particular order.
Result<std::vector<std::string>> listDirectory(const std::string& dir);

// Removes one file (not a directory).
Status removeFile(const std::string& path);

// An exclusive lock on a directory. It lasts until the DirectoryLock is
// destroyed or the process ends, however it ends: the system drops it with
// the process, so a killed server leaves nothing to clear by hand.
class DirectoryLock {
 public:
  enum class Outcome { kLocked, kHeldElsewhere, kFailed };
  // Tries once, without waiting. `error` tells why when the outcome is
  // kFailed.
  static DirectoryLock acquire(const std::string& dir);

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  ~DirectoryLock();

  Outcome outcome() const { return outcome_; }
  const std::string& error() const { return error_; }

 private:
  DirectoryLock(Outcome outcome, int fd, std::string error)
      : outcome_(outcome), fd_(fd), error_(std::move(error)) {}
  Outcome outcome_;
  int fd_;
  std::string error_;
};

enum class FileState { kMissing, kPresent, kUnknown };
FileState fileState(const std::string& path);

// Joins a directory and a file name.
std::string joinPath(std::string_view dir, std::string_view name);

// "<op> <path>: <reason>" for the current errno.
std::string errnoText(std::string_view op, std::string_view path, int err);
