// One HTTP/1.1 request from bytes, apart from any socket: the same parser,
// limits and target decoding the connection code uses, as a plain function
// that tests and fuzzers can call on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/request.h"

inline constexpr uint32_t kMaxHeaderBytes = 1u << 20;

struct ParsedRequest {
  enum class Outcome {
    kComplete,        // `request` holds the request; `used` bytes made it
    kIncomplete,      // the bytes end before the request does
    kMalformed,       // the head is not HTTP/1.x: answered 400, connection closed
    kHeaderTooLarge,  // the head is over kMaxHeaderBytes: answered 431
    kBadTarget,       // the target does not decode: answered with a JSON 400
  };
  Outcome outcome = Outcome::kIncomplete;
  Request request;  // method, path, query and headers from kBadTarget on
  unsigned version = 11;
  bool keepAlive = false;
  size_t used = 0;
};

// Reads the first request in `bytes`. A declared body over kMaxBodyBytes is
// not read (bodyTooLarge, `used` ends after the head); broken chunk framing
// sets bodyBroken, and so does a gzip-coded body that does not unpack. Only
// the latter leaves the connection open.
ParsedRequest parseRequest(std::string_view bytes);

// Sets req.body from the body as received: unpacked when the request says it
// is gzip-coded, and within kMaxBodyBytes either way (the limit holds for what
// the handler reads, not for the bytes on the wire). Unpacking that would go
// over the limit sets bodyTooLarge and ends the connection; gzip data that
// does not unpack sets bodyBroken.
void setRequestBody(Request& req, std::string wireBody, std::string_view contentEncoding,
                    bool& keepAlive);

// Sets the decoded path and query of an origin-form target ("/a%20b?x=1").
// False when the target is not one.
bool setRequestTarget(Request& req, std::string_view target);
