#include "store/files.h"

#include "platform/paths.h"

#include <random>

namespace {

// Temporary names only need to avoid clashes, not to be unguessable: the file
// is created exclusively and is private to its owner.
uint32_t tempSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

}  // namespace

namespace {

size_t lastSeparator(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;)
    if (platform::isPathSeparator(path[i])) return i;
  return std::string::npos;
}

}  // namespace

std::string dirOf(const std::string& path) {
  size_t slash = lastSeparator(path);
  if (slash == std::string::npos) return ".";
  // The root keeps its separator: "/", or "C:\" on Windows.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = lastSeparator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !platform::isPathSeparator(out.back()))
    out.push_back(platform::kPathSeparator);
  out.append(name);
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, platform::Env& env) {
  return writeFileAtomic(path, std::span<const std::string_view>(&bytes, 1), env);
}

Status writeFileAtomic(const std::string& path, std::span<const std::string_view> pieces,
                       platform::Env& env) {
  const std::string dir = dirOf(path);
  std::string tmp;
  Status st;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = joinPath(dir, ".tmp-" + std::to_string(tempSuffix()));
    st = env.writeNewFile(tmp, pieces);
    if (!st.isExists()) break;
  }
  if (!st.ok()) return st;
  st = env.replaceFile(tmp, path);
  if (!st.ok()) {
    (void)env.removeFile(tmp);
    return st;
  }
  // Without the directory flush a power cut can bring back the old file after
  // a change was answered. Its failure is not an error: the new content is in
  // place either way.
  env.syncDir(dir);
  return Status::OK();
}

Result<std::string> readFile(const std::string& path, platform::Env& env) {
  return env.readFile(path);
}

Status appendFile(const std::string& path, std::string_view bytes, platform::Env& env) {
  return env.appendFile(path, bytes);
}

Status mkdirAll(const std::string& path, platform::Env& env) {
  return env.createDirs(path);
}

FileState fileState(const std::string& path, platform::Env& env) {
  return env.fileState(path);
}
