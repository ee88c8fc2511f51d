// The HTTP client side of the cloud account service. Every call is one POST
// of a JSON object with Content-Type application/json, limited to 5 seconds
// for the whole exchange, following no redirects, checking certificates on
// https, and reading at most 1 MiB of the answer (a longer answer is cut
// there and so fails to parse). The pool secret travels only in its header:
// it is never part of an error text.
//
// initCloudClient must run once on the start-up thread before any request
// thread can call out; calling it again does nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "platform/status.h"
#include "store/environment.h"

inline constexpr size_t kCloudMaxAnswerBytes = 1u << 20;  // 1 MiB
inline constexpr long kCloudTimeoutMs = 5000;

void initCloudClient();

// One call's outcome. `error` is set on a transport failure or time-out and
// when the answer is not a JSON object ("云端响应不是合法 JSON"); `status` is
// kept whenever the service sent one, and `body` is the answer object only
// when there is no error.
struct CloudReply {
  int status = 0;
  Json body;
  Status error;
};

// Posts `body` (text members) to env.base + path with the pool headers
// X-ZN-Pool-Id and X-ZN-Pool-Secret.
CloudReply cloudPost(const cloudEnv& env, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& body);

// What the introspection endpoint says about an account token. `vouched` only
// for status 200 with `ok` true and a non-blank `school_id`; the texts are
// then trimmed of surrounding white space. `error` on a transport failure, an
// answer that is not JSON or a member of the wrong type.
struct IntrospectResult {
  std::string schoolID, userName, role;
  bool vouched = false;
  Status error;
};

// Posts {"token": token} to the whole address `url`, without pool headers.
IntrospectResult accountIntrospect(const std::string& url, const std::string& token);
