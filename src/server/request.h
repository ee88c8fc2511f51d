// The request and answer as handlers see them: plain values, independent of
// the HTTP library. The connection layer fills a Request (path already
// decoded, body already read within the size limit) and sends whatever the
// handler put into the ResponseWriter once the handler returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr size_t kMaxBodyBytes = 16u << 20;  // 16 MiB; exactly this much is accepted

struct Request {
  std::string method;
  std::string path;                                          // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  bool bodyTooLarge = false;  // the body went over kMaxBodyBytes
  bool bodyBroken = false;    // the body could not be read completely
  std::string remoteAddr;     // "host:port" of the peer
  int localPort = 0;          // the port the peer connected to

  // First value of a header (name without regard to case), or empty.
  std::string header(std::string_view name) const;
  // First value of a query parameter, or empty.
  std::string queryValue(std::string_view name) const;
};

// An answer body kept by a cache and shared by every request that sends it:
// pieces of memory sent one after the other. The pieces may point into bytes
// held elsewhere (the pool's row encodings) rather than copy them; `holds`
// keeps whatever they point into alive for as long as the body is.
struct BodyPieces {
  std::vector<std::string_view> pieces;
  size_t size = 0;  // of all pieces together
  std::shared_ptr<const void> holds;

  std::string joined() const;
};
// A body of one piece that owns its bytes.
std::shared_ptr<const BodyPieces> bodyOf(std::string bytes);

struct ResponseWriter {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set it is sent instead of `body`.
  std::shared_ptr<const BodyPieces> sharedBody;
  bool written = false;  // a handler has answered

  // The bytes to send, in one string.
  std::string bytes() const { return sharedBody ? sharedBody->joined() : body; }
  size_t size() const { return sharedBody ? sharedBody->size : body.size(); }

  // Sets a header, replacing an earlier value of the same name.
  void setHeader(std::string_view name, std::string_view value);
  // Drops an answer begun earlier, keeping the headers (used by the 500 catch).
  void reset() {
    body.clear();
    sharedBody.reset();
    written = false;
  }
};
