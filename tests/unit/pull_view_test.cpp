/*
 * Tests for building the pull view from each module's records and encoding it: grouping by
 * uploader and batch, class summaries, duplicate detection, the exact JSON bytes, and the encoding
 * kept as pieces. buildPullView takes the records map, a school name, a module choice where empty
 * means every module, and the generation time. encodePullView appends the JSON text to a string;
 * encodePullPieces gives the same text as pieces that must stay whole after the view and the
 * records are gone. The rec helper turns a compact spec into a Record whose row is parsed from
 * JSON text.
 */
#include "view/pull_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// A non-empty modifiedByName also marks the record as modified by its creator at its update time;
// the default empty text leaves the modification fields unset.
struct RecSpec {
  const char* rid;
  const char* batch;
  const char* by;
  const char* byName;
  const char* row;
  const char* updated;
  const char* modifiedByName = "";
};

// A row text that fails to parse is reported and replaced by an empty object so the test goes on;
// every record gets the same creation time, so only update times differ.
Record rec(const RecSpec& s, const std::string& module = "fitness") {
  auto v = json::parse(s.row);
  EXPECT_TRUE(v.ok()) << s.row;
  Record r;
  r.Rid = s.rid;
  r.Module = module;
  r.BatchLabel = s.batch;
  r.Row = makeRow(v.ok() ? std::move(*v) : Json::object());
  r.CreatedBy = s.by;
  r.CreatedByName = s.byName;
  r.CreatedAt = "2024-05-06T07:00:00";
  r.UpdatedAt = s.updated;
  if (*s.modifiedByName) {
    r.ModifiedBy = s.by;
    r.ModifiedByName = s.modifiedByName;
    r.ModifiedAt = s.updated;
  }
  return r;
}

// Row ids in the order the view lists them.
std::vector<std::string> rids(const std::vector<RowView>& rows) {
  std::vector<std::string> out;
  for (const RowView& r : rows) out.push_back(r.rid);
  return out;
}

TEST(PullView, GroupsByUploaderAndBatch) {
  std::map<std::string, std::vector<Record>> records;
  records["fitness"] = {
      rec({"z1", "b2", "m-z", "赵老师", R"({"name":"甲","class_text":"1班"})",
           "2024-05-06T09:00:00"}),
      rec({"w1", "第一批", "m-w", "王老师", R"({"name":"乙","class_text":"1班"})",
           "2024-05-06T08:00:00"}),
      rec({"z2", "b1", "m-z", "赵老师", R"({"name":"丙","class_text":"1班"})",
           "2024-05-07T01:00:00", "赵老师"}),
      rec({"v1", "x", "m-v", "王老师", R"({"name":"丁","class_text":"2班"})",
           "2024-05-06T08:00:00"}),
      rec({"z3", "b2", "m-z", "赵老师改名", R"({"name":"甲","class_text":"一班"})",
           "2024-05-06T10:00:00"}),
      rec({"z4", "b2", "m-z", "赵老师", R"({"name":"戊","class_text":"1班"})",
           "2024-05-06T09:30:00"}),
  };
  // An empty module choice asks for every module, so final appears though the map has no entry for
  // it.
  PullView v = buildPullView(records, "实验中学", "", "2024-05-08T00:00:00");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.school_name, "实验中学");
  EXPECT_EQ(v.generated_at, "2024-05-08T00:00:00");
  ASSERT_EQ(v.modules.size(), 2u);  // both modules, though final has no list
  const ModuleView& m = v.modules.at("fitness");
  EXPECT_EQ(m.total_rows, 6);

  // By name (王 < 赵 in bytes); the two 王老师 uploaders keep first-seen order.
  ASSERT_EQ(m.by_uploader.size(), 3u);
  // Equal display names keep the order first seen, which puts m-w before m-v.
  EXPECT_EQ(m.by_uploader[0].member_id, "m-w");
  EXPECT_EQ(m.by_uploader[1].member_id, "m-v");
  const UploaderView& z = m.by_uploader[2];
  EXPECT_EQ(z.member_id, "m-z");
  EXPECT_EQ(z.name, "赵老师");  // the first record's name, not a later one
  // Rows stay in input order within an uploader, not in update-time order: z2 has the latest time
  // yet stays second.
  EXPECT_EQ(rids(z.rows), (std::vector<std::string>{"z1", "z2", "z3", "z4"}));
  ASSERT_EQ(z.batches.size(), 2u);
  // Batches are sorted by label, and n counts records per label: b2 holds z1, z3 and z4.
  EXPECT_EQ(z.batches[0].batch_label, "b1");
  EXPECT_EQ(z.batches[0].n, 1);
  EXPECT_EQ(z.batches[1].batch_label, "b2");
  EXPECT_EQ(z.batches[1].n, 3);
  EXPECT_EQ(z.batches[1].last_at, "2024-05-06T10:00:00");  // greatest, not last

  const RowView& plain = z.rows[0];
  EXPECT_EQ(plain.row, records["fitness"][0].Row);  // shared, not copied
  // A record never modified leaves both fields unset, and they encode as null.
  EXPECT_FALSE(plain.modified_by_name.has_value());
  EXPECT_FALSE(plain.modified_at.has_value());
  EXPECT_EQ(z.rows[1].modified_by_name, "赵老师");
  EXPECT_EQ(z.rows[1].modified_at, "2024-05-07T01:00:00");

  // 1班|甲 and 一班|甲 share a key: both rows are listed but not summarised.
  EXPECT_EQ(m.dedup.total_rows, 6);
  // The four rows outside the one pending group are counted; with a group pending, dedup is not
  // complete and nothing has been merged.
  EXPECT_EQ(m.dedup.counted_rows, 4);
  EXPECT_EQ(m.dedup.pending_rows, 2);
  EXPECT_EQ(m.dedup.pending_groups, 1);
  EXPECT_FALSE(m.dedup.complete);
  EXPECT_TRUE(m.dedup.merged.empty());
  // Only counted rows are summarised: the first class keeps w1, z2 and z4, the second keeps v1.
  ASSERT_EQ(m.class_summary.size(), 2u);
  EXPECT_EQ(m.class_summary[0].class_text, "1班");
  EXPECT_EQ(m.class_summary[0].n, 3);
  EXPECT_EQ(m.class_summary[1].n, 1);

  const ModuleView& f = v.modules.at("final");
  // A module without records reports zero rows, empty lists and a complete dedup.
  EXPECT_EQ(f.total_rows, 0);
  EXPECT_TRUE(f.by_uploader.empty());
  EXPECT_TRUE(f.class_summary.empty());
  EXPECT_TRUE(f.dedup.complete);

  // The view owns its texts and shares only the immutable rows, so it stays
  // whole when the pool changes after it was built.
  records.clear();
  std::string out;
  encodePullView(out, v);
  // The row text is still in the encoding after the records map is cleared.
  EXPECT_NE(out.find(R"("name":"甲")"), std::string::npos);
}

