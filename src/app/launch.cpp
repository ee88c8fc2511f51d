#include "app/launch.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "json/json.h"
#include "json/utf8.h"
#include "store/environment.h"
#include "store/files.h"
#include "store/util.h"

namespace {

const char kUsage[] = "用法：fieldhub [端口]（默认 8946）";
const char kInitStdinFailed[] = "安全初始化参数读取失败";
const char kDefaultAdminName[] = "教研组长";
constexpr size_t kInitStdinLimit = 4097;

}  // namespace

bool parseDecimal(const std::string& s, long long& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return false;
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned d = static_cast<unsigned>(s[i] - '0');
    if (v > (static_cast<unsigned long long>(LLONG_MAX) + 1 - d) / 10) return false;
    v = v * 10 + d;
  }
  if (!neg && v > static_cast<unsigned long long>(LLONG_MAX)) return false;
  out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

Result<launchFlags> parseLaunchArgs(const std::vector<std::string>& args) {
  launchFlags f;
  bool havePort = false;
  long long port = f.port;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--init-stdin") {
      f.initStdin = true;
      f.present = true;
      continue;
    }
    if (a.size() >= 2 && a.compare(0, 2, "--") == 0) {
      std::string rest = a.substr(2);
      std::string name, value;
      size_t eq = rest.find('=');
      if (eq != std::string::npos) {
        name = rest.substr(0, eq);
        value = rest.substr(eq + 1);
      } else {
        name = rest;
        if (i + 1 >= args.size()) return Status::Error("参数 --" + name + " 缺少值");
        value = args[++i];
      }
      if (name == "school") {
        f.school = value;
      } else if (name == "school-key") {
        f.schoolKey = value;
      } else if (name == "admin-name") {
        f.adminName = value;
      } else {
        return Status::Error("未知参数：--" + name +
                             "（支持：--school --school-key --admin-name --init-stdin）");
      }
      f.present = true;
      continue;
    }
    if (havePort) return Status::Error("多余的位置参数：" + a + "（用法：fieldhub [端口]）");
    havePort = true;
    if (!parseDecimal(a, port)) return Status::Error(kUsage);
  }
  if (port < 1 || port > 65535) return Status::Error("端口需在 1-65535（默认 8946）");
  f.port = static_cast<int>(port);
  return f;
}

Status readInitStdin(launchFlags& f, int fd) {
  // Read until the first value is complete, the input ends, or the limit is
  // reached; the launching program need not close standard input, and may
  // write the object in pieces cut anywhere. A piece that no continuation can
  // make valid is refused at once.
  std::string buf;
  Json value;
  bool ended = false;
  while (true) {
    if (buf.size() >= kInitStdinLimit) {
      ended = true;
    } else {
      char chunk[1024];
      size_t want = std::min(sizeof chunk, kInitStdinLimit - buf.size());
      ssize_t n = ::read(fd, chunk, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
      } else {
        buf.append(chunk, static_cast<size_t>(n));
      }
    }
    json::Parsed p = json::parseDetailed(buf, {.firstValueOnly = true, .moreMayFollow = !ended});
    if (p.end == json::ParseEnd::kValue) {
      value = std::move(p.value);
      break;
    }
    if (p.end == json::ParseEnd::kSyntaxError || ended) return Status::Error(kInitStdinFailed);
  }
  if (!value.is_object() && !value.is_null()) return Status::Error(kInitStdinFailed);
  launchFlags next = f;
  next.school.clear();
  next.schoolKey.clear();
  next.adminName.clear();
  next.adminPass.clear();
  next.joinPass.clear();
  for (auto [name, field] : {std::pair{"school", &next.school},
                             {"schoolKey", &next.schoolKey},
                             {"adminName", &next.adminName},
                             {"adminPass", &next.adminPass},
                             {"joinPass", &next.joinPass}}) {
    if (!json::bindText(value, name, *field).ok()) return Status::Error(kInitStdinFailed);
  }
  f = std::move(next);
  return Status::OK();
}

Result<Pool> initPoolFromFlags(const launchFlags& f) {
  std::string school = cleanText(f.school, 40);
  std::string key = cleanText(f.schoolKey, 64);
  std::string admin = cleanText(f.adminName, 32);
  if (school.empty()) return Status::Error("学校名不能为空（--school）");
  if (key.empty()) return Status::Error("学校标识不能为空（--school-key）");
  if (utf8::length(f.adminPass) < 4) return Status::Error("管理口令至少 4 位");
  if (utf8::length(f.joinPass) < 4) return Status::Error("成员入网口令至少 4 位");
  if (admin.empty()) admin = kDefaultAdminName;
  return newPool(school, key, admin, f.adminPass, f.joinPass);
}

