/*
 * Checks the row validator from records/validate.h on rows parsed from JSON text. checkRow returns
 * an empty string when it accepts a row and otherwise the first error message; runCases pairs each
 * row with the message it should produce. The forbidden and stray helpers rebuild the validator's
 * message text, so they must match it character for character. scanForbidden is also tested on its
 * own with a path prefix, including values nested to the reader's maximum depth, which are scanned
 * on a small stack through runOnSmallStack.
 */
#include "records/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "small_stack.h"

namespace {

// Returns an empty string when n is zero or negative.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A JSON string literal of n copies of s (s needs no escaping).
std::string lit(const std::string& s, int n) {
  // Used to probe length limits in characters rather than bytes. For example, lit("张", 64) is 64
  // characters but 192 UTF-8 bytes, and 64 "😀" is 256 bytes; both are accepted as a name, while 65
  // "a" is refused.
  return "\"" + repeat(s, n) + "\"";
}

// path is the dotted location of the name, with "[]" for each array level, for example
// "items.跳绳.phone".
std::string forbidden(const std::string& path) {
  return "禁止字段：" + path + "（学籍号/身份证/监护人电话等红级字段不能进共享池，整批已拒绝）";
}

// names is the list of stray names, already sorted and joined with "、".
std::string stray(const std::string& names) {
  return "白名单外字段：" + names + "（共享池只收 姓名/班级/性别/体测成绩/期末成绩）";
}

// On a parse failure, this records a test failure and returns a null Json, which checkRow then
// refuses as "数据行必须是对象".
Json parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : Json();
}

struct Case {
  std::string row;  // JSON text
  std::string want;
};

// A failing case does not stop the later cases; the trace line names the row that failed.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(checkRow(parsed(c.row)), c.want);
  }
}

// A member whose value is null counts as absent, and every non-object top-level value, arrays
// included, is refused. The last row shows every accepted member together.
TEST(CheckRow, ShapeAndNulls) {
  runCases({
      {"{}", ""},
      {R"({"name":null,"gender":null,"items":null,"total":null,"scores":null,"raws":null})", ""},
      {"[]", "数据行必须是对象"},
      {"[{}]", "数据行必须是对象"},
      {R"("张三")", "数据行必须是对象"},
      {"null", "数据行必须是对象"},
      {"7", "数据行必须是对象"},
      {"true", "数据行必须是对象"},
      {R"({"name":"张三","gender":"男","class_text":"初一(3)班","grade":"初一","class_no":3,
          "total_score":92.5,
          "items":{"50米跑":{"raw":"7.9","score":90,"grade":"优秀"},"跳绳":null},
          "total":{"national":{"score":88,"grade":"良好"}},
          "scores":{"跳绳":"满分"},"raws":{"跳绳":180}})",
       ""},
  });
}

// Only one forbidden name is reported. In the third row the nested "a.phone" is reported rather
// than the top-level "id", and array levels add "[]" to the path.
TEST(CheckRow, ForbiddenNamesAtAnyDepth) {
  runCases({
      // The scan runs before the whitelist and the member rules.
      {R"({"name":"张三","student_id":"001"})", forbidden("student_id")},
      {R"({"address":"x","phone":"y"})", forbidden("address")},
      {R"({"a":{"phone":1},"id":2})", forbidden("a.phone")},
      {R"({"items":{"id":{"raw":1}}})", forbidden("items.id")},
      {R"({"name":[{"phone":"1"}]})", forbidden("name[].phone")},
      {R"({"scores":{"x":[[1,{"tel":1}]]}})", forbidden("scores.x[][].tel")},
      {R"({"total":{"national":{"score":1,"身份证号":null}}})",
       forbidden("total.national.身份证号")},
      {R"({"items":{"跳绳":{"raw":1}},"x":{"y":{"z":{}}},"xjh":1})", forbidden("xjh")},
      // Names are compared exactly and values are never looked at.
      {R"({"ID":1})", stray("ID")},
      {R"({"name":"phone","items":{"Phone":1}})", "items.Phone 必须是对象"},
  });
}

