// The whole-school view through the real binary.
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

// Each test gets a fresh pool from firstRunOptions with two joined teachers, whose tickets are
// kept in zhang and li.
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>(tree, firstRunOptions());
    ASSERT_TRUE(server->ready()) << server->err();
    zhang = joinAs(*server, "张老师");
    li = joinAs(*server, "李老师");
  }
  // Wraps rows in the push body under a batch label. The ASSERT only returns from this helper, so
  // the calling test keeps running after a failed push.
  void push(const std::string& token, const std::string& module, const std::string& label,
            const Json& rows) {
    HttpReply r = server->post(
        "/share/push",
        Json{{"module", module}, {"payload", {{"batch_label", label}, {"rows", rows}}}}, token);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  TempTree tree;
  std::unique_ptr<Server> server;
  std::string zhang, li;
};

TEST_F(PullTest, EmptyPoolShowsBothModules) {
  HttpReply r = server->get("/share/pull", zhang);
  ASSERT_EQ(r.status, 200);
  // Fixed member order of the view.
  EXPECT_EQ(r.body.rfind(R"({"ok":true,"school_name":"阳光小学","generated_at":")", 0), 0u)
      << r.body;
  // The serialised shape of a module with no rows, including the key order inside dedup.
  const std::string emptyModule =
      R"({"by_uploader":[],"class_summary":[],"total_rows":0,"dedup":{"counted_rows":0,"total_rows":0,)"
      R"("pending_rows":0,"pending_groups":0,"complete":true,"merged":[],"pending":[]}})";
  // The modules object lists final before fitness.
  EXPECT_NE(
      r.body.find(R"(,"modules":{"final":)" + emptyModule + R"(,"fitness":)" + emptyModule + "}}"),
      std::string::npos)
      << r.body;
  // Without a module parameter, the audit detail is "all".
  EXPECT_EQ(server->auditLines().back()["detail"], "all");
}

TEST_F(PullTest, ModuleParameter) {
  // Percent-encoded spaces around the name are accepted, and the audit detail records the bare
  // module name.
  Json only = server->get("/share/pull?module=%20fitness%20", zhang).json();
  EXPECT_EQ(only["modules"].size(), 1u);
  EXPECT_TRUE(only["modules"].contains("fitness"));
  EXPECT_EQ(server->auditLines().back()["detail"], "fitness");
  // An empty module value behaves like no parameter and returns both modules.
  EXPECT_EQ(server->get("/share/pull?module=", zhang).json()["modules"].size(), 2u);
  // The module name is case-sensitive.
  HttpReply bad = server->get("/share/pull?module=FITNESS", zhang);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "module 只能是 fitness 或 final");
  HttpReply noTicket = server->get("/share/pull");
  EXPECT_EQ(noTicket.status, 401);
  // A pull with no ticket is still audited, with result "denied".
  EXPECT_EQ(server->auditLines().back()["action"], "pull");
  EXPECT_EQ(server->auditLines().back()["result"], "denied");
}

TEST_F(PullTest, GroupsByUploaderAndBatch) {
  // li pushes first, so pool order is 甲 (li), 乙 (zhang, B批), then 丙 and 丁 (zhang, A批).
  push(li, "fitness", "B批", Json::array({{{"name", "甲"}, {"class_text", "初一(1)班"}}}));
  push(zhang, "fitness", "B批", Json::array({{{"name", "乙"}, {"class_text", "初一(1)班"}}}));
  push(zhang, "fitness", "A批",
       Json::array({{{"name", "丙"}, {"class_text", "初一(2)班"}},
                    {{"name", "丁"}, {"class_text", "初一(2)班"}}}));
  Json m = server->get("/share/pull?module=fitness", zhang).json()["modules"]["fitness"];
  EXPECT_EQ(m["total_rows"], 4);
  Json up = m["by_uploader"];
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0]["name"], "张老师");  // sorted by name bytes: 张 (E5 BC A0) before 李 (E6 9D 8E)
  EXPECT_EQ(up[1]["name"], "李老师");
  ASSERT_EQ(up[0]["batches"].size(), 2u);
  EXPECT_EQ(up[0]["batches"][0]["batch_label"], "A批");
  EXPECT_EQ(up[0]["batches"][0]["n"], 2);
  EXPECT_EQ(up[0]["batches"][1]["batch_label"], "B批");
  ASSERT_EQ(up[0]["rows"].size(), 3u);
  // Batches are sorted by label (A批 before B批), but rows keep pool order, so 乙 from B批 comes
  // first.
  EXPECT_EQ(up[0]["rows"][0]["row"]["name"], "乙");  // pool order
  Json row = up[0]["rows"][0];
  // Rows never edited carry null modification fields, and created_by is not exposed.
  EXPECT_TRUE(row["modified_by_name"].is_null());
  EXPECT_TRUE(row["modified_at"].is_null());
  EXPECT_FALSE(row.contains("created_by"));
  // All four names differ, so nothing is merged or pending and every row is counted.
  EXPECT_EQ(m["dedup"]["counted_rows"], 4);
}

TEST_F(PullTest, PendingRowsStayOutOfTheSummary) {
  // The two 甲 rows use different class spellings yet fall into one pending group with key "73|甲".
  // That leaves only 乙 counted: 2 pending rows out of 3, and complete is false.
  push(zhang, "final", "a",
       Json::array({{{"name", "甲"}, {"class_text", "初一(3)班"}, {"total_score", 80}},
                    {{"name", "乙"}, {"class_text", "初一(3)班"}, {"total_score", 85}}}));
  push(li, "final", "b",
       Json::array({{{"name", "甲"}, {"class_text", "七年级3班"}, {"total_score", 60}}}));
  Json m = server->get("/share/pull?module=final", zhang).json()["modules"]["final"];
  EXPECT_EQ(m["total_rows"], 3);
  Json d = m["dedup"];
  EXPECT_EQ(d["pending_rows"], 2);
  EXPECT_EQ(d["pending_groups"], 1);
  EXPECT_EQ(d["complete"], false);
  EXPECT_EQ(d["pending"][0]["key"], "73|甲");
  EXPECT_EQ(d["pending"][0]["rows"].size(), 2u);
  ASSERT_EQ(m["class_summary"].size(), 1u);
  // The summary contains only the counted row: 乙 with 85, n 1, and a null grades value.
  EXPECT_EQ(json::dump(m["class_summary"][0]),
            R"({"avg_score":85,"class_text":"初一(3)班","grades":null,"n":1})");
}

}  // namespace
