/*
 * Writes JSON answers into a ResponseWriter: plain bodies, error objects, and cached answers
 * served as shared bodies with a tag per coding and a gzip form made on first need; readBody
 * accepts only a body that parses as a JSON object.
 */
#include "web/envelope.h"

#include "json/json.h"
#include "server/server.h"
#include "web/encoding.h"

void writeJSONBytes(ResponseWriter& w, int status, std::string body) {
  w.status = status;
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.body = std::move(body);
  w.written = true;
}

void writeCachedJSON(ResponseWriter& w, const Request& r, const CachedAnswer& a) {
  const bool gzip = acceptsGzip(r.header("Accept-Encoding"));
  // Each coding is its own representation with its own tag.
  const std::string etag = gzip ? a.etag.substr(0, a.etag.size() - 1) + "-gzip\"" : a.etag;
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.setHeader("ETag", etag);
  w.setHeader("Vary", "Accept-Encoding");
  w.written = true;
  w.body.clear();
  w.sharedBody.reset();
  // The match uses the chosen coding's tag, so a cached plain copy does not satisfy a gzip
  // request; a 304 keeps the headers and sends no body.
  if (etagMatches(r.header("If-None-Match"), etag)) {
    w.status = 304;
    return;
  }
  w.status = 200;
  if (!gzip) {
    w.sharedBody = a.body;
    return;
  }
  // call_once compresses the cached pieces at most once per answer; concurrent gzip requests wait
  // for that run and later ones reuse a.gzipped.
  std::call_once(a.gzipOnce, [&a] { a.gzipped = bodyOf(gzipCompress(a.body->pieces)); });
  w.setHeader("Content-Encoding", "gzip");
  w.sharedBody = a.gzipped;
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
  // Oversized or broken bodies are refused before parsing, with the same error as a body that is
  // not an object.
  if (r.bodyTooLarge || r.bodyBroken) return Status::Error(kBadBody);
  auto v = json::parse(r.body);
  if (!v.ok() || !v->is_object()) return Status::Error(kBadBody);
  return std::move(*v);
}