// Every stray name is listed, including ones whose value is null. They are sorted by bytes, so
// "Name" comes before "x", which comes before "姓名". An empty name leaves nothing before the first
// "、".
TEST(CheckRow, WhitelistListsEveryStrayNameSorted) {
  runCases({
      {R"({"name":"张三","x":1,"a":2})", stray("a、x")},
      {R"({"x":null,"姓名":"张三","Name":"张三","name":5})", stray("Name、x、姓名")},
      {R"({"":1,"x":2})", stray("、x")},
  });
}

// Length limits are counted in characters: name, gender and class_text allow up to 64, and grade
// up to 8. A number is also accepted for grade. When several members are bad, the reported one is
// the first in the validator's fixed order, not the first in the row.
TEST(CheckRow, TextAndShortMembers) {
  runCases({
      {"{\"name\":" + lit("张", 64) + "}", ""},
      {"{\"name\":" + lit("张", 65) + "}", "name 不合法"},
      {"{\"name\":" + lit("a", 65) + "}", "name 不合法"},
      {"{\"name\":" + lit("😀", 64) + "}", ""},
      {R"({"name":5})", "name 不合法"},
      {"{\"gender\":" + lit("男", 65) + "}", "gender 不合法"},
      {"{\"class_text\":" + lit("班", 64) + "}", ""},
      {R"({"class_text":{}})", "class_text 不合法"},
      {R"({"grade":7})", ""},
      {R"({"grade":"初一"})", ""},
      {"{\"grade\":" + lit("一", 8) + "}", ""},
      {"{\"grade\":" + lit("一", 9) + "}", "grade 不合法"},
      {R"({"grade":true})", "grade 不合法"},
      {R"({"class_no":"123456789"})", "class_no 不合法"},
      {R"({"total_score":90.5})", ""},
      {R"({"total_score":[90]})", "total_score 不合法"},
      // Members are checked in a fixed order, not in the row's name order.
      {R"({"class_text":1,"gender":1})", "gender 不合法"},
      {R"({"grade":true,"class_text":1})", "class_text 不合法"},
      {R"({"total_score":true,"items":5})", "total_score 不合法"},
      {R"({"total":5,"items":5})", "items 不合法"},
      {R"({"scores":5,"total":5})", "total 不合法"},
      {R"({"raws":5,"scores":5})", "scores 不合法"},
  });
}

// Item names allow up to 40 characters, and an empty name is allowed. A null item is accepted, but
// any other non-object item is refused. raw allows up to 24 characters.
TEST(CheckRow, Items) {
  runCases({
      {"{\"items\":{" + lit("项", 40) + ":{\"raw\":1}}}", ""},
      {"{\"items\":{" + lit("项", 41) + ":{\"raw\":1}}}", "items 项目名不合法"},
      {R"({"items":{"":{"raw":1},"跳绳":null}})", ""},
      {R"({"items":[]})", "items 不合法"},
      {R"({"items":{"50米跑":8.5}})", "items.50米跑 必须是对象"},
      {R"({"items":{"50米跑":"8.5"}})", "items.50米跑 必须是对象"},
      {R"({"items":{"50米跑":{"time":1}}})", "items.50米跑 白名单外字段"},
      // All names of an item are checked before any of its values.
      {R"({"items":{"50米跑":{"raw":true,"time":1}}})", "items.50米跑 白名单外字段"},
      {R"({"items":{"50米跑":{"raw":true}}})", "items.50米跑.raw 值不合法"},
      {"{\"items\":{\"50米跑\":{\"raw\":" + lit("秒", 24) + ",\"score\":null,\"grade\":\"优秀\"}}}",
       ""},
      {"{\"items\":{\"50米跑\":{\"raw\":" + lit("秒", 25) + "}}}", "items.50米跑.raw 值不合法"},
      {R"({"items":{"50米跑":{"grade":{}}}})", "items.50米跑.grade 值不合法"},
  });
}

