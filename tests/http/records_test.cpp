// Push, update, delete, history and revert through the real binary.
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

// Builds one pool row from a name and class text, then copies every member of extra over it, so an
// extra key named "name" or "class_text" would replace the base value.
Json row(const std::string& name, const std::string& cls, Json extra = Json::object()) {
  Json r{{"name", name}, {"class_text", cls}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Each test gets a fresh server in its own temporary tree, with two teacher tickets and an admin
// ticket, so one test can act as uploader, as another teacher and as the leader.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(firstRunOptions()); }
  void start(Server::Options o) {
    server = std::make_unique<Server>(tree, std::move(o));
    // A fatal failure here returns from start before any ticket is made, and gtest then skips the
    // test body because SetUp failed.
    ASSERT_TRUE(server->ready()) << server->err();
    zhang = joinAs(*server, "张老师");
    li = joinAs(*server, "李老师");
    admin = adminLogin(*server);
  }
  // Wraps rows as the push body: module at the top, batch_label and rows inside payload. Most
  // tests share the default label, so repeated pushes by one teacher land in the same batch on
  // purpose.
  HttpReply push(const std::string& token, const std::string& module, const Json& rows,
                 const std::string& label = "初一体测") {
    return server->post(
        "/share/push",
        Json{{"module", module}, {"payload", {{"batch_label", label}, {"rows", rows}}}}, token);
  }
  // Checks the status without stopping the test and returns the rids in the order they come back;
  // later tests match them to rows by position, so the answer is expected to list them in row
  // order.
  std::vector<std::string> pushRids(const std::string& token, const std::string& module,
                                    const Json& rows, const std::string& label = "初一体测") {
    HttpReply r = push(token, module, rows, label);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const Json answer = r.json();
    for (const Json& rid : answer["rids"]) out.push_back(rid.get<std::string>());
    return out;
  }
  // Reads what was saved to disk rather than any reply, so tests see the persisted state; an
  // unreadable file gives an empty Json value.
  Json pool() {
    auto v = json::parse(readFileText(server->poolFile()));
    return v.ok() ? *v : Json();
  }
  Json records(const std::string& module) { return pool()["records"][module]; }
  // A pool with no history member counts as an empty history; a pool that has never changed is
  // written without that member.
  Json history() { return pool().contains("history") ? pool()["history"] : Json::array(); }
  HttpReply update(const std::string& token, const std::string& module, const std::string& rid,
                   const Json& newRow) {
    return server->post("/share/update", Json{{"module", module}, {"rid", rid}, {"row", newRow}},
                        token);
  }
  HttpReply versions(const std::string& token, const std::string& rid) {
    return server->get("/share/history?rid=" + rid, token);
  }
  // Takes the newest audit line, so each call must follow directly after the request whose line it
  // checks.
  Json lastAudit() { return server->auditLines().back(); }

  // Declared before server, so members are destroyed in reverse order: the server goes first, then
  // the tree it uses.
  TempTree tree;
  std::unique_ptr<Server> server;
  std::string zhang, li, admin;
};

// One push checks several normalisations: the module is trimmed, a blank label takes the default
// name, a top-level null member is dropped, 12.50 is stored as 12.5, and a null nested inside
// items is kept.
TEST_F(RecordsTest, PushStoresRowsAndAnswers) {
  Json rows = Json::array();
  rows.push_back(row("王小明", "初一(3)班", {{"gender", nullptr}, {"total_score", 12.50}}));
  rows.push_back(
      row("李雷", "初一(3)班", {{"items", {{"跳绳", {{"score", 90}, {"raw", nullptr}}}}}}));
  HttpReply r = push(zhang, " fitness ", rows, "  ");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["accepted"], 2);
  EXPECT_EQ(j["replaced"], 0);
  EXPECT_EQ(json::dump(j["warnings"]), "[]");
  ASSERT_EQ(j["rids"].size(), 2u);
  // Each rid is expected to be 16 characters.
  EXPECT_EQ(j["rids"][0].get<std::string>().size(), 16u);

  Json recs = records("fitness");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["batch_label"], "未命名批次");
  EXPECT_EQ(recs[0]["module"], "fitness");
  // created_at is the same timestamp as the reply's at, so the answer and the stored rows share
  // one clock reading.
  EXPECT_EQ(recs[0]["created_at"], j["at"]);
  // Members are dumped in key order, and gender is missing because its value was null.
  EXPECT_EQ(json::dump(recs[0]["row"]),
            R"({"class_text":"初一(3)班","name":"王小明","total_score":12.5})");
  EXPECT_EQ(json::dump(recs[1]["row"]["items"]), R"({"跳绳":{"raw":null,"score":90}})");
  EXPECT_FALSE(recs[0].contains("modified_by"));
  // The audit detail holds the module, the label, the row count and the count of rows it replaced.
  EXPECT_EQ(lastAudit()["detail"], "fitness 未命名批次 2 行（覆盖旧 0 行）");
}