namespace {

// Turns terminal echo off for its lifetime (only when asked to).
class EchoOff {
 public:
  explicit EchoOff(bool active) {
    if (!active || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

// One answer: the first white-space-free word of the next line (the rest of
// the line is dropped). False when the input has ended.
bool readAnswer(std::istream& in, std::string& answer) {
  std::string line;
  if (!std::getline(in, line)) return false;
  std::string_view t = trimSpace(line);
  size_t end = 0;
  while (end < t.size()) {
    size_t i = end;
    if (isUnicodeSpace(utf8::next(t, i))) break;
    end = i;
  }
  answer = std::string(t.substr(0, end));
  return true;
}

Status inputEnded() {
  return Status::Error("标准输入已结束，初始化未完成（可改用 --init-stdin 提供初始化参数）");
}

}  // namespace

Result<Pool> setupInteractive(std::istream& in, std::ostream& out, bool inputIsTerminal) {
  const std::string rule(52, '=');
  out << rule << "\n首次使用同校共享数据池——请完成初始化（只此一次）\n" << rule << "\n";

  auto ask = [&](const std::string& prompt, std::string& answer, bool secret) {
    out << prompt << std::flush;
    EchoOff quiet(secret && inputIsTerminal);
    bool ok = readAnswer(in, answer);
    if (quiet.active()) out << "\n";
    return ok;
  };

  std::string school, key, admin, adminPass, joinPass;
  if (!ask("学校名（如：阳光小学）: ", school, false)) return inputEnded();
  while (school.empty())
    if (!ask("学校名不能为空，请重新输入: ", school, false)) return inputEnded();

  if (!ask("学校标识 school_key（组长在工作台登录统一账号后可取到 school_id "
           "原样填入；取不到就与同组老师约定一个相同字符串）: ",
           key, false))
    return inputEnded();
  while (key.empty())
    if (!ask("学校标识不能为空，请重新输入: ", key, false)) return inputEnded();

  if (!ask("组长姓名（回车默认「教研组长」）: ", admin, false)) return inputEnded();
  if (admin.empty()) admin = kDefaultAdminName;

  while (true) {
    if (!ask("管理口令（组长专用，≥4 位，用于关闭共享/移出成员/重置口令）: ", adminPass, true))
      return inputEnded();
    if (utf8::length(adminPass) >= 4) break;
    out << "管理口令至少 4 位，请重输\n";
  }
  while (true) {
    if (!ask("成员入网口令（发给校内老师，≥4 位）: ", joinPass, true)) return inputEnded();
    if (utf8::length(joinPass) >= 4) break;
    out << "入网口令至少 4 位，请重输\n";
  }
  return newPool(school, key, admin, adminPass, joinPass);
}

std::chrono::seconds ticketTTL(const std::string& text) {
  constexpr std::chrono::seconds kDefault = std::chrono::hours(8);
  // A lifetime beyond what a signed 64-bit count of nanoseconds holds (about
  // 292 years) is clamped to that.
  constexpr long long kMaxSeconds = LLONG_MAX / 1000000000LL;
  long long v = 0;
  if (text.empty() || !parseDecimal(text, v) || v <= 0) return kDefault;
  return std::chrono::seconds(std::min(v, kMaxSeconds));
}

namespace {

// Lexically absolute and clean, like joining with the working directory and
// removing ".", ".." and repeated slashes.
std::string absolutePath(const std::string& p) {
  std::string full = p;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) full = joinPath(cwd, p);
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

bool probeWritable(const std::string& dir) {
  std::mt19937 gen{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string probe = joinPath(dir, ".probe-" + std::to_string(gen()));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    ::close(fd);
    // A server starting on this directory at the same moment may already
    // have removed the probe as a leftover; the write test still passed.
    return ::unlink(probe.c_str()) == 0 || errno == ENOENT;
  }
  return false;
}

}  // namespace

Result<std::string> poolDir() {
  const char kFolder[] = "松果同校共享";
  std::string configured = envText("ZN_SHARE_POOL_DIR");
  if (!configured.empty()) {
    Status st = mkdirAll(configured);
    if (!st.ok()) return st;
    return absolutePath(configured);
  }
  std::string home = envText("HOME");
  if (home.empty()) return Status::Error("找不到用户主目录");
  for (const std::string& candidate :
       {joinPath(joinPath(home, "Documents"), kFolder), joinPath(home, kFolder)}) {
    if (mkdirAll(candidate).ok() && probeWritable(candidate)) return absolutePath(candidate);
  }
  return Status::Error("共享数据目录不可用");
}
