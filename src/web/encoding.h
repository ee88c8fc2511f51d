// Content codings and validators of HTTP answers: gzip for large answers
// (libdeflate, or zlib where there is none) and request bodies (zlib),
// Accept-Encoding and If-None-Match matching.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// The gzip form of the pieces' bytes one after the other, one gzip member.
// Answers are compressed once and sent many times, so it is made at a slow,
// thorough level.
std::string gzipCompress(std::span<const std::string_view> pieces);
inline std::string gzipCompress(std::string_view data) {
  return gzipCompress(std::span<const std::string_view>(&data, 1));
}

enum class Inflated { kOk, kBroken, kTooLarge };
// Decompresses a gzip body (one or more members) into `out`, stopping as soon
// as the output would exceed `limit` bytes, so a small body that expands
// without bound costs no more than `limit` of memory.
Inflated gunzip(std::string_view in, size_t limit, std::string& out);

// True when an Accept-Encoding value admits gzip: "gzip" or "x-gzip" with a
// non-zero q, or "*" with a non-zero q when gzip is not named.
bool acceptsGzip(std::string_view acceptEncoding);

// True when an If-None-Match value matches `etag` (quoted, strong): "*", or a
// listed tag equal to it; a weak "W/" prefix is ignored, as the comparison
// for If-None-Match is the weak one.
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);

// A strong entity tag for the pieces' bytes one after the other: quoted hex
// of two checksums and the size.
std::string etagOf(std::span<const std::string_view> pieces);
inline std::string etagOf(std::string_view bytes) {
  return etagOf(std::span<const std::string_view>(&bytes, 1));
}
