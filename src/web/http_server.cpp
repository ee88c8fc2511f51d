// One thread per connection, each with its own io_context and tcp_stream.
// Every read and write is an asynchronous call with a deadline, run to
// completion on that thread's io_context, so a silent or trickling peer is
// cut off (synchronous Asio reads have no time-outs). The handler runs
// synchronously on the connection's thread between the read and the write.
#include "web/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/listen.h"
#include "platform/system.h"
#include "web/encoding.h"
#include "web/envelope.h"
#include "web/http_parse.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 64u << 10;
// A large answer goes out in writes of this size. On a 12 MB pull answer
// 64 KiB writes took about 1.9 times as long as one write of the whole,
// 256 KiB writes about 1.4 times.
constexpr size_t kWriteChunk = 256u << 10;
// After an answer that ends the connection the sending side is shut down and
// whatever the peer still sends is read and dropped for a bounded time, so
// that closing with unread data does not reset the connection before the
// peer has read the answer.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 64u << 20;
constexpr const char* kBadTarget = "请求地址不合法";

struct Conn {
  asio::io_context ioc{1};
  std::optional<beast::tcp_stream> stream;  // set once accepted onto ioc
  beast::flat_buffer buf;
  std::string remote;
  int localPort = 0;
};

struct Shared {
  HttpOptions opts;
  HttpServer::Handler handler;  // set before the first connection starts
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable allDone;
  size_t live = 0;                  // guarded by mu: accepted, thread not yet finished
  std::unordered_set<Conn*> conns;  // guarded by mu: threads that may need closing on stop
};

// Like Go's error texts: "address already in use", not "Address already in use".
// A taken port reads the same on every system (Windows words it otherwise).
std::string reasonText(const error_code& ec) {
  if (ec == asio::error::address_in_use ||
      (platform::kBindDeniedMeansTaken && ec == asio::error::access_denied))
    return "address already in use";
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return hostPort(a.to_string(), ep.port());
}

struct OpResult {
  error_code ec;
  size_t n = 0;
};

// Starts one asynchronous operation and runs the connection's io_context
// until it (and the stream's deadline timer) has finished.
template <class Start>
OpResult runOp(Conn& c, Start&& start) {
  OpResult r;
  bool done = false;
  start([&r, &done](error_code ec, size_t n) {
    r.ec = ec;
    r.n = n;
    done = true;
  });
  c.ioc.restart();
  c.ioc.run();
  if (!done) r.ec = asio::error::operation_aborted;
  return r;
}

// Sends the head, then the body's pieces in order, all within `timeout`.
// Pieces are gathered into one buffer of up to kWriteChunk bytes per write;
// a piece at least that large goes out as it stands, after what was gathered
// before it. A body kept in many small pieces is thus never joined whole.
bool writeAll(Conn& c, std::chrono::milliseconds timeout, std::string_view head,
              std::span<const std::string_view> body) {
  const auto deadline = Clock::now() + timeout;
  size_t bodySize = 0;
  for (std::string_view piece : body) bodySize += piece.size();
  std::string gathered;
  gathered.reserve(head.size() + std::min(bodySize, kWriteChunk));
  gathered += head;
  auto send = [&](std::string_view large) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(gathered),
                                                 asio::buffer(large.data(), large.size())};
    c.stream->expires_at(deadline);
    const bool ok = !runOp(c, [&](auto h) { asio::async_write(*c.stream, bufs, std::move(h)); }).ec;
    gathered.clear();
    return ok;
  };
  for (std::string_view piece : body) {
    if (gathered.size() + piece.size() <= kWriteChunk) {
      gathered += piece;
    } else if (piece.size() >= kWriteChunk) {
      if (!send(piece)) return false;
    } else {
      if (!send({})) return false;
      gathered += piece;
    }
  }
  return gathered.empty() || send({});
}

