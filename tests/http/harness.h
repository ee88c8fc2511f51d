// Whole-binary test harness: starts the real build/fieldhub on a free port
// with its own HOME and pool directory, talks HTTP to it over loopback, and
// can start the stand-in cloud account service beside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"

namespace harness {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool connectionClosed = false;  // the server closed after answering

  Json json() const;  // the body parsed with the server's own reader (null if not JSON)
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A raw HTTP request: the whole request text is sent as given, then the
// answer is read until the server closes or the declared length arrives.
// `source` picks the local address to connect from (e.g. "127.0.0.2").
HttpReply rawRequest(int port, const std::string& requestText, int timeoutMs = 15000,
                     const std::string& source = "");

// A request with Connection: close.
HttpReply request(int port, const std::string& method, const std::string& target,
                  const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& source = "");

// Like request, for a server that may die at any moment: no answer (or a
// cut-off one) is status 0, not a test failure.
HttpReply tryRequest(int port, const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

// A socket connected to the loopback address at `port`, or -1; `source`, when
// given, is the loopback address it comes from. POSIX systems only (the load
// test holds many raw descriptors); elsewhere use Connection.
int connectTo(int port, const std::string& source = "");

// A port that was free a moment ago.
int freePort();

// One TCP connection to a loopback port, for tests that pace a request.
class Connection {
 public:
  // `source`, when given, is the loopback address it comes from.
  explicit Connection(int port, const std::string& source = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool connected() const { return sock_ != kNone; }
  // Sends all bytes; false when the connection failed first.
  bool send(const std::string& bytes);
  // What arrives within timeoutMs (at most 64 KiB); empty when nothing came
  // in time or the peer closed, which closed() tells apart.
  std::string receive(int timeoutMs);
  bool closed() const { return closed_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t sock_ = kNone;
  bool closed_ = false;
};

// Directories and files of a test tree, on either system.
void makeDir(const std::string& path);
void removeFile(const std::string& path);
bool pathExists(const std::string& path);

// The separator in the server's paths.
extern const char kPathSeparator[];

// Whether Process::Options::fileSizeLimit works here (a per-process limit on
// the size of written files exists only on POSIX systems).
extern const bool kFileSizeLimits;

// An address where nothing listens. Port 1 on loopback is never served here;
// a port from freePort() could be taken by a server of a test running in
// parallel before the connection is tried.
inline constexpr const char* kClosedEndpoint = "http://127.0.0.1:1";

// A temporary directory tree removed at destruction.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const;

 private:
  std::string root_;
};

// The pool folder a server started over `tree` without ZN_SHARE_POOL_DIR
// uses: 松果同校共享 in the Documents folder. Elsewhere that is tree/home/
// Documents; on Windows it is the user's known Documents folder, which no
// setting moves, so the folder is removed again at destruction when it did
// not exist before (usable() is false when it did).
class DefaultPoolFolder {
 public:
  explicit DefaultPoolFolder(const TempTree& tree);
  ~DefaultPoolFolder();
  const std::string& path() const { return path_; }
  bool usable() const { return usable_; }

 private:
  std::string path_;
  bool usable_ = true;
  bool owned_ = false;
};

std::string readFileText(const std::string& path);
void writeFileText(const std::string& path, const std::string& text);

// A child process with captured standard output and error.
class Process {
 public:
  struct Options {
    std::string binary;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the whole environment (PATH is added)
    std::string stdinText;
    bool keepStdinOpen = false;
    long long fileSizeLimit = 0;  // RLIMIT_FSIZE in bytes; 0 = none
  };
  explicit Process(const Options& o);
  ~Process();  // kills the child if it still runs

  // Waits until standard output contains `needle` or the child exits.
  bool waitForOutput(const std::string& needle, int timeoutMs);
  // Waits for exit; returns the exit status, or -1 on time-out (child killed).
  int waitExit(int timeoutMs);
  bool running();
  void kill();
  std::string out();
  std::string err();
  void writeStdin(const std::string& text);
  void closeStdin();
  long pid() const { return pid_; }

 private:
  void reader(std::intptr_t pipe, std::string* sink);
  long pid_ = -1;
  std::intptr_t process_ = -1;  // what the system knows the child by
  std::intptr_t stdin_ = -1;
  int exitStatus_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outThread_, errThread_;
};

// The fieldhub server under test.
class Server {
 public:
  struct Options {
    std::vector<std::string> args;           // launch options, after the port
    std::map<std::string, std::string> env;  // added to HOME and ZN_SHARE_POOL_DIR
    std::string stdinText;
    bool keepStdinOpen = false;
    bool setPoolDirEnv = true;
    long long fileSizeLimit = 0;
  };

  // Uses (and keeps) the directories of `tree`: HOME = tree/home, pool =
  // tree/pool. Several servers may run over one tree one after another.
  Server(const TempTree& tree, Options o);
  ~Server();

  // Waits for the banner. False when the process ended first.
  bool ready(int timeoutMs = 20000);
  int exitStatus(int timeoutMs = 20000) { return proc_->waitExit(timeoutMs); }
  void stop();
  Process& process() { return *proc_; }
  std::string out() { return proc_->out(); }
  std::string err() { return proc_->err(); }

  int port() const { return port_; }
  std::string poolDir() const { return poolDir_; }
  std::string poolFile() const { return poolDir_ + kPathSeparator + "pool.json"; }
  std::string auditFile() const { return poolDir_ + kPathSeparator + "audit.jsonl"; }

  HttpReply get(const std::string& target, const std::string& token = "");
  HttpReply post(const std::string& target, const Json& body, const std::string& token = "");
  // A POST from another loopback address, such as "127.0.0.2".
  HttpReply postFrom(const std::string& source, const std::string& target, const Json& body);
  HttpReply postRaw(const std::string& target, const std::string& body,
                    const std::string& token = "");

  // Parsed lines of audit.jsonl.
  std::vector<Json> auditLines();

 private:
  int port_;
  std::string poolDir_;
  std::unique_ptr<Process> proc_;
};

// The standard first-run values used by most tests.
inline constexpr const char* kSchool = "阳光小学";
inline constexpr const char* kSchoolKey = "school-1";
inline constexpr const char* kAdminName = "王组长";
inline constexpr const char* kAdminPass = "admin-pass";
inline constexpr const char* kJoinPass = "join-pass";
std::string initObject(const std::string& school = kSchool, const std::string& key = kSchoolKey);

// Server::Options for a first run through --init-stdin with the standard values.
Server::Options firstRunOptions();

// Joins (preview mode) and returns the ticket; fails the test otherwise.
std::string joinAs(Server& s, const std::string& name);
std::string adminLogin(Server& s);
// The id of the first member listed under `name`, or empty.
std::string memberIDOf(Server& s, const std::string& ticket, const std::string& name);

// The stand-in cloud account service.
class CloudStub {
 public:
  explicit CloudStub(const Json& config);
  ~CloudStub();
  const std::string& url() const { return url_; }
  void setConfig(const Json& config);
  Json calls();
  void resetCalls();

 private:
  TempTree tree_;
  std::unique_ptr<Process> proc_;
  std::string url_;
  int port_ = 0;
};

}  // namespace harness
