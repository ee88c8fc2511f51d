/*
 * Checks the gzip, ETag and Accept-Encoding helpers. gzipCompress output is verified independently
 * of gunzip, using zlib's crc32 and the gzip header and trailer layout, and then round-tripped.
 * gunzip is driven through its size limit and its error outcomes. etagOf must give one tag for a
 * body whether it is passed whole or in pieces. acceptsGzip and etagMatches are driven by tables
 * of header texts.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "web/encoding.h"

namespace {

// The gzip trailer stores its CRC-32 and size little-endian, so byte 3 is the most significant and
// is shifted in first.
uint32_t le32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[static_cast<size_t>(i)]);
  return v;
}

// Whatever coder makes it, a gzip answer is one member any gzip reader takes:
// the deflate method, no reserved flag bits, and a trailer holding the CRC-32
// and size of the plain bytes; zlib unpacks it to exactly those bytes. Sizes
// run from nothing to several deflate blocks, compressible and not.
TEST(Gzip, CompressesToOneStandardMemberOfAnySize) {
  // A fixed seed gives the same inputs on every run.
  std::mt19937 rng(7);
  std::string rows, noise;
  // About 5 MiB of repetitive rows compresses well, while 4 MiB plus 3 bytes of random noise does
  // not.
  while (rows.size() < (5u << 20))
    rows += "{\"rid\":\"" + std::to_string(rng()) + "\",\"class_text\":\"七年级(" +
            std::to_string(rng() % 12) + ")班\",\"score\":" + std::to_string(rng() % 100) + "},";
  for (size_t i = 0; i < (4u << 20) + 3; ++i) noise += static_cast<char>(rng());
  const std::string inputs[] = {"", "a", "{\"module\":\"fitness\"}", rows, noise};
  for (const std::string& in : inputs) {
    const std::string packed = gzipCompress(in);
    SCOPED_TRACE(in.size());
    // 18 bytes is a 10-byte header plus an 8-byte trailer, the frame around any deflate data.
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed.substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(static_cast<unsigned char>(packed[3]) & 0xe0, 0);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(in.data()),
                            static_cast<uInt>(in.size()));
    // The CRC-32 is in the last 8 bytes and the size modulo 2^32 in the last 4.
    EXPECT_EQ(le32(packed.substr(packed.size() - 8)), static_cast<uint32_t>(crc));
    EXPECT_EQ(le32(packed.substr(packed.size() - 4)), static_cast<uint32_t>(in.size()));
    std::string out;
    EXPECT_EQ(gunzip(packed, in.size(), out), Inflated::kOk);
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes of both
    // strings.
    EXPECT_TRUE(out == in);
  }
}

// A body kept in pieces compresses and tags as its bytes joined, wherever
// the cuts fall: empty pieces, single bytes, pieces over a deflate block.
TEST(Gzip, PiecesCompressAndTagAsTheirBytesJoined) {
  std::mt19937 rng(11);
  std::string whole;
  while (whole.size() < (600u << 10))
    whole +=
        "{\"rid\":\"" + std::to_string(rng()) + "\",\"n\":" + std::to_string(rng() % 97) + "},";
  std::vector<std::string_view> random;
  // Cuts of 0 to 699 bytes, empty ones included, with the last one clipped to what is left.
  for (size_t at = 0; at < whole.size();) {
    const size_t n = std::min<size_t>(rng() % 700, whole.size() - at);
    random.push_back(std::string_view(whole).substr(at, n));
    at += n;
  }
  const std::string_view w = whole;
  const std::vector<std::vector<std::string_view>> cuts = {
      {w},
      {"", w.substr(0, 1), "", w.substr(1, 200000), w.substr(200001), ""},
      random,
  };
  const std::string tag = etagOf(whole);
  for (const auto& pieces : cuts) {
    SCOPED_TRACE(pieces.size());
    std::string out;
    ASSERT_EQ(gunzip(gzipCompress(pieces), whole.size(), out), Inflated::kOk);
    EXPECT_TRUE(out == whole);
    EXPECT_EQ(etagOf(pieces), tag);
  }
  // The same bytes in another order give a different tag, so piece order matters.
  EXPECT_NE(etagOf(std::vector<std::string_view>{w.substr(1), w.substr(0, 1)}), tag);
}

TEST(Gzip, RoundTripsAndBoundsTheInflatedSize) {
  const std::string text = std::string(100000, 'a') + "阳光小学{\"x\":1}";
  const std::string packed = gzipCompress(text);
  ASSERT_EQ(packed.substr(0, 2), "\x1f\x8b");
  // Two members back to back, which gunzip is expected to join.
  std::string twoMembers = gzipCompress("ab") + gzipCompress("cd");
  // A small body that expands far beyond the limit.
  const std::string bomb = gzipCompress(std::string(17u << 20, '\0'));
  ASSERT_LT(bomb.size(), 100000u);

  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    Inflated want;
    std::string out;
  };
  // The limit is inclusive: text.size() passes and one byte less is too large. Bytes after a valid
  // member that are not gzip make the input broken rather than being ignored.
  const Case cases[] = {
      {"whole", packed, 1u << 20, Inflated::kOk, text},
      {"exactly the limit", packed, text.size(), Inflated::kOk, text},
      {"one byte over", packed, text.size() - 1, Inflated::kTooLarge, ""},
      {"bomb", bomb, 16u << 20, Inflated::kTooLarge, ""},
      {"concatenated members", twoMembers, 100, Inflated::kOk, "abcd"},
      {"empty input", gzipCompress(""), 100, Inflated::kOk, ""},
      {"truncated", packed.substr(0, packed.size() - 10), 1u << 20, Inflated::kBroken, ""},
      {"trailing garbage", gzipCompress("ab") + "zz", 100, Inflated::kBroken, ""},
      {"not gzip", "{\"module\":\"fitness\"}", 100, Inflated::kBroken, ""},
      {"nothing", "", 100, Inflated::kBroken, ""},
  };
  for (const Case& c : cases) {
    // out starts non-empty to show that each outcome overwrites it, leaving it empty on failure.
    std::string out = "left over";
    EXPECT_EQ(gunzip(c.in, c.limit, out), c.want) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(ContentNegotiation, AcceptEncodingAndIfNoneMatch) {
  struct Accept {
    const char* header;
    bool gzip;
  };
  // Codings match without regard to case, and x-gzip counts as gzip. * admits gzip unless gzip
  // itself or * has q of zero, in any spelling. A q that does not parse refuses, and a token that
  // only begins with gzip does not match.
  const Accept accepts[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000, *", false},
      {"*;q=0", false},
      {"gzip;q=bad", false},
      {"gzipped", false},
  };
  for (const Accept& a : accepts) EXPECT_EQ(acceptsGzip(a.header), a.gzip) << a.header;

  // Tags are quoted, the same for equal bodies, and different after a single changed or added
  // byte.
  const std::string tag = etagOf("body");
  ASSERT_EQ(tag.front(), '"');
  ASSERT_EQ(tag.back(), '"');
  EXPECT_EQ(tag, etagOf("body"));
  EXPECT_NE(tag, etagOf("bodY"));
  EXPECT_NE(tag, etagOf("body "));
  struct Match {
    std::string header;
    bool match;
  };
  // If-None-Match may list several tags or *, and a W/ prefix still matches. The bare tag without
  // quotes, or the tag with extra text, does not match.
  const Match matches[] = {
      {tag, true},
      {"*", true},
      {"\"other\", " + tag, true},
      {"W/" + tag, true},
      {"", false},
      {"\"other\"", false},
      {tag.substr(1, tag.size() - 2), false},  // unquoted
      {tag + "x", false},
  };
  for (const Match& m : matches) EXPECT_EQ(etagMatches(m.header, tag), m.match) << m.header;
}

}  // namespace
