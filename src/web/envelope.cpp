#include "web/envelope.h"

#include "json/json.h"

void writeJSONBytes(ResponseWriter& w, int status, std::string body) {
  w.status = status;
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.body = std::move(body);
  w.written = true;
}

void writeJSON(ResponseWriter& w, int status, const Json& v) {
  writeJSONBytes(w, status, json::dump(v));
}

void writeError(ResponseWriter& w, int status, const std::string& msg) {
  std::string body = "{\"error\":";
  json::writeString(body, msg);
  body.append(",\"ok\":false}");
  writeJSONBytes(w, status, std::move(body));
}

Result<Json> readBody(const Request& r) {
  if (r.bodyTooLarge || r.bodyBroken) return Status::Error(kBadBody);
  auto v = json::parse(r.body);
  if (!v.ok() || !v->is_object()) return Status::Error(kBadBody);
  return std::move(*v);
}
