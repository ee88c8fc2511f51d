// The JSON envelope every answer uses, and the two operations every handler
// uses for bodies: readBody and writeJSON.
#pragma once

#include <string>

#include "json/json.h"
#include "platform/status.h"
#include "server/request.h"
#include "server/ticket.h"

inline constexpr const char* kBadBody = "请求体必须是有效 JSON（且不超过 16MB）";
inline constexpr const char* kInternalPrefix = "服务内部错误：";

// Writes v (compact, sorted members) as the whole answer.
void writeJSON(ResponseWriter& w, int status, const Json& v);
// Writes an already encoded JSON body.
void writeJSONBytes(ResponseWriter& w, int status, std::string body);
struct CachedAnswer;
// Writes a cached 200 answer: with its strong ETag and Vary: Accept-Encoding;
// 304 without a body when If-None-Match names that tag; the gzip form (made
// here once per answer) when the request accepts gzip.
void writeCachedJSON(ResponseWriter& w, const Request& r, const CachedAnswer& a);
// {"error":msg,"ok":false}
void writeError(ResponseWriter& w, int status, const std::string& msg);
inline void writeError(ResponseWriter& w, const httpError& e) {
  writeError(w, e.status, e.msg);
}
// 500 "服务内部错误：" + text
inline void writeInternal(ResponseWriter& w, const std::string& text) {
  writeError(w, 500, kInternalPrefix + text);
}

// The request body as a JSON object (an empty object is fine), or the error
// kBadBody for a body that is over the limit, broken, or not an object.
Result<Json> readBody(const Request& r);
