/*
 * Writes audit entries as one JSON line each and reads back the newest ones. appendAudit cuts the
 * detail, encodes it and appends it. readNewestAudit scans the file from its end in 64 KiB blocks,
 * gathering accepted entries newest first, then reverses them.
 */
#include "store/audit.h"

#include <algorithm>

#include "json/utf8.h"
#include "store/files.h"
#include "store/util.h"

namespace {
constexpr size_t kAuditDetailMax = 200;
}  // namespace

void appendAudit(const std::string& path, AuditEntry e, platform::Env& env) {
  if (utf8::length(e.Detail) > kAuditDetailMax) {
    size_t i = 0;
    // Walks up to kAuditDetailMax code points. An invalid byte (length 0) is stepped over as one,
    // so the loop always advances and the cut lands between sequences.
    for (size_t n = 0; n < kAuditDetailMax && i < e.Detail.size(); ++n) {
      size_t len = utf8::validSequenceLength(e.Detail, i);
      i += len ? len : 1;
    }
    e.Detail.resize(i);
  }
  std::string line;
  encodeAuditEntry(line, e);
  line.push_back('\n');
  (void)appendFile(path, line, env);
}

std::vector<AuditEntry> readNewestAudit(const std::string& path, size_t max, const AuditFilter& keep,
                                        platform::Env& env) {
  std::vector<AuditEntry> newestFirst;
  auto file = env.openForReading(path);
  if (!file.ok()) return {};
  uint64_t pos = (*file)->size();
  std::string carry;  // the start of a line whose beginning is not read yet
  constexpr uint64_t kBlock = 64 * 1024;
  std::string block;

  auto takeLine = [&](std::string_view piece) {
    std::string_view t = trimSpace(piece);
    if (t.empty()) return;
    auto v = json::parse(t);
    if (!v.ok()) return;
    auto e = decodeAuditEntry(*v);
    if (e.ok() && (!keep || keep(*e))) newestFirst.push_back(std::move(*e));
  };

  while (pos > 0 && newestFirst.size() < max) {
    size_t len = static_cast<size_t>(std::min(pos, kBlock));
    pos -= len;
    block.resize(len);
    auto got = (*file)->read(pos, block.data(), len);
    if (!got.ok() || *got < len) break;
    // The bytes before this block's first LF may continue a line that starts in an earlier block,
    // so they stay in carry.
    std::string buf = block + carry;
    // Every complete line after the first LF of this block can be taken now.
    size_t end = buf.size();
    while (newestFirst.size() < max) {
      size_t lf = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
      if (lf == std::string::npos) break;
      takeLine(std::string_view(buf).substr(lf + 1, end - lf - 1));
      end = lf;
    }
    carry = buf.substr(0, end);
  }
  // Having reached offset 0, the carry is the file's first line, which has no LF before it.
  if (pos == 0 && newestFirst.size() < max) takeLine(carry);
  std::reverse(newestFirst.begin(), newestFirst.end());
  return newestFirst;
}
