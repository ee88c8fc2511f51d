// The connection layer over real loopback sockets, with a raw client so that
// framing, deadlines and closing can be observed byte by byte.
#include "web/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web/envelope.h"

namespace {

using std::chrono::milliseconds;

// One parsed answer. Headers keep the order and spelling in which they arrived, so tests can check
// ordering.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the value of the first header whose name matches without regard to case, or nullopt. A
  // repeated header yields only its first value.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
  }
};

// A blocking loopback client. The receive time-out only keeps a broken
// server from hanging the test run; no test depends on its length.
class Client {
 public:
  // A failed socket or connect is only recorded, so callers must check connected() before relying
  // on the client.
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Ten seconds for both receive and send, so a stuck recv or send returns an error instead of
    // hanging the run.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // Loops because one send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
  // peer into a false return instead of SIGPIPE, and the trickle test reads false as a closed
  // connection.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Half-closes: the server sees end of stream while the client can still read an answer or the
  // server's close.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // One answer: status line, headers and a Content-Length body.
  std::optional<Answer> read() {
    // Bytes past one answer stay in buf_ for the next call, which is how two answers from one
    // write are split.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Answer a;
    // head keeps the status line and each header line with its CRLF, so the loop below finds every
    // line end. The blank line is erased from buf_ along with the head.
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    // The HTTP/1.0 test also reads through here, so the server must answer it with an HTTP/1.1
    // status line.
    if (head.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
    a.status = std::stoi(head.substr(9, 3));
    for (size_t pos = eol + 2; pos < head.size();) {
      size_t next = head.find("\r\n", pos);
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      // Assumes exactly one blank after the colon: "X-B: 1" gives the name "X-B" and the value
      // "1".
      a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = next + 2;
    }
    // Without Content-Length the body stays empty, as for a 204 or a 100. Any bytes the server
    // sent with such an answer would stay in buf_ and break the next read.
    if (auto len = a.header("Content-Length")) {
      size_t n = std::stoul(*len);
      // A time-out or end of stream before n bytes arrive makes the whole answer nullopt.
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
    }
    return a;
  }

  // True when the server ends the connection (end of stream or a reset)
  // with no further bytes sent.
  bool closedByServer() {
    // Blocks for one byte, up to the receive time-out. A time-out gives EAGAIN, and a byte that
    // does arrive is consumed; both read as not closed. Unread bytes in buf_ also mean not closed.
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return buf_.empty() && (n == 0 || (n < 0 && errno == ECONNRESET));
  }

  // Non-blocking: has the server ended the connection yet?
  bool closedNow() {
    char c;
    // With MSG_DONTWAIT, EAGAIN or EWOULDBLOCK means open with nothing to read, while any other
    // error, such as a reset, counts as closed. A byte that arrives is consumed and reported as
    // open.
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  // Appends what one recv returns, at most 64 KiB. Returns false on end of stream, on an error or
  // at the time-out.
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// extra must be whole header lines, each ending in CRLF, because the blank line that ends the head
// is added after it.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Writes hexadecimal chunk sizes and ends with the zero-size chunk. For "abcde" with chunk 2 the
// result is 2 ab, 2 cd, 1 e, then 0, each line ending in CRLF. An empty body gives only the last
// chunk.
std::string chunked(const std::string& body, size_t chunk) {
  std::string out;
  char size[32];
  for (size_t i = 0; i < body.size(); i += chunk) {
    size_t n = std::min(chunk, body.size() - i);
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, i, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, read back through port(). serve runs on its own
  // thread until stop, and its result is kept for TearDown. pieces_ must be set before start,
  // since handlers read it on server threads.
  void start(HttpOptions opts = {}) {
    auto s = HttpServer::listen("127.0.0.1", 0, opts);
    ASSERT_TRUE(s.ok()) << s.message();
    server_ = std::move(*s);
    serving_ = std::thread([this] {
      served_ = server_->serve([this](ResponseWriter& w, const Request& r) { handle(w, r); });
    });
  }
  // stop must come before join, because serve returns only after stop. served_ is read after the
  // join, so the serving thread's write is visible. Tests that never call start skip all of this.
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    serving_.join();
    EXPECT_TRUE(served_.ok()) << served_.message();
    server_.reset();
  }

  // Records each request; answers 400 for an over-limit body as the real
  // handlers do, "ok:<body size>" otherwise. A few paths misbehave on purpose.
  void handle(ResponseWriter& w, const Request& r) {
    {
      // seen_ is shared by handler threads and the test thread, so every access goes through mu_.
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back(r);
    }
    // Tells the test the handler has begun, then waits on blocker_, which the test holds. The
    // guard is released at once, so the request then gets the normal answer. A promise can be set
    // only once, so there is one /block per test.
    if (r.path == "/block") {
      entered_.set_value();
      std::lock_guard<std::mutex> lk(blocker_);
    }
    // The exception is left to the server, which the first test expects to turn into a 500 that
    // carries the message.
    if (r.path == "/throw") throw std::runtime_error("boom");
    // A 204 given a body and a Content-Length, to check that the server sends neither.
    if (r.path == "/empty") {
      w.status = 204;
      w.body = "stray";
      w.setHeader("Content-Length", "5");
      return;
    }
    // Writes an empty JSON answer for its status and type, then hands over the shared pieced body.
    // The test expects that body to be sent whole, with its full size as Content-Length.
    if (r.path == "/pieces") {
      writeJSONBytes(w, 200, "");
      w.sharedBody = pieces_;
      return;
    }
    // Checked after the special paths, so those answer the same whatever their body. kBadBody is
    // the message that appears inside the 400's JSON.
    if (r.bodyTooLarge) return writeError(w, 400, kBadBody);
    // Set with X-B first so the test can tell that the server keeps the handler's order rather
    // than sorting.
    w.setHeader("X-B", "1");
    w.setHeader("X-A", "2");
    writeJSONBytes(w, 200, "ok:" + std::to_string(r.body.size()));
  }

  // Returns a copy so the test can inspect it while handlers keep adding.
  std::vector<Request> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_.size();
  }
  Request last() {
    std::lock_guard<std::mutex> lk(mu_);
    // A default Request when no request has reached the handler yet.
    return seen_.empty() ? Request() : seen_.back();
  }

  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  Status served_;
  std::mutex mu_;
  std::vector<Request> seen_;
  std::mutex blocker_;
  std::promise<void> entered_;
  std::shared_ptr<const BodyPieces> pieces_;  // the body of /pieces
};

// One kept-alive connection carries five requests: a POST with a lower-case method, a 204, a
// throwing handler, and two pipelined GETs, the last of which asks to close.
TEST_F(HttpServerTest, KeepAliveAnswersAndRequestFields) {
  start();
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.send("pOsT /a HTTP/1.1\r\nHost: t\r\nX-Mixed-Case: v 1\r\nContent-Length: 3\r\n\r\nabc"));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ok:3");
  EXPECT_EQ(a->header("Content-Type"), "application/json; charset=utf-8");
  // An HTTP/1.1 answer that leaves the connection open carries no Connection header.
  EXPECT_FALSE(a->header("Connection"));
  // Handler headers keep their order.
  ASSERT_GE(a->headers.size(), 3u);
  EXPECT_EQ(a->headers[0].first, "X-B");
  EXPECT_EQ(a->headers[1].first, "X-A");

  // 204 carries neither Content-Length nor the stray body: the next answer
  // on the same connection must parse cleanly.
  ASSERT_TRUE(c.send(get("/empty")));
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 204);
  EXPECT_FALSE(a->header("Content-Length"));
  ASSERT_TRUE(c.send(get("/throw")));
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(a->body, "{\"error\":\"服务内部错误：boom\",\"ok\":false}");

