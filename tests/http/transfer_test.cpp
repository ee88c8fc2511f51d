// Entity tags, 304 answers and gzip in both directions, through the real
// binary.
#include <gtest/gtest.h>

#include "harness.h"
#include "web/encoding.h"

using namespace harness;

namespace {

// Checks how pull answers travel through a running server. Each answer carries an entity tag that
// If-None-Match revalidates with a 304. Tags differ by module choice and by encoding, and they
// change when the pool changes. Gzip is used only when the client accepts it, large answers arrive
// whole, and gzipped request bodies are inflated within a 16 MiB limit. The fixture starts a
// first-run server, joins one teacher, and sends hand-built requests so that the exact headers
// stay under the test's control.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>(tree, firstRunOptions());
    ASSERT_TRUE(server->ready()) << server->err();
    zhang = joinAs(*server, "张老师");
  }
  // Each header in extraHeaders must end in CRLF. The final CRLF added here closes the header
  // block, and every request carries 张老师's ticket.
  HttpReply pull(const std::string& extraHeaders, const std::string& target = "/share/pull") {
    return rawRequest(server->port(), "GET " + target +
                                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                          "X-ZN-Share-Token: " +
                                          zhang + "\r\n" + extraHeaders + "\r\n");
  }
  // Content-Length is the size of the compressed bytes as sent, not of the inflated body.
  HttpReply postGzip(const std::string& path, const std::string& packed) {
    return rawRequest(server->port(), "POST " + path +
                                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                          "Content-Encoding: gzip\r\nX-ZN-Share-Token: " +
                                          zhang + "\r\nContent-Length: " +
                                          std::to_string(packed.size()) + "\r\n\r\n" + packed);
  }
  static std::string pushBody(const std::string& name) {
    return json::dump(
        Json{{"module", "fitness"},
             {"payload",
              {{"batch_label", "一批"}, {"rows", {{{"name", name}, {"class_text", "1班"}}}}}}});
  }
  TempTree tree;
  std::unique_ptr<Server> server;
  std::string zhang;
};

