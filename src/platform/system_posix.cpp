// The process, terminal and network calls on POSIX systems; OpenSSL for
// randomness and hashing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/system.h"

namespace platform {

Status secureRandom(void* out, size_t n) {
  if (n == 0) return Status::OK();
  if (n > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1)
    return Status::Error("secure random source failed");
  return Status::OK();
}

std::array<unsigned char, 32> sha256(std::initializer_list<std::string_view> parts) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::string_view p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);
  return digest;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string homeDir() {
  return environmentValue("HOME").value_or(std::string());
}

std::string documentsDir() {
  std::string home = homeDir();
  if (home.empty()) return home;
  if (home.back() != '/') home.push_back('/');
  return home + "Documents";
}

std::string currentDir() {
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return std::string();
  return cwd;
}

std::optional<std::string> routedLocalAddress() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
  // Connecting a UDP socket sends nothing; it only picks the local address
  // the system would use for that route.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
      out = std::string(buf);
  }
  ::close(fd);
  return out;
}

void raiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  });
}

bool standardInputIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

Result<size_t> readInput(int fd, char* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Status::Error(std::string("read: ") + std::strerror(errno));
  }
}

// Terminals here take UTF-8 as it is.
void useUtf8Output() {}

struct EchoOff::Saved {
  termios attrs{};
};

EchoOff::EchoOff(bool wanted) {
  if (!wanted) return;
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(STDIN_FILENO, &saved->attrs) != 0) return;
  termios quiet = saved->attrs;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) saved_ = std::move(saved);
}

EchoOff::~EchoOff() {
  if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->attrs);
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed pages of its arenas mapped and returns only the top of
  // the main heap on its own; this returns every free page of every arena.
  ::malloc_trim(0);
#endif
}

void ignoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

namespace {
// The requests whose default action ends the process.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void holdStopRequests() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForStopRequest() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

void endForStopRequest(int request) {
  ::signal(request, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, request);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(request);
  std::_Exit(128 + request);  // not reached: the default action ends the process
}

}  // namespace platform