  // Two requests in one write are answered in order.
  ASSERT_TRUE(c.send(get("/p1") + get("/p2", "Connection: close\r\n")));
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());

  auto reqs = seen();
  // The five are /a, /empty, /throw, /p1 and /p2. The method and header names keep their case,
  // while header lookup ignores it.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "pOsT");
  EXPECT_EQ(reqs[0].body, "abc");
  EXPECT_EQ(reqs[0].header("x-mixed-case"), "v 1");
  EXPECT_EQ(reqs[0].headers[1].first, "X-Mixed-Case");
  // rfind at position 0 tests a prefix: the loopback address followed by a port.
  EXPECT_EQ(reqs[0].remoteAddr.rfind("127.0.0.1:", 0), 0u) << reqs[0].remoteAddr;
  EXPECT_EQ(reqs[4].path, "/p2");
}

// A body kept in pieces arrives whole and in order, the connection staying
// usable after it: many small pieces gathered into writes, empty ones, and
// pieces just under, at and over the sizes of one gathered write.
TEST_F(HttpServerTest, PiecedBodyArrivesWhole) {
  // The fixed seed makes the sizes, and so any failure, repeat from run to run. There are 4000
  // pieces of 0 to 299 bytes.
  std::mt19937 rng(3);
  auto text = std::make_shared<std::string>();
  std::vector<size_t> sizes;
  for (int i = 0; i < 4000; ++i) sizes.push_back(rng() % 300);
  for (size_t at : {5, 900, 901, 2500}) sizes[at] = 0;
  // Around the sizes a gathered write may have.
  for (size_t k : {64u << 10, 256u << 10}) {
    sizes[1000 + k / 1024] = k - 1;
    sizes[1001 + k / 1024] = k;
  }
  sizes[3000] = 1u << 20;
  for (size_t n : sizes)
    for (size_t i = 0; i < n; ++i) text->push_back(static_cast<char>('a' + rng() % 26));
  auto body = std::make_shared<BodyPieces>();
  size_t at = 0;
  for (size_t n : sizes) {
    // Each piece is a view into text, so holds keeps text alive as long as the body. size is the
    // sum of all piece lengths.
    body->pieces.push_back(std::string_view(*text).substr(at, n));
    at += n;
  }
  body->size = text->size();
  body->holds = text;
  pieces_ = body;
  start();

  Client c(server_->port());
  // /after is pipelined behind the large body to show the framing after it still holds.
  ASSERT_TRUE(c.send(get("/pieces") + get("/after")));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header("Content-Length"), std::to_string(text->size()));
  // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing megabytes.
  EXPECT_TRUE(a->body == *text);
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ok:0");
}