TEST_F(TransferTest, PullAnswersCarryTagsAndRevalidate) {
  HttpReply first = pull("");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("etag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(first.header("vary"), "Accept-Encoding");
  EXPECT_EQ(first.header("content-encoding"), "");
  EXPECT_EQ(first.header("cache-control"), "no-store");

  HttpReply again = pull("");
  EXPECT_EQ(again.body, first.body);  // the same answer until the pool changes
  EXPECT_EQ(again.header("etag"), tag);

  // A list of tags matches when any one entry does. The 304 repeats the tag but has no body.
  HttpReply unchanged = pull("If-None-Match: \"nope\", " + tag + "\r\n");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(unchanged.header("etag"), tag);

  // Each module choice is its own answer with its own tag.
  HttpReply fitness = pull("If-None-Match: " + tag + "\r\n", "/share/pull?module=fitness");
  EXPECT_EQ(fitness.status, 200);
  EXPECT_NE(fitness.header("etag"), tag);

  ASSERT_EQ(server->postRaw("/share/push", pushBody("甲"), zhang).status, 200);
  // The push changed the pool, so the old tag no longer matches.
  HttpReply changed = pull("If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("etag"), tag);
  EXPECT_NE(changed.body.find("\"name\":\"甲\""), std::string::npos);
  // A refused ticket is refused before any tag is looked at.
  HttpReply refused = rawRequest(server->port(),
                                 "GET /share/pull HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                 "If-None-Match: *\r\n\r\n");
  EXPECT_EQ(refused.status, 401);
}

// An answer many times the size of one write comes through whole, plain and
// gzipped, tagged as its bytes.
TEST_F(TransferTest, LargePullComesThroughWhole) {
  Json rows = Json::array();
  // Score names with quotes and angle brackets force escaping in every row, and 800 rows push the
  // answer past 200 KiB.
  for (int i = 0; i < 800; ++i)
    rows.push_back({{"name", "学生" + std::to_string(i)},
                    {"class_text", std::to_string(i % 9) + "班"},
                    {"scores", {{"平时\"引号\"", i}, {"技能<" + std::to_string(i) + ">", 80}}}});
  const std::string push =
      json::dump(Json{{"module", "final"}, {"payload", {{"batch_label", "大批"}, {"rows", rows}}}});
  ASSERT_EQ(server->postRaw("/share/push", push, zhang).status, 200);

  HttpReply plain = pull("");
  ASSERT_EQ(plain.status, 200);
  ASSERT_GT(plain.body.size(), 200u << 10);
  // The tag is computed from the body bytes, so it equals etagOf of the plain body.
  EXPECT_EQ(plain.header("etag"), etagOf(plain.body));
  const Json answer = plain.json();
  const Json& list = answer["modules"]["final"]["by_uploader"][0]["rows"];
  ASSERT_EQ(list.size(), rows.size());
  // Rows come back in upload order, each exactly as sent.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(list[i]["row"], rows[i]) << i;

  HttpReply packed = pull("Accept-Encoding: gzip\r\n");
  ASSERT_EQ(packed.header("content-encoding"), "gzip");
  std::string unpacked;
  // 16u << 20 caps the inflated output at 16 MiB.
  ASSERT_EQ(gunzip(packed.body, 16u << 20, unpacked), Inflated::kOk);
  EXPECT_TRUE(unpacked == plain.body);
}

TEST_F(TransferTest, PullIsGzippedWhenAccepted) {
  ASSERT_EQ(server->postRaw("/share/push", pushBody("乙"), zhang).status, 200);
  HttpReply plain = pull("");
  // br is not supported, so gzip is chosen even at its lower q of 0.8.
  HttpReply packed = pull("Accept-Encoding: br, gzip;q=0.8\r\n");
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("content-encoding"), "gzip");
  EXPECT_EQ(packed.header("vary"), "Accept-Encoding");
  std::string unpacked;
  ASSERT_EQ(gunzip(packed.body, 1u << 20, unpacked), Inflated::kOk);
  EXPECT_EQ(unpacked, plain.body);
  const std::string tag = packed.header("etag");
  // Different bytes get a different tag.
  EXPECT_NE(tag, plain.header("etag"));

  EXPECT_EQ(pull("Accept-Encoding: gzip\r\nIf-None-Match: " + tag + "\r\n").status, 304);
  // The gzip tag does not stand for the plain answer.
  EXPECT_EQ(pull("If-None-Match: " + tag + "\r\n").status, 200);
  // q=0 refuses gzip, so the plain answer is sent.
  EXPECT_EQ(pull("Accept-Encoding: gzip;q=0\r\n").header("content-encoding"), "");
}

TEST_F(TransferTest, GzipRequestBodies) {
  HttpReply ok = postGzip("/share/push", gzipCompress(pushBody("丙")));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(pull("").body.find("\"name\":\"丙\""), std::string::npos);

  // The limit counts the inflated bytes: 16 MiB inflated is read, one more is not.
  const size_t limit = 16u << 20;
  std::string atLimit = pushBody("丁");
  // Pads with trailing spaces, which keep the JSON valid, to exactly 16 MiB (16777216 bytes).
  atLimit.append(limit - atLimit.size(), ' ');
  EXPECT_EQ(postGzip("/share/push", gzipCompress(atLimit)).status, 200);
  struct Case {
    const char* name;
    std::string body;
  };
  const Case refused[] = {
      {"one byte over the limit", gzipCompress(atLimit + " ")},
      {"a bomb", gzipCompress(std::string(64u << 20, ' '))},
      {"broken", gzipCompress(pushBody("戊")).substr(0, 30)},
      {"not gzip at all", pushBody("己")},
  };
  for (const Case& c : refused) {
    HttpReply r = postGzip("/share/push", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    // Every refusal gets the same message, whatever its cause.
    EXPECT_EQ(r.json()["error"], "请求体必须是有效 JSON（且不超过 16MB）") << c.name;
  }
}

}  // namespace
