/*
 * Implements the shared helpers: local time stamps, secure random hex identifiers through
 * OpenSSL's RAND_bytes, salted SHA-256 hashes through the EVP digest interface, and comparison and
 * trimming of texts. trimSpace and cleanText decode UTF-8 through the utf8 helpers. A byte that
 * starts no valid sequence stops trimming, since it is never white space, and cleanText writes it
 * as U+FFFD.
 */
#include "store/util.h"

#include <ctime>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "json/utf8.h"
#include "text/unicode.h"

namespace {
const char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so byte 0x3A becomes "3a".
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xF]);
  }
}

bool asciiSpace(unsigned char c) {
  // '\t' through '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The code point that ends at s[end-1], with its start; invalid bytes stand
// alone. Used to trim from the back.
size_t prevStart(std::string_view s, size_t end) {
  size_t start = end - 1;
  // A sequence has at most four bytes, so the walk back over continuation bytes (10xxxxxx) never
  // goes below end-4.
  size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // The decoded sequence must end exactly at end; otherwise the last byte stands alone, as with a
  // stray continuation byte after ASCII.
  if (utf8::validSequenceLength(s, start) == end - start) return start;
  return end - 1;
}
}  // namespace

std::string nowISO() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // The stamp is 19 characters plus the terminator, well inside buf.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

Result<std::string> randHex(size_t n) {
  std::string bytes(n, '\0');
  // With n == 0 the source is not called and the result is the empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    return Status::Error(kRandomUnavailable);
  std::string out;
  out.reserve(2 * n);
  appendHex(out, reinterpret_cast<const unsigned char*>(bytes.data()), n);
  return out;
}

std::string hashPass(std::string_view salt, std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestUpdate(ctx, password.data(), password.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  std::string out;
  appendHex(out, digest, len);
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Only texts of equal length go through the full loop.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

bool isUnicodeSpace(char32_t c) {
  if (c < 0x80) return asciiSpace(static_cast<unsigned char>(c));
  return text::isWhiteSpace(c);
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      ++begin;
      continue;
    }
    size_t len = utf8::validSequenceLength(s, i);
    // An invalid lead byte is not white space, so trimming from the front stops here.
    if (len == 0) break;
    char32_t cp = utf8::next(s, i);
    if (!isUnicodeSpace(cp)) break;
    // utf8::next has moved i past the code point.
    begin = i;
  }
  size_t end = s.size();
  while (end > begin) {
    unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      --end;
      continue;
    }
    size_t start = prevStart(s, end);
    if (end - start == 1) break;  // an invalid byte is not white space
    size_t i = start;
    char32_t cp = utf8::next(s, i);
    if (!isUnicodeSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string cleanText(std::string_view s, size_t n) {
  std::string_view t = trimSpace(s);
  std::string out;
  size_t count = 0;
  size_t i = 0;
  // Plain ASCII needs no decoding.
  while (i < t.size() && count < n && static_cast<unsigned char>(t[i]) < 0x80) {
    ++i;
    ++count;
  }
  out.assign(t.data(), i);
  while (i < t.size() && count < n) {
    size_t len = utf8::validSequenceLength(t, i);
    // An invalid byte counts as one code point, so with n = 3, "a\xFFbc" becomes "a", U+FFFD, "b".
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(t.data() + i, len);
      i += len;
    }
    ++count;
  }
  return out;
}
