#include "records/validate.h"

#include <array>
#include <bitset>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/utf8.h"
#include "store/pool.h"

namespace {

// Top-level members in the order their rules are checked.
enum Slot : int {
  kName,
  kGender,
  kClassText,
  kGrade,
  kClassNo,
  kTotalScore,
  kItems,
  kTotal,
  kScores,
  kRaws,
  kSlotCount
};

// clang-format off
constexpr std::string_view kForbiddenNames[] = {
    "student_uid", "uid", "xjh", "sid", "sno", "id", "student_id", "student_number",
    "学籍号", "学号", "编号",
    "id_card", "idcard", "id_card_no", "身份证", "身份证号",
    "birth", "birthday", "birth_serial", "出生日期",
    "guardian", "guardian_name", "guardian_phone", "guardian_relation", "监护人", "家长",
    "phone", "tel", "mobile", "电话", "手机", "联系电话",
    "address", "home_address", "住址", "家庭住址", "地址",
    "health_note", "病史", "特异体质"};
// clang-format on
static_assert(std::size(kForbiddenNames) == 40);

struct RowTables {
  // The row whitelist, each name mapped to its slot.
  std::unordered_map<std::string_view, Slot> whitelist;
  std::unordered_set<std::string_view> itemKeys;
  std::unordered_set<std::string_view> forbidden;
  // (byte length, first byte) pairs of the forbidden names: most member
  // names of a row are ruled out here without hashing.
  std::bitset<64 * 256> forbiddenShape;
};

size_t shapeOf(std::string_view name) {
  return name.size() * 256 + static_cast<unsigned char>(name[0]);
}

bool isForbidden(const RowTables& t, std::string_view name) {
  if (name.empty() || name.size() >= 64 || !t.forbiddenShape[shapeOf(name)]) return false;
  return t.forbidden.count(name) > 0;
}

RowTables buildTables() {
  RowTables t;
  // Slots listed in the order of the stored row's whitelist.
  constexpr Slot kSlotOf[] = {kName,  kGender, kGrade,  kClassText, kClassNo,
                              kItems, kTotal,  kScores, kRaws,      kTotalScore};
  static_assert(std::size(kSlotOf) == kRowWhitelist.size());
  for (size_t i = 0; i < kRowWhitelist.size(); ++i) t.whitelist[kRowWhitelist[i]] = kSlotOf[i];
  t.itemKeys = {"raw", "score", "grade"};
  for (std::string_view name : kForbiddenNames) {
    t.forbidden.insert(name);
    t.forbiddenShape.set(shapeOf(name));
  }
  return t;
}

const RowTables& tables() {
  static const RowTables t = buildTables();
  return t;
}

// At most n code points. A text of at most n bytes needs no counting.
bool lengthWithin(std::string_view s, size_t n) {
  return s.size() <= n || utf8::length(s) <= n;
}

bool textWithin(const Json& v, size_t n) {
  return v.is_string() && lengthWithin(v.get_ref<const std::string&>(), n);
}

// Values of item objects and of the scores/raws tables.
bool cellValueOk(const Json& v) {
  return v.is_null() || json::isNumber(v) || textWithin(v, 24);
}

// A stack that keeps its first N entries inline: ordinary rows nest only a
// few levels, so scanning them allocates nothing.
template <class T, size_t N>
class SmallStack {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  void push(const T& v) {
    if (n_ < N) {
      fixed_[n_] = v;
    } else {
      spill_.push_back(v);
    }
    ++n_;
  }
  void pop() {
    if (n_ > N) spill_.pop_back();
    --n_;
  }
  T& back() { return (*this)[n_ - 1]; }
  T& operator[](size_t i) { return i < N ? fixed_[i] : spill_[i - N]; }

