/*
 * Checks parseRequest, which takes the bytes received so far and reports whether they hold a whole
 * request. For a whole request it also gives the bytes used, the decoded request and the
 * keep-alive choice. Cases cover Content-Length, chunked and bodiless framing, bytes left for a
 * following request, and the outcomes for partial, malformed, oversized and undecodable input. A
 * second test checks how the target is decoded and how headers are looked up.
 */
#include "web/http_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Outcome = ParsedRequest::Outcome;

TEST(ParseRequest, OutcomeAndFraming) {
  // A header value of kMaxHeaderBytes on its own puts the head over the limit.
  const std::string big(kMaxHeaderBytes, 'a');
  struct Case {
    std::string bytes;
    Outcome outcome;
    size_t used;  // for kComplete
    std::string body;
    bool keepAlive, tooLarge, broken;
  };
  // used counts only the first request: 17+9+2 = 28 bytes for GET /a, leaving GET /b unread. With
  // Content-Length 3, 18+19+2+3 = 42 and the fourth body byte is left. An over-limit length or bad
  // chunking still completes with the head consumed, but it flags the body and ends keep-alive.
  // HTTP/1.0 also ends keep-alive.
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b", Outcome::kComplete, 28, "", true, false, false},
      {"GET /a HTTP/1.0\r\n\r\n", Outcome::kComplete, 19, "", false, false, false},
      {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcd", Outcome::kComplete, 42, "abc", true,
       false, false},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       Outcome::kComplete, 66, "abc", true, false, false},
      {"POST /p HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", Outcome::kComplete, 46, "", false,
       true, false},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Outcome::kComplete, 48, "",
       false, false, true},
      {"POST /p HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       Outcome::kComplete, 66, "", true, false, true},
      {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", Outcome::kIncomplete, 0, "", false, false,
       false},
      {"GET /a HTTP/1.1\r\nHost: x\r\n", Outcome::kIncomplete, 0, "", false, false, false},
      {"", Outcome::kIncomplete, 0, "", false, false, false},
      {"GET /a HTTP/9\r\n\r\n", Outcome::kMalformed, 0, "", false, false, false},
      {"GET /a HTTP/1.1\r\nBad Name: x\r\n\r\n", Outcome::kMalformed, 0, "", false, false, false},
      {"GET /a HTTP/1.1\r\nX: " + big + "\r\n\r\n", Outcome::kHeaderTooLarge, 0, "", false, false,
       false},
      {"GET /a%zz HTTP/1.1\r\n\r\n", Outcome::kBadTarget, 0, "", false, false, false},
      {"GET a HTTP/1.1\r\n\r\n", Outcome::kBadTarget, 0, "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 80));
    const ParsedRequest p = parseRequest(c.bytes);
    ASSERT_EQ(p.outcome, c.outcome);
    // Only complete parses carry framing to check.
    if (c.outcome != Outcome::kComplete) continue;
    EXPECT_EQ(p.used, c.used);
    EXPECT_EQ(p.request.body, c.body);
    EXPECT_EQ(p.keepAlive, c.keepAlive);
    EXPECT_EQ(p.request.bodyTooLarge, c.tooLarge);
    EXPECT_EQ(p.request.bodyBroken, c.broken);
  }
}

TEST(ParseRequest, DecodesTargetAndKeepsHeadersInOrder) {
  // %2F becomes a slash in the path and + becomes a space only in the query. The empty pair
  // between && is dropped, a key without = gets an empty value, and repeated keys keep their
  // order.
  const ParsedRequest p = parseRequest(
      "POST /share/a%2Fb%20c?x=1&y=a+b%2Bc&&w&x=%E4%B8%AD HTTP/1.1\r\n"
      "X-ZN-Share-Token:  t1 \r\nx-zn-share-token: t2\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(p.outcome, Outcome::kComplete);
  EXPECT_EQ(p.request.method, "POST");
  EXPECT_EQ(p.request.path, "/share/a/b c");
  const std::vector<std::pair<std::string, std::string>> query = {
      {"x", "1"}, {"y", "a b+c"}, {"w", ""}, {"x", "中"}};
  EXPECT_EQ(p.request.query, query);
  // Header names match without regard to case, the first duplicate wins, and surrounding spaces
  // are trimmed from values.
  EXPECT_EQ(p.request.header("X-ZN-SHARE-TOKEN"), "t1");
  ASSERT_EQ(p.request.headers.size(), 3u);
  EXPECT_EQ(p.request.headers[1].second, "t2");
}

}  // namespace
