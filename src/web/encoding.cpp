#include "web/encoding.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#if FIELDHUB_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

#if FIELDHUB_LIBDEFLATE
// An answer is compressed once per change, while the pull that asked for it
// (and any other gzip pull meanwhile) waits. On a whole-school pull answer
// (55 MB) libdeflate's level 8 makes 12.1% of the raw bytes in two thirds of
// zlib level 9's time (12.3%); levels 6 and 7 are faster but larger, and
// level 9 no better. Level 10, the first of its near-optimal parsers,
// reaches 11.5% but takes four to five times zlib's time: 10 to 16 seconds
// more for that pull, to save well under a second on the school network.
constexpr int kLevel = 8;
#else
// zlib's highest level; the Windows build has no libdeflate.
constexpr int kLevel = 9;
#endif
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr size_t kChunk = 1u << 16;

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The q value of one Accept-Encoding element's parameters; 1 when absent,
// 0 when it does not read as a number.
double qOf(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trimOWS(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos || !iequals(trimOWS(p.substr(0, eq)), "q")) continue;
    std::string v(trimOWS(p.substr(eq + 1)));
    char* end = nullptr;
    double q = std::strtod(v.c_str(), &end);
    if (v.empty() || end != v.c_str() + v.size()) return 0;
    return q;
  }
  return 1;
}

template <class F>
void forEachElement(std::string_view list, F&& each) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view e = trimOWS(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!e.empty()) each(e);
  }
}

}  // namespace

#if FIELDHUB_LIBDEFLATE

// libdeflate takes its input in one block: pieces are gathered into a copy
// that lives only while it is compressed. On a 55 MB pull answer this beats
// streaming the pieces through zlib at level 9 (10.2% instead of 10.0%, about
// 1.2 times the time); the copy lifts the server's peak memory by a few MB at
// most, as building the answer reaches nearly as high.
std::string gzipCompress(std::span<const std::string_view> pieces) {
  std::string gathered;
  std::string_view data;
  if (pieces.size() == 1) {
    data = pieces[0];
  } else {
    size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    gathered.reserve(total);
    for (std::string_view p : pieces) gathered += p;
    data = gathered;
  }
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(
      libdeflate_alloc_compressor(kLevel), libdeflate_free_compressor);
  if (!c) throw std::bad_alloc();
  // Uninitialised room for the worst case; only the pages written are touched.
  const size_t room = libdeflate_gzip_compress_bound(c.get(), data.size());
  std::unique_ptr<char[]> buf(new char[room]);
  const size_t n = libdeflate_gzip_compress(c.get(), data.data(), data.size(), buf.get(), room);
  if (n == 0) throw std::bad_alloc();  // the bound always fits; never reached
  return std::string(buf.get(), n);
}

#else

// zlib streams: the pieces are fed as they stand.
std::string gzipCompress(std::span<const std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  z_stream zs{};
  if (deflateInit2(&zs, kLevel, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  std::string out;
  out.reserve(total / 8 + 64);
  std::vector<char> buf(kChunk * 4);
  // Runs deflate until it has taken all of next_in (and, finishing, until
  // the member is complete).
  auto run = [&](int flush) {
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) break;
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return rc;
  };
  int rc = Z_OK;
  for (std::string_view p : pieces) {
    // avail_in is a uInt: feed a large piece in parts.
    while (!p.empty() && rc != Z_STREAM_ERROR) {
      const size_t step = std::min<size_t>(p.size(), 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
      zs.avail_in = static_cast<uInt>(step);
      rc = run(Z_NO_FLUSH);
      p.remove_prefix(step);
    }
  }
  if (rc != Z_STREAM_ERROR) rc = run(Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::bad_alloc();  // only a failed allocation stops deflate
  return out;
}

#endif

Inflated gunzip(std::string_view in, size_t limit, std::string& out) {
  out.clear();
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) throw std::bad_alloc();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t inLeft = in.size();
  Inflated result = Inflated::kBroken;
  std::vector<char> buf(kChunk);
  for (;;) {
    const uInt step = static_cast<uInt>(std::min<size_t>(inLeft, kChunk));
    zs.avail_in = step;
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    inLeft -= step - zs.avail_in;
    const size_t got = buf.size() - zs.avail_out;
    if (out.size() + got > limit) {
      result = Inflated::kTooLarge;
      break;
    }
    out.append(buf.data(), got);
    if (rc == Z_STREAM_END) {
      // Concatenated members are one body; anything else after is broken.
      if (inLeft == 0) {
        result = Inflated::kOk;
        break;
      }
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (rc == Z_BUF_ERROR && inLeft == 0 && got == 0) break;  // truncated
  }
  inflateEnd(&zs);
  if (result != Inflated::kOk) out.clear();
  return result;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  double gzipQ = -1, anyQ = -1;
  forEachElement(acceptEncoding, [&](std::string_view e) {
    size_t semi = e.find(';');
    std::string_view coding = trimOWS(e.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : qOf(e.substr(semi + 1));
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip"))
      gzipQ = std::max(gzipQ, q);
    else if (coding == "*")
      anyQ = std::max(anyQ, q);
  });
  if (gzipQ >= 0) return gzipQ > 0;
  return anyQ > 0;
}

bool etagMatches(std::string_view ifNoneMatch, std::string_view etag) {
  bool match = false;
  forEachElement(ifNoneMatch, [&](std::string_view e) {
    if (e == "*") match = true;
    if (e.size() > 2 && e[0] == 'W' && e[1] == '/') e.remove_prefix(2);
    if (e == etag) match = true;
  });
  return match;
}

std::string etagOf(std::span<const std::string_view> pieces) {
  uLong crc = crc32(0L, Z_NULL, 0), adler = adler32(0L, Z_NULL, 0);
  size_t size = 0;
  for (std::string_view piece : pieces) {
    const auto* p = reinterpret_cast<const Bytef*>(piece.data());
    for (size_t left = piece.size(); left > 0;) {
      const uInt step = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      crc = crc32(crc, p, step);
      adler = adler32(adler, p, step);
      p += step;
      left -= step;
    }
    size += piece.size();
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%08lx%08lx-%zx\"", static_cast<unsigned long>(crc),
                static_cast<unsigned long>(adler), size);
  return buf;
}
