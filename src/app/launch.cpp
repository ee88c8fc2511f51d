/*
 * Turns the command line, standard input and environment into start-up settings. parseLaunchArgs
 * reads the flags and the port, and readInitStdin replaces the first-run values with those of a
 * JSON object. initPoolFromFlags or setupInteractive then builds the first pool. ticketTTL reads
 * the ticket lifetime, and poolDir picks and checks the data directory. parseDecimal is the strict
 * integer reader behind both the port and the lifetime.
 */
#include "app/launch.h"

#include <climits>
#include <cstdlib>
#include <random>

#include "json/json.h"
#include "json/utf8.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "store/environment.h"
#include "store/files.h"
#include "store/util.h"

namespace {

const char kUsage[] = "用法：fieldhub [端口]（默认 8946）";
const char kInitStdinFailed[] = "安全初始化参数读取失败";
const char kDefaultAdminName[] = "教研组长";
// Cap for --init-stdin: once the buffer holds this many bytes, reading stops and the parse must
// finish with what it has.
constexpr size_t kInitStdinLimit = 4097;

}  // namespace

bool parseDecimal(const std::string& s, long long& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // A bare sign or empty text is refused.
  if (i == s.size()) return false;
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // Checked before multiplying, against LLONG_MAX + 1, so the most negative value parses; a
    // positive value that large is refused just after the loop.
    if (v > (static_cast<unsigned long long>(LLONG_MAX) + 1 - d) / 10) return false;
    v = v * 10 + d;
  }
  if (!neg && v > static_cast<unsigned long long>(LLONG_MAX)) return false;
  // 0 - v is computed unsigned and converted modulo 2^64 under C++20 rules, so 5 becomes -5 and
  // 2^63 becomes LLONG_MIN.
  out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

Result<launchFlags> parseLaunchArgs(const std::vector<std::string>& args) {
  launchFlags f;
  bool havePort = false;
  long long port = f.port;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Parsing stops here, so arguments after --help or --version are not examined.
    if (a == "--help" || a == "--version") {
      (a == "--help" ? f.help : f.version) = true;
      return f;
    }
    if (a == "--init-stdin") {
      f.initStdin = true;
      f.present = true;
      continue;
    }
    // The value comes after = or from the next argument, so --school X equals --school=X; a next
    // argument starting with -- is still taken as the value.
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
      // present is set by every named flag and by --init-stdin, never by the port.
      f.present = true;
      continue;
    }
    // Only one positional argument, the port, is allowed.
    if (havePort) return Status::Error("多余的位置参数：" + a + "（用法：fieldhub [端口]）");
    havePort = true;
    if (!parseDecimal(a, port)) return Status::Error(kUsage);
  }
  // Checked after the loop, so the default port passes too. 0 or 70000 get this message, while abc
  // has already failed with the usage text.
  if (port < 1 || port > 65535) return Status::Error("端口需在 1-65535（默认 8946）");
  f.port = static_cast<int>(port);
  return f;
}