// HTTP/1.0 keeps the connection open only when the request asks, and the answer then says
// keep-alive. Without that header the server answers and closes.
TEST_F(HttpServerTest, Http10ClosesUnlessKeepAliveAsked) {
  start();
  Client c(server_->port());
  ASSERT_TRUE(c.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header("Connection"), "keep-alive");
  ASSERT_TRUE(c.send("GET /x HTTP/1.0\r\n\r\n"));
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(HttpServerTest, DecodesPathAndQuery) {
  start();
  struct Case {
    std::string target, path;
    std::vector<std::pair<std::string, std::string>> query;
  };
  // %2F in the path decodes to a slash. '+' stays '+' in the path but becomes a blank in the
  // query. The empty pair between "&&" is dropped, a key without '=' gets an empty value, and a
  // repeated key appears twice in order.
  const Case cases[] = {
      {"/share/a%2Fb", "/share/a/b", {}},
      {"/%E4%B8%AD%20x+y?", "/中 x+y", {}},
      {"/p?x=1&y=a+b%2Bc&z=%E4%B8%AD&w&&x=2",
       "/p",
       {{"x", "1"}, {"y", "a b+c"}, {"z", "中"}, {"w", ""}, {"x", "2"}}},
  };
  Client c(server_->port());
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.send(get(tc.target)));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << tc.target;
    Request r = last();
    EXPECT_EQ(r.path, tc.path) << tc.target;
    EXPECT_EQ(r.query, tc.query) << tc.target;
  }

  // A separate connection carries the bad escape. It gets a 400 and never reaches the handler, as
  // count() confirms.
  Client bad(server_->port());
  ASSERT_TRUE(bad.send(get("/a%zz")));
  auto a = bad.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, "{\"error\":\"请求地址不合法\",\"ok\":false}");
  EXPECT_EQ(a->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(count(), std::size(cases));
}

// The 100 is read as an answer of its own, with no body, and only then is the body sent.
TEST_F(HttpServerTest, ExpectContinueBeforeBody) {
  start();
  const std::string body((1u << 20) + 5, 'b');
  Client c(server_->port());
  ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  auto a = c.read();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 100);
  ASSERT_TRUE(c.send(body));
  a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ok:" + std::to_string(body.size()));
  EXPECT_EQ(last().body, body);
}

// The declared length alone, one byte over kMaxBodyBytes, is enough. The server answers 400 and
// closes without sending 100, and the handler still sees the request flagged bodyTooLarge with an
// empty body.
TEST_F(HttpServerTest, DeclaredOversizeBodyIsAnsweredWithoutContinue) {
  start();
  Client c(server_->port());
  ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n"));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->header("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());
  ASSERT_EQ(count(), 1u);
  EXPECT_TRUE(last().bodyTooLarge);
  EXPECT_TRUE(last().body.empty());
}

// The whole body is sent from another thread while the answer is read, as
// a client does that ignores an early answer.
TEST_F(HttpServerTest, BodyLimitIsExactForLengthAndChunked) {
  start();
  const std::string full(kMaxBodyBytes, 'x');
  const std::string over = full + "y";
  struct Case {
    bool chunk;
    const std::string* body;
  };
  // Four cases: exactly kMaxBodyBytes and one byte over, each sent once with Content-Length and
  // once as 1 MiB chunks.
  for (const Case tc :
       {Case{false, &full}, Case{false, &over}, Case{true, &full}, Case{true, &over}}) {
    const bool tooLarge = tc.body->size() > kMaxBodyBytes;
    SCOPED_TRACE(std::string(tc.chunk ? "chunked " : "length ") + (tooLarge ? "over" : "exact"));
    Client c(server_->port());
    std::string msg = "POST /up HTTP/1.1\r\nHost: t\r\n";
    msg += tc.chunk ? "Transfer-Encoding: chunked\r\n\r\n" + chunked(*tc.body, 1u << 20)
                    : "Content-Length: " + std::to_string(tc.body->size()) + "\r\n\r\n" + *tc.body;
    bool sent = false;
    // Sending on its own thread lets read drain the answer while send may still block on a full
    // socket buffer. The join comes before any check, so sent is read only after the thread is
    // done.
    std::thread writer([&] { sent = c.send(msg); });
    auto a = c.read();
    writer.join();
    ASSERT_TRUE(a);
    EXPECT_TRUE(sent);  // an early answer must not reset the connection under the sender
    auto r = last();
    EXPECT_EQ(r.bodyTooLarge, tooLarge);
    if (tooLarge) {
      EXPECT_EQ(a->status, 400);
      EXPECT_EQ(a->body, std::string("{\"error\":\"") + kBadBody + "\",\"ok\":false}");
      EXPECT_TRUE(r.body.empty());
      EXPECT_TRUE(c.closedByServer());
    } else {
      EXPECT_EQ(a->body, "ok:" + std::to_string(kMaxBodyBytes));
      EXPECT_TRUE(r.body == full);
      ASSERT_TRUE(c.send(get("/again")));  // still kept alive
      EXPECT_TRUE(c.read());
    }
  }
}