// Shuts down the sending side and drops what the peer still sends, for a
// bounded time and amount; the socket is closed when the Conn goes away.
void closeGracefully(Conn& c) {
  error_code ec;
  c.stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const auto deadline = Clock::now() + kDrainTime;
  std::vector<char> scratch(kReadChunk);
  size_t drained = c.buf.size();
  c.buf.clear();
  while (drained < kDrainBytes) {
    c.stream->expires_at(deadline);
    OpResult r =
        runOp(c, [&](auto h) { c.stream->async_read_some(asio::buffer(scratch), std::move(h)); });
    if (r.ec) return;
    drained += r.n;
  }
}

bool isTokenChar(unsigned char ch) {
  if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
}

bool isFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    return isTokenChar(static_cast<unsigned char>(ch));
  });
}

// Status line and header block. Framing headers are ours alone: whatever the
// handler set for Content-Length, Transfer-Encoding or Connection is dropped.
std::string answerHead(const ResponseWriter& w, int status, bool bodyAllowed, bool keepAlive,
                       unsigned version) {
  std::string reason(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
  if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown)
    reason = "Unknown";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : w.headers) {
    if (!isFieldName(name) || beast::iequals(name, "Content-Length") ||
        beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection"))
      continue;
    head += name;
    head += ": ";
    for (char ch : value) head += (ch == '\r' || ch == '\n' || ch == '\0') ? ' ' : ch;
    head += "\r\n";
  }
  if (bodyAllowed) head += "Content-Length: " + std::to_string(w.size()) + "\r\n";
  if (!keepAlive)
    head += "Connection: close\r\n";
  else if (version == 10)
    head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

bool sendAnswer(Conn& c, const HttpOptions& o, const ResponseWriter& w, bool isHead, bool keepAlive,
                unsigned version) {
  int status = w.status;
  if (status < 200 || status > 999) status = 500;
  const bool bodyAllowed = status != 204 && status != 304;
  const std::string head = answerHead(w, status, bodyAllowed, keepAlive, version);
  const std::string_view own = w.body;
  std::span<const std::string_view> body;
  if (bodyAllowed && !isHead)
    body = w.sharedBody ? std::span<const std::string_view>(w.sharedBody->pieces)
                        : std::span<const std::string_view>(&own, 1);
  return writeAll(c, o.writeTimeout, head, body);
}

// A request whose head cannot be parsed gets a short plain answer before
// the connection is closed.
void answerMalformed(Conn& c, const HttpOptions& o, const error_code& ec) {
  const bool tooBig = ec == http::error::header_limit;
  const std::string body = tooBig ? "431 Request Header Fields Too Large" : "400 Bad Request";
  const std::string head = "HTTP/1.1 " + body +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  const std::string_view bodyView = body;
  if (writeAll(c, o.writeTimeout, head, {&bodyView, 1})) closeGracefully(c);
}

bool isHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// The peer went away or ran out of time: there is nobody left to answer.
bool isCutShort(const error_code& ec) {
  return !isHttpError(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message;
}

void serveConnection(Shared& sh, Conn& c) {
  const HttpOptions& o = sh.opts;
  auto headerDeadline = Clock::now() + o.headerTimeout;
  bool first = true;
  for (;;) {
    if (sh.stopping) return;
    if (c.buf.size() == 0) {
      // A new connection gets headerTimeout from accept to complete header;
      // a kept-alive one idleTimeout for the first byte, then headerTimeout.
      c.stream->expires_at(first ? headerDeadline : Clock::now() + o.idleTimeout);
      OpResult r = runOp(
          c, [&](auto h) { c.stream->async_read_some(c.buf.prepare(kReadChunk), std::move(h)); });
      if (r.ec) return;
      c.buf.commit(r.n);
    }
    if (!first) headerDeadline = Clock::now() + o.headerTimeout;
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // a declared length is checked below, not by the parser
    c.stream->expires_at(headerDeadline);
    OpResult hr =
        runOp(c, [&](auto h) { http::async_read_header(*c.stream, c.buf, parser, std::move(h)); });
    if (hr.ec) {
      if (!isCutShort(hr.ec)) answerMalformed(c, o, hr.ec);
      return;
    }

    auto& msg = parser.get();
    const unsigned version = msg.version();
    const bool isHead = msg.method_string() == "HEAD";
    bool keepAlive = msg.keep_alive();
    Request req;
    req.method = std::string(msg.method_string());
    req.remoteAddr = c.remote;
    req.localPort = c.localPort;
    const beast::string_view target = msg.target();
    if (!setRequestTarget(req, std::string_view(target.data(), target.size()))) {
      ResponseWriter w;
      writeError(w, 400, kBadTarget);
      if (sendAnswer(c, o, w, isHead, false, version)) closeGracefully(c);
      return;
    }
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    if (!parser.is_done()) {
      const auto declared = parser.content_length();
      if (declared && *declared > kMaxBodyBytes) {
        req.bodyTooLarge = true;  // not read at all, and no 100 Continue
      } else {
        if (version >= 11 && beast::iequals(msg[http::field::expect], "100-continue")) {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!writeAll(c, o.writeTimeout, kContinue, {})) return;
        }
        parser.body_limit(kMaxBodyBytes);
        c.stream->expires_after(o.bodyTimeout);
        OpResult br =
            runOp(c, [&](auto h) { http::async_read(*c.stream, c.buf, parser, std::move(h)); });
        if (br.ec == http::error::body_limit)
          req.bodyTooLarge = true;
        else if (br.ec && isCutShort(br.ec))
          return;
        else if (br.ec)
          req.bodyBroken = true;  // malformed chunk framing
      }
    }
    if (req.bodyTooLarge || req.bodyBroken) {
      keepAlive = false;
      std::string().swap(msg.body());
    } else {
      const beast::string_view coding = msg[http::field::content_encoding];
      setRequestBody(req, std::move(msg.body()), std::string_view(coding.data(), coding.size()),
                     keepAlive);
    }

    ResponseWriter w;
    try {
      sh.handler(w, req);
    } catch (const std::exception& e) {
      w.reset();
      writeInternal(w, e.what());
    } catch (...) {
      w.reset();
      writeInternal(w, "unknown exception");
    }
    if (sh.stopping) keepAlive = false;
    if (!sendAnswer(c, o, w, isHead, keepAlive, version)) return;
    if (!keepAlive) return closeGracefully(c);
  }
}

void connectionThread(std::shared_ptr<Shared> sh, std::unique_ptr<Conn> c) {
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    sh->conns.insert(c.get());
  }
  // stop() sets the flag before it walks conns, so a thread registered after
  // that walk sees the flag here.
  if (!sh->stopping) {
    try {
      serveConnection(*sh, *c);
    } catch (...) {
      // Out of memory or the like: drop this connection, keep the server.
    }
  }
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    sh->conns.erase(c.get());
  }
  c.reset();
  std::lock_guard<std::mutex> lk(sh->mu);
  if (--sh->live == 0) sh->allDone.notify_all();
}

