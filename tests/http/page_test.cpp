// The pages outside /share/: the reachability page at "/", the interface
// reference at "/api" and its source, over plain HTTP and in headless
// Chromium (loopback only).
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>

#include "harness.h"

using namespace harness;

namespace {

// Pixels of an 8-bit, non-interlaced RGB or RGBA PNG as RGBA; empty when the
// file is something else.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  uint8_t at(uint32_t x, uint32_t y, int c) const { return rgba[(y * width + x) * 4 + c]; }
};

uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

Image decodePNG(const std::string& file) {
  Image img;
  if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return img;
  std::string idat;
  int colorType = -1, depth = 0, interlace = 0;
  for (size_t at = 8; at + 8 <= file.size();) {
    const uint32_t len = be32(file, at);
    const std::string type = file.substr(at + 4, 4);
    if (at + 12 + len > file.size()) return img;
    if (type == "IHDR") {
      img.width = be32(file, at + 8);
      img.height = be32(file, at + 12);
      depth = uint8_t(file[at + 16]);
      colorType = uint8_t(file[at + 17]);
      interlace = uint8_t(file[at + 20]);
    } else if (type == "IDAT") {
      idat += file.substr(at + 8, len);
    }
    at += 12 + len;
  }
  const int channels = colorType == 6 ? 4 : colorType == 2 ? 3 : 0;
  if (channels == 0 || depth != 8 || interlace != 0) return Image{};
  const size_t stride = size_t(img.width) * channels;
  std::vector<uint8_t> raw((stride + 1) * img.height);
  uLongf rawLen = raw.size();
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      rawLen != raw.size())
    return Image{};
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  img.rgba.resize(size_t(img.width) * img.height * 4);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* line = &raw[y * (stride + 1)];
    const int filter = line[0];
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= size_t(channels) ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= size_t(channels) ? prev[i - channels] : 0;
      int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const int pred = filter == 1   ? a
                       : filter == 2 ? b
                       : filter == 3 ? (a + b) / 2
                       : filter == 4 ? paeth
                                     : 0;
      cur[i] = uint8_t(line[1 + i] + pred);
    }
    for (uint32_t x = 0; x < img.width; ++x)
      for (int ch = 0; ch < 4; ++ch)
        img.rgba[(size_t(y) * img.width + x) * 4 + ch] =
            ch < channels ? cur[x * channels + ch] : 255;
    std::swap(prev, cur);
  }
  return img;
}

// Dark pixels: text, not the white page or light backgrounds.
size_t inkPixels(const Image& img) {
  size_t n = 0;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      if (img.at(x, y, 0) + img.at(x, y, 1) + img.at(x, y, 2) < 3 * 160) ++n;
  return n;
}

size_t differingPixels(const Image& a, const Image& b) {
  size_t n = 0;
  for (uint32_t y = 0; y < std::min(a.height, b.height); ++y)
    for (uint32_t x = 0; x < std::min(a.width, b.width); ++x)
      for (int ch = 0; ch < 3; ++ch)
        if (a.at(x, y, ch) != b.at(x, y, ch)) {
          ++n;
          break;
        }
  return n;
}

// Headless Chromium on a fresh profile, with no traffic beyond the page,
// taking a screenshot.
std::unique_ptr<Process> screenshot(const TempTree& tree, const std::string& png,
                                    const std::string& url) {
  Process::Options o;
  o.binary = "/usr/bin/chromium";
  o.args = {"--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--hide-scrollbars",
            "--window-size=800,600",
            "--user-data-dir=" + tree.path("profile-" + png),
            "--screenshot=" + tree.path(png),
            url};
  o.env = {{"HOME", tree.path("home")}};
  return std::make_unique<Process>(o);
}

// Every Chinese character and full-width sign replaced by one that no font
// has: the page as it would look if the Chinese glyphs were missing.
std::string withoutChinese(const std::string& html) {
  std::string out;
  for (size_t i = 0; i < html.size();) {
    const unsigned char c = uint8_t(html[i]);
    if (c == 0xE3 || (c >= 0xE4 && c <= 0xE9) || c == 0xEF) {
      out += "\xEE\x80\x80";  // U+E000, a private-use code point
      i += 3;
    } else {
      out += html[i++];
    }
  }
  return out;
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server::Options o;
    o.args = {"--init-stdin"};
    o.stdinText = initObject("阳光&<小学>");
    server = std::make_unique<Server>(tree, o);
    ASSERT_TRUE(server->ready()) << server->err();
  }
  TempTree tree;
  std::unique_ptr<Server> server;
};

