// The transport under the cloud account client: one HTTP POST, nothing more.
// What is sent, the limits and how errors are shown are the caller's rules;
// this layer only promises to keep them:
//   - only http and https addresses; no redirect is followed; certificates
//     are checked on https;
//   - the headers sent are the given ones plus those HTTP itself needs (Host,
//     Content-Length); no automatic "Expect: 100-continue";
//   - the whole exchange ends after `timeoutMs`, without signals, so calls may
//     run on many threads at once;
//   - at most `maxAnswerBytes` of the answer are kept; the transfer stops
//     there and `cut` says so (that is not an error).
//
// initHttpClient must run once on the start-up thread before other threads
// call httpPost; calling it again does nothing. httpPost is thread-safe.
//
// One half per system: http_client_posix.cpp (libcurl) and, on Windows,
// http_client_windows.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace platform {

struct HttpPost {
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  long timeoutMs = 0;
  size_t maxAnswerBytes = 0;
};

// `status` is kept whenever the peer sent one, even when `error` is set.
// `error` carries the system's reason for a transport failure or time-out, as
// "<reason>" or "<reason>（<detail>）"; it may name the address.
struct HttpAnswer {
  int status = 0;
  std::string body;
  bool cut = false;
  Status error;
};

void initHttpClient();
HttpAnswer httpPost(const HttpPost& request);

}  // namespace platform