std::string usageText() {
  return R"(用法：fieldhub [端口] [--school 学校名] [--school-key 学校标识] [--admin-name 组长姓名] [--init-stdin]
      fieldhub --help | --version

在本机所有 IPv4 地址上启动同校共享数据池，老师的工作台通过 http://<本机地址>:<端口>/share/ 访问。
浏览器打开 http://<本机地址>:<端口>/ 可确认服务可达；/api 是接口参考。

参数：
  端口                  监听的 TCP 端口，1-65535，默认 8946
  --school 学校名        首次运行时的学校名（也可写成 --school=学校名）
  --school-key 学校标识  首次运行时的学校标识 school_key，加入的老师必须填同一个
  --admin-name 组长姓名  首次运行时的组长姓名，默认「教研组长」
  --init-stdin          从标准输入读一个 JSON 对象：
                        {"school":"…","schoolKey":"…","adminName":"…","adminPass":"…","joinPass":"…"}
                        其中的值取代上面三个参数；两个口令只能这样给出（或在终端对话里输入）
  --help                显示本说明并退出
  --version             显示版本并退出
  不带 --school/--school-key/--admin-name/--init-stdin 首次运行时，会在终端逐项询问。

环境变量：
  ZN_SHARE_POOL_DIR             数据目录，默认 ~/Documents/松果同校共享（不可用时 ~/松果同校共享）
  ZN_SHARE_TTL                  票据有效期（整数秒），默认 8 小时
  ZN_SHARE_CLOUD_BASE           正式模式：云端账号服务的地址
  ZN_SHARE_POOL_ID              正式模式：本池在云端的标识
  ZN_SHARE_POOL_SECRET          正式模式：本池在云端的密钥（三项都设置才进入正式模式）
  ZN_SHARE_ACCOUNT_INTROSPECT   预览模式：统一账号令牌校验地址
  ZN_SHARE_POOL_WORKSPACE_ID    设置后，学校标识与它不同的数据池拒绝启动
  ZN_SHARE_POOL_BOOTSTRAP_LEADER  正式模式：尚无组长账号的数据池的第一个组长账号

退出状态：0 正常（--help、--version）；2 启动参数、标准输入或首次初始化的值有误；1 其他启动失败。
)";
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
    // At the cap nothing more is read; marking the input ended makes the parser decide on what it
    // already holds.
    if (buf.size() >= kInitStdinLimit) {
      ended = true;
    } else {
      char chunk[1024];
      size_t want = std::min(sizeof chunk, kInitStdinLimit - buf.size());
      Result<size_t> n = platform::readInput(fd, chunk, want);
      if (!n.ok() || *n == 0) {
        ended = true;
      } else {
        buf.append(chunk, *n);
      }
    }
    // While more may follow, an incomplete prefix such as {"school": waits for the next chunk;
    // once input has ended, an incomplete value is an error.
    json::Parsed p = json::parseDetailed(buf, {.firstValueOnly = true, .moreMayFollow = !ended});
    if (p.end == json::ParseEnd::kValue) {
      value = std::move(p.value);
      break;
    }
    if (p.end == json::ParseEnd::kSyntaxError || ended) return Status::Error(kInitStdinFailed);
  }
  // Only an object or null gets past here; an array, text or number is refused.
  if (!value.is_object() && !value.is_null()) return Status::Error(kInitStdinFailed);
  // Working on a copy leaves f untouched when a field fails. The five values are cleared first, so
  // none missing from the object keeps its command-line value.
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
  // Passwords are measured as given, without cleanText; the names are cleaned first, so a name
  // that cleans to nothing counts as empty.
  if (utf8::length(f.adminPass) < 4) return Status::Error("管理口令至少 4 位");
  if (utf8::length(f.joinPass) < 4) return Status::Error("成员入网口令至少 4 位");
  if (admin.empty()) admin = kDefaultAdminName;
  return newPool(school, key, admin, f.adminPass, f.joinPass);
}

namespace {

// One answer: the next line with the white space around it removed. False
// when the input has ended.
bool readAnswer(std::istream& in, std::string& answer) {
  std::string line;
  if (!std::getline(in, line)) return false;
  answer = std::string(trimSpace(line));
  return true;
}

bool hasInnerSpace(std::string_view text) {
  // utf8::next advances i over one whole character. Answers are trimmed first, so any space found
  // lies between words, as in join 1234.
  for (size_t i = 0; i < text.size();)
    if (isUnicodeSpace(utf8::next(text, i))) return true;
  return false;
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
    // Echo is off only for a secret read from a terminal. The Enter key is then not echoed either,
    // so a newline is written in its place.
    platform::EchoOff quiet(secret && inputIsTerminal);
    bool ok = readAnswer(in, answer);
    if (quiet.active()) out << "\n";
    return ok;
  };
  // Every answer is one word: a value with a space inside it (a password
  // typed as "join 1234") is refused and asked again rather than cut short
  // without a word. A password is never shown back.
  auto askWord = [&](const std::string& prompt, const std::string& label, std::string& answer,
                     bool secret) {
    while (true) {
      if (!ask(prompt, answer, secret)) return false;
      if (!hasInnerSpace(answer)) return true;
      out << label << (secret ? "不能含空格，请重输\n" : "中间不能有空格，请重新输入\n");
    }
  };
  // On a terminal, where the password cannot be seen, it is typed twice.
  auto askPassword = [&](const std::string& prompt, const std::string& label,
                         const std::string& tooShort, std::string& pass) {
    while (true) {
      if (!askWord(prompt, label, pass, true)) return false;
      if (utf8::length(pass) < 4) {
        out << tooShort << "\n";
        continue;
      }
      if (!inputIsTerminal) return true;
      std::string again;
      if (!askWord("请再输入一次" + label + ": ", label, again, true)) return false;
      if (again == pass) return true;
      out << "两次输入的" << label << "不一致，请重输\n";
    }
  };

