// A whole school against the real server binary, over loopback, with each
// figure set beside the machine's own limit measured in the same run:
//
//   save limit   writing the pool's own bytes to a new file, flushing it and
//                renaming it over another (what any save must at least do);
//   static send  a bare loopback server answering with the same pull bytes
//                from memory.
//
// For N rows per module (10,000 and 50,000 unless given) it prints: a 3000-row
// push that replaces the previous one, an update of one row and the longest
// /share/status wait while pushes run, each over the save limit; a repeated
// pull over the static send; the 304 answer in milliseconds; the server's
// peak resident memory over the size of pool.json; gzip over raw pull bytes.
// Every request count and wait is bounded.
//
//   school_load [path/to/fieldhub] [rows-per-module ...]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "school_data.h"
#include "store/files.h"
#include "store/util.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPushes = 6;
constexpr int kUpdates = 10;
constexpr int kPulls = 8;
constexpr int kSaves = 6;
constexpr int kNotModified = 50;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request on a fresh connection; the answer is read until the server
// closes (every request says Connection: close).
Reply exchange(int port, const std::string& method, const std::string& target,
               const std::string& headers, const std::string& body = "") {
  Reply r;
  int fd = connectLoopback(port);
  if (fd < 0) return r;
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string all;
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
    all.append(buf.data(), static_cast<size_t>(n));
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return r;
  r.status = std::atoi(all.c_str() + 9);
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

std::string tokenHeader(const std::string& ticket) {
  return "X-ZN-Share-Token: " + ticket + "\r\n";
}

std::string headerValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t from = at + 3 + name.size();
  size_t to = head.find("\r\n", from);
  std::string v = head.substr(from, to - from);
  return std::string(trimSpace(v));
}

// A bare server that answers every connection with the same bytes from
// memory.
class StaticSender {
 public:
  explicit StaticSender(const std::string& body) {
    answer_ =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A process of its own, as the server is.
    child_ = ::fork();
    if (child_ == 0) {
      serve();
      ::_exit(0);
    }
    ::close(fd_);
  }
  ~StaticSender() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  void serve() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
      }
      for (size_t sent = 0; sent < answer_.size();) {
        ssize_t n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  pid_t child_ = -1;
};

std::string makeTempDir() {
  char tmpl[] = "/tmp/fieldhub-load-XXXXXX";
  return ::mkdtemp(tmpl);
}

// pool.json for a school of `rows` rows per module, written where the server
// will find it.
void writePool(const std::string& dir, int rows) {
  (void)mkdirAll(dir);
  (void)writeFileAtomic(joinPath(dir, "pool.json"), encodePool(schoolPool(rows)));
}

long statusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

long peakRssKiB(pid_t pid) {
  return statusKiB(pid, "VmHWM:");
}

// The server's processor time (user + system, ms) and minor page faults so
// far: unlike times, these hardly move when other work shares the machine.
std::pair<double, long> cpuAndFaults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // After the command: state is field 3 of stat(5); minflt 10, utime 14, stime 15.
  if (f.size() < 13) return {0, 0};
  const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::atof(f[11].c_str()) + std::atof(f[12].c_str())) * tick, std::atol(f[7].c_str())};
}