TEST_F(PageTest, ReachabilityPageShowsStateButNoSecrets) {
  const std::string admin = adminLogin(*server);
  joinAs(*server, "张老师");
  joinAs(*server, "李老师");
  const std::string gone = joinAs(*server, "赵老师");
  ASSERT_EQ(server
                ->post("/share/admin/kick",
                       Json{{"member_id", memberIDOf(*server, admin, "赵老师")}}, admin)
                .status,
            200);

  HttpReply r = server->get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  const std::string& page = r.body;
  EXPECT_NE(page.find("<h1 id=\"school\">阳光&amp;&lt;小学&gt;</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("同校共享数据池正在运行</p>"), std::string::npos);
  EXPECT_NE(page.find("预览模式"), std::string::npos);
  EXPECT_NE(page.find("<td id=\"members\">2 人</td>"), std::string::npos);  // the removed one not
  EXPECT_NE(page.find("href=\"/api\""), std::string::npos);
  // The address for teachers carries the port the browser used.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("<li><code>http://([^<]+)</code></li>")));
  EXPECT_NE(m[1].str().find(":" + std::to_string(server->port())), std::string::npos);

  const Json pool = *json::parse(readFileText(server->poolFile()));
  for (const std::string& secret :
       {std::string(kAdminPass), std::string(kJoinPass), pool["salt"].get<std::string>(),
        pool["admin_pass"].get<std::string>(), pool["join_pass"].get<std::string>(),
        std::string(kSchoolKey), std::string("张老师"), std::string("赵老师"), admin, gone})
    EXPECT_EQ(page.find(secret), std::string::npos) << secret;

  ASSERT_EQ(server->post("/share/admin/close", Json::object(), admin).status, 200);
  EXPECT_NE(server->get("/").body.find("共享已被组长关闭"), std::string::npos);
  // Not part of the route table: nothing is audited for the page.
  for (const Json& line : server->auditLines()) EXPECT_NE(line["action"], "page");
}

TEST_F(PageTest, ReferenceIsServedFromTheBuild) {
  HttpReply yaml = server->get("/api/openapi.yaml");
  ASSERT_EQ(yaml.status, 200);
  EXPECT_EQ(yaml.header("content-type"), "application/yaml; charset=utf-8");
  EXPECT_EQ(yaml.body, readFileText(std::string(FIELDHUB_TEST_DATA) + "/../../docs/openapi.yaml"));

  HttpReply html = server->get("/api");
  ASSERT_EQ(html.status, 200);
  EXPECT_EQ(html.header("content-type"), "text/html; charset=utf-8");
  for (const char* route : {"/share/join", "/share/push", "/share/pull", "/share/admin/kick"})
    EXPECT_NE(html.body.find(route), std::string::npos) << route;
}

TEST_F(PageTest, ChineseTextRendersInChromium) {
  // The page as it looks, beside the same page with every Chinese glyph
  // replaced by one no font has. Without a Chinese font both show the same
  // missing-glyph boxes; with one they differ wherever the text stands.
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
  writeFileText(tree.path("control.html"), withoutChinese(server->get("/").body));
  auto real = screenshot(tree, "page.png", url);
  auto control = screenshot(tree, "control.png", "file://" + tree.path("control.html"));
  ASSERT_EQ(real->waitExit(100000), 0) << real->err();
  ASSERT_EQ(control->waitExit(100000), 0) << control->err();
  const Image page = decodePNG(readFileText(tree.path("page.png")));
  const Image plain = decodePNG(readFileText(tree.path("control.png")));
  ASSERT_EQ(page.width, 800u);
  ASSERT_EQ(plain.width, 800u);
  EXPECT_GT(inkPixels(page), 2000u);
  EXPECT_GT(differingPixels(page, plain), 3000u);
}

}  // namespace