// Each case fails exactly one check, and the order of the cases follows the order of the checks.
// The module must match exactly, even with empty rows. rows must be a non-empty array. The row
// count is checked before any row is read. A forbidden field rejects the whole batch and names its
// 1-based row.
TEST_F(RecordsTest, PushRefusalsInOrder) {
  Json three = Json::array({row("a", "1"), row("b", "1"), row("c", "1", {{"phone", "123"}})});
  struct Case {
    Json body;
    std::string error;
  };
  // 3001 rows is one over the limit.
  Json big = Json::array();
  for (int i = 0; i < 3001; ++i) big.push_back(Json{{"sid", 1}});  // never validated
  const Case cases[] = {
      {Json{{"module", "Fitness"}, {"payload", {{"rows", Json::array()}}}},
       "module 只能是 fitness（体质健康）或 final（体育成绩）"},
      {Json{{"module", "final"}, {"payload", {{"rows", Json::object()}}}},
       "payload.rows 必须是非空数组"},
      {Json{{"module", "final"}, {"payload", "x"}}, "payload.rows 必须是非空数组"},
      {Json{{"module", "final"}, {"payload", {{"rows", big}}}}, "单次最多 3000 行，请分批上传"},
      {Json{{"module", "final"}, {"payload", {{"rows", three}}}},
       "第 3 "
       "行被拒——禁止字段：phone（学籍号/身份证/监护人电话等红级字段不能进共享池，整批已拒绝）"},
  };
  for (const Case& c : cases) {
    HttpReply r = server->post("/share/push", c.body, zhang);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // No refused case stored anything, including the two rows before the one with the forbidden
  // field.
  EXPECT_EQ(records("final").size(), 0u);
  // Only the last refusal is checked: its audit line is marked denied, and its detail repeats the
  // error with the row number in a shorter form.
  Json line = lastAudit();
  EXPECT_EQ(line["result"], "denied");
  EXPECT_EQ(
      line["detail"],
      "第 3 行：禁止字段：phone（学籍号/身份证/监护人电话等红级字段不能进共享池，整批已拒绝）");

  // A push with an unknown ticket still writes an audit line, with an empty actor.
  HttpReply noTicket = push("nope", "final", Json::array({row("a", "1")}));
  EXPECT_EQ(noTicket.status, 401);
  EXPECT_EQ(lastAudit()["actor"], "");
  EXPECT_EQ(lastAudit()["detail"], "票据无效，请重新加入共享");
}

// 3000 rows is the largest accepted push. A 61-character label is cut to 60. The failure message
// shows only 200 characters because the body is large.
TEST_F(RecordsTest, PushOfExactly3000RowsAndLabelCut) {
  Json rows = Json::array();
  for (int i = 0; i < 3000; ++i) rows.push_back(row("学生" + std::to_string(i), "初二(1)班"));
  const std::string label(61, 'L');
  HttpReply r = push(zhang, "final", rows, label);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.json()["accepted"], 3000);
  EXPECT_EQ(records("final")[0]["batch_label"], std::string(60, 'L'));
}

