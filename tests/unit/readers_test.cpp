// Readers and saves: what readers see while a change holds the pool, and
// saves that copy unchanged entries from the previous save's bytes.
#include <gtest/gtest.h>

#include <future>

#include "records/record_ops.h"
#include "server/server.h"
#include "store/files.h"
#include "store/util.h"
#include "test_util.h"

namespace {

Pool smallPool() {
  Pool p;
  p.Schema = 1;
  p.SchoolName = "阳光小学";
  p.SchoolKey = "school-1";
  p.Salt = "00112233445566778899aabbccddeeff";
  p.JoinPass = hashPass(p.Salt, "join1");
  Member m;
  m.ID = "m-aaaaaaaaaaaa";
  m.Name = "张老师";
  m.JoinedAt = "2024-05-06T08:00:00";
  p.Members.push_back(m);
  for (const char* module : kModules) {
    for (int i = 0; i < 3; ++i) {
      Record r;
      r.Rid = std::string(module).substr(0, 2) + "00000" + std::to_string(i);
      r.Module = module;
      r.BatchLabel = i < 2 ? "一批" : "二批";
      r.Row = makeRow(Json{{"name", "学生" + std::to_string(i)}, {"class_text", "初一(3)班"}});
      r.CreatedBy = m.ID;
      r.CreatedByName = m.Name;
      r.CreatedAt = r.UpdatedAt = "2024-05-06T09:0" + std::to_string(i) + ":00";
      p.Records[module].push_back(r);
    }
  }
  p.CreatedAt = "2024-05-06T07:08:09";
  return p;
}

Request get(const std::string& path, const std::string& ticket) {
  Request r;
  r.method = "GET";
  r.path = path;
  r.headers = {{"X-ZN-Share-Token", ticket}};
  r.remoteAddr = "127.0.0.1:5000";
  return r;
}

class ReadersTest : public ::testing::Test {
 protected:
  ReadersTest() : server(smallPool(), dir.path(), std::chrono::hours(1)) {
    MutexLock lock(server.mu);
    EXPECT_TRUE(server.saveState().ok());
    ticket = server.issueTicket("m-aaaaaaaaaaaa", "member", "张老师", "")->first;
  }
  // Serves one request on another thread; empty when it has not answered
  // within five seconds (it is then left to finish once the pool is free).
  std::optional<ResponseWriter> serveAside(const Request& r) {
    auto answer = std::async(std::launch::async, [this, r] {
      ResponseWriter w;
      server.ServeHTTP(w, r);
      return w;
    });
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      pending.push_back(std::move(answer));
      return std::nullopt;
    }
    return answer.get();
  }
  TempDir dir;
  Server server;
  std::string ticket;
  std::vector<std::future<ResponseWriter>> pending;
};

// A change holds the pool from its first step to the end of its save; every
// reader answers meanwhile, from the pool as last saved.
TEST_F(ReadersTest, ReadersAnswerWhileAChangeHoldsThePool) {
  const ResponseWriter warm = *serveAside(get("/share/pull", ticket));
  ASSERT_EQ(warm.status, 200);
  {
    MutexLock change(server.mu);
    server.state.SchoolName = "未保存的名字";
    server.state.Records["fitness"].clear();

    auto status = serveAside(get("/share/status", ""));
    auto members = serveAside(get("/share/members", ticket));
    auto pull = serveAside(get("/share/pull", ticket));
    ASSERT_TRUE(status && members && pull) << "a reader waited for the change";
    EXPECT_NE(status->body.find("\"school_name\":\"阳光小学\""), std::string::npos);
    EXPECT_NE(members->body.find("\"fitness_rows\":3"), std::string::npos) << members->body;
    EXPECT_NE(members->body.find("\"fitness_batches\":2"), std::string::npos);
    EXPECT_EQ(pull->bytes(), warm.bytes());

    server.state.SchoolName = "阳光小学";
    server.state.Records = smallPool().Records;
  }
  ResponseWriter after;
  server.ServeHTTP(after, get("/share/members", ticket));
  EXPECT_NE(after.body.find("\"fitness_rows\":3"), std::string::npos);
}

