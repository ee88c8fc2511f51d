// The pool directory's files, with the care a pool file needs. Errors come
// back as Status values whose message names the operation, the path and the
// reason. Each call goes to `env`, the system's unless a test passes another.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/status.h"

using platform::FileState;

// Replaces the file at `path` so that a reader sees either the old or the new
// bytes, never a mix: write a ".tmp-" file beside it (private to its owner,
// created exclusively) and flush it to stable storage, put it in the place of
// the target, then flush the directory so the replacement survives a power
// cut. On failure the old file is untouched and the temporary file is removed.
Status writeFileAtomic(const std::string& path, std::string_view bytes,
                       platform::Env& env = *platform::Env::Default());
// The same for a file made of pieces, written one after another.
Status writeFileAtomic(const std::string& path, std::span<const std::string_view> pieces,
                       platform::Env& env = *platform::Env::Default());

// Reads a whole file; a missing file is an error of kind NotFound.
Result<std::string> readFile(const std::string& path,
                             platform::Env& env = *platform::Env::Default());

// Appends all of `bytes` at the end of the file, creating it readable by all.
// Appends of whole lines from several threads do not mix.
Status appendFile(const std::string& path, std::string_view bytes,
                  platform::Env& env = *platform::Env::Default());

// Creates a directory and its missing parents.
Status mkdirAll(const std::string& path, platform::Env& env = *platform::Env::Default());

FileState fileState(const std::string& path, platform::Env& env = *platform::Env::Default());

// Joins a directory and a file name.
std::string joinPath(std::string_view dir, std::string_view name);

// The directory part of a path: "." when there is none.
std::string dirOf(const std::string& path);

// The last part of a path.
std::string baseName(const std::string& path);