// Replacement is scoped to one uploader, one module and one label. The same teacher's other label,
// the same teacher's final module and the other teacher's batch under the same label all survive.
TEST_F(RecordsTest, PushingTheSameLabelReplacesOnlyThatBatch) {
  auto first = pushRids(zhang, "fitness", Json::array({row("甲", "1班"), row("乙", "1班")}));
  pushRids(zhang, "fitness", Json::array({row("丙", "1班")}), "其他批次");
  pushRids(zhang, "final", Json::array({row("丁", "1班")}));
  pushRids(li, "fitness", Json::array({row("戊", "2班")}));

  HttpReply r = push(zhang, "fitness", Json::array({row("己", "1班")}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["replaced"], 2);
  EXPECT_EQ(lastAudit()["detail"], "fitness 初一体测 1 行（覆盖旧 2 行）");

  std::vector<std::string> names;
  for (const Json& rec : records("fitness")) names.push_back(rec["row"]["name"]);
  // The two replaced rows are removed, and the new row is appended after the surviving rows, not
  // put where the old batch was.
  EXPECT_EQ(names, (std::vector<std::string>{"丙", "戊", "己"}));
  EXPECT_EQ(records("final").size(), 1u);

  // Each replaced row gets its own overwrite entry, in the old row order. The entry carries the
  // old row as before and a null diff.
  Json h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["action"], "overwrite");
  EXPECT_EQ(h[0]["rid"], first[0]);
  EXPECT_EQ(h[0]["before"]["name"], "甲");
  EXPECT_TRUE(h[0]["diff"].is_null());
  EXPECT_EQ(h[1]["rid"], first[1]);
}

// The other teacher uploads seven names plus a blank one in one class. This teacher's own earlier
// row sits under another label with a differently written class.
TEST_F(RecordsTest, CrossTeacherWarning) {
  Json theirs = Json::array();
  for (const char* n : {"一", "二", "三", "四", "五", "六", "七"})
    theirs.push_back(row(n, "初一(3)班"));
  theirs.push_back(row(" ", "初一(3)班"));
  pushRids(li, "fitness", theirs);
  pushRids(zhang, "fitness", Json::array({row("八", "七年级3班")}), "早先");

  Json mine = Json::array();
  // The class text is written another way, and the test expects it to match the other teacher's
  // class. Eight rows match, but "二" appears twice, so the warning counts 7 people and lists only
  // the first five in push order. "八" matches only this teacher's own row, and the empty name does
  // not match the blank one.
  for (const char* n : {"七", "一", "二", "二", "三", "四", "五", "六", "八", ""})
    mine.push_back(row(n, "七年级（3）班"));
  HttpReply r = push(zhang, "fitness", mine);
  ASSERT_EQ(r.status, 200);
  Json warnings = r.json()["warnings"];
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "7 "
            "名学生（七、一、二、三、四）与本校其他老师上传的疑似同一人（同名同班）——已列入『查看全"
            "校』的待确认区，"
            "不会自动合并计入全校统计，请核对后处理（若确认是同一人重复上传，删除多余一条即可）");
  // The audit detail appends the suspected duplicate count to the usual push summary.
  EXPECT_EQ(lastAudit()["detail"], "fitness 初一体测 10 行（覆盖旧 0 行）；疑似跨老师重复 7 人");
  // Other module: no match.
  EXPECT_EQ(json::dump(push(zhang, "final", mine).json()["warnings"]), "[]");
}

