/*
 * Checks rowDiff and leafPaths, which flatten JSON rows into dotted leaf paths and report the
 * leaves that changed. diffOf parses two row texts and renders each DiffItem as field:old>new in
 * JSON encoding, so whole diffs compare as string lists. The tests fix the order of paths and that
 * leaves compare by their text form. They also fix what a leaf is (scalars, null, lists) and that
 * deep rows are walked within a small stack.
 */
#include "records/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "small_stack.h"

namespace {

// A parse failure is reported with its text and yields a null Json, so a bad case fails instead of
// aborting.
Json parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : Json();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The diff as "field:old>new" lines, values in their JSON encoding.
std::vector<std::string> diffOf(const std::string& oldRow, const std::string& newRow) {
  Json a = parsed(oldRow), b = parsed(newRow);
  std::vector<std::string> out;
  for (const DiffItem& d : rowDiff(&a, &b))
    out.push_back(d.Field + ":" + json::dump(d.Old) + ">" + json::dump(d.New));
  return out;
}

using Lines = std::vector<std::string>;

TEST(RowDiff, FieldsInByteOrder) {
  // Paths join object keys with dots and the list is sorted by whole path: class_text, then
  // items.跳绳.score, then name. The unchanged raw value of 150 is left out.
  EXPECT_EQ(
      diffOf(R"({"name":"张三","class_text":"一班","items":{"跳绳":{"score":80,"raw":150}}})",
             R"({"name":"李四","class_text":"二班","items":{"跳绳":{"score":90,"raw":150}}})"),
      (Lines{R"(class_text:"一班">"二班")", "items.跳绳.score:80>90", R"(name:"张三">"李四")"}));
  // Upper case sorts before lower case, ASCII before Chinese.
  EXPECT_EQ(diffOf(R"({"raws":{"跳绳":1,"b":1,"B":1}})", "{}"),
            (Lines{"raws.B:1>null", "raws.b:1>null", "raws.跳绳:1>null"}));
}

TEST(RowDiff, LeavesCompareByTextForm) {
  // 90 and "90" share a text form and are equal. So are true and "true", and 1000000 and "1e+06",
  // since the number's text form is 1e+06.
  EXPECT_EQ(diffOf(R"({"total_score":90})", R"({"total_score":"90"})"), Lines{});
  EXPECT_EQ(diffOf(R"({"total_score":90})", R"({"total_score":90.5})"),
            Lines{"total_score:90>90.5"});
  EXPECT_EQ(diffOf(R"({"a":true,"b":1000000})", R"({"a":"true","b":"1e+06"})"), Lines{});
  // Text is not trimmed, so a trailing space is a change.
  EXPECT_EQ(diffOf(R"({"a":"x"})", R"({"a":"x "})"), Lines{R"(a:"x">"x ")"});
}

TEST(RowDiff, MembersAddedAndRemoved) {
  EXPECT_EQ(diffOf(R"({"name":"张三","gender":"男"})", R"({"name":"张三","grade":"初一"})"),
            (Lines{R"(gender:"男">null)", R"(grade:null>"初一")"}));
  // A null leaf is still a leaf: present on one side only, it is listed.
  EXPECT_EQ(diffOf(R"({"items":{"跳绳":{}}})", R"({"items":{"跳绳":{"score":null}}})"),
            Lines{"items.跳绳.score:null>null"});
}

TEST(RowDiff, EmptyObjectsHaveNoLeavesAndListsAreLeaves) {
  // Empty objects contribute no leaves, so dropping them shows no change.
  EXPECT_EQ(diffOf(R"({"items":{},"total":{"national":{}}})", "{}"), Lines{});
  EXPECT_EQ(diffOf(R"({"raws":{"x":[1,2]}})", R"({"raws":{"x":[1,2]}})"), Lines{});
  // A list is one leaf compared by text form: ["1",2] equals [1,"2"], while a change inside a
  // nested object lists the whole list.
  EXPECT_EQ(diffOf(R"({"raws":{"x":["1",2]}})", R"({"raws":{"x":[1,"2"]}})"), Lines{});
  EXPECT_EQ(diffOf(R"({"raws":{"x":[1,{"a":2}]}})", R"({"raws":{"x":[1,{"a":3}]}})"),
            Lines{R"(raws.x:[1,{"a":2}]>[1,{"a":3}])"});
}

TEST(RowDiff, AbsentRowIsEmpty) {
  Json row = parsed(R"({"name":"张三","items":{"跳绳":{"score":90}}})");
  // A null row acts as an empty object, so both leaves of row are listed, with items before name
  // in byte order.
  auto added = rowDiff(nullptr, &row);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].Field, "items.跳绳.score");
  EXPECT_TRUE(added[0].Old.is_null());
  EXPECT_EQ(added[0].New, Json(90.0));
  EXPECT_EQ(rowDiff(&row, nullptr).size(), 2u);
  EXPECT_TRUE(rowDiff(nullptr, nullptr).empty());
  // A row diffed with itself gives nothing.
  EXPECT_TRUE(rowDiff(&row, &row).empty());
}

TEST(LeafPaths, PrefixAndPointersIntoTheObject) {
  // The table maps each path to a pointer into obj itself. The empty object c adds no entry, the
  // list d is one leaf and the null f is another.
  Json obj = parsed(R"({"a":{"b":1,"c":{}},"d":[{"e":1}],"f":null})");
  LeafTable t;
  leafPaths(obj, "row", t);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at("row.a.b"), &obj["a"]["b"]);
  EXPECT_EQ(t.at("row.d"), &obj["d"]);
  EXPECT_EQ(t.at("row.f"), &obj["f"]);

  LeafTable none;
  // A top-level list has no named members, so it yields no paths.
  leafPaths(parsed("[1]"), "", none);
  EXPECT_TRUE(none.empty());
}

TEST(RowDiff, DeepRowsDoNotRecurse) {
  // Nesting n-1 levels keeps both texts within what parsed accepts, given json::kMaxDepth.
  const int n = json::kMaxDepth;
  Json deep = parsed(repeat("{\"a\":", n - 1) + "1" + repeat("}", n - 1));
  std::string deepList = repeat("[", n - 1) + repeat("]", n - 1);
  Json listRow = parsed("{\"x\":" + deepList + "}");

  std::vector<DiffItem> d, l;
  // Both diffs run through runOnSmallStack and the test requires it to succeed, so rowDiff must
  // handle these depths within that reduced stack.
  ASSERT_TRUE(runOnSmallStack([&] {
    d = rowDiff(&deep, nullptr);
    l = rowDiff(nullptr, &listRow);
  }));
  ASSERT_EQ(d.size(), 1u);
  // n-1 nested objects give one leaf whose path has n-1 segments: a, then n-2 copies of .a.
  EXPECT_EQ(d[0].Field, "a" + repeat(".a", n - 2));
  ASSERT_EQ(l.size(), 1u);
  // The deep list stays a single leaf and its encoding comes back unchanged.
  EXPECT_EQ(json::dump(l[0].New), deepList);
}

}  // namespace