// Builds "total" objects with eight and nine members named t0 to t8; the condition (i ? "," : "")
// leaves out the comma before the first member. Eight members are accepted and nine are refused.
TEST(CheckRow, Total) {
  std::string eight, nine;
  for (int i = 0; i < 9; ++i) {
    std::string m = "\"t" + std::to_string(i) + "\":{\"score\":1}";
    if (i < 8) eight += (i ? "," : "") + m;
    nine += (i ? "," : "") + m;
  }
  // Keys in total allow up to 16 characters, and a too-long key appears in full in the message.
  // Entries must be objects, and null is refused here, unlike items.
  runCases({
      {"{\"total\":{" + eight + "}}", ""},
      {"{\"total\":{" + nine + "}}", "total 不合法"},
      {R"({"total":[]})", "total 不合法"},
      {R"({"total":{"national":null}})", "total.national 不合法"},
      {R"({"total":{"national":90}})", "total.national 不合法"},
      {"{\"total\":{" + lit("总", 16) + ":{}}}", ""},
      {"{\"total\":{" + lit("总", 17) + ":{}}}", "total." + repeat("总", 17) + " 不合法"},
      {R"({"total":{"national":{"score":null,"grade":null}}})", ""},
      {R"({"total":{"national":{"score":"90"}}})", "total.national.score 不合法"},
      {R"({"total":{"national":{"level":"A"}}})", "total.national 白名单外字段：level"},
      {R"({"total":{"national":{"grade":90}}})", "total.national.grade 不合法"},
      {"{\"total\":{\"national\":{\"grade\":" + lit("优", 8) + "}}}", ""},
      {"{\"total\":{\"national\":{\"grade\":" + lit("优", 9) + "}}}",
       "total.national.grade 不合法"},
  });
}

// Values in scores and raws may be text, a number or null; arrays and booleans are refused. Keys
// allow up to 40 characters and text values up to 24.
TEST(CheckRow, ScoreAndRawTables) {
  runCases({
      {R"({"scores":{"跳绳":"满分","50米跑":90,"坐位体前屈":null}})", ""},
      {R"({"scores":[]})", "scores 不合法"},
      {R"({"raws":{"跳绳":[]}})", "raws.跳绳 值不合法"},
      {R"({"raws":{"跳绳":false}})", "raws.跳绳 值不合法"},
      {"{\"raws\":{" + lit("项", 40) + ":" + lit("次", 24) + "}}", ""},
      {"{\"raws\":{\"跳绳\":" + lit("次", 25) + "}}", "raws.跳绳 值不合法"},
      {"{\"scores\":{" + lit("项", 41) + ":1}}", "scores 项目名不合法"},
  });
}

// A non-empty prefix is joined with ".", and an array level adds "[]" directly after the prefix or
// name.
TEST(ScanForbidden, PathsCarryThePrefix) {
  EXPECT_EQ(scanForbidden(parsed(R"({"x":{"sid":1}})"), "row"), forbidden("row.x.sid"));
  EXPECT_EQ(scanForbidden(parsed(R"([1,{"sid":1}])"), ""), forbidden("[].sid"));
  EXPECT_EQ(scanForbidden(parsed(R"([{"a":[{"sid":1}]}])"), "p"), forbidden("p[].a[].sid"));
  // An empty member name adds nothing to an empty path, and "." after a name.
  EXPECT_EQ(scanForbidden(parsed(R"({"":{"id":1}})"), ""), forbidden("id"));
  // The empty name after "a" still adds a ".", which gives "a..id".
  EXPECT_EQ(scanForbidden(parsed(R"({"a":{"":{"id":1}}})"), ""), forbidden("a..id"));
  // A string value that equals a forbidden name is not a match, because only member names are
  // compared.
  EXPECT_EQ(scanForbidden(parsed(R"("phone")"), ""), "");
  EXPECT_EQ(scanForbidden(parsed(R"({"a":[],"b":{},"c":[[],{}]})"), ""), "");
}

