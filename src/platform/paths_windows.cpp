#include <windows.h>

#include "platform/paths.h"
#include "platform/text_windows.h"

namespace platform {

// The system's own rules: drive letters, the working directory of each
// drive, "\\host\share" paths; "/" becomes "\".
std::string absolutePath(const std::string& path) {
  const std::wstring in = win::widen(path);
  DWORD n = ::GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(in.c_str(), n, out.data(), nullptr);
  out.resize(n);
  // A folder keeps no trailing separator, except a drive's root.
  while (out.size() > 3 && out.back() == L'\\') out.pop_back();
  return win::narrow(out);
}

}  // namespace platform
