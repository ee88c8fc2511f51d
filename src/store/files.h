// File-system operations with the care a pool file needs. Errors come back as
// Status values whose message names the operation, the path and the reason.
#pragma once

#include <string>
#include <string_view>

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

enum class FileState { kMissing, kPresent, kUnknown };
FileState fileState(const std::string& path);

// Joins a directory and a file name.
std::string joinPath(std::string_view dir, std::string_view name);

// "<op> <path>: <reason>" for the current errno.
std::string errnoText(std::string_view op, std::string_view path, int err);