// An update checks ownership and writes a diff. A later update by the leader leaves marks on the
// record that the uploader's own edits do not set.
TEST_F(RecordsTest, UpdateOwnershipDiffAndLeaderFields) {
  auto rids = pushRids(
      zhang, "fitness",
      Json::array(
          {row("甲", "初一(3)班",
               {{"total_score", 90}, {"gender", "男"}, {"items", {{"跳绳", {{"score", 80}}}}}})}));
  const std::string rid = rids[0];

  // The other teacher is refused with the uploader's name in the error, and the refusal is audited
  // with the rid.
  HttpReply other = update(li, "fitness", rid, row("甲", "初一(3)班"));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.json()["error"], "这条数据是 张老师 上传的，你只能查看，不能修改");
  EXPECT_EQ(lastAudit()["detail"], "改他人记录 " + rid);

  // total_score turns from the number 90 into the string "90", yet the diff in the file has no
  // total_score entry. gender set to null shows up as new:null and then drops out of the stored
  // row.
  Json next =
      row("甲", "初一(4)班",
          {{"total_score", "90"}, {"gender", nullptr}, {"items", {{"跳绳", {{"score", 85}}}}}});
  HttpReply mine = update(zhang, "fitness", rid, next);
  ASSERT_EQ(mine.status, 200) << mine.body;
  Json h = history().back();
  EXPECT_EQ(h["action"], "update");
  // Diff items keep their field order in the file.
  EXPECT_NE(readFileText(server->poolFile())
                .find(R"("action":"update","before":{"class_text":"初一(3)班","gender":"男",)"
                      R"("items":{"跳绳":{"score":80}},"name":"甲","total_score":90},"diff":[)"
                      R"({"field":"class_text","old":"初一(3)班","new":"初一(4)班"},)"
                      R"({"field":"gender","old":"男","new":null},)"
                      R"({"field":"items.跳绳.score","old":80,"new":85}]})"),
            std::string::npos);
  Json rec = records("fitness")[0];
  // updated_at is the reply's timestamp; created_at is left alone.
  EXPECT_EQ(rec["updated_at"], mine.json()["at"]);
  // An edit by the uploader sets no modified_by.
  EXPECT_FALSE(rec.contains("modified_by"));
  EXPECT_FALSE(rec["row"].contains("gender"));
  // For an ordinary update by the owner, the audit detail is just the rid.
  EXPECT_EQ(lastAudit()["detail"], rid);

  // The same row again: accepted, recorded with an empty diff.
  ASSERT_EQ(update(zhang, "fitness", rid, next).status, 200);
  // The identical row is still written as a version, so every successful update adds a history
  // entry.
  EXPECT_EQ(json::dump(history().back()["diff"]), "[]");

  // The leader edits a teacher's row.
  ASSERT_EQ(update(admin, "fitness", rid, row("甲", "初一(5)班")).status, 200);
  rec = records("fitness")[0];
  // The leader's edit records the admin id, the admin's display name and a modified_at equal to
  // the new updated_at.
  EXPECT_EQ(rec["modified_by"], "admin");
  EXPECT_EQ(rec["modified_by_name"], kAdminName);
  EXPECT_EQ(rec["modified_at"], rec["updated_at"]);
  EXPECT_EQ(lastAudit()["detail"], "组长修改 张老师 的记录 " + rid);
  // A later edit by the uploader keeps the leader's marks.
  ASSERT_EQ(update(zhang, "fitness", rid, row("甲", "初一(6)班")).status, 200);
  EXPECT_EQ(records("fitness")[0]["modified_by"], "admin");
}

// The update checks run in this order: module and rid format, then the row is an object, then the
// field whitelist, then the lookup. An empty object passes the row checks and fails only at the
// lookup.
TEST_F(RecordsTest, UpdateAndDeleteRefusals) {
  auto rid = pushRids(zhang, "final", Json::array({row("甲", "1班")}))[0];
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // "abc" and "ABCD" fail the format check. A 65-character lowercase rid passes it and is refused
  // only by the lookup. A rid from the final module is not found under fitness, because records
  // are looked up per module.
  const Case cases[] = {
      {Json{{"module", "final"}, {"rid", "abc"}, {"row", Json::object()}}, 400,
       "module 或 rid 不合法"},
      {Json{{"module", "final"}, {"rid", "ABCD"}, {"row", Json::object()}}, 400,
       "module 或 rid 不合法"},
      {Json{{"module", "x"}, {"rid", rid}, {"row", Json::object()}}, 400, "module 或 rid 不合法"},
      {Json{{"module", "final"}, {"rid", rid}}, 400, "数据行必须是对象"},
      {Json{{"module", "final"}, {"rid", rid}, {"row", Json::array()}}, 400, "数据行必须是对象"},
      {Json{{"module", "final"}, {"rid", rid}, {"row", {{"ID", 1}}}}, 400,
       "白名单外字段：ID（共享池只收 姓名/班级/性别/体测成绩/期末成绩）"},
      {Json{{"module", "fitness"}, {"rid", rid}, {"row", Json::object()}}, 404, "找不到这条记录"},
      {Json{{"module", "final"}, {"rid", std::string(65, 'a')}, {"row", Json::object()}}, 404,
       "找不到这条记录"},
  };
  for (const Case& c : cases) {
    HttpReply r = server->post("/share/update", c.body, zhang);
    EXPECT_EQ(r.status, c.status) << json::dump(c.body);
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // None of the refused updates wrote history.
  EXPECT_EQ(history().size(), 0u);

  // Delete refuses another teacher's record the same way update does, with its own wording and
  // audit detail.
  HttpReply other = server->post("/share/delete", Json{{"module", "final"}, {"rid", rid}}, li);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.json()["error"], "这条数据是 张老师 上传的，你只能查看，不能删除");
  EXPECT_EQ(lastAudit()["detail"], "删他人记录 " + rid);
}

