/*
 * Checks the dedup pass and the per-class summary against hand-built records. rec turns a JSON
 * text into a fitness Record with a fixed uploader, batch and timestamps, so each case differs
 * only where the test says. The Dedup tests expect dedupRecords to split records into counted rows
 * and pending groups. Groups are keyed by a normalised class and a cleaned name, and each is
 * labelled with the first reason its rows support. The ClassSummary tests expect classSummary to
 * group rows by trimmed class text, average a score chosen by module, and count fitness grade
 * bands.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "view/dedup.h"
#include "view/summary.h"

namespace {

// A row that fails to parse is reported with its text through EXPECT_TRUE and falls back to an
// empty object, so a typo fails the test without aborting it. CreatedBy is the display name with
// an m- prefix, so two records with different names also get different ids.
Record rec(const std::string& rid, const std::string& row, const std::string& byName = "王老师",
           const std::string& batch = "b1") {
  auto v = json::parse(row);
  EXPECT_TRUE(v.ok()) << row;
  Record r;
  r.Rid = rid;
  r.Module = "fitness";
  r.BatchLabel = batch;
  r.Row = makeRow(v.ok() ? std::move(*v) : Json::object());
  r.CreatedBy = "m-" + byName;
  r.CreatedByName = byName;
  r.CreatedAt = r.UpdatedAt = "2024-05-06T07:08:09";
  return r;
}

// Keeps the order of the input pointers, so a whole counted list can be checked with one
// EXPECT_EQ.
std::vector<std::string> ridsOf(const std::vector<const Record*>& rows) {
  std::vector<std::string> out;
  for (const Record* r : rows) out.push_back(r->Rid);
  return out;
}

// ---------------------------------------------------------------- dedup

TEST(Dedup, ReasonFollowsTheEvidenceInOrder) {
  // All rows of a case share one name and one class key, so they always form a single pending
  // group and only its reason varies.
  struct Case {
    const char* what;
    std::vector<const char*> rows;
    const char* reason;
  };
  // Together the cases fix the precedence no class, then gender, then grade, then same name.
  // Absent, null or non-text genders and absent or null grades count as no difference. A number
  // grade equals its text form, but grade text is compared untrimmed, so "7 " differs from "7".
  const Case cases[] = {
      {"no class on any row beats differing genders",
       {R"({"name":"张三","gender":"男"})", R"({"name":"张三","class_text":"  ","gender":"女"})"},
       kReasonNoClass},
      {"class text 班 has an empty key but is a class",
       {R"({"name":"张三","gender":"男"})", R"({"name":"张三","class_text":"班","gender":"女"})"},
       kReasonGender},
      {"genders beat grades",
       {R"({"name":"张三","class_text":"初一(3)班","gender":"男","grade":7})",
        R"({"name":"张三","class_text":"七年级3班","gender":"女","grade":8})"},
       kReasonGender},
      {"a missing gender is no difference",
       {R"({"name":"张三","class_text":"7-3","gender":"男","grade":7})",
        R"({"name":"张三","class_text":"7-3","grade":7})"},
       kReasonSameName},
      {"genders are trimmed; a non-text gender is ignored",
       {R"({"name":"张三","class_text":"7-3","gender":" 男 "})",
        R"({"name":"张三","class_text":"7-3","gender":"男"})",
        R"({"name":"张三","class_text":"7-3","gender":1})"},
       kReasonSameName},
      {"grade 7 and text 7 are one grade",
       {R"({"name":"张三","class_text":"7-3","grade":7})",
        R"({"name":"张三","class_text":"7-3","grade":"7"})"},
       kReasonSameName},
      {"grade 7 and an empty text differ",
       {R"({"name":"张三","class_text":"7-3","grade":7})",
        R"({"name":"张三","class_text":"7-3","grade":""})"},
       kReasonGrade},
      {"a grade text is not trimmed",
       {R"({"name":"张三","class_text":"7-3","grade":"7"})",
        R"({"name":"张三","class_text":"7-3","grade":"7 "})"},
       kReasonGrade},
      {"grade 7 and 七 differ",
       {R"({"name":"张三","class_text":"7-3","grade":7})",
        R"({"name":"张三","class_text":"7-3","grade":"七"})"},
       kReasonGrade},
      {"missing and null grades are no difference",
       {R"({"name":"张三","class_text":"7-3","grade":7})", R"({"name":"张三","class_text":"7-3"})",
        R"({"name":"张三","class_text":"7-3","grade":null})"},
       kReasonSameName},
  };
  // Rids r0, r1 and so on only need to be distinct within a case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Record> records;
    for (size_t k = 0; k < c.rows.size(); ++k)
      records.push_back(rec("r" + std::to_string(k), c.rows[k]));
    DedupResult d = dedupRecords(records);
    // No row of a case may be counted: every row must be held back in the one group.
    EXPECT_TRUE(d.counted.empty());
    ASSERT_EQ(d.pending.size(), 1u);
    EXPECT_EQ(d.pending[0].reason, c.reason);
    EXPECT_EQ(d.pending[0].rows.size(), c.rows.size());
  }
}

TEST(Dedup, GroupsByIdentityKeyAcrossUploadersAndBatches) {
  // a1 and b1 differ in uploader, batch and class spelling, yet they are expected to share key
  // 73|张三. a3 has no name and a4 has an empty one with class 7.3, and both go to the nameless key
  // 73|. d1 and d2 differ only in letter case and are both counted, so names are not case-folded.
  std::vector<Record> records = {
      rec("a1", R"({"name":" 张三 ","class_text":"初一(3)班","gender":"男"})", "王老师", "b1"),
      rec("a2", R"({"name":"李四","class_text":"初一(3)班"})", "王老师", "b1"),
      rec("b1", R"({"name":"张三","class_text":"七年级3班","grade":7})", "赵老师", "b9"),
      rec("a3", R"({"class_text":"初一(3)班"})", "王老师", "b1"),
      rec("a4", R"({"name":"","class_text":"7.3"})", "王老师", "b2"),
      rec("c1", R"({"name":"王五","class_text":"初二(1)班"})", "钱老师", "x"),
      rec("a5", R"({"name":"李四","class_text":"初一(3)班"})", "王老师", "b2"),
      rec("c2", R"({"name":"李四","class_text":"初一3"})", "钱老师", "x"),
      rec("d1", R"({"name":"Li Lei","class_text":"高一3班"})", "孙老师", "x"),
      rec("d2", R"({"name":"li lei","class_text":"高一3班"})", "孙老师", "x"),
  };
  DedupResult d = dedupRecords(records);

  // Counted rows come in key order: 73|李四 is pending, so: 81|王五, 高13|Li Lei, 高13|li lei.
  EXPECT_EQ(ridsOf(d.counted), (std::vector<std::string>{"c1", "d1", "d2"}));

  // Three keys are expected: the nameless group, 张三 and 李四. Because of the nameless group, an
  // empty name sorts first.
  ASSERT_EQ(d.pending.size(), 3u);
  EXPECT_EQ(d.pending[0].key, "73|");
  EXPECT_EQ(d.pending[1].key, "73|张三");
  EXPECT_EQ(d.pending[2].key, "73|李四");
  // Checks strict ascending order over every adjacent pair, which also rules out two groups
  // sharing a key.
  for (size_t k = 1; k < d.pending.size(); ++k) EXPECT_LT(d.pending[k - 1].key, d.pending[k].key);

  const PendingGroup& li = d.pending[2];
  ASSERT_EQ(li.rows.size(), 3u);  // all three rows, in pool order
  EXPECT_EQ(li.rows[0].rid, "a2");
  EXPECT_EQ(li.rows[1].rid, "a5");
  EXPECT_EQ(li.rows[2].rid, "c2");
  // None of the three 李四 rows has a gender or a grade, so nothing differs and the reason falls
  // through to same name, even though c2 writes its class as 初一3.
  EXPECT_EQ(li.reason, kReasonSameName);

  const PendingGroup& zhang = d.pending[1];
  ASSERT_EQ(zhang.rows.size(), 2u);
  const PendingRow& first = zhang.rows[0];
  EXPECT_EQ(first.rid, "a1");
  EXPECT_EQ(first.uploader, "王老师");
  EXPECT_EQ(first.name, "张三");  // the cleaned name
  // Class text, gender and grade are kept as the raw JSON values, with null where the field is
  // absent. Only the name is cleaned.
  EXPECT_EQ(first.class_text, Json("初一(3)班"));
  EXPECT_EQ(first.gender, Json("男"));
  EXPECT_TRUE(first.grade.is_null());
  EXPECT_EQ(first.batch_label, "b1");
  const PendingRow& second = zhang.rows[1];
  EXPECT_EQ(second.uploader, "赵老师");
  EXPECT_EQ(second.class_text, Json("七年级3班"));
  EXPECT_TRUE(second.gender.is_null());
  // JSON numbers come back as doubles, so the grade compares equal to Json(7.0).
  EXPECT_EQ(second.grade, Json(7.0));
  EXPECT_EQ(second.batch_label, "b9");

  EXPECT_EQ(d.pending[0].rows.size(), 2u);  // two rows without a name
  EXPECT_EQ(d.pending[0].rows[0].name, "");
}

TEST(Dedup, EmptyModuleAndRowlessRecords) {
  // An empty module gives empty counted and pending lists.
  DedupResult none = dedupRecords({});
  EXPECT_TRUE(none.counted.empty());
  EXPECT_TRUE(none.pending.empty());

  // A hand-written file may hold "row": null; such records share the key "|".
  std::vector<Record> records = {rec("a", "{}"), rec("b", "{}"), rec("c", R"({"name":"x"})")};
  // Setting Row to nullptr after rec makes record a rowless. It is expected to group with b, whose
  // row is an empty object.
  records[0].Row = nullptr;
  DedupResult d = dedupRecords(records);
  // Only c has a name and a key of its own, so it alone is counted. The rowless record's pending
  // row has null class text, and the missing class gives the no-class reason.
  EXPECT_EQ(ridsOf(d.counted), (std::vector<std::string>{"c"}));
  ASSERT_EQ(d.pending.size(), 1u);
  EXPECT_EQ(d.pending[0].key, "|");
  EXPECT_EQ(d.pending[0].reason, kReasonNoClass);
  EXPECT_TRUE(d.pending[0].rows[0].class_text.is_null());
}

// ---------------------------------------------------------------- summary

std::vector<const Record*> ptrs(const std::vector<Record>& records) {
  // The pointers refer into records, so that vector must stay alive and unresized for as long as
  // the result is used.
  std::vector<const Record*> out;
  for (const Record& r : records) out.push_back(&r);
  return out;
}

// Splices raw JSON fragments, so callers pass values already encoded. For example, the class
// R"("A班")" yields {"name":"x","class_text":"A班","total":{"national":…}}.
std::string fitnessRow(const char* cls, const char* national) {
  return std::string(R"({"name":"x","class_text":)") + cls + R"(,"total":{"national":)" + national +
         "}}";
}

TEST(ClassSummary, FitnessAveragesAndGradeBands) {
  std::vector<Record> records = {
      rec("1", fitnessRow(R"("A班")", R"({"score":80,"grade":"良好"})")),
      rec("2", fitnessRow(R"(" A班 ")", R"({"score":85,"grade":"良好 "})")),
      rec("3", fitnessRow(R"("B班")", R"({"score":80,"grade":"及格"})")),
      rec("4", fitnessRow(R"("B班")", R"({"score":80,"grade":""})")),
      rec("5", fitnessRow(R"("B班")", R"({"score":81})")),
      rec("6", fitnessRow(R"("C班")", R"({"score":84})")),
      rec("7", fitnessRow(R"("C班")", R"({"score":84.5})")),
      rec("8", fitnessRow(R"("D班")", R"({"score":84.24})")),
      rec("9", fitnessRow(R"("E班")", R"({"score":"85","grade":7})")),
      rec("10", R"({"class_text":"E班","total":{"national":[1]}})"),
      rec("11", R"({"class_text":"E班","total":5})"),
      rec("12", fitnessRow(R"("F班")", R"({"score":85})")),
  };
  // Rows are grouped by class text after trimming, so " A班 " joins A班 and n counts both rows.
  std::vector<ClassSum> s = classSummary("fitness", ptrs(records));
  ASSERT_EQ(s.size(), 6u);
  const char* names[] = {"A班", "B班", "C班", "D班", "E班", "F班"};
  const long long ns[] = {2, 3, 2, 1, 3, 1};
  // Averages are rounded to one decimal. B is (80+80+81)/3 = 80.33, giving 80.3. C is (84+84.5)/2
  // = 84.25, giving 84.3, and D's 84.24 gives 84.2. E has three rows but no numeric national score
  // (a text "85", a list, a bare number), so it has no average.
  const std::optional<double> avgs[] = {82.5, 80.3, 84.3, 84.2, std::nullopt, 85};
  for (size_t k = 0; k < s.size(); ++k) {
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(s[k].class_text, names[k]);
    EXPECT_EQ(s[k].n, ns[k]);
    EXPECT_EQ(s[k].avg_score, avgs[k]);
    // In the fitness module every class carries a band map, even an empty one.
    ASSERT_TRUE(s[k].grades.has_value());
  }
  using Bands = std::map<std::string, long long>;
  // Band labels are trimmed, so 良好 with and without a trailing space merge. Empty, missing and
  // non-text grades add no band.
  EXPECT_EQ(*s[0].grades, (Bands{{"良好", 2}}));
  EXPECT_EQ(*s[1].grades, (Bands{{"及格", 1}}));
  EXPECT_EQ(*s[4].grades, Bands{});
}

TEST(ClassSummary, FinalScoresAndUnassignedClasses) {
  std::vector<Record> records = {
      rec("1", R"({"class_text":"初一(3)班","total_score":90})"),
      rec("2", R"({"class_text":"七年级3班","total_score":"优秀"})"),
      rec("3", R"({"total_score":70})"),
      rec("4", R"({"class_text":"  ","total_score":71})"),
      rec("5", R"({"class_text":3})"),
      rec("6", R"({"class_text":"未分班","total":{"national":{"score":99}}})"),
      rec("7", "{}"),
  };
  records[6].Row = nullptr;
  // Unlike the dedup key, the summary keeps 初一(3)班 and 七年级3班 apart, because it groups by the class
  // text itself.
  std::vector<ClassSum> s = classSummary("final", ptrs(records));
  ASSERT_EQ(s.size(), 3u);
  // Byte order: 七 (E4 B8 83) < 初 (E5 88 9D) < 未 (E6 9C AA).
  EXPECT_EQ(s[0].class_text, "七年级3班");
  EXPECT_EQ(s[0].n, 1);
  // A text total_score such as 优秀 is counted in n but gives no average.
  EXPECT_FALSE(s[0].avg_score.has_value());
  EXPECT_EQ(s[1].class_text, "初一(3)班");
  EXPECT_EQ(s[1].avg_score, 90);
  EXPECT_EQ(s[2].class_text, kNoClass);
  // Five rows land here: no class text, a blank one, a number, the rowless record, and record 6,
  // whose class text is 未分班.
  EXPECT_EQ(s[2].n, 5);
  // (70+71)/2 = 70.5. Only numeric total_score counts in the final module, so record 6's national
  // score of 99 is ignored.
  EXPECT_EQ(s[2].avg_score, 70.5);
  // Grade bands exist only for fitness; in final they are unset rather than empty.
  for (const ClassSum& c : s) EXPECT_FALSE(c.grades.has_value());

  // No records give no classes in either module.
  EXPECT_TRUE(classSummary("fitness", {}).empty());
  EXPECT_TRUE(classSummary("final", {}).empty());
}

}  // namespace