// Uploads of two members interleaved, a label coming back after others:
// batches count distinct labels per member, rows every record, and the last
// change is the greatest updated_at wherever it sits.
TEST_F(ReadersTest, MembersTallyInterleavedUploads) {
  {
    MutexLock lock(server.mu);
    Member li;
    li.ID = "m-bbbbbbbbbbbb";
    li.Name = "李老师";
    li.JoinedAt = "2024-05-06T08:00:00";
    server.state.Members.push_back(li);
    struct Upload {
      const char* by;
      const char* label;
      const char* at;
    };
    const Upload uploads[] = {
        {"m-aaaaaaaaaaaa", "一批", "2024-05-06T09:01:00"},
        {"m-bbbbbbbbbbbb", "甲", "2024-05-06T09:02:00"},
        {"m-aaaaaaaaaaaa", "二批", "2024-05-06T09:09:00"},
        {"m-aaaaaaaaaaaa", "一批", "2024-05-06T09:00:00"},
        {"m-bbbbbbbbbbbb", "甲", "2024-05-06T09:05:00"},
        {"m-bbbbbbbbbbbb", "乙", "2024-05-06T09:04:00"},
        {"m-bbbbbbbbbbbb", "二批", "2024-05-06T09:03:00"},
    };
    std::vector<Record>& list = server.state.Records["fitness"];
    list.clear();
    for (const Upload& u : uploads) {
      Record r;
      r.Rid = "fi" + std::to_string(list.size());
      r.Module = "fitness";
      r.BatchLabel = u.label;
      r.Row = makeRow(Json{{"name", "学生"}});
      r.CreatedBy = u.by;
      r.CreatedAt = r.UpdatedAt = u.at;
      list.push_back(r);
    }
    server.recountTallies();  // the records were replaced by hand
    ASSERT_TRUE(server.saveState().ok());
  }
  ResponseWriter w;
  server.ServeHTTP(w, get("/share/members", ticket));
  auto members = json::parse(w.body);
  ASSERT_TRUE(members.ok()) << w.body;
  const Json& list = (*members)["members"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["fitness_batches"], 2);
  EXPECT_EQ(list[0]["fitness_rows"], 3);
  EXPECT_EQ(list[0]["fitness_last_at"], "2024-05-06T09:09:00");
  EXPECT_EQ(list[0]["final_rows"], 3);
  EXPECT_EQ(list[1]["fitness_batches"], 3);
  EXPECT_EQ(list[1]["fitness_rows"], 4);
  EXPECT_EQ(list[1]["fitness_last_at"], "2024-05-06T09:05:00");
  EXPECT_EQ(list[1]["final_batches"], 0);
  EXPECT_EQ(list[1]["final_last_at"], "");
}

// Saves copy unchanged records and history entries from the previous save;
// whatever changed in between, the file is the pool encoded afresh.
TEST_F(ReadersTest, SavesStayByteIdenticalAcrossChangesAndFailures) {
  MutexLock lock(server.mu);
  const std::string path = dir.file("pool.json");
  auto expectFileIsPool = [&](const char* step) REQUIRES(server.mu) {
    auto bytes = readFile(path);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, encodePool(server.state)) << step;
  };
  ident leader{"admin", "admin", "王组长", ""};
  Record& first = server.state.Records["fitness"][0];
  auto at = replaceRow(server, "fitness", first,
                       makeRow(Json{{"name", "改过的名字"}, {"class_text", "初一(4)班"}}), leader,
                       "update");
  ASSERT_TRUE(at.ok());
  expectFileIsPool("after an update with a history entry");

  Record& last = server.state.Records["final"][2];
  ASSERT_TRUE(
      replaceRow(server, "final", last, makeRow(Json{{"name", "x\u2028<y>"}}), leader, "update")
          .ok());
  expectFileIsPool("after a second update");

  auto& list = server.state.Records["fitness"];
  server.recordLeaves("fitness", list[1]);
  list.erase(list.begin() + 1);
  ASSERT_TRUE(server.saveState().ok());
  expectFileIsPool("after a removal shifted the records");

  auto snapshot = server.snapshotState();
  ASSERT_TRUE(snapshot.ok());
  server.state.Records["fitness"][0].BatchLabel = "坏批次";
  server.state.Records["fitness"][0].Saved = {};
#ifndef _WIN32  // making the save fail takes a file-size limit, which Windows lacks
  {
    FileSizeLimit limit(10);
    EXPECT_FALSE(server.saveState().ok());
  }
#endif
  server.restoreState(*snapshot);
  ASSERT_TRUE(replaceRow(server, "fitness", server.state.Records["fitness"][1],
                         makeRow(Json{{"name", "恢复之后"}}), leader, "update")
                  .ok());
  expectFileIsPool("after a failed save and a restore");
}

}  // namespace