// The leader deletes the middle row of three. The other two keep their order. History gets a
// delete entry with the old row and a null diff.
TEST_F(RecordsTest, DeleteKeepsOrderAndRecordsVersion) {
  auto rids =
      pushRids(zhang, "final", Json::array({row("甲", "1"), row("乙", "1"), row("丙", "1")}));
  HttpReply r = server->post("/share/delete", Json{{"module", "final"}, {"rid", rids[1]}}, admin);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  Json recs = records("final");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["rid"], rids[0]);
  EXPECT_EQ(recs[1]["rid"], rids[2]);
  Json h = history().back();
  EXPECT_EQ(h["action"], "delete");
  EXPECT_EQ(h["before"]["name"], "乙");
  EXPECT_TRUE(h["diff"].is_null());
  EXPECT_EQ(lastAudit()["detail"], "组长删除 张老师 的记录 " + rids[1]);
  // Deleting the same rid again gives 404.
  EXPECT_EQ(
      server->post("/share/delete", Json{{"module", "final"}, {"rid", rids[1]}}, admin).status,
      404);
  // A deleted record's history can no longer be read through the API; the error points to the pool
  // file.
  EXPECT_EQ(versions(zhang, rids[1]).json()["error"],
            "找不到这条记录（可能已被删除；修改历史仍在池端文件中）");
}

// Twenty-five updates to one record and three to another. The answer keeps only the newest 20 of
// the first record, and the pool keeps 20 + 3 = 23 entries, so the cap is applied to stored
// history too.
TEST_F(RecordsTest, HistoryKeepsTwentyPerRecord) {
  auto rids = pushRids(zhang, "final", Json::array({row("甲", "1"), row("乙", "1")}));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(update(zhang, "final", rids[1], row("乙", std::to_string(i))).status, 200);
  for (int i = 0; i < 25; ++i)
    ASSERT_EQ(update(zhang, "final", rids[0], row("甲", std::to_string(i))).status, 200);
  HttpReply r = versions(zhang, rids[0]);
  ASSERT_EQ(r.status, 200);
  Json v = r.json()["versions"];
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(v[0]["diff"][0]["new"], "5");  // the five oldest are gone
  // Versions run from oldest to newest, so the last one is update 24.
  EXPECT_EQ(v[19]["diff"][0]["new"], "24");
  EXPECT_EQ(versions(zhang, rids[1]).json()["versions"].size(), 3u);
  EXPECT_EQ(history().size(), 23u);

  // Access and argument checks.
  EXPECT_EQ(versions(li, rids[0]).status, 403);
  EXPECT_EQ(versions(li, rids[0]).json()["error"], "只能查看自己记录的修改历史");
  EXPECT_EQ(lastAudit()["result"], "denied");
  EXPECT_EQ(versions(admin, rids[0]).status, 200);
  // A missing rid is refused as invalid with 400.
  EXPECT_EQ(server->get("/share/history", zhang).json()["error"], "rid 不合法");
  EXPECT_EQ(versions(zhang, "ABCD").status, 400);
  // Unlike push, where a bad ticket is audited, a history request with a bad ticket writes no
  // audit line.
  const size_t before = server->auditLines().size();
  EXPECT_EQ(versions("bogus", rids[0]).status, 401);
  EXPECT_EQ(server->auditLines().size(), before);  // a refused ticket leaves no line here
  auto fresh = pushRids(zhang, "final", Json::array({row("丙", "1")}), "新");
  // A record that was never edited answers with an empty versions array; the body's members come
  // out in key order.
  EXPECT_EQ(versions(zhang, fresh[0]).body,
            R"({"ok":true,"rid":")" + fresh[0] + R"(","versions":[]})");
}

