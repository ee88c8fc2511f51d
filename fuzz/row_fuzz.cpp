// Row validation and the stored form on any JSON value. checkRow answers
// with nothing or one of its messages and never fails; the forbidden-name
// scan decides first; a member that is null counts as absent for the member
// rules; an accepted row's stored form holds exactly its whitelisted non-null
// members, is accepted again, and is its own stored form.
#include <algorithm>
#include <array>
#include <string_view>

#include "fuzz_check.h"
#include "json/json.h"
#include "records/validate.h"
#include "store/pool.h"

namespace {

bool whitelisted(std::string_view name) {
  return std::find(kRowWhitelist.begin(), kRowWhitelist.end(), name) != kRowWhitelist.end();
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Every refusal ends in one of these.
bool knownMessage(std::string_view m) {
  static constexpr std::array<std::string_view, 7> kEndings = {
      " 不合法",
      " 必须是对象",
      " 白名单外字段",
      " 值不合法",
      " 项目名不合法",
      "整批已拒绝）",
      "（共享池只收 姓名/班级/性别/体测成绩/期末成绩）"};
  if (m == "数据行必须是对象") return true;
  if (m.find(" 白名单外字段：") != std::string_view::npos && m.substr(0, 6) == "total.")
    return true;
  return std::any_of(kEndings.begin(), kEndings.end(),
                     [&](std::string_view e) { return endsWith(m, e); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  Json& row = *parsed;
  const std::string encoded = json::dump(row);

  const std::string verdict = checkRow(row);
  FUZZ_CHECK(json::dump(row) == encoded, "checkRow changed the row");
  if (!verdict.empty()) {
    FUZZ_CHECK(fuzzcheck::validUtf8(verdict), verdict);
    FUZZ_CHECK(knownMessage(verdict), "not a validation message", verdict, encoded);
  }
  if (!row.is_object()) {
    FUZZ_CHECK(verdict == "数据行必须是对象", verdict);
    return 0;
  }
  const std::string forbidden = scanForbidden(row, "");
  if (!forbidden.empty()) FUZZ_CHECK(verdict == forbidden, verdict, forbidden);

  // A whitelisted member set to null changes nothing. (Added in place and
  // taken out again: copying a value recurses on its depth.)
  for (std::string_view name : kRowWhitelist) {
    const std::string member(name);
    if (row.contains(member)) continue;
    row[member] = nullptr;
    const std::string withNull = checkRow(row);
    row.erase(member);
    FUZZ_CHECK(withNull == verdict, "a null member changed the verdict", name, verdict, withNull);
  }

  if (!verdict.empty()) return 0;
  const Json stored = storedForm(row);
  for (const auto& [name, value] : row.items()) {
    const bool kept = whitelisted(name) && !value.is_null();
    FUZZ_CHECK(stored.contains(name) == kept, "stored form kept the wrong members", name, encoded);
    if (kept) FUZZ_CHECK(stored[name] == value, "stored form changed a member", name);
  }
  FUZZ_CHECK(stored.size() <= row.size());
  FUZZ_CHECK(checkRow(stored).empty(), "stored form of an accepted row is refused",
             json::dump(stored), checkRow(stored));
  FUZZ_CHECK(storedForm(stored) == stored, "stored form is not its own stored form");
  const RowPtr made = makeRow(stored);
  auto back = json::parse(made->encoded);
  FUZZ_CHECK(back.ok() && json::dump(*back) == made->encoded, "a stored row does not read back",
             made->encoded);
  return 0;
}