bool isTemporaryAcceptError(const error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         platform::isTemporaryAcceptError(ec.value());
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds retryDelay{0};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::string addrText;
  int port = 0;
  std::atomic<bool> serving{false};
  Status failure;

  void acceptNext() {
    if (shared->stopping) return;
    auto conn = std::make_unique<Conn>();
    asio::io_context& target = conn->ioc;
    acceptor.async_accept(target,
                          [this, c = std::move(conn)](error_code ec, tcp::socket s) mutable {
                            onAccept(ec, std::move(s), std::move(c));
                          });
  }

  void onAccept(const error_code& ec, tcp::socket s, std::unique_ptr<Conn> c) {
    if (shared->stopping) return;
    if (ec) {
      if (!isTemporaryAcceptError(ec)) {
        failure = Status::Error("accept tcp " + addrText + ": " + reasonText(ec));
        return;
      }
      // Out of descriptors and the like: back off as the condition may pass.
      retryDelay = std::min(std::max(retryDelay * 2, std::chrono::milliseconds(5)),
                            std::chrono::milliseconds(1000));
      retry.expires_after(retryDelay);
      retry.async_wait([this](const error_code& e) {
        if (!e) acceptNext();
      });
      return;
    }
    retryDelay = std::chrono::milliseconds(0);
    startConnection(std::move(s), std::move(c));
    acceptNext();
  }

  void startConnection(tcp::socket s, std::unique_ptr<Conn> c) {
    {
      std::lock_guard<std::mutex> lk(shared->mu);
      if (shared->live >= shared->opts.maxConnections) return;  // s closes here
      ++shared->live;
    }
    error_code ec;
    tcp::endpoint peer = s.remote_endpoint(ec);
    c->remote = ec ? std::string() : endpointText(peer);
    tcp::endpoint local = s.local_endpoint(ec);
    c->localPort = ec ? 0 : local.port();
    c->stream.emplace(std::move(s));
    try {
      std::thread(connectionThread, shared, std::move(c)).detach();
    } catch (...) {
      // The thread could not start; its arguments (the connection) are gone.
      std::lock_guard<std::mutex> lk(shared->mu);
      if (--shared->live == 0) shared->allDone.notify_all();
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& host, int port,
                                                       HttpOptions opts) {
  if (port < 0 || port > 65535)
    return Status::Error("listen tcp: address " + std::to_string(port) + ": invalid port");
  // Each connection may hold a socket, an epoll descriptor, an eventfd and a
  // timerfd; the usual soft limit of 1024 descriptors would cap the server far
  // below maxConnections.
  platform::raiseOpenFileLimit();
  auto impl = std::make_unique<Impl>();
  impl->shared->opts = opts;
  if (impl->shared->opts.maxConnections == 0) impl->shared->opts.maxConnections = 1;
  impl->addrText = hostPort(host, port);

  error_code ec;
  asio::ip::address addr;
  if (host.empty()) {
    addr = asio::ip::address_v4::any();
  } else {
    addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl->ioc);
      auto found = resolver.resolve(host, std::to_string(port), ec);
      if (ec || found.empty())
        return Status::Error("listen tcp " + impl->addrText + ": lookup " + host + ": " +
                             (ec ? reasonText(ec) : std::string("no such host")));
      addr = found.begin()->endpoint().address();
    }
  }
  const tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto fail = [&](const char* op) {
    return Status::Error("listen tcp " + impl->addrText + ": " + op + ": " + reasonText(ec));
  };
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  if (platform::kListenerReusesAddress) {
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail("setsockopt");
  }
  impl->acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  const tcp::endpoint bound = impl->acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");
  impl->port = bound.port();
  impl->addrText = hostPort(host, impl->port);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::port() const {
  return impl_->port;
}

Status HttpServer::serve(Handler handler) {
  Impl& im = *impl_;
  if (im.serving.exchange(true)) return Status::Error("serve: already called");
  im.shared->handler = std::move(handler);
  im.acceptNext();
  im.ioc.run();  // until stop() closes the acceptor or accepting fails for good
  return im.failure;
}

void HttpServer::stop() {
  Impl& im = *impl_;
  im.shared->stopping = true;
  asio::post(im.ioc, [&im] {
    error_code ec;
    im.acceptor.close(ec);
    im.retry.cancel();
  });
  std::lock_guard<std::mutex> lk(im.shared->mu);
  for (Conn* c : im.shared->conns) {
    // Runs on the connection's own thread, at its next wait.
    asio::post(c->ioc, [c] {
      if (c->stream) c->stream->close();
    });
  }
}

HttpServer::~HttpServer() {
  stop();
  std::unique_lock<std::mutex> lk(impl_->shared->mu);
  impl_->shared->allDone.wait(lk, [this] { return impl_->shared->live == 0; });
}
