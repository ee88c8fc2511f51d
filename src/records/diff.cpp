#include "records/diff.h"

#include <utility>

namespace {

// One object being walked; pathLen is the length of its own path in the
// shared path buffer.
struct LeafFrame {
  const Json::object_t* obj;
  Json::object_t::const_iterator member;
  size_t pathLen;
};

// A copy that does not recurse: a leaf list taken from a hand-written pool
// file may nest as deep as the reader allows.
Json copyValue(const Json& src) {
  if (!src.is_structured()) return src;
  auto emptyLike = [](const Json& v) { return v.is_object() ? Json::object() : Json::array(); };
  Json root = emptyLike(src);
  std::vector<std::pair<const Json*, Json*>> work{{&src, &root}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    if (from->is_object()) {
      auto& dst = to->get_ref<Json::object_t&>();
      for (const auto& [k, v] : from->get_ref<const Json::object_t&>()) {
        auto it = dst.emplace_hint(dst.end(), k, v.is_structured() ? emptyLike(v) : v);
        if (v.is_structured()) work.emplace_back(&v, &it->second);
      }
    } else {
      const auto& arr = from->get_ref<const Json::array_t&>();
      auto& dst = to->get_ref<Json::array_t&>();
      dst.reserve(arr.size());  // no reallocation below: the pointers taken stay valid
      for (const Json& v : arr) {
        dst.push_back(v.is_structured() ? emptyLike(v) : v);
        if (v.is_structured()) work.emplace_back(&v, &dst.back());
      }
    }
  }
  return root;
}

}  // namespace

void leafPaths(const Json& obj, const std::string& prefix, LeafTable& table) {
  if (!obj.is_object()) return;
  std::string path = prefix;
  std::vector<LeafFrame> stack;
  const auto* top = &obj.get_ref<const Json::object_t&>();
  stack.push_back({top, top->begin(), path.size()});
  while (!stack.empty()) {
    LeafFrame& f = stack.back();
    if (f.member == f.obj->end()) {
      stack.pop_back();
      continue;
    }
    const auto& [name, value] = *f.member;
    ++f.member;
    path.resize(f.pathLen);
    if (!path.empty()) path.push_back('.');
    path.append(name);
    if (value.is_object()) {
      const auto* child = &value.get_ref<const Json::object_t&>();
      // f is not used past this point: the push may move the stack.
      stack.push_back({child, child->begin(), path.size()});
    } else {
      table.insert_or_assign(path, &value);
    }
  }
}

bool equalVal(const Json& a, const Json& b) {
  if (a.is_string() && b.is_string())
    return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  return json::textForm(a) == json::textForm(b);
}

std::vector<DiffItem> rowDiff(const Json* oldRow, const Json* newRow) {
  LeafTable before, after;
  if (oldRow) leafPaths(*oldRow, {}, before);
  if (newRow) leafPaths(*newRow, {}, after);

  // Both tables are in byte order of their paths: walk them side by side.
  std::vector<DiffItem> out;
  auto a = before.begin();
  auto b = after.begin();
  while (a != before.end() || b != after.end()) {
    if (b == after.end() || (a != before.end() && a->first < b->first)) {
      out.push_back({a->first, copyValue(*a->second), Json()});
      ++a;
    } else if (a == before.end() || b->first < a->first) {
      out.push_back({b->first, Json(), copyValue(*b->second)});
      ++b;
    } else {
      if (!equalVal(*a->second, *b->second))
        out.push_back({a->first, copyValue(*a->second), copyValue(*b->second)});
      ++a;
      ++b;
    }
  }
  return out;
}
