// A school term through the real binary: set-up, joins, uploads with
// duplicates, the whole-school view, edits and reverts, administration, and
// a restart that brings everything back as it was.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"

using namespace harness;

namespace {

// Drives one running server through a whole term in a single test. An admin and three teachers log
// in, and five uploads across two modules build a pool with deliberate same-name rows. One pull
// then checks the deduplication counts, each pending group's reason and the per-class summaries.
// The test edits a row and reverts it through its history, closes and reopens sharing, kicks a
// teacher, resets the join password, and checks that each listed action appears in the audit
// trail. Finally it starts a second server on the same tree and requires the pool file, the audit
// file and the pulled view, less its generation time, to come back unchanged.
std::string withoutGeneratedAt(const std::string& body) {
  size_t at = body.find("\"generated_at\":\"");
  if (at == std::string::npos) return body;
  // The marker is 16 characters long, so at + 16 is the first character of the timestamp and end
  // is its closing quote. The key and value are cut out while a neighbouring comma stays, which is
  // enough because both sides of each comparison are stripped the same way.
  size_t end = body.find('"', at + 16);
  return body.substr(0, at) + body.substr(end + 1);
}

Json pendingGroup(const Json& dedup, const std::string& key) {
  for (const Json& g : dedup["pending"])
    if (g["key"] == key) return g;
  return Json();
}

TEST(SchoolTerm, FromSetUpToRestart) {
  TempTree tree;
  auto server = std::make_unique<Server>(tree, firstRunOptions());
  ASSERT_TRUE(server->ready()) << server->err();
  Server& s = *server;
  const std::string admin = adminLogin(s);
  const std::string zhang = joinAs(s, "张老师");
  const std::string li = joinAs(s, "李老师");
  const std::string wang = joinAs(s, "王老师");

  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void, and this lambda returns the reply's JSON.
  auto push = [&](const std::string& token, const std::string& module, const std::string& label,
                  const Json& rows) {
    HttpReply r = s.post(
        "/share/push",
        Json{{"module", module}, {"payload", {{"batch_label", label}, {"rows", rows}}}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  auto national = [](double score, const std::string& grade) {
    return Json{{"national", {{"score", score}, {"grade", grade}}}};
  };

  // 张老师's rows: 甲 and 乙 sit in 初一(3)班 and 丙 has no class. 乙's grade text carries a trailing space.
  Json zr = push(
      zhang, "fitness", "初一(3)班体测",
      Json::array({{{"name", "甲"},
                    {"class_text", "初一(3)班"},
                    {"gender", "男"},
                    {"grade", 7},
                    {"total", national(80, "良好")}},
                   {{"name", "乙"}, {"class_text", "初一(3)班"}, {"total", national(85, "良好 ")}},
                   {{"name", "丙"}, {"gender", "女"}}}));
  // 李老师's 甲 names the class differently and gives the grade as the text "7", yet it lands in one
  // group with 张老师's 甲. Both class texts reduce to the key 73 (see referenceClassKey), and the
  // reason checked below is the same-name one, not a grade mismatch.
  Json lr =
      push(li, "fitness", "七年级3班",
           Json::array(
               {{{"name", "甲"}, {"class_text", "七年级3班"}, {"gender", "男"}, {"grade", "7"}}}));
  ASSERT_EQ(lr["warnings"].size(), 1u);  // the same name in the same class as 张老师's row
  // 王老师 adds a second classless 丙, two 丁 that differ only in gender, and two 戊 that differ only in
  // grade. Each pair forms its own pending group.
  push(wang, "fitness", "杂项",
       Json::array({{{"name", "丙"}, {"gender", "男"}},
                    {{"name", "丁"}, {"class_text", "初一(4)班"}, {"gender", "男"}},
                    {{"name", "丁"}, {"class_text", "初一(4)班"}, {"gender", "女"}},
                    {{"name", "戊"}, {"class_text", "初一(5)班"}, {"grade", 7}},
                    {{"name", "戊"}, {"class_text", "初一(5)班"}, {"grade", ""}}}));
  push(wang, "final", "期末",
       Json::array({{{"name", "己"}, {"class_text", "初二(1)班"}, {"total_score", "优秀"}}}));
  push(zhang, "final", "期末",
       Json::array({{{"name", "庚"}, {"class_text", "初一(3)班"}, {"total_score", 91}}}));

  // The whole-school view.
  HttpReply pulled = s.get("/share/pull", li);
  ASSERT_EQ(pulled.status, 200);
  Json fit = pulled.json()["modules"]["fitness"];
  Json d = fit["dedup"];
  // Nine fitness rows: three from 张老师, one from 李老师 and five from 王老师. Four pending groups of two
  // rows each hold eight, leaving only 乙 counted and nothing merged.
  EXPECT_EQ(d["total_rows"], 9);
  EXPECT_EQ(d["pending_groups"], 4);
  EXPECT_EQ(d["pending_rows"], 8);
  EXPECT_EQ(d["counted_rows"], 1);
  EXPECT_EQ(json::dump(d["merged"]), "[]");
  EXPECT_EQ(pendingGroup(d, "73|甲")["reason"],
            "同名同班多条记录，无法确认是否同一学生（姓名相同不是身份匹配证据）——不自动合并、不计入"
            "统计；若核对后确认是同一人重复上传，删除多余一条即可");
  EXPECT_EQ(pendingGroup(d, "|丙")["reason"], "班级为空，无法判断是否同一学生（请先补全班级）");
  EXPECT_EQ(pendingGroup(d, "74|丁")["reason"],
            "性别不一致，疑似同名同班的两个学生——系统不会自动合并；若核对后确认是同一人重复上传，删"
            "除多余一条即可");
  EXPECT_EQ(pendingGroup(d, "75|戊")["reason"],
            "年级不一致，疑似同名同班的两个学生——系统不会自动合并；若核对后确认是同一人重复上传，删"
            "除多余一条即可");
  // 乙's grade "良好 " is tallied under "良好", so grade text is counted without its trailing space.
  EXPECT_EQ(json::dump(fit["class_summary"]),
            R"([{"avg_score":85,"class_text":"初一(3)班","grades":{"良好":1},"n":1}])");
  Json fin = pulled.json()["modules"]["final"];
  // 己's total_score is text, so that class average is null while the row still counts in n. The
  // final module has no grade tallies.
  EXPECT_EQ(json::dump(fin["class_summary"]),
            R"([{"avg_score":91,"class_text":"初一(3)班","grades":null,"n":1},)"
            R"({"avg_score":null,"class_text":"初二(1)班","grades":null,"n":1}])");

  // Edit and revert.
  const std::string yi = zr["rids"][1];
  ASSERT_EQ(
      s.post("/share/update",
             Json{{"module", "fitness"},
                  {"rid", yi},
                  {"row",
                   {{"name", "乙"}, {"class_text", "初一(3)班"}, {"total", national(88, "良好")}}}},
             zhang)
          .status,
      200);
  // One update gives one version. Its diff lists each changed leaf by dotted path, in field order,
  // including the grade whose only change is the dropped space.
  Json versions = s.get("/share/history?rid=" + yi, zhang).json()["versions"];
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(
      json::dump(versions[0]["diff"]),
      R"([{"field":"total.national.grade","new":"良好","old":"良好 "},{"field":"total.national.score","new":88,"old":85}])");
  // The revert uses the admin's token and targets the hid of that single version.
  ASSERT_EQ(s.post("/share/revert",
                   Json{{"module", "fitness"}, {"rid", yi}, {"to_hid", versions[0]["hid"]}}, admin)
                .status,
            200);

  // Closing stops reading and writing; reopening resumes.
  ASSERT_EQ(s.post("/share/admin/close", Json::object(), admin).status, 200);
  // This refused pull is what puts closed_reject into the audit trail checked below. /share/status
  // still answers without a token while sharing is closed.
  EXPECT_EQ(s.get("/share/pull", zhang).status, 403);
  EXPECT_EQ(s.get("/share/status").json()["closed"], true);
  ASSERT_EQ(s.post("/share/admin/open", Json::object(), admin).status, 200);

  // Kick a teacher and reset the join password.
  const std::string wangID = memberIDOf(s, admin, "王老师");
  ASSERT_EQ(s.post("/share/admin/kick", Json{{"member_id", wangID}}, admin).status, 200);
  EXPECT_EQ(s.get("/share/pull", wang).status, 401);
  ASSERT_EQ(
      s.post("/share/admin/reset-join-password", Json{{"new_password", "new-pass"}}, admin).status,
      200);
  EXPECT_EQ(
      s.post("/share/join", Json{{"teacher", {{"name", "赵老师"}, {"school_key", kSchoolKey}}},
                                 {"join_password", "new-pass"}})
          .status,
      200);

  Json trail = s.get("/share/audit", admin).json()["audit"];
  std::vector<std::string> actions;
  for (const Json& e : trail) actions.push_back(e["action"]);
  for (const char* expected :
       {"setup", "admin_login", "join", "push", "pull", "update", "revert", "admin_close",
        "closed_reject", "admin_open", "admin_kick", "admin_reset_join_password"})
    EXPECT_NE(std::find(actions.begin(), actions.end(), expected), actions.end()) << expected;

  // Restart: the pool, the view and the trail come back as they were.
  const std::string poolBefore = readFileText(s.poolFile());
  const std::string viewBefore = withoutGeneratedAt(s.get("/share/pull", li).body);
  const std::string trailBefore = readFileText(s.auditFile());
  server->stop();
  // Default options, not first-run ones, so the second server starts from the files the first one
  // left in the same tree.
  server = std::make_unique<Server>(tree, Server::Options{});
  ASSERT_TRUE(server->ready()) << server->err();
  EXPECT_EQ(readFileText(server->poolFile()), poolBefore);
  EXPECT_EQ(readFileText(server->auditFile()), trailBefore);
  // 李老师 joins again with the reset password to get a ticket for reading the second server's view.
  const std::string again = json::textMember(
      server
          ->post("/share/join", Json{{"teacher", {{"name", "李老师"}, {"school_key", kSchoolKey}}},
                                     {"join_password", "new-pass"}})
          .json(),
      "ticket");
  EXPECT_EQ(withoutGeneratedAt(server->get("/share/pull", again).body), viewBefore);
}

}  // namespace
