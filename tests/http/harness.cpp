/*
 * Runs the server binary and the cloud stub as child processes and talks to them in raw HTTP/1.1
 * over loopback. Each request is built as text with Connection: close and sent on its own
 * Connection, and the reply is parsed as bytes arrive until it is complete or a deadline passes.
 * Status 0 stands for no complete answer. Server starts the binary with the port first and a
 * private HOME, and callers wait for its banner with ready() before sending requests. CloudStub
 * writes a config file, starts the stub and reads its URL from the first output line; after that,
 * it reconfigures and inspects the stub through /__stub/ routes.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/env.h"

namespace harness {

namespace {

// Lowercases only ASCII letters, so header names can be looked up as "content-length" whatever
// case the server used.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Parses one answer from the front of `data`; false when incomplete. An
// answer to HEAD has no body whatever its Content-Length says.
bool parseReply(const std::string& data, bool eof, HttpReply& out, bool isHead = false) {
  size_t headEnd = data.find("\r\n\r\n");
  // Nothing can be parsed until the blank line ending the headers has arrived.
  if (headEnd == std::string::npos) return false;
  std::istringstream head(data.substr(0, headEnd));
  std::string statusLine;
  std::getline(head, statusLine);
  HttpReply r;
  // A status line shorter than "HTTP/1.1 200" is rejected. The code is read from offset 9, so
  // "HTTP/1.1 404 Not Found" gives 404.
  if (statusLine.size() < 12) return false;
  r.status = std::atoi(statusLine.c_str() + 9);
  // Whatever follows a 100 answer is parsed as the real reply.
  if (r.status == 100) {  // an interim answer: parse what follows
    return parseReply(data.substr(headEnd + 4), eof, out, isHead);
  }
  std::string line;
  while (std::getline(head, line)) {
    // getline splits on LF only, so the CR of each CRLF is stripped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // When a header name repeats, the last value wins.
    r.headers[lower(line.substr(0, colon))] = value;
  }
  std::string body = data.substr(headEnd + 4);
  auto cl = r.headers.find("content-length");
  if (isHead) {
    r.body.clear();
  } else if (cl != r.headers.end()) {
    size_t n = std::strtoull(cl->second.c_str(), nullptr, 10);
    if (body.size() < n) return false;
    r.body = body.substr(0, n);
  } else if (r.status == 204 || r.status == 304) {
    r.body.clear();
  } else {
    // With no length and a status that may carry a body, the body runs until the server closes.
    // The reply is complete only at EOF.
    if (!eof) return false;
    r.body = body;
  }
  out = std::move(r);
  return true;
}

// The lead byte decides the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3
// and 11110xxx gives 4. Every following byte must be 10xxxxxx. For example, 0xE4 >> 4 is 14, so
// 0xE4 needs two continuation bytes.
bool validUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// With FIELDHUB_ANSWER_LOG naming a file, every answer the server gives is
// appended there as one JSON line (method, target, status, headers, body), so
// that a check can hold each one against the interface description. Requests
// to the stand-in cloud service's own control routes are not the server's.
void recordAnswer(const std::string& requestText, const HttpReply& reply) {
  const char* path = std::getenv("FIELDHUB_ANSWER_LOG");
  // Logging is skipped when the variable is unset or empty, and also when no complete answer came.
  if (!path || !*path || reply.status == 0) return;
  // The method and target are the text before the first space and between the first two spaces of
  // the request line.
  const size_t sp1 = requestText.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : requestText.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return;
  const std::string target = requestText.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.rfind("/__stub/", 0) == 0) return;
  Json headers = Json::object();
  for (const auto& [name, value] : reply.headers) headers[name] = value;
  Json line{{"method", requestText.substr(0, sp1)},
            {"target", target},
            {"status", reply.status},
            {"headers", headers}};
  if (validUTF8(reply.body)) {
    line["body"] = reply.body;
  } else {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : reply.body) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    line["body_hex"] = hex;
  }
  const std::string text = json::dump(line) + "\n";
  // One append per line, so parallel test programs never interleave lines.
  [[maybe_unused]] Status st = platform::Env::Default()->appendFile(path, text);
}

}  // namespace

Json HttpReply::json() const {
  // A body that is not JSON gives a default Json instead of an error.
  auto v = json::parse(body);
  return v.ok() ? *v : Json();
}

namespace {

// Status 0 when no complete answer came; `quiet` leaves judging that to the
// caller.
HttpReply exchange(int port, const std::string& requestText, int timeoutMs, bool quiet,
                   const std::string& source) {
  HttpReply reply;
  Connection conn(port, source);
  if (!conn.connected()) {
    if (!quiet) ADD_FAILURE() << "cannot connect to port " << port;
    return reply;
  }
  conn.send(requestText);  // the server may close early on a refused body
  std::string data;
  bool eof = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool complete = false;
  // The reply's body rules depend on whether the request was HEAD.
  const bool head = requestText.rfind("HEAD ", 0) == 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    // At least 1 ms is passed, so the last loop turn near the deadline still waits briefly.
    std::string piece = conn.receive(std::max(left, 1));
    if (piece.empty()) {
      // An empty piece means either a close or a timeout. Only a close counts as EOF.
      eof = conn.closed();
      break;
    }
    data += piece;
    // Parsing with eof false means a body without a length cannot end early.
    if (parseReply(data, false, reply, head)) {
      complete = true;
      break;
    }
  }
  // A last parse with the real EOF flag completes bodies that end at the close.
  if (!complete && !parseReply(data, eof, reply, head)) {
    if (!quiet) ADD_FAILURE() << "no complete answer; got " << data.size() << " bytes";
    return reply;
  }
  // Did the server close after answering?
  reply.connectionClosed = conn.receive(2000).empty() && conn.closed();
  recordAnswer(requestText, reply);
  return reply;
}

std::string requestText(const std::string& method, const std::string& target,
                        const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  // Connection: close makes every exchange use a fresh connection.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST always carries a length, so an empty POST sends Content-Length: 0.
  if (!body.empty() || method == "POST") {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return req;
}

}  // namespace

HttpReply rawRequest(int port, const std::string& requestText, int timeoutMs,
                     const std::string& source) {
  // Not quiet: a connection that fails or an incomplete answer is recorded as a test failure.
  return exchange(port, requestText, timeoutMs, false, source);
}

HttpReply request(int port, const std::string& method, const std::string& target,
                  const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& source) {
  return rawRequest(port, requestText(method, target, body, headers), 15000, source);
}

HttpReply tryRequest(int port, const std::string& method, const std::string& target,
                     const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  // Quiet, because the crash test expects lost answers and judges status 0 itself.
  return exchange(port, requestText(method, target, body, headers), 15000, true, "");
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// ------------------------------------------------------------------ Process

bool Process::waitForOutput(const std::string& needle, int timeoutMs) {
  // The output is checked both before and after each 50 ms wait, so a notification that comes
  // during the check is not missed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (out_.find(needle) != std::string::npos) return true;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
      if (out_.find(needle) != std::string::npos) return true;
    }
    // Once the child has ended, one last check counts output it wrote just before exiting.
    if (!running()) {
      std::lock_guard<std::mutex> lock(mu_);
      return out_.find(needle) != std::string::npos;
    }
  }
  return false;
}

// Polls every 20 ms. Past the deadline it kills the child and returns -1.
int Process::waitExit(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Let the readers drain what the child wrote before it ended.
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  return exitStatus_;
}

std::string Process::out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// ------------------------------------------------------------------ Server

Server::Server(const TempTree& tree, Options o) : port_(freePort()) {
  // poolDir_ is set even when setPoolDirEnv is false, so poolFile() and poolDir() still point into
  // the tree.
  poolDir_ = tree.path("pool");
  Process::Options po;
  po.binary = FIELDHUB_BINARY;
  // The port goes first so that an option at the end can still lack its value.
  po.args = {std::to_string(port_)};
  po.args.insert(po.args.end(), o.args.begin(), o.args.end());
  // A private HOME under the temp tree keeps the server out of the real user's files.
  po.env["HOME"] = tree.path("home");
  makeDir(tree.path("home"));
  if (o.setPoolDirEnv) po.env["ZN_SHARE_POOL_DIR"] = poolDir_;
  // Caller variables are applied last, so they can override HOME or ZN_SHARE_POOL_DIR.
  for (const auto& [k, v] : o.env) po.env[k] = v;
  po.stdinText = o.stdinText;
  po.keepStdinOpen = o.keepStdinOpen;
  po.fileSizeLimit = o.fileSizeLimit;
  proc_ = std::make_unique<Process>(po);
}

Server::~Server() {
  stop();
}

bool Server::ready(int timeoutMs) {
  // Readiness means the banner text has appeared on the child's output.
  return proc_->waitForOutput("数据目录：", timeoutMs);
}

void Server::stop() {
  proc_->kill();
}

HttpReply Server::get(const std::string& target, const std::string& token) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("X-ZN-Share-Token", token);
  return request(port_, "GET", target, "", headers);
}

HttpReply Server::post(const std::string& target, const Json& body, const std::string& token) {
  return postRaw(target, json::dump(body), token);
}

// Sends no token header; only the source address differs from a plain post.
HttpReply Server::postFrom(const std::string& source, const std::string& target, const Json& body) {
  return request(port_, "POST", target, json::dump(body), {}, source);
}

HttpReply Server::postRaw(const std::string& target, const std::string& body,
                          const std::string& token) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("X-ZN-Share-Token", token);
  return request(port_, "POST", target, body, headers);
}

std::vector<Json> Server::auditLines() {
  std::vector<Json> out;
  std::istringstream in(readFileText(auditFile()));
  std::string line;
  while (std::getline(in, line)) {
    // Blank and unparseable lines are skipped, so a line cut short is left out rather than failing
    // the read.
    if (line.empty()) continue;
    auto v = json::parse(line);
    if (v.ok()) out.push_back(*v);
  }
  return out;
}

// This is the first-run object the server reads from stdin under --init-stdin.
std::string initObject(const std::string& school, const std::string& key) {
  return json::dump(Json{{"school", school},
                         {"schoolKey", key},
                         {"adminName", kAdminName},
                         {"adminPass", kAdminPass},
                         {"joinPass", kJoinPass}});
}

Server::Options firstRunOptions() {
  Server::Options o;
  o.args = {"--init-stdin"};
  o.stdinText = initObject();
  return o;
}

std::string joinAs(Server& s, const std::string& name) {
  HttpReply r =
      s.post("/share/join", Json{{"teacher", {{"name", name}, {"school_key", kSchoolKey}}},
                                 {"join_password", kJoinPass}});
  // EXPECT rather than ASSERT, so the test goes on when the join is refused.
  EXPECT_EQ(r.status, 200) << r.body;
  return json::textMember(r.json(), "ticket");
}

std::string adminLogin(Server& s) {
  HttpReply r = s.post("/share/admin/login", Json{{"admin_password", kAdminPass}});
  EXPECT_EQ(r.status, 200) << r.body;
  return json::textMember(r.json(), "ticket");
}

std::string memberIDOf(Server& s, const std::string& ticket, const std::string& name) {
  const Json listing = s.get("/share/members", ticket).json();
  for (const Json& m : listing["members"])
    if (m["name"] == name) return m["id"].get<std::string>();
  // Returns an empty string when no member has that name.
  return "";
}

// ------------------------------------------------------------------ CloudStub

CloudStub::CloudStub(const Json& config) {
  // The config file lives in the stub's own temp tree.
  const std::string path = tree_.path("stub.json");
  writeFileText(path, json::dump(config));
  Process::Options o;
  o.binary = FIELDHUB_STUB_BINARY;
  o.args = {"--config", path};
  proc_ = std::make_unique<Process>(o);
  const std::string marker = "listening on ";
  if (!proc_->waitForOutput("\n", 10000)) {
    ADD_FAILURE() << "cloud stub did not start: " << proc_->err();
    return;
  }
  std::string out = proc_->out();
  size_t at = out.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "unexpected stub banner: " << out;
    return;
  }
  url_ = out.substr(at + marker.size());
  url_ = url_.substr(0, url_.find('\n'));
  port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
}

CloudStub::~CloudStub() {
  proc_->kill();
}

void CloudStub::setConfig(const Json& config) {
  // Replaces the stub's whole configuration, not a single entry.
  HttpReply r = request(port_, "POST", "/__stub/config", json::dump(config));
  EXPECT_EQ(r.status, 200) << r.body;
}

Json CloudStub::calls() {
  const Json answer = request(port_, "GET", "/__stub/calls").json();
  const Json* c = json::member(answer, "calls");
  // An answer without a calls member reads as an empty list.
  return c ? *c : Json::array();
}

void CloudStub::resetCalls() {
  request(port_, "POST", "/__stub/reset-calls", "{}");
}

}  // namespace harness
