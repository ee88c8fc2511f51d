// The launch arguments on any list of texts (the input split at NUL bytes).
// Parsing never fails other than with a message; what it accepts has a port
// in range and reads back the same from its plainest spelling; a first run
// from accepted values either makes a pool that loads back or refuses with a
// message.
//
// After two NUL bytes in a row the rest of the input is what arrives on
// standard input with --init-stdin, a \x1f byte marking each place where one
// piece ends and the next arrives later. Read in those pieces it gives the
// same result as read whole, and the reader takes no piece more than it needs:
// none after the object is complete, none after a piece that no continuation
// can make valid.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/launch.h"
#include "fuzz_check.h"
#include "json/json.h"
#include "store/pool.h"

namespace {

std::vector<std::string> plainSpelling(const launchFlags& f) {
  std::vector<std::string> args;
  args.push_back(std::to_string(f.port));
  if (f.initStdin) args.push_back("--init-stdin");
  if (f.present) {
    args.push_back("--school=" + f.school);
    args.push_back("--school-key=" + f.schoolKey);
    args.push_back("--admin-name=" + f.adminName);
  }
  return args;
}

bool same(const launchFlags& a, const launchFlags& b) {
  return a.port == b.port && a.school == b.school && a.schoolKey == b.schoolKey &&
         a.adminName == b.adminName && a.adminPass == b.adminPass && a.joinPass == b.joinPass &&
         a.present == b.present && a.initStdin == b.initStdin;
}

// Standard input as a pipe delivers it: each piece as it arrives, in reads of
// at most what the reader asks for.
class Pieces {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> operator()(char* buf, size_t n) {
    while (i_ < pieces_.size() && at_ == pieces_[i_].size()) {
      ++i_;
      at_ = 0;
    }
    if (i_ == pieces_.size()) return size_t{0};
    const size_t k = std::min(n, pieces_[i_].size() - at_);
    std::memcpy(buf, pieces_[i_].data() + at_, k);
    at_ += k;
    beforeLast_ = delivered_;
    delivered_ += k;
    return k;
  }
  // How many bytes were handed out before the last read that gave any.
  size_t beforeLast() const { return beforeLast_; }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0, at_ = 0;
  size_t delivered_ = 0, beforeLast_ = 0;
};

void checkInitStdin(const launchFlags& given, std::string_view marked) {
  std::vector<std::string> pieces(1);
  for (char c : marked) {
    if (c == '\x1f') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  std::string text;
  for (const std::string& p : pieces) text += p;

  launchFlags whole = given;
  Pieces all({text});
  const Status wholeRead = readInitStdin(whole, std::ref(all));
  launchFlags cut = given;
  Pieces inPieces(pieces);
  const Status cutRead = readInitStdin(cut, std::ref(inPieces));
  FUZZ_CHECK(wholeRead.ok() == cutRead.ok() && wholeRead.message() == cutRead.message(),
             "read in pieces differs from read whole", wholeRead.message(), cutRead.message());
  FUZZ_CHECK(same(whole, cut), "read in pieces gives other values");
  if (!wholeRead.ok()) {
    FUZZ_CHECK(!wholeRead.message().empty());
    FUZZ_CHECK(same(whole, given), "a refused object changed the values");
  }
  // What was there before the last piece was taken did not yet decide.
  const std::string_view before = std::string_view(text).substr(0, inPieces.beforeLast());
  const json::Parsed early =
      json::parseDetailed(before, {.firstValueOnly = true, .moreMayFollow = true});
  FUZZ_CHECK(early.end == json::ParseEnd::kRanOut || before.empty(),
             "a piece was taken after the outcome was clear", before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find(std::string_view("\0\0", 2));
  const bool withStdin = split != std::string_view::npos;
  std::string_view stdinText = withStdin ? input.substr(split + 2) : std::string_view();
  if (withStdin) input = input.substr(0, split);
  fuzzcheck::Input in(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  std::vector<std::string> args;
  while (!in.empty() && args.size() < 64) args.emplace_back(in.until('\0'));

  auto flags = parseLaunchArgs(args);
  if (withStdin) checkInitStdin(flags.ok() ? *flags : launchFlags{}, stdinText);
  if (!flags.ok()) {
    FUZZ_CHECK(!flags.message().empty());
    return 0;
  }
  FUZZ_CHECK(flags->port >= 1 && flags->port <= 65535);
  auto again = parseLaunchArgs(plainSpelling(*flags));
  FUZZ_CHECK(again.ok(), "plain spelling refused", again.message());
  FUZZ_CHECK(same(*flags, *again), "plain spelling reads differently");

  if (!flags->present) return 0;
  launchFlags withPasswords = *flags;
  withPasswords.adminPass = "admin-pass";
  withPasswords.joinPass = "join-pass";
  auto pool = initPoolFromFlags(withPasswords);
  if (!pool.ok()) {
    FUZZ_CHECK(!pool.message().empty());
    return 0;
  }
  const std::string bytes = encodePool(*pool);
  auto back = decodePool(bytes);
  FUZZ_CHECK(back.ok(), "a new pool does not load", bytes, back.message());
  FUZZ_CHECK(encodePool(*back) == bytes, "a new pool loads differently", bytes);
  FUZZ_CHECK(!pool->SchoolName.empty() && !pool->SchoolKey.empty() && !pool->AdminName.empty());
  return 0;
}