// A history.jsonl in the pool directory is read as older history. File entries come before the
// pool's own entries, and the combined list is cut to the newest 20.
TEST_F(RecordsTest, HistoryFileEntriesComeFirst) {
  auto rid = pushRids(zhang, "final", Json::array({row("甲", "0")}))[0];
  for (int i = 1; i <= 10; ++i)
    ASSERT_EQ(update(zhang, "final", rid, row("甲", std::to_string(i))).status, 200);
  std::string file;
  // Fifteen entries with hids f100 to f114, ending in CRLF, which must still parse.
  for (int i = 0; i < 15; ++i)
    file += R"({"at":"2020-01-01T00:00:00","hid":"f)" + std::to_string(100 + i) + R"(","rid":")" +
            rid + R"(","action":"update","before":{"name":"旧)" + std::to_string(i) + "\"}}\r\n";
  // The non-JSON line and the blank line are skipped. The last line is readable but has no hid and
  // no before row, so the file has 16 usable entries.
  file +=
      "not json\n\n"
      R"({"rid":")" +
      rid +
      R"(","action":"update"})"
      "\n";
  writeFileText(server->poolDir() + "/history.jsonl", file);
  // 16 readable file entries and 10 in the pool: the last 20 are the file's
  // last 10, then the pool's 10, whatever their times.
  Json v = versions(zhang, rid).json()["versions"];
  // The file's last 10 are f106 to f114 (nine entries) plus the entry without a hid, at index 9.
  // Indexes 10 to 19 are the pool's ten updates. The first of those holds the original row with
  // class text "0", and the last holds the change to "10".
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(v[0]["hid"], "f106");
  EXPECT_EQ(v[8]["hid"], "f114");
  EXPECT_EQ(v[9]["hid"], "");
  EXPECT_TRUE(v[9]["before"].is_null());
  EXPECT_EQ(v[10]["before"]["class_text"], "0");
  EXPECT_EQ(v[19]["diff"][0]["new"], "10");

  // A file version with a hid can be reverted to; one without cannot.
  HttpReply back = server->post("/share/revert",
                                Json{{"module", "final"}, {"rid", rid}, {"to_hid", "f114"}}, zhang);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(records("final")[0]["row"]["name"], "旧14");
}

// To revert to a hid is to restore that entry's before row. The revert is itself stored as a
// "revert" entry with a diff, so it can be undone the same way.
TEST_F(RecordsTest, RevertRestoresAndIsItselfAVersion) {
  auto rid =
      pushRids(zhang, "fitness", Json::array({row("甲", "初一(3)班", {{"total_score", 80}})}))[0];
  ASSERT_EQ(update(zhang, "fitness", rid, row("甲", "初一(3)班", {{"total_score", 95}})).status,
            200);
  // This is the hid of the update from 80 to 95; its before row holds the score of 80.
  const std::string hid = history().back()["hid"];
  auto revert = [&](const std::string& token, const std::string& toHid) {
    return server->post("/share/revert",
                        Json{{"module", "fitness"}, {"rid", rid}, {"to_hid", toHid}}, token);
  };
  HttpReply r = revert(zhang, hid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["reverted_to_hid"], hid);
  EXPECT_EQ(records("fitness")[0]["row"]["total_score"], 80);
  Json h = history().back();
  EXPECT_EQ(h["action"], "revert");
  EXPECT_NE(readFileText(server->poolFile())
                .find(R"("diff":[{"field":"total_score","old":95,"new":80}]})"),
            std::string::npos);

  // Again: same row, an empty diff.
  ASSERT_EQ(revert(zhang, hid).status, 200);
  EXPECT_EQ(json::dump(history().back()["diff"]), "[]");
  // Reverting to the revert's own version undoes the revert.
  ASSERT_EQ(revert(zhang, h["hid"]).status, 200);
  EXPECT_EQ(records("fitness")[0]["row"]["total_score"], 95);

  // Refusals.
  auto other = pushRids(zhang, "fitness", Json::array({row("乙", "1")}), "b")[0];
  ASSERT_EQ(update(zhang, "fitness", other, row("乙", "2")).status, 200);
  const std::string otherHid = history().back()["hid"];
  EXPECT_EQ(revert(zhang, otherHid).json()["error"],
            "找不到这个版本（早期历史没有版本号不能一键回退，可在历史里看旧值后手动改回）");
  // "abc" and "ABCD" fail the format check with 400, while 33 lowercase characters pass it and
  // fail the lookup with 404.
  EXPECT_EQ(revert(zhang, "abc").json()["error"], "module、rid 或 to_hid 不合法");
  EXPECT_EQ(revert(zhang, "ABCD").status, 400);
  EXPECT_EQ(revert(zhang, std::string(33, 'a')).status, 404);
  HttpReply notYours = revert(li, hid);
  EXPECT_EQ(notYours.status, 403);
  EXPECT_EQ(notYours.json()["error"], "这条数据是 张老师 上传的，你不能回退");
  EXPECT_EQ(lastAudit()["detail"], "回退他人记录 " + rid);

  // A leader's revert is audited as the leader acting on the teacher's record, and it sets
  // modified_by as an update does.
  ASSERT_EQ(revert(admin, hid).status, 200);
  EXPECT_EQ(lastAudit()["detail"], "组长回退 张老师 的记录 " + rid);
  EXPECT_EQ(records("fitness")[0]["modified_by"], "admin");
}

