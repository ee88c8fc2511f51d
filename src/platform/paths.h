// Path text as the system writes it. Paths are UTF-8 everywhere in the
// program; only the separator and what makes a path absolute differ.
#pragma once

#include <string>

namespace platform {

#ifdef _WIN32
// Windows writes "\" and also accepts "/".
inline constexpr char kPathSeparator = '\\';
inline bool isPathSeparator(char c) {
  return c == '\\' || c == '/';
}
#else
inline constexpr char kPathSeparator = '/';
inline bool isPathSeparator(char c) {
  return c == '/';
}
#endif

// The absolute, clean form of a path: joined with the working directory when
// relative, without ".", ".." or repeated separators. Only text is changed;
// nothing needs to exist.
std::string absolutePath(const std::string& path);

}  // namespace platform