// Each client meets one deadline: an open connection that sends nothing, a kept-alive one left
// idle after its answer, a body that stops short, a body cut by end of stream, and a header that
// keeps growing.
TEST_F(HttpServerTest, SilentSlowAndCutShortPeersAreDropped) {
  HttpOptions o;
  o.idleTimeout = milliseconds(200);
  o.headerTimeout = milliseconds(300);
  o.bodyTimeout = milliseconds(300);
  start(o);

  Client silent(server_->port());
  EXPECT_TRUE(silent.closedByServer());

  Client kept(server_->port());
  ASSERT_TRUE(kept.send(get("/one")));
  ASSERT_TRUE(kept.read());
  EXPECT_TRUE(kept.closedByServer());

  Client stalledBody(server_->port());
  ASSERT_TRUE(stalledBody.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(stalledBody.closedByServer());

  Client cutBody(server_->port());
  ASSERT_TRUE(cutBody.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  cutBody.shutdownSend();
  EXPECT_TRUE(cutBody.closedByServer());

  // One header byte at a time never completes the header.
  Client trickle(server_->port());
  ASSERT_TRUE(trickle.send("GET /t HTTP/1.1\r\nX-Slow: "));
  bool closed = false;
  // At most 500 rounds of 20 ms, about ten seconds. The 20 ms gaps are shorter than every set
  // time-out, so only a limit on the header as a whole can close this connection.
  for (int i = 0; i < 500 && !closed; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    closed = !trickle.send("a") || trickle.closedNow();
  }
  EXPECT_TRUE(closed);

  EXPECT_EQ(count(), 1u);  // only "/one" reached the handler
}

// The test holds blocker_ before /block arrives and waits until that handler is inside. It then
// shows a second connection is answered while the first handler is stuck. Unlocking lets /block
// finish.
TEST_F(HttpServerTest, BlockedHandlerDoesNotHoldOthers) {
  start();
  std::unique_lock<std::mutex> hold(blocker_);
  Client slow(server_->port());
  ASSERT_TRUE(slow.send(get("/block")));
  entered_.get_future().wait();

  Client quick(server_->port());
  ASSERT_TRUE(quick.send(get("/quick")));
  auto a = quick.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);

  hold.unlock();
  a = slow.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// 300 connections stay open, and each odd-numbered one has sent a partial request line. A new
// request must still be answered within the client's time-out.
TEST_F(HttpServerTest, ManyIdleConnectionsLeaveRoomForAQuickRequest) {
  start();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Client>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 2) idle.back()->send("GET /half");  // half of them mid-header
  }
  Client quick(server_->port());
  ASSERT_TRUE(quick.send(get("/quick")));
  auto a = quick.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// With maxConnections at 3 and three connections kept alive, a fourth is closed without an answer.
// Its send result is ignored, since the server may already have closed. A held connection still
// works afterwards.
TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosed) {
  HttpOptions o;
  o.maxConnections = 3;
  start(o);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(server_->port()));
    ASSERT_TRUE(held.back()->send(get("/held")));
    ASSERT_TRUE(held.back()->read());
  }
  Client extra(server_->port());
  extra.send(get("/extra"));
  EXPECT_TRUE(extra.closedByServer());
  ASSERT_TRUE(held[0]->send(get("/held")));
  EXPECT_TRUE(held[0]->read());
}

// first stays alive for the whole test, so the port stays taken. The message must name the
// operation, the address and the system error text.
TEST(HttpServerListen, PortInUseNamesOperationAndAddress) {
  auto first = HttpServer::listen("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.message();
  const int port = (*first)->port();
  EXPECT_GT(port, 0);
  auto second = HttpServer::listen("127.0.0.1", port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
