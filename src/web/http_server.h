// The HTTP/1.1 transport under the router: a bound listener and one thread
// per connection. Each connection reads a request (header and body with their
// own deadlines, the body within kMaxBodyBytes), hands a filled Request to the
// handler on its own thread and sends back what the handler wrote into the
// ResponseWriter. A slow or blocked handler holds only its own connection.
// Over-limit bodies are not kept in memory: the handler sees bodyTooLarge,
// its answer is sent and the connection is then closed. Nothing is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/status.h"
#include "server/request.h"

struct HttpOptions {
  size_t maxConnections = 1024;                  // connections beyond are closed at once
  std::chrono::milliseconds idleTimeout{60000};  // kept-alive connection: wait for the next request
  std::chrono::milliseconds headerTimeout{15000};  // first byte (or accept) to complete header
  std::chrono::milliseconds bodyTimeout{120000};   // whole body
  std::chrono::milliseconds writeTimeout{60000};   // whole answer
};

class HttpServer {
 public:
  using Handler = std::function<void(ResponseWriter&, const Request&)>;

  // Binds and listens on host:port (port 0 picks a free one) with
  // SO_REUSEADDR. The error text names the operation, the address and the
  // reason: "listen tcp 0.0.0.0:8946: bind: address already in use".
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& host, int port,
                                                    HttpOptions opts = {});

  // The bound port.
  int port() const;

  // Accepts and serves until stop() or a listener failure; returns that
  // failure, or OK after stop(). Call at most once.
  Status serve(Handler handler);

  // Makes serve() return and closes the live connections once their
  // handlers have returned. Safe from any thread.
  void stop();

  // Stops and waits for every connection thread to finish; serve() must
  // have returned (or never been called) by then.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
