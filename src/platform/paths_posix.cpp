#include <vector>

#include "platform/paths.h"
#include "platform/system.h"

namespace platform {

// Lexical, like joining with the working directory and removing ".", ".."
// and repeated slashes; symbolic links are left as they are.
std::string absolutePath(const std::string& p) {
  std::string full = p;
  if (full.empty() || full[0] != '/') {
    std::string cwd = currentDir();
    if (!cwd.empty()) full = cwd + "/" + p;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t slash = full.find('/', i);
    if (slash == std::string::npos) slash = full.size();
    std::string part = full.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

}  // namespace platform