  std::string school, key, admin, adminPass, joinPass;
  if (!askWord("学校名（如：阳光小学）: ", "学校名", school, false)) return inputEnded();
  // An empty school name is asked for again; input ending at any prompt abandons setup with
  // inputEnded.
  while (school.empty())
    if (!askWord("学校名不能为空，请重新输入: ", "学校名", school, false)) return inputEnded();

  if (!askWord("学校标识 school_key（组长在工作台登录统一账号后可取到 school_id "
               "原样填入；取不到就与同组老师约定一个相同字符串）: ",
               "学校标识", key, false))
    return inputEnded();
  while (key.empty())
    if (!askWord("学校标识不能为空，请重新输入: ", "学校标识", key, false)) return inputEnded();

  if (!askWord("组长姓名（回车默认「教研组长」）: ", "组长姓名", admin, false)) return inputEnded();
  // Only the leader name may be left empty, which picks the default.
  if (admin.empty()) admin = kDefaultAdminName;

  if (!askPassword("管理口令（组长专用，≥4 位，用于关闭共享/移出成员/重置口令）: ", "管理口令",
                   "管理口令至少 4 位，请重输", adminPass))
    return inputEnded();
  if (!askPassword("成员入网口令（发给校内老师，≥4 位）: ", "入网口令", "入网口令至少 4 位，请重输",
                   joinPass))
    return inputEnded();
  return newPool(school, key, admin, adminPass, joinPass);
}

std::chrono::seconds ticketTTL(const std::string& text) {
  constexpr std::chrono::seconds kDefault = std::chrono::hours(8);
  // A lifetime beyond what a signed 64-bit count of nanoseconds holds (about
  // 292 years) is clamped to that.
  constexpr long long kMaxSeconds = LLONG_MAX / 1000000000LL;
  long long v = 0;
  // Empty, non-numeric, zero or negative text gives eight hours; 3600 gives one hour.
  if (text.empty() || !parseDecimal(text, v) || v <= 0) return kDefault;
  return std::chrono::seconds(std::min(v, kMaxSeconds));
}

namespace {

bool probeWritable(const std::string& dir) {
  // Random names keep apart the probes of servers starting at the same moment. A name already
  // taken is skipped, up to 100 tries, after which the directory counts as unwritable.
  std::mt19937 gen{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string probe = joinPath(dir, ".probe-" + std::to_string(gen()));
    Status made = platform::Env::Default()->writeNewFile(probe, "");
    if (made.isExists()) continue;
    if (!made.ok()) return false;
    // A server starting on this directory at the same moment may already
    // have removed the probe as a leftover; the write test still passed.
    Status removed = platform::Env::Default()->removeFile(probe);
    return removed.ok() || removed.isNotFound();
  }
  return false;
}

}  // namespace

Result<std::string> poolDir() {
  const char kFolder[] = "松果同校共享";
  std::string configured = envText("ZN_SHARE_POOL_DIR");
  // A configured directory is created if needed and used without the write probe; failing to
  // create it is an error, with no fallback.
  if (!configured.empty()) {
    Status st = mkdirAll(configured);
    if (!st.ok()) return st;
    return platform::absolutePath(configured);
  }
  std::string home = platform::homeDir();
  if (home.empty()) return Status::Error("找不到用户主目录");
  const std::string documents = platform::documentsDir();
  // The Documents folder is tried before the home folder, and an empty documents path is skipped.
  // A candidate must be creatable and pass the write probe.
  for (const std::string& candidate :
       {documents.empty() ? std::string() : joinPath(documents, kFolder),
        joinPath(home, kFolder)}) {
    if (candidate.empty()) continue;
    if (mkdirAll(candidate).ok() && probeWritable(candidate))
      return platform::absolutePath(candidate);
  }
  return Status::Error("共享数据目录不可用");
}