// Values as deep as the reader accepts are scanned on a small stack, and the
// walk resumes correctly after leaving deep branches.
TEST(ScanForbidden, DeepValues) {
  // chain wraps the innermost object in n-1 objects, so "phone" sits n levels deep, the deepest
  // the reader accepts.
  const int n = json::kMaxDepth;
  Json chain = parsed(repeat("{\"a\":", n - 1) + "{\"phone\":1}" + repeat("}", n - 1));
  Json lists = parsed(repeat("[", n - 1) + "{\"tel\":1}" + repeat("]", n - 1));
  // A deep branch without forbidden names, then a sibling that has one.
  Json resume = parsed("{\"a\":" + repeat("[{\"x\":", 40) + "1" + repeat("}]", 40) +
                       ",\"b\":{\"c\":[[{\"sno\":1}]]}}");
  // This row is valid up to "x", whose value is arrays nested n-3 deep. checkRow must get through
  // them and still report that x is not an object.
  Json row = parsed("{\"items\":{\"x\":" + repeat("[", n - 3) + repeat("]", n - 3) + "}}");

  std::string inChain, inLists, inResume, inRow;
  // The four results are captured by reference and checked only after runOnSmallStack reports
  // success, so a failed run is not mistaken for empty results.
  ASSERT_TRUE(runOnSmallStack([&] {
    inChain = scanForbidden(chain, "p");
    inLists = scanForbidden(lists, "");
    inResume = scanForbidden(resume, "");
    inRow = checkRow(row);
  }));
  EXPECT_EQ(inChain, forbidden("p" + repeat(".a", n - 1) + ".phone"));
  EXPECT_EQ(inLists, forbidden(repeat("[]", n - 1) + ".tel"));
  EXPECT_EQ(inResume, forbidden("b.c[][].sno"));
  EXPECT_EQ(inRow, "items.x 必须是对象");
}

// Every one of the forty names is refused, at depth too; near misses are not.
TEST(ScanForbidden, EveryForbiddenName) {
  // The size check below keeps this list at exactly forty names.
  const std::vector<std::string> names = {"student_uid",
                                          "uid",
                                          "xjh",
                                          "sid",
                                          "sno",
                                          "id",
                                          "student_id",
                                          "student_number",
                                          "学籍号",
                                          "学号",
                                          "编号",
                                          "id_card",
                                          "idcard",
                                          "id_card_no",
                                          "身份证",
                                          "身份证号",
                                          "birth",
                                          "birthday",
                                          "birth_serial",
                                          "出生日期",
                                          "guardian",
                                          "guardian_name",
                                          "guardian_phone",
                                          "guardian_relation",
                                          "监护人",
                                          "家长",
                                          "phone",
                                          "tel",
                                          "mobile",
                                          "电话",
                                          "手机",
                                          "联系电话",
                                          "address",
                                          "home_address",
                                          "住址",
                                          "家庭住址",
                                          "地址",
                                          "health_note",
                                          "病史",
                                          "特异体质"};
  ASSERT_EQ(names.size(), 40u);
  for (const std::string& name : names) {
    Json row = Json::object();
    // operator[] creates the nested objects, so each forbidden name sits inside an otherwise valid
    // item.
    row["items"]["跳绳"][name] = nullptr;
    EXPECT_EQ(checkRow(row), forbidden("items.跳绳." + name));
  }
  // Near misses include case changes, a trailing space, prefixes, extensions and the empty name,
  // and none is refused. The comparison is exact.
  for (const char* near : {"ids", "Id", "phone ", "tele", "身份", "学号码", "", "i"}) {
    Json v = Json::object();
    v[near] = 1;
    EXPECT_EQ(scanForbidden(v, ""), "") << near;
  }
}

// Calling initRowTables twice leaves the forbidden-name table working.
TEST(RowTables, InitIsRepeatable) {
  initRowTables();
  initRowTables();
  EXPECT_EQ(checkRow(parsed(R"({"uid":1})")), forbidden("uid"));
}

}  // namespace