 private:
  std::array<T, N> fixed_{};
  std::vector<T> spill_;
  size_t n_ = 0;
};

// One object or list being walked. Below the top of the stack, the iterator
// points at the member or element currently entered, so the field path can
// be rebuilt from the stack when a forbidden name turns up.
struct ScanFrame {
  const Json* node = nullptr;
  Json::object_t::const_iterator member{};
  Json::array_t::const_iterator element{};
};

void appendName(std::string& path, std::string_view name) {
  if (!path.empty()) path.push_back('.');
  path.append(name);
}

template <class Stack>
std::string forbiddenMessage(std::string_view prefix, Stack& stack) {
  std::string path(prefix);
  for (size_t i = 0; i < stack.size(); ++i) {
    const ScanFrame& f = stack[i];
    if (f.node->is_object()) {
      appendName(path, f.member->first);
    } else {
      path.append("[]");
    }
  }
  return "禁止字段：" + path + "（学籍号/身份证/监护人电话等红级字段不能进共享池，整批已拒绝）";
}

bool hasChildren(const Json& v) {
  if (v.is_object()) return !v.get_ref<const Json::object_t&>().empty();
  if (v.is_array()) return !v.get_ref<const Json::array_t&>().empty();
  return false;
}

ScanFrame frameFor(const Json& v) {
  ScanFrame f;
  f.node = &v;
  if (v.is_object()) {
    f.member = v.get_ref<const Json::object_t&>().begin();
  } else {
    f.element = v.get_ref<const Json::array_t&>().begin();
  }
  return f;
}

std::string scan(const Json& value, std::string_view prefix) {
  if (!hasChildren(value)) return {};
  const RowTables& t = tables();
  SmallStack<ScanFrame, 16> stack;
  stack.push(frameFor(value));
  while (!stack.empty()) {
    ScanFrame& f = stack.back();
    const Json* child = nullptr;
    if (f.node->is_object()) {
      const auto end = f.node->get_ref<const Json::object_t&>().end();
      for (; f.member != end; ++f.member) {
        if (isForbidden(t, f.member->first)) return forbiddenMessage(prefix, stack);
        if (hasChildren(f.member->second)) {
          child = &f.member->second;
          break;
        }
      }
    } else {
      const auto end = f.node->get_ref<const Json::array_t&>().end();
      for (; f.element != end; ++f.element) {
        if (hasChildren(*f.element)) {
          child = &*f.element;
          break;
        }
      }
    }
    if (child) {
      stack.push(frameFor(*child));
      continue;
    }
    stack.pop();
    if (stack.empty()) break;
    // Step the parent past the value just finished.
    ScanFrame& parent = stack.back();
    if (parent.node->is_object()) {
      ++parent.member;
    } else {
      ++parent.element;
    }
  }
  return {};
}

std::string checkItems(const Json& items) {
  if (!items.is_object()) return "items 不合法";
  const auto& keys = tables().itemKeys;
  for (const auto& [entry, item] : items.get_ref<const Json::object_t&>()) {
    if (!lengthWithin(entry, 40)) return "items 项目名不合法";
    if (item.is_null()) continue;
    if (!item.is_object()) return "items." + entry + " 必须是对象";
    const auto& fields = item.get_ref<const Json::object_t&>();
    for (const auto& [k, v] : fields)
      if (!keys.count(k)) return "items." + entry + " 白名单外字段";
    for (const auto& [k, v] : fields)
      if (!cellValueOk(v)) return "items." + entry + "." + k + " 值不合法";
  }
  return {};
}

std::string checkTotal(const Json& total) {
  if (!total.is_object() || total.size() > 8) return "total 不合法";
  for (const auto& [name, t] : total.get_ref<const Json::object_t&>()) {
    if (!lengthWithin(name, 16) || !t.is_object()) return "total." + name + " 不合法";
    for (const auto& [k, v] : t.get_ref<const Json::object_t&>()) {
      const bool isScore = k == "score";
      if (!isScore && k != "grade") return "total." + name + " 白名单外字段：" + k;
      if (v.is_null()) continue;
      if (isScore && !json::isNumber(v)) return "total." + name + ".score 不合法";
      if (!isScore && !textWithin(v, 8)) return "total." + name + ".grade 不合法";
    }
  }
  return {};
}

std::string checkTable(const Json& table, const char* member) {
  if (!table.is_object()) return std::string(member) + " 不合法";
  for (const auto& [entry, v] : table.get_ref<const Json::object_t&>()) {
    if (!lengthWithin(entry, 40)) return std::string(member) + " 项目名不合法";
    if (!cellValueOk(v)) return std::string(member) + "." + entry + " 值不合法";
  }
  return {};
}

}  // namespace

void initRowTables() {
  (void)tables();
}

std::string scanForbidden(const Json& value, const std::string& prefix) {
  return scan(value, prefix);
}

std::string checkRow(const Json& row) {
  if (!row.is_object()) return "数据行必须是对象";
  if (std::string m = scan(row, {}); !m.empty()) return m;

  // One pass sorts the members into their slots and spots names outside the
  // whitelist; member names come in byte order, as the message lists them.
  const auto& whitelist = tables().whitelist;
  const auto& members = row.get_ref<const Json::object_t&>();
  std::array<const Json*, kSlotCount> slot{};
  bool stray = false;
  for (const auto& [k, v] : members) {
    auto it = whitelist.find(k);
    if (it == whitelist.end()) {
      stray = true;
    } else if (!v.is_null()) {
      slot[it->second] = &v;
    }
  }
  if (stray) {
    std::string names;
    bool first = true;  // not names.empty(): a stray name may be the empty text
    for (const auto& [k, v] : members) {
      if (whitelist.count(k)) continue;
      if (!first) names.append("、");
      first = false;
      names.append(k);
    }
    return "白名单外字段：" + names + "（共享池只收 姓名/班级/性别/体测成绩/期末成绩）";
  }

  static constexpr std::array<std::pair<Slot, const char*>, 3> kTexts = {
      {{kName, "name"}, {kGender, "gender"}, {kClassText, "class_text"}}};
  for (auto [s, member] : kTexts)
    if (slot[s] && !textWithin(*slot[s], 64)) return std::string(member) + " 不合法";

  static constexpr std::array<std::pair<Slot, const char*>, 3> kShorts = {
      {{kGrade, "grade"}, {kClassNo, "class_no"}, {kTotalScore, "total_score"}}};
  for (auto [s, member] : kShorts)
    if (slot[s] && !json::isNumber(*slot[s]) && !textWithin(*slot[s], 8))
      return std::string(member) + " 不合法";

  if (slot[kItems])
    if (std::string m = checkItems(*slot[kItems]); !m.empty()) return m;
  if (slot[kTotal])
    if (std::string m = checkTotal(*slot[kTotal]); !m.empty()) return m;
  if (slot[kScores])
    if (std::string m = checkTable(*slot[kScores], "scores"); !m.empty()) return m;
  if (slot[kRaws])
    if (std::string m = checkTable(*slot[kRaws], "raws"); !m.empty()) return m;
  return {};
}