TEST(PullView, OneModuleOnlyAndNullSummaryFields) {
  std::map<std::string, std::vector<Record>> records;
  // This creates an empty fitness list; with final chosen, fitness is left out of the view and of
  // the encoding entirely.
  records["fitness"];
  records["final"] = {
      rec({"f1", "b", "m-1", "王", R"({"total_score":90})", "t"}, "final"),
      rec({"f2", "b", "m-1", "王", R"({"class_text":"1班","total_score":"优秀"})", "t"}, "final"),
  };
  PullView v = buildPullView(records, "s", "final", "t");
  ASSERT_EQ(v.modules.size(), 1u);
  EXPECT_EQ(v.modules.at("final").total_rows, 2);

  std::string out;
  encodePullView(out, v);
  // A row without class text is summarised under the unassigned label; a text total_score gives a
  // null average while a number gives that number, and grades stay null when no row has a national
  // grade.
  EXPECT_NE(
      out.find(R"("class_summary":[{"class_text":"1班","n":1,"avg_score":null,"grades":null},)"
               R"({"class_text":"未分班","n":1,"avg_score":90,"grades":null}])"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("fitness"), std::string::npos);
}

TEST(PullView, EncodesExactBytes) {
  std::map<std::string, std::vector<Record>> records;
  records["fitness"] = {
      rec({"r1", "b1", "m-1", "王老师",
           R"({"name":"张三","class_text":"初一(3)班","gender":"男","total":{"national":{"score":80,"grade":"良好"}}})",
           "2024-05-06T07:00:00"}),
      rec({"r2", "b1", "m-1", "王老师",
           R"({"name":"李四","class_text":"初一(3)班","total":{"national":{"score":84.25,"grade":"良好"}}})",
           "2024-05-06T08:00:00", "王老师"}),
      rec({"r3", "a", "m-2", "赵老师", R"({"name":"张三","class_text":"七年级3班","grade":7})",
           "2024-05-06T09:00:00"}),
  };
  records["final"];
  // The angle brackets in the school name must come out as escapes in the encoding.
  PullView v = buildPullView(records, "实验中学<1>", "", "2024-05-06T10:00:00");
  std::string out = "prefix:";  // the writer appends
  encodePullView(out, v);

  // Modules and row members come out in sorted key order. r1 and r3 share one pending key, so the
  // class summary holds only r2: its score 84.25 shows as 84.3 and its grade counts once. Pending
  // rows give gender or grade as null when the row lacks it.
  const std::string want =
      std::string("prefix:") +
      R"({"ok":true,"school_name":"实验中学\u003c1\u003e","generated_at":"2024-05-06T10:00:00",)"
      R"("modules":{)"
      R"("final":{"by_uploader":[],"class_summary":[],"total_rows":0,"dedup":{"counted_rows":0,)"
      R"("total_rows":0,"pending_rows":0,"pending_groups":0,"complete":true,"merged":[],"pending":[]}},)"
      R"("fitness":{"by_uploader":[)"
      R"({"member_id":"m-1","name":"王老师","batches":[{"batch_label":"b1","n":2,"last_at":"2024-05-06T08:00:00"}],)"
      R"("rows":[)"
      R"({"rid":"r1","batch_label":"b1","row":{"class_text":"初一(3)班","gender":"男","name":"张三",)"
      R"("total":{"national":{"grade":"良好","score":80}}},"created_at":"2024-05-06T07:00:00",)"
      R"("updated_at":"2024-05-06T07:00:00","modified_by_name":null,"modified_at":null},)"
      R"({"rid":"r2","batch_label":"b1","row":{"class_text":"初一(3)班","name":"李四",)"
      R"("total":{"national":{"grade":"良好","score":84.25}}},"created_at":"2024-05-06T07:00:00",)"
      R"("updated_at":"2024-05-06T08:00:00","modified_by_name":"王老师","modified_at":"2024-05-06T08:00:00"}]},)"
      R"({"member_id":"m-2","name":"赵老师","batches":[{"batch_label":"a","n":1,"last_at":"2024-05-06T09:00:00"}],)"
      R"("rows":[{"rid":"r3","batch_label":"a","row":{"class_text":"七年级3班","grade":7,"name":"张三"},)"
      R"("created_at":"2024-05-06T07:00:00","updated_at":"2024-05-06T09:00:00","modified_by_name":null,)"
      R"("modified_at":null}]}],)"
      R"("class_summary":[{"class_text":"初一(3)班","n":1,"avg_score":84.3,"grades":{"良好":1}}],)"
      R"("total_rows":3,"dedup":{"counted_rows":1,"total_rows":3,"pending_rows":2,"pending_groups":1,)"
      R"("complete":false,"merged":[],"pending":[{"key":"73|张三","reason":")" +
      kReasonSameName +
      R"(","rows":[)"
      R"({"rid":"r1","uploader":"王老师","name":"张三","class_text":"初一(3)班","gender":"男","grade":null,"batch_label":"b1"},)"
      R"({"rid":"r3","uploader":"赵老师","name":"张三","class_text":"七年级3班","gender":null,"grade":7,"batch_label":"a"}]}]}}}})";
  EXPECT_EQ(out, want);

  // Past the seven-byte prefix, the text must parse as JSON on its own.
  auto back = json::parse(out.substr(7));
  ASSERT_TRUE(back.ok()) << back.message();
}

