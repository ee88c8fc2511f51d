// The harness's system calls on POSIX systems: sockets, temporary trees and
// child processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

namespace harness {

// Process enforces Options::fileSizeLimit in the child through setrlimit.
const bool kFileSizeLimits = true;
const char kPathSeparator[] = "/";

// The folder lies inside the tree's own home, so removing the tree removes it too and the
// destructor has nothing to undo.
DefaultPoolFolder::DefaultPoolFolder(const TempTree& tree)
    : path_(tree.path("home/Documents/松果同校共享")) {}

DefaultPoolFolder::~DefaultPoolFolder() = default;

int connectTo(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding before connect fixes the local address the server sees. An address inet_pton cannot
  // parse, or one bind refuses, gives -1 without a connection attempt.
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Connection::Connection(int port, const std::string& source) {
  int fd = connectTo(port, source);
  if (fd >= 0) sock_ = fd;
}

Connection::~Connection() {
  if (connected()) ::close(static_cast<int>(sock_));
}

// MSG_NOSIGNAL turns a send to a peer that already closed into an error return instead of SIGPIPE,
// which would end the whole test binary. Short sends loop until every byte is out.
bool Connection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n =
        ::send(static_cast<int>(sock_), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A time-out or poll error returns empty and leaves closed_ alone. Only a readable socket whose
// recv gives 0 or an error sets closed_. One recv takes what is buffered, so a long reply can need
// several calls.
std::string Connection::receive(int timeoutMs) {
  pollfd p{static_cast<int>(sock_), POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return {};
  char buf[65536];
  ssize_t n = ::recv(static_cast<int>(sock_), buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return {};
  }
  return std::string(buf, static_cast<size_t>(n));
}

// Binding port 0 makes the kernel pick an unused port, which getsockname reads back. The socket
// closes at once, so the port is free only until something else binds it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempTree::TempTree() {
  char tmpl[] = "/tmp/fieldhub-http-XXXXXX";
  root_ = ::mkdtemp(tmpl);
}

TempTree::~TempTree() {
  // chmod -R u+w comes first because rm -rf cannot delete entries inside a directory a test made
  // read-only. The command's status is ignored.
  std::string cmd = "chmod -R u+w '" + root_ + "' 2>/dev/null; rm -rf '" + root_ + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

std::string TempTree::path(const std::string& rel) const {
  return root_ + "/" + rel;
}

void makeDir(const std::string& path) {
  ::mkdir(path.c_str(), 0755);
}

void removeFile(const std::string& path) {
  ::unlink(path.c_str());
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ------------------------------------------------------------------ Process

Process::Process(const Options& o) {
  // All pipes are close-on-exec, so the child loses every unused end at execve. dup2 clears that
  // flag on descriptors 0, 1 and 2, the only ends the child keeps.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // The environment starts empty: a fixed PATH, then Options::env, then the harness's own
  // sanitizer settings, so sanitizer builds of the server keep them.
  std::vector<std::string> envStrings;
  envStrings.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  for (const auto& [k, v] : o.env) envStrings.push_back(k + "=" + v);
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    envStrings.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS"))
    envStrings.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  // argv and envp point into argStrings and envStrings. Both are built before fork, so the child
  // allocates no memory between fork and execve.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{o.binary};
  argStrings.insert(argStrings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t child = ::fork();
  pid_ = child;
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Soft and hard limits are both the given size. With 4096, a write that would take a file past
    // 4096 bytes fails rather than killing the server.
    if (o.fileSizeLimit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);  // the ignored disposition survives exec
      rlimit lim{static_cast<rlim_t>(o.fileSizeLimit), static_cast<rlim_t>(o.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ::execve(o.binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit gives status 127 and skips the parent's exit handlers.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent closes the child's ends so the readers see end of file once the child has exited.
  stdin_ = in[1];
  // Each stream is drained on its own thread, so a child that fills one pipe never blocks while
  // the other is being read.
  outThread_ = std::thread(&Process::reader, this, out[0], &out_);
  errThread_ = std::thread(&Process::reader, this, err[0], &err_);
  if (!o.stdinText.empty()) writeStdin(o.stdinText);
  if (!o.keepStdinOpen) closeStdin();
}

Process::~Process() {
  kill();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  closeStdin();
}

void Process::reader(std::intptr_t pipe, std::string* sink) {
  const int fd = static_cast<int>(pipe);
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

void Process::writeStdin(const std::string& text) {
  if (stdin_ < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(static_cast<int>(stdin_), text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void Process::closeStdin() {
  if (stdin_ >= 0) ::close(static_cast<int>(stdin_));
  stdin_ = -1;
}

// WNOHANG reaps an exited child without blocking. The status is cached because a reaped pid cannot
// be waited for again. A child ended by signal 15 gives 128 + 15 = 143.
bool Process::running() {
  if (exited_ || pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r == static_cast<pid_t>(pid_)) {
    exited_ = true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

void Process::kill() {
  // Checking running() first keeps the real status of a child that already exited. Otherwise
  // SIGKILL and a blocking waitpid record 128 + 9 = 137.
  if (pid_ > 0 && running()) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    exited_ = true;
    exitStatus_ = 128 + SIGKILL;
  }
}

}  // namespace harness
