/*
 * Parses one HTTP request from a byte buffer with a single Beast parser in two passes: the head
 * with no body limit, then the body under kMaxBodyBytes once the declared length has been checked.
 * The target is decoded into path and query, the headers are copied in order, and a gzip-coded
 * body is unpacked through setRequestBody. The result carries the outcome, keepAlive and how many
 * bytes the request took.
 */
#include "web/http_parse.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "web/encoding.h"

namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using Outcome = ParsedRequest::Outcome;

namespace {

// Feeds bytes[pos..] to the parser until it stops asking for more: done, an
// error, or (not eager) the end of the head. need_more at the end of the
// bytes is left in ec for the caller.
void feed(http::request_parser<http::string_body>& p, std::string_view bytes, size_t& pos,
          error_code& ec) {
  while (pos < bytes.size() && !p.is_done()) {
    const size_t n = p.put(boost::asio::buffer(bytes.data() + pos, bytes.size() - pos), ec);
    pos += n;
    if (ec) return;
    // Non-eager put stops after the head, so returning here lets parseRequest check Content-Length
    // before any body bytes are taken.
    if (!p.eager() && p.is_header_done()) return;
    // Nothing taken and no error means the parser needs more than the remaining bytes, such as a
    // partial line.
    if (n == 0) {
      ec = http::error::need_more;
      return;
    }
  }
  // The bytes ran out before the parser finished, or before the head ended in non-eager mode, so
  // need_more makes the caller report kIncomplete.
  if (!p.is_done() && !(!p.eager() && p.is_header_done())) ec = http::error::need_more;
}

bool isGzipCoded(std::string_view coding) {
  // The comparison ignores case, so "GZIP" counts too.
  return boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip");
}

}  // namespace

void setRequestBody(Request& req, std::string wireBody, std::string_view contentEncoding,
                    bool& keepAlive) {
  if (!isGzipCoded(contentEncoding)) {
    req.body = std::move(wireBody);
    return;
  }
  // gunzip caps the output, so the limit applies to the inflated size: a 1 KiB wire body that
  // expands past kMaxBodyBytes gives kTooLarge.
  switch (gunzip(wireBody, kMaxBodyBytes, req.body)) {
    case Inflated::kOk:
      break;
    case Inflated::kTooLarge:
      req.body.clear();
      req.bodyTooLarge = true;
      // Only the over-limit case closes the connection; broken gzip leaves keepAlive as it was.
      keepAlive = false;
      break;
    case Inflated::kBroken:
      req.body.clear();
      req.bodyBroken = true;
      break;
  }
}

bool setRequestTarget(Request& req, std::string_view target) {
  // Origin form must start with "/": absolute-form or "*" targets fail here and become kBadTarget.
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return false;
  req.path = url->path();
  req.query.clear();
  if (!url->has_query()) return true;
  // Space-as-plus decoding turns "q=a+b" into the value "a b"; repeated keys are all kept in
  // order.
  for (const auto& p : url->params(boost::urls::encoding_opts(true, false, false))) {
    if (p.key.empty() && !p.has_value) continue;  // an empty "&&" segment
    req.query.emplace_back(p.key, p.value);
  }
  return true;
}

ParsedRequest parseRequest(std::string_view bytes) {
  ParsedRequest out;
  http::request_parser<http::string_body> p;
  p.header_limit(kMaxHeaderBytes);
  // Without this the parser could reject a large Content-Length itself, before bodyTooLarge is set
  // below.
  p.body_limit(boost::none);  // a declared length is checked below
  p.eager(false);
  size_t pos = 0;
  error_code ec;
  feed(p, bytes, pos, ec);
  // outcome stays kIncomplete and used stays 0.
  if (ec == http::error::need_more) return out;
  if (ec) {
    // Only header_limit maps to kHeaderTooLarge; every other parse error counts as malformed.
    out.outcome = ec == http::error::header_limit ? Outcome::kHeaderTooLarge : Outcome::kMalformed;
    return out;
  }

  auto& msg = p.get();
  Request& req = out.request;
  out.version = msg.version();
  out.keepAlive = msg.keep_alive();
  req.method = std::string(msg.method_string());
  for (const auto& f : msg)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  const auto target = msg.target();
  if (!setRequestTarget(req, std::string_view(target.data(), target.size()))) {
    out.outcome = Outcome::kBadTarget;
    out.keepAlive = false;
    return out;
  }

  // A parser already done after the head has no body to read.
  if (!p.is_done()) {
    const auto declared = p.content_length();
    // An over-limit declared body is never consumed, so pos and used end after the head. A chunked
    // body has no declared length and is stopped by body_limit during the second feed.
    if (declared && *declared > kMaxBodyBytes) {
      req.bodyTooLarge = true;
    } else {
      p.body_limit(kMaxBodyBytes);
      p.eager(true);
      feed(p, bytes, pos, ec);
      // A body cut short leaves the outcome kIncomplete, though request fields are already filled.
      if (ec == http::error::need_more) return out;
      if (ec == http::error::body_limit)
        req.bodyTooLarge = true;
      else if (ec)
        req.bodyBroken = true;
    }
  }
  // Either flag ends the connection and leaves req.body empty.
  if (req.bodyTooLarge || req.bodyBroken) {
    out.keepAlive = false;
  } else {
    const auto coding = msg[http::field::content_encoding];
    setRequestBody(req, std::move(msg.body()), std::string_view(coding.data(), coding.size()),
                   out.keepAlive);
  }
  out.outcome = Outcome::kComplete;
  // Bytes past used belong to the next request on the connection.
  out.used = pos;
  return out;
}