// Old rows from the history file are checked again before they are restored. These entries have no
// action or time, yet they are still found as versions.
TEST_F(RecordsTest, RevertChecksTheOldRowAgainstTodaysRules) {
  auto rid = pushRids(zhang, "final", Json::array({row("甲", "1")}))[0];
  std::string file = R"({"hid":"bad1","rid":")" + rid +
                     R"(","before":{"name":"甲","items":{"id":{"score":1}}}})"
                     "\n"
                     R"({"hid":"bad2","rid":")" +
                     rid +
                     R"(","before":{"name":"甲","extra":1,"class_text":"2"}})"
                     "\n";
  // Writing the file replaces any history file the pool directory had.
  writeFileText(server->poolDir() + "/history.jsonl", file);
  HttpReply r = server->post("/share/revert",
                             Json{{"module", "final"}, {"rid", rid}, {"to_hid", "bad1"}}, zhang);
  // An "id" key nested under items counts as a forbidden field by its dotted path. The revert is
  // refused and the current row is unchanged.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"],
            "禁止字段：items.id（学籍号/身份证/监护人电话等红级字段不能进共享池，整批已拒绝）");
  EXPECT_EQ(records("final")[0]["row"]["class_text"], "1");
  // A member outside the whitelist is simply left out of the restored row.
  r = server->post("/share/revert", Json{{"module", "final"}, {"rid", rid}, {"to_hid", "bad2"}},
                   zhang);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::dump(records("final")[0]["row"]), R"({"class_text":"2","name":"甲"})");
}

// The test is skipped where no per-process file size limit can be set. A first server seeds 100
// rows and the pool file's size is measured. The server is then restarted with files capped just
// above that size.
TEST(RecordsSaveFailure, FailedSaveRestoresThePool) {
  if (!kFileSizeLimits) GTEST_SKIP() << "no per-process file size limit on this system";
  TempTree tree;
  auto rowsOf = [](int n, const std::string& prefix) {
    Json rows = Json::array();
    for (int i = 0; i < n; ++i) rows.push_back(row(prefix + std::to_string(i), "1班"));
    return rows;
  };
  size_t size = 0;
  {
    Server s(tree, firstRunOptions());
    ASSERT_TRUE(s.ready());
    const std::string t = joinAs(s, "张老师");
    ASSERT_EQ(s.post("/share/push",
                     Json{{"module", "final"}, {"payload", {{"rows", rowsOf(100, "旧")}}}}, t)
                  .status,
              200);
    size = readFileText(s.poolFile()).size();
  }
  // Restart with files capped a little above the pool's size: a large push
  // cannot be saved, a one-row push can (the audit trail stays far smaller).
  Server::Options o;
  // The cap is the saved size plus 2000 bytes, passed as long long.
  o.fileSizeLimit = static_cast<long long>(size) + 2000;
  Server s(tree, o);
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string ticket = joinAs(s, "张老师");
  const std::string before = readFileText(s.poolFile());
  // The push is refused with 500 because saving fails, and the file on disk keeps its old bytes.
  HttpReply r = s.post(
      "/share/push", Json{{"module", "final"}, {"payload", {{"rows", rowsOf(50, "新")}}}}, ticket);
  EXPECT_EQ(r.status, 500);
  // The error is expected to start with the internal-error prefix.
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("服务内部错误：", 0), 0u);
  EXPECT_EQ(readFileText(s.poolFile()), before);
  // The pool in memory was restored too: the next small change saves only itself.
  HttpReply small = s.post(
      "/share/push",
      Json{{"module", "final"}, {"payload", {{"batch_label", "b"}, {"rows", rowsOf(1, "甲")}}}},
      ticket);
  ASSERT_EQ(small.status, 200) << small.body;
  auto pool = json::parse(readFileText(s.poolFile()));
  ASSERT_TRUE(pool.ok());
  // 101 is the 100 seeded rows plus this one. Neither the failed push's rows nor any history it
  // produced stayed in memory to be saved with it.
  EXPECT_EQ((*pool)["records"]["final"].size(), 101u);
  EXPECT_FALSE(pool->contains("history"));
}

}  // namespace