// The answer kept as pieces is the encoding byte for byte, for every module
// choice, and points into the rows' own encodings instead of copying them:
// it stays whole after the records and the view are gone.
TEST(PullView, PiecesJoinToTheEncodingAndShareTheRows) {
  using Placed = std::pair<RecSpec, std::string>;
  const RecSpec plain{"p1", "b", "m-1", "王老师", R"({"name":"张三","class_text":"1班"})", "t1"};
  // Every text holds a quote, backslash, control character, angle bracket or line separator, so
  // the pieces must carry the encoder's escaping exactly.
  const RecSpec escaped{"e\"1",
                        "批\n<次>",
                        "m-2",
                        "赵\\老师",
                        R"({"name":"李\"四\u003c","class_text":"1\t班","note":"a\\b"})",
                        "t2",
                        "赵\u2028老师"};
  // A record with a null row pointer; the loop gives rec an empty object and then clears Row.
  const RecSpec noRow{"n1", "b", "m-1", "王老师", nullptr, "t3"};
  const std::vector<Placed> both = {{plain, "fitness"},
                                    {escaped, "fitness"},
                                    {noRow, "fitness"},
                                    {escaped, "final"},
                                    {plain, "final"}};
  struct Case {
    const char* name;
    std::vector<Placed> records;
    std::string module;
  };
  // The single-module cases check that rows of the module left out are neither shown nor counted
  // as shared.
  const Case cases[] = {
      {"empty pool", {}, ""},
      {"empty pool, one module", {}, "final"},
      {"one row", {{plain, "final"}}, ""},
      {"both modules", both, ""},
      {"fitness only", both, "fitness"},
      {"final only", both, "final"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::vector<Record>> records;
    std::set<const char*> rowBytes;  // where each shown row's encoding sits
    for (const auto& [shape, module] : c.records) {
      RecSpec s = shape;
      if (!s.row) s.row = "{}";
      Record r = rec(s, module);
      if (!shape.row) r.Row = nullptr;
      // Only rows of shown modules are expected to be shared, and a null row has no encoding to
      // point at.
      if (r.Row && (c.module.empty() || c.module == module)) rowBytes.insert(r.Row->encoded.data());
      records[module].push_back(std::move(r));
    }
    auto view = std::make_unique<PullView>(buildPullView(records, "学校\"<>", c.module, "t"));
    std::string want;
    encodePullView(want, *view);
    // The pieces are taken before the view and records are dropped, so joining them afterwards
    // shows they do not depend on either.
    const BodyPieces body = encodePullPieces(*view);
    view.reset();
    records.clear();

    EXPECT_EQ(body.joined(), want);
    // size must be the total byte length of the pieces.
    EXPECT_EQ(body.size, want.size());
    size_t shared = 0;
    // A row counts as shared only when some piece starts at the very byte its encoding starts at,
    // so each shown row must be its own piece rather than copied into a larger one.
    for (std::string_view piece : body.pieces) shared += rowBytes.count(piece.data());
    EXPECT_EQ(shared, rowBytes.size());
  }
}

}  // namespace