// Where the peak comes from: resident and peak memory after each stage, and
// the work the stage cost the server.
void memoryAt(pid_t pid, const char* stage) {
  static std::pair<double, long> last;
  static pid_t lastPid = -1;
  if (!std::getenv("FIELDHUB_BENCH_MEMORY")) return;
  if (pid != lastPid) last = {0, 0};
  lastPid = pid;
  const auto now = cpuAndFaults(pid);
  std::printf("  after %-10s rss %6.1f MB, peak %6.1f MB; stage cpu %7.0f ms, %7ld page faults\n",
              stage, statusKiB(pid, "VmRSS:") / 1024.0, peakRssKiB(pid) / 1024.0,
              now.first - last.first, now.second - last.second);
  last = now;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

struct Figures {
  double saveMs = 0, pushMs = 0, updateMs = 0, statusWorstMs = 0;
  double pullMs = 0, staticMs = 0, notModifiedMs = 0, firstPullMs = 0, firstGzipMs = 0;
  double rssBytes = 0, poolBytes = 0, rawBytes = 0, gzipBytes = 0;
  std::string problem;
};

Figures measure(const std::string& binary, int rows) {
  Figures f;
  const std::string root = makeTempDir();
  const std::string dir = root + "/pool";
  writePool(dir, rows);
  const int port = freePort();
  const std::string portText = std::to_string(port);
  const std::string envDir = "ZN_SHARE_POOL_DIR=" + dir;
  const std::string envHome = "HOME=" + root;
  std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>(portText.c_str()),
                          nullptr};
  std::vector<char*> envp{const_cast<char*>(envDir.c_str()), const_cast<char*>(envHome.c_str()),
                          const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    f.problem = "cannot start " + binary;
    return f;
  }
  posix_spawn_file_actions_destroy(&fa);
  auto finish = [&] {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    [[maybe_unused]] int rc = std::system(("rm -rf '" + root + "'").c_str());
  };
  const auto started = Clock::now();
  while (exchange(port, "GET", "/share/status", "").status != 200) {
    if (msSince(started) > 120000) {
      f.problem = "the server did not come up";
      finish();
      return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Reply joined = exchange(port, "POST", "/share/join", "Content-Type: application/json\r\n",
                          R"({"teacher":{"name":"测速老师","school_key":"school-1"},)"
                          R"("join_password":"join-pass"})");
  auto joinedJson = json::parse(joined.body);
  const std::string ticket = joinedJson.ok() ? json::textMember(*joinedJson, "ticket") : "";
  if (ticket.empty()) {
    f.problem = "join failed: " + joined.body;
    finish();
    return f;
  }
  const std::string auth = tokenHeader(ticket);
  memoryAt(pid, "start");

  // Pushes that replace each other, with a status watcher running.
  std::mt19937 rng(99);
  Json list = Json::array();
  for (int i = 0; i < 3000; ++i) list.push_back(fitnessRow(rng));
  const std::string pushBody = json::dump(
      Json{{"module", "fitness"}, {"payload", {{"batch_label", "测速批次"}, {"rows", list}}}});
  Reply first = exchange(port, "POST", "/share/push", auth, pushBody);
  std::atomic<bool> pushing{true};
  double worst = 0;
  std::thread watcher([&] {
    while (pushing) {
      auto t0 = Clock::now();
      (void)exchange(port, "GET", "/share/status", "");
      worst = std::max(worst, msSince(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<double> pushes;
  std::string lastRids = first.body;
  for (int i = 0; i < kPushes; ++i) {
    auto t0 = Clock::now();
    Reply r = exchange(port, "POST", "/share/push", auth, pushBody);
    pushes.push_back(msSince(t0));
    if (r.status != 200) f.problem = "push answered " + std::to_string(r.status);
    lastRids = r.body;
  }
  pushing = false;
  watcher.join();
  memoryAt(pid, "pushes");
  f.pushMs = median(pushes);
  f.statusWorstMs = worst;

  // Updates of one of the rows just pushed.
  auto pushed = json::parse(lastRids);
  std::string rid;
  if (pushed.ok() && (*pushed)["rids"].is_array() && !(*pushed)["rids"].empty())
    rid = (*pushed)["rids"][0].get<std::string>();
  std::vector<double> updates;
  for (int i = 0; i < kUpdates && !rid.empty(); ++i) {
    Json row = fitnessRow(rng);
    std::string body = json::dump(Json{{"module", "fitness"}, {"rid", rid}, {"row", row}});
    auto t0 = Clock::now();
    Reply r = exchange(port, "POST", "/share/update", auth, body);
    updates.push_back(msSince(t0));
    if (r.status != 200) f.problem = "update answered " + std::to_string(r.status);
  }
  memoryAt(pid, "updates");
  f.updateMs = median(updates);

  // The save limit, on the pool's own bytes as they stand now.
  auto poolBytes = readFile(joinPath(dir, "pool.json"));
  f.poolBytes = poolBytes.ok() ? static_cast<double>(poolBytes->size()) : 0;
  std::vector<double> saves;
  for (int i = 0; i < kSaves && poolBytes.ok(); ++i) {
    auto t0 = Clock::now();
    (void)writeFileAtomic(joinPath(root, "limit.json"), *poolBytes);
    saves.push_back(msSince(t0));
  }
  f.saveMs = median(saves);

  // Pulls: the first builds the answer, the rest are warm.
  const auto pullStart = Clock::now();
  Reply pull = exchange(port, "GET", "/share/pull", auth);
  f.firstPullMs = msSince(pullStart);
  std::vector<double> pulls;
  for (int i = 0; i < kPulls; ++i) {
    auto t0 = Clock::now();
    pull = exchange(port, "GET", "/share/pull", auth);
    pulls.push_back(msSince(t0));
  }
  memoryAt(pid, "pulls");
  f.pullMs = median(pulls);
  f.rawBytes = static_cast<double>(pull.body.size());
  {
    StaticSender sender(pull.body);
    std::vector<double> sends;
    for (int i = 0; i < kPulls; ++i) {
      auto t0 = Clock::now();
      (void)exchange(sender.port(), "GET", "/share/pull", auth);
      sends.push_back(msSince(t0));
    }
    f.staticMs = median(sends);
  }
  const auto gzipStart = Clock::now();
  Reply gz = exchange(port, "GET", "/share/pull", auth + "Accept-Encoding: gzip\r\n");
  f.firstGzipMs = msSince(gzipStart);
  if (headerValue(gz.head, "content-encoding") == "gzip")
    f.gzipBytes = static_cast<double>(gz.body.size());
  memoryAt(pid, "gzip pull");
  const std::string etag = headerValue(pull.head, "etag");
  std::vector<double> notModified;
  for (int i = 0; i < kNotModified && !etag.empty(); ++i) {
    auto t0 = Clock::now();
    Reply r = exchange(port, "GET", "/share/pull", auth + "If-None-Match: " + etag + "\r\n");
    notModified.push_back(msSince(t0));
    if (r.status != 304) f.problem = "If-None-Match answered " + std::to_string(r.status);
  }
  f.notModifiedMs = notModified.empty() ? -1 : median(notModified);
  f.rssBytes = static_cast<double>(peakRssKiB(pid)) * 1024;
  finish();
  return f;
}

void row(const char* what, double value, const char* target, const char* unit = "x") {
  std::printf("  %-46s %8.2f%s   target %s\n", what, value, unit, target);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string binary = argc > 1 ? argv[1] : "build-bench/fieldhub";
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 50000};
  for (int rows : sizes) {
    Figures f = measure(binary, rows);
    std::printf("== %d rows per module: pool.json %.1f MB, pull %.1f MB\n", rows, f.poolBytes / 1e6,
                f.rawBytes / 1e6);
    if (!f.problem.empty()) std::printf("  problem: %s\n", f.problem.c_str());
    std::printf("  save limit %.1f ms, static send %.1f ms (medians)\n", f.saveMs, f.staticMs);
    std::printf("  first pull (builds) %.1f ms, first gzip pull (compresses) %.1f ms\n",
                f.firstPullMs, f.firstGzipMs);
    row("push 3000 replacing rows / save limit", f.pushMs / f.saveMs, "<= 1.5x");
    row("update one row / save limit", f.updateMs / f.saveMs, "<= 1.2x");
    row("worst /share/status during pushes / save limit", f.statusWorstMs / f.saveMs, "<= 0.1x");
    row("warm pull / static send of the same bytes", f.pullMs / f.staticMs, "<= 1.5x");
    row("304 answer", f.notModifiedMs, "<= 1 ms", " ms");
    row("peak RSS / pool.json", f.rssBytes / f.poolBytes, "<= 3x");
    row("gzip / raw pull bytes", f.gzipBytes / f.rawBytes * 100, "<= 12%", "%");
    std::fflush(stdout);
  }
  return 0;
}
