// The launch arguments on any list of texts (the input split at NUL bytes).
// Parsing never fails other than with a message; what it accepts has a port
// in range and reads back the same from its plainest spelling; a first run
// from accepted values either makes a pool that loads back or refuses with a
// message.
#include <string>
#include <vector>

#include "app/launch.h"
#include "fuzz_check.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcheck::Input in(data, size);
  std::vector<std::string> args;
  while (!in.empty() && args.size() < 64) args.emplace_back(in.until('\0'));

  auto flags = parseLaunchArgs(args);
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
