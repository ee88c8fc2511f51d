#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/mem_env.h"
#include "records/record_ops.h"
#include "server/server.h"
#include "store/files.h"
#include "store/pool.h"
#include "store/util.h"
#include "test_util.h"

namespace {

std::string readAll(const std::string& path) {
  auto r = readFile(path);
  return r.ok() ? *r : std::string("<unreadable>");
}

Pool fixedPool() {
  Pool p;
  p.Schema = 1;
  p.SchoolName = "阳光<小学>&";
  p.SchoolKey = "school-1";
  p.AdminName = "王组长";
  p.Salt = "00112233445566778899aabbccddeeff";
  p.AdminPass = hashPass(p.Salt, "admin1");
  p.JoinPass = hashPass(p.Salt, "join1");
  p.Records["fitness"];
  p.Records["final"];
  p.CreatedAt = "2024-05-06T07:08:09";
  return p;
}

TEST(PoolFile, NewPoolHasTheDocumentedShape) {
  auto p = newPool("阳光小学", "school-1", "王组长", "admin1", "join1");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Salt.size(), 32u);
  EXPECT_EQ(p->AdminPass, hashPass(p->Salt, "admin1"));
  std::string bytes = encodePool(*p);
  const std::string expected =
      R"({"schema":1,"school_name":"阳光小学","school_key":"school-1","admin_name":"王组长",)"
      R"("salt":")" +
      p->Salt + R"(","admin_pass":")" + p->AdminPass + R"(","join_pass":")" + p->JoinPass +
      R"(","closed":false,"members":[],"records":{"final":[],"fitness":[]},)"
      R"("created_at":")" +
      p->CreatedAt + R"("})";
  EXPECT_EQ(bytes, expected);
}

TEST(PoolFile, ChangedPoolRoundTripsByteForByte) {
  Pool p = fixedPool();
  Member m;
  m.ID = "m-0123456789ab";
  m.Name = "张老师";
  m.JoinedAt = "2024-05-06T08:00:00";
  p.Members.push_back(m);
  Member bound = m;
  bound.ID = "m-ba9876543210";
  bound.AccountID = "acc-1";
  bound.Kicked = true;
  bound.KickedAt = "2024-05-07T08:00:00";
  p.Members.push_back(bound);

  auto row = json::parse(R"({"total_score":12.50,"name":"李\u2028雷","class_text":"初一(3)班"})");
  ASSERT_TRUE(row.ok());
  Record r;
  r.Rid = "0011223344556677";
  r.Module = "fitness";
  r.BatchLabel = "初一体测";
  r.Row = makeRow(*row);
  r.CreatedBy = m.ID;
  r.CreatedByName = m.Name;
  r.CreatedAt = r.UpdatedAt = "2024-05-06T09:00:00";
  p.Records["fitness"].push_back(r);

  HistEntry h;
  h.At = "2024-05-06T10:00:00";
  h.Hid = "a1b2c3d4";
  h.Module = "fitness";
  h.Rid = r.Rid;
  h.By = m.ID;
  h.ByName = m.Name;
  h.Action = "update";
  h.Before = r.Row;
  h.Diff = std::vector<DiffItem>{{"total_score", Json(12.5), Json("90")}};
  p.History.push_back(h);
  p.LeaderAccountIDs = {"acc-1"};

  const std::string bytes = encodePool(p);
  EXPECT_NE(bytes.find(R"("kicked":false,"kicked_at":null})"), std::string::npos);
  EXPECT_NE(bytes.find(R"("account_id":"acc-1","joined_at")"), std::string::npos);
  EXPECT_NE(
      bytes.find(R"("row":{"class_text":"初一(3)班","name":"李\u2028雷","total_score":12.5})"),
      std::string::npos);
  EXPECT_EQ(bytes.find("modified_by"), std::string::npos);
  EXPECT_NE(bytes.find(R"("school_name":"阳光\u003c小学\u003e\u0026")"), std::string::npos);
  EXPECT_NE(
      bytes.find(
          R"("diff":[{"field":"total_score","old":12.5,"new":"90"}]}],"leader_account_ids":["acc-1"],"created_at")"),
      std::string::npos);

  auto back = decodePool(bytes);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(encodePool(*back), bytes);
}

// Large pools are read one entry at a time; files that are not plain are
// read whole. Both must come to the same pool.
TEST(PoolFile, ReadingInPiecesAgreesWithReadingWhole) {
  const std::string plain =
      R"({"schema":1,"school_name":"s","members":[],"records":{"final":[],"fitness":[)"
      R"({"rid":"aa","row":{"name":"甲","grade":7}},{"rid":"bb","row":{"name":"乙"}}]},)"
      R"("history":[{"hid":"h1","rid":"aa","before":{"name":"旧"},"diff":null}],)"
      R"("created_at":"t"})";
  auto compact = decodePool(plain);
  ASSERT_TRUE(compact.ok()) << compact.message();
  EXPECT_EQ(compact->Records["fitness"].size(), 2u);
  EXPECT_EQ(compact->History.size(), 1u);
  const std::string expected = encodePool(*compact);
  EXPECT_EQ(expected,
            R"({"schema":1,"school_name":"s","school_key":"","admin_name":"","salt":"",)"
            R"("admin_pass":"","join_pass":"","closed":false,"members":[],)"
            R"("records":{"final":[],"fitness":[)"
            R"({"rid":"aa","module":"","batch_label":"","row":{"grade":7,"name":"甲"},)"
            R"("created_by":"","created_by_name":"","created_at":"","updated_at":""},)"
            R"({"rid":"bb","module":"","batch_label":"","row":{"name":"乙"},)"
            R"("created_by":"","created_by_name":"","created_at":"","updated_at":""}]},)"
            R"("history":[{"at":"","hid":"h1","module":"","rid":"aa","by":"","by_name":"",)"
            R"("action":"","before":{"name":"旧"},"diff":null}],"created_at":"t"})");

  // White space between the pieces changes nothing.
  std::string spaced;
  for (char c : plain) {
    spaced.push_back(c);
    if (c == ',' || c == ':' || c == '[' || c == '{') spaced += " \n\t";
  }
  auto fromSpaced = decodePool(" " + spaced + "\r\n");
  ASSERT_TRUE(fromSpaced.ok()) << fromSpaced.message();
  EXPECT_EQ(encodePool(*fromSpaced), expected);

  // A repeated member keeps its last value; a name in other letter case binds.
  auto repeated = decodePool(R"({"history":[{"hid":"x"}],"records":{"fitness":[{"rid":"a"}],)"
                             R"("fitness":[{"rid":"b"}]},"history":[],"School_Name":"n"})");
  ASSERT_TRUE(repeated.ok()) << repeated.message();
  EXPECT_TRUE(repeated->History.empty());
  ASSERT_EQ(repeated->Records["fitness"].size(), 1u);
  EXPECT_EQ(repeated->Records["fitness"][0].Rid, "b");
  EXPECT_EQ(repeated->SchoolName, "n");
  auto otherCase = decodePool(R"({"Records":{"final":[{"rid":"c"}]}})");
  ASSERT_TRUE(otherCase.ok()) << otherCase.message();
  ASSERT_EQ(otherCase->Records["final"].size(), 1u);

  // Broken or trailing bytes after a good start fail as a whole file would.
  EXPECT_FALSE(decodePool(plain + "x").ok());
  EXPECT_FALSE(decodePool(plain.substr(0, plain.size() - 1)).ok());

  // Nesting is limited over the whole file, not per entry.
  std::string deep = std::string(9997, '[') + std::string(9997, ']');
  EXPECT_TRUE(json::parse(deep).ok());
  EXPECT_FALSE(decodePool(R"({"records":{"fitness":[{"row":{"items":)" + deep + "}}]}}").ok());
}

TEST(PoolFile, ReadingIsLenient) {
  // Case-insensitive member names, unknown members ignored, lists missing.
  auto p =
      decodePool(R"({"SCHOOL_NAME":"x","extra":[1],"members":null,"records":{"fitness":null}})");
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->SchoolName, "x");
  EXPECT_EQ(p->Records.count("fitness"), 1u);
  EXPECT_EQ(p->Records.count("final"), 1u);
  EXPECT_NE(encodePool(*p).find(R"("records":{"final":[],"fitness":[]})"), std::string::npos);

  EXPECT_FALSE(decodePool(R"({"closed":"yes"})").ok());
  EXPECT_FALSE(decodePool(R"({"members":[{"kicked_at":5}]})").ok());
  EXPECT_FALSE(decodePool(R"({"records":{"fitness":[{"row":[1]}]}})").ok());
  EXPECT_FALSE(decodePool("[]").ok());
  EXPECT_FALSE(decodePool("{").ok());
}

// A stored row keeps only its encoding and a few members taken out of it:
// the encoding must be the writer's, and the members must be the row's own.
TEST(CompactRow, EncodingAndFactsMatchTheRow) {
  const char* rows[] = {
      R"({})",
      R"({"name":"张三","class_text":"初一(3)班","gender":"男","grade":7,)"
      R"("total":{"national":{"score":88.5,"grade":"良好 "}},"total_score":"优秀"})",
      R"({"name":42,"class_text":null,"gender":["男"],"grade":"","total":{"national":[1]},)"
      R"("total_score":91,"items":{"50米跑":{"raw":"7.8<s>","score":80}},"x ":"&"})",
      R"({"total":{"national":{"score":"90","grade":3}},"grade":{"a":null}})",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    ASSERT_TRUE(v.ok());
    const Json value = *v;
    RowPtr row = makeRow(*v);
    EXPECT_EQ(row->encoded, json::dump(value));
    EXPECT_EQ(rowValue(*row), value);
    const RowFacts& f = row->facts;
    auto text_of = [&](const char* name) {
      return value.contains(name) && value[name].is_string() ? value[name].get<std::string>()
                                                             : std::string();
    };
    EXPECT_EQ(f.name, text_of("name"));
    EXPECT_EQ(f.classText, text_of("class_text"));
    EXPECT_EQ(f.gender, text_of("gender"));
    auto slice_of = [&](const char* name) {
      return value.contains(name) ? json::dump(value[name]) : std::string();
    };
    EXPECT_EQ(row->slice(f.classValue), slice_of("class_text"));
    EXPECT_EQ(row->slice(f.genderValue), slice_of("gender"));
    EXPECT_EQ(row->slice(f.gradeValue), slice_of("grade"));
  }
  const RowPtr row1 = makeRow(*json::parse(rows[1]));
  const RowFacts& f = row1->facts;
  EXPECT_TRUE(f.hasNationalScore);
  EXPECT_EQ(f.nationalScore, 88.5);
  EXPECT_EQ(f.nationalGrade, "良好");  // cleaned as the class summary counts it
  EXPECT_FALSE(f.classCleaned);
  EXPECT_FALSE(f.hasTotalScore);  // a text total_score is no score
  const RowPtr row2 = makeRow(*json::parse(rows[2]));
  const RowFacts& g = row2->facts;
  EXPECT_FALSE(g.hasNationalScore);
  EXPECT_TRUE(g.hasTotalScore);
  EXPECT_EQ(g.totalScore, 91);
  const RowPtr row3 = makeRow(*json::parse(rows[3]));
  const RowFacts& h = row3->facts;
  EXPECT_FALSE(h.hasNationalScore);  // a text score is no score
  EXPECT_EQ(h.nationalGrade, "");    // nor is a number grade a band
}

TEST(WriteFileAtomic, ReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir.file("pool.json");
  ASSERT_TRUE(writeFileAtomic(target, "old").ok());
  ASSERT_TRUE(writeFileAtomic(target, "new content").ok());
  EXPECT_EQ(readAll(target), "new content");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"pool.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, FailedWriteKeepsOldFile) {
  TempDir dir;
  const std::string target = dir.file("pool.json");
  ASSERT_TRUE(writeFileAtomic(target, "old").ok());
  {
    FileSizeLimit limit(8);
    Status st = writeFileAtomic(target, std::string(100, 'x'));
    EXPECT_FALSE(st.ok());
  }
  EXPECT_EQ(readAll(target), "old");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"pool.json"});
}

TEST(WriteFileAtomic, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  // A non-empty directory where the file should go: the rename must fail.
  ASSERT_EQ(::mkdir(dir.file("pool.json").c_str(), 0755), 0);
  ASSERT_TRUE(writeFileAtomic(dir.file("pool.json/keep"), "x").ok());
  EXPECT_FALSE(writeFileAtomic(dir.file("pool.json"), "new").ok());
  EXPECT_EQ(dir.names(), std::vector<std::string>{"pool.json"});
}

class AuditTest : public ::testing::Test {
 protected:
  AuditTest() : server(fixedPool(), dir.path(), std::chrono::hours(8)) {}
  std::vector<AuditEntry> read() {
    MutexLock lock(server.mu);
    return server.auditRead();
  }
  TempDir dir;
  Server server;
};

TEST_F(AuditTest, DetailIsCutAt200CodePoints) {
  std::string ascii200(200, 'a');
  std::string han200;
  for (int i = 0; i < 200; ++i) han200 += "字";
  server.audit("张老师", "push", "ok", ascii200, "10.0.0.7");
  server.audit("张老师", "push", "ok", ascii200 + "b", "10.0.0.7");
  server.audit("张老师", "push", "ok", han200 + "多", "10.0.0.7");
  auto entries = read();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Detail, ascii200);
  EXPECT_EQ(entries[1].Detail, ascii200);
  EXPECT_EQ(entries[2].Detail, han200);
  EXPECT_EQ(entries[0].IP, "10.0.0.7");
  const std::string line = readAll(dir.file("audit.jsonl")).substr(0, 200);
  EXPECT_EQ(line.rfind(R"({"at":")", 0), 0u);
  EXPECT_NE(
      line.find(R"(","ip":"10.0.0.7","actor":"张老师","action":"push","result":"ok","detail":")"),
      std::string::npos);
}

TEST_F(AuditTest, ReadKeepsTheNewest500AndSkipsBrokenLines) {
  std::ofstream out(dir.file("audit.jsonl"), std::ios::binary);
  for (int i = 1; i <= 750; ++i) {
    if (i == 600) out << "{broken json\r\n";
    out << R"({"at":"t","ip":"","actor":"","action":"a","result":"ok","detail":")" << i
        << "\"}\r\n";
    if (i == 700) out << "   \n\n";
  }
  out.close();
  auto entries = read();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().Detail, "251");
  EXPECT_EQ(entries.back().Detail, "750");
}

TEST_F(AuditTest, MissingFileReadsEmpty) {
  EXPECT_TRUE(read().empty());
}

TEST(Util, CleanText) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"  张三  ", 1, "张"},
      {"\xE3\x80\x80张三\t\n", 32, "张三"},  // ideographic space trims too
      {"   ", 5, ""},
      {"", 5, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd"},
      {"a\xFF"
       "b",
       32,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC2\xA0x\xC2\xA0", 8, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in, c.n), c.out) << c.in;
}

TEST(Util, HashPassAndRandHex) {
  // The salt text immediately followed by the password text, no separator.
  EXPECT_EQ(hashPass("00112233445566778899aabbccddeeff", "管理口令"),
            "ef0da966620e161a519f5e637887bf4279ab6836f6dd94e97f6beb90e0523f5f");
  EXPECT_EQ(hashPass("salt", "pass"), hashPass("saltp", "ass"));
  EXPECT_EQ(hashPass("", "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto hex = randHex(24);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(hex->size(), 48u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*hex, *randHex(24));
}

TEST(Util, NowISOShape) {
  std::string t = nowISO();
  ASSERT_EQ(t.size(), 19u);
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[13], ':');
}

}  // namespace

namespace {

// Snapshots are the bytes of the last save, and buffers are reused between
// saves: every save must still write exactly the pool, and a snapshot must
// keep the bytes it was taken with.
// Each save writes unchanged entries from the images of earlier saves.
// Whatever changes in between (an entry changed, removed, added, moved, a
// save whose image was dropped), an image is the pool encoded afresh; the
// unchanged stretches stay few pieces; and the buffers kept for them never
// pass twice the file before everything is encoded afresh. With small
// buffers the new bytes of one save spread over many of them.
// fixedPool with n records "r0".."r<n-1>", alternately of each module.
Pool poolOfRecords(int n) {
  Pool p = fixedPool();
  for (int i = 0; i < n; ++i) {
    // Appended rather than "r" + text: g++ 12 warns falsely (-Wrestrict) on
    // that form once it is inlined here.
    const std::string number = std::to_string(i);
    Record r;
    r.Rid = std::string("r").append(number);
    r.Module = i % 2 ? "final" : "fitness";
    r.BatchLabel = "一批";
    r.Row = makeRow(Json{{"name", std::string("学生").append(number)}, {"grade", 7}});
    r.CreatedBy = "m-0123456789ab";
    r.CreatedAt = r.UpdatedAt = "2024-05-06T09:00:00";
    p.Records[r.Module].push_back(r);
  }
  return p;
}

void imageCase(size_t chunkBytes) {
  const bool oneChunk = chunkBytes == kImageChunkBytes;
  Pool p = poolOfRecords(400);
  auto image = std::make_shared<const PoolImage>(encodePoolImage(p, nullptr, 1001, chunkBytes));
  ASSERT_EQ(image->bytes(), encodePool(p));

  Record& one = p.Records["fitness"][100];
  one.UpdatedAt = "2024-05-07T10:00:00";
  one.Saved = {};
  image = std::make_shared<const PoolImage>(encodePoolImage(p, image.get(), 1002, chunkBytes));
  ASSERT_EQ(image->bytes(), encodePool(p));
  // The head, the final records, the glue between modules, the fitness
  // records before the changed one, the changed one, those after it, the tail.
  if (oneChunk) {
    EXPECT_EQ(image->pieces.size(), 7u) << "unchanged records were not joined into runs";
    EXPECT_EQ(image->buffers.size(), 2u);
  } else {
    EXPECT_GT(image->buffers.size(), 10u);
  }

  std::mt19937 rng(5);
  bool compacted = false;
  for (uint64_t save = 1003; save < 1200; ++save) {
    std::vector<Record>& list = p.Records[save % 2 ? "final" : "fitness"];
    Record& some = list[rng() % list.size()];
    switch (save % 5) {
      case 0:
        some.Row = makeRow(Json{{"name", "改过" + std::to_string(save)}});
        some.Saved = {};
        break;
      case 1:
        list.erase(list.begin() + static_cast<long>(rng() % list.size()));
        break;
      case 2: {
        Record added = some;
        added.Rid = "n" + std::to_string(save);
        added.Saved = {};
        list.insert(list.begin() + static_cast<long>(rng() % list.size()), added);
        break;
      }
      case 3:
        std::swap(some, list[rng() % list.size()]);
        break;
      case 4: {
        HistEntry h;
        h.At = "2024-05-07T10:00:00";
        h.Hid = "0a0b0c0d";
        h.Module = "fitness";
        h.Rid = some.Rid;
        h.Action = "delete";
        h.Before = some.Row;
        p.History.push_back(h);
        // A save that fails: its image is dropped and the next one starts
        // from the last kept image again.
        (void)encodePoolImage(p, image.get(), save + 100000, chunkBytes);
        break;
      }
    }
    image = std::make_shared<const PoolImage>(encodePoolImage(p, image.get(), save, chunkBytes));
    ASSERT_EQ(image->bytes(), encodePool(p)) << save;
    EXPECT_LE(image->held, 2 * image->size) << save;
    compacted = compacted || (save > 1010 && image->held == image->size);
  }
  EXPECT_TRUE(compacted) << "the buffers were never encoded afresh";
}

TEST(PoolImage, ReusesUnchangedEntriesAndStaysTheWholePool) {
  imageCase(kImageChunkBytes);
}

TEST(PoolImage, NewBytesSpreadOverSmallBuffers) {
  imageCase(300);
}

// A pool read from its file starts with the file as its image: the next save
// writes the entries from the bytes read, but only those whose bytes are
// exactly their encoding, and lets the file's buffer go once nothing in it is
// used.
TEST(PoolImage, FileAsReadIsTheFirstImage) {
  Pool p = poolOfRecords(50);
  HistEntry h;
  h.At = "2024-05-07T10:00:00";
  h.Hid = "0a0b0c0d";
  h.Module = "fitness";
  h.Rid = "r0";
  h.By = "m-0123456789ab";
  h.ByName = "老师";
  h.Action = "update";
  h.Before = p.Records["fitness"][0].Row;
  h.Diff = std::vector<DiffItem>{{"grade", Json(7), Json(8)}};
  p.History.push_back(h);
  const std::string canonical = encodePool(p);
  ASSERT_NE(canonical.find(R"("rid":"r7")"), std::string::npos);
  ASSERT_NE(canonical.find(R"("hid":)"), std::string::npos);

  struct Case {
    const char* what;
    std::string file;
    bool allFromFile;
  };
  std::string spaced = canonical;
  spaced.replace(spaced.find(R"("rid":"r7")"), 10, R"("rid": "r7")");
  std::string escaped = canonical;
  escaped.replace(escaped.find(R"("rid":"r9")"), 10, R"("rid":"\u0072\u0039")");
  const Case cases[] = {{"as written", canonical, true},
                        {"a record spaced by hand", spaced, false},
                        {"a text with escapes", escaped, false}};
  size_t glue = 0;
  for (const Case& c : cases) {
    auto file =
        std::make_shared<const PoolImage>(imageOfFile(std::make_shared<const std::string>(c.file)));
    auto loaded = decodePool(file->pieces.front(), file.get());
    ASSERT_TRUE(loaded.ok()) << c.what;
    auto image =
        std::make_shared<const PoolImage>(encodePoolImage(*loaded, file.get(), newSaveNumber()));
    EXPECT_EQ(image->bytes(), canonical) << c.what;
    EXPECT_EQ(image->buffers.front(), file->buffers.front()) << c.what;
    // Only the members around the lists are encoded anew (the first case
    // measures them), or those and the one record that differs.
    const size_t fresh = image->held - file->size;
    if (c.allFromFile) glue = fresh;
    EXPECT_LT(glue, 600u);
    EXPECT_EQ(fresh == glue, c.allFromFile) << c.what << ": " << fresh << " new bytes";

    Pool& changed = *loaded;
    for (auto& [module, list] : changed.Records)
      for (Record& r : list) r.Saved = {};
    changed.History.clear();
    auto next = encodePoolImage(changed, image.get(), newSaveNumber());
    EXPECT_EQ(next.bytes(), encodePool(changed)) << c.what;
    for (const auto& b : next.buffers)
      EXPECT_NE(b, file->buffers.front()) << c.what << ": the file's buffer is still held";
  }
}

TEST(SaveAndSnapshot, SnapshotsKeepTheirBytesAcrossSaves) {
  TempDir dir;
  Pool p = fixedPool();
  Server server(std::move(p), dir.path(), std::chrono::hours(1));
  MutexLock lock(server.mu);
  ASSERT_TRUE(server.saveState().ok());
  for (int i = 0; i < 5; ++i) {
    auto snap = server.snapshotState();
    ASSERT_TRUE(snap.ok());
    const std::string before = encodePool(server.state);
    EXPECT_EQ((*snap)->bytes(), before);
    server.state.SchoolName += std::string(1000, 'x');  // grows past any reserve
    ASSERT_TRUE(server.saveState().ok());
    EXPECT_EQ((*snap)->bytes(), before);
    EXPECT_EQ(readAll(dir.file("pool.json")), encodePool(server.state));
  }
  auto snap = server.snapshotState();
  const std::string before = (*snap)->bytes();
  server.state.Closed = true;
  server.state.SchoolName += std::string(100000, 'y');
  {
    FileSizeLimit limit(before.size() + 10);
    EXPECT_FALSE(server.saveState().ok());
  }
  server.restoreState(*snap);
  EXPECT_EQ(encodePool(server.state), before);
  EXPECT_EQ(readAll(dir.file("pool.json")), before);
}

// A server given its file layer keeps every file of its pool directory there:
// the pool file and its day's backup, the audit trail, the older history.
TEST(ServerFiles, EveryFileGoesThroughTheGivenEnv) {
  platform::MemEnv env;
  ASSERT_TRUE(env.createDirs("/pool").ok());
  ASSERT_TRUE(env.writeNewFile("/pool/pool.json", "yesterday's pool").ok());
  ASSERT_TRUE(
      env.writeNewFile("/pool/history.jsonl",
                       R"({"at":"t","hid":"0a0b0c01","module":"fitness","rid":"aaaa0001",)"
                       R"("by":"m","by_name":"n","action":"delete","before":null,"diff":null})"
                       "\n")
          .ok());
  Server server(fixedPool(), "/pool", std::chrono::hours(1), env);
  MutexLock lock(server.mu);
  ASSERT_TRUE(server.saveState().ok());
  EXPECT_EQ(env.contents("/pool/pool.json"), encodePool(server.state));
  const std::string backup = "/pool/backups/pool-" + nowISO().substr(0, 10) + ".json";
  EXPECT_EQ(env.contents(backup), "yesterday's pool");
  server.audit("王组长", "push", "ok", "detail", "10.0.0.7");
  auto entries = server.auditRead();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Actor, "王组长");
  EXPECT_EQ(server.historyRead("aaaa0001").size(), 1u);
}

// A save that fails at any of its steps leaves the last saved file in place
// and no temporary file behind.
TEST(ServerFiles, FailedSaveAtAnyStepKeepsTheLastFile) {
  using Op = platform::MemEnv::Op;
  for (Op op : {Op::kWrite, Op::kSync, Op::kReplace}) {
    platform::MemEnv env;
    ASSERT_TRUE(env.createDirs("/pool").ok());
    Server server(fixedPool(), "/pool", std::chrono::hours(1), env);
    MutexLock lock(server.mu);
    ASSERT_TRUE(server.saveState().ok());
    const auto saved = env.contents("/pool/pool.json");
    server.state.SchoolName = "改名";
    env.failNth(op, 1);
    Status st = server.saveState();
    EXPECT_FALSE(st.ok()) << static_cast<int>(op);
    EXPECT_NE(st.message().find("injected failure"), std::string::npos) << st.message();
    EXPECT_EQ(env.contents("/pool/pool.json"), saved);
    EXPECT_EQ(env.allFiles(), std::vector<std::string>{"/pool/pool.json"});
    ASSERT_TRUE(server.saveState().ok());
    EXPECT_EQ(env.contents("/pool/pool.json"), encodePool(server.state));
  }
}

// A change whose save fails leaves the pool as last saved, so the pull
// answer cached for it is still the one sent.
TEST(ServerFiles, FailedSaveKeepsTheCachedPullAnswer) {
  platform::MemEnv env;
  ASSERT_TRUE(env.createDirs("/pool").ok());
  Pool pool = fixedPool();
  Record first;
  first.Rid = "aaaa000000000001";
  first.Module = "fitness";
  first.Row = makeRow(Json{{"name", "张三"}});
  pool.Records["fitness"].push_back(first);
  Server server(std::move(pool), "/pool", std::chrono::hours(1), env);
  {
    MutexLock lock(server.mu);
    ASSERT_TRUE(server.saveState().ok());
  }
  ResponseWriter w;
  auto before = server.pullAnswer("", w, "王组长", "/share/pull", "127.0.0.1");
  ASSERT_TRUE(before);
  {
    MutexLock lock(server.mu);
    Record& rec = server.state.Records["fitness"].at(0);
    env.failNth(platform::MemEnv::Op::kReplace, 1);
    auto at = replaceRow(server, "fitness", rec, makeRow(Json{{"name", "没存上"}}),
                         ident{"admin", "admin", "王组长", ""}, "update");
    EXPECT_FALSE(at.ok());
  }
  EXPECT_EQ(server.pullAnswer("", w, "王组长", "/share/pull", "127.0.0.1"), before);
  {
    MutexLock lock(server.mu);
    ASSERT_TRUE(replaceRow(server, "fitness", server.state.Records["fitness"].at(0),
                           makeRow(Json{{"name", "存上了"}}), ident{"admin", "admin", "王组长", ""},
                           "update")
                    .ok());
  }
  auto after = server.pullAnswer("", w, "王组长", "/share/pull", "127.0.0.1");
  EXPECT_NE(after, before);
  EXPECT_NE(after->body->joined().find("存上了"), std::string::npos);
  EXPECT_EQ(after->body->joined().find("没存上"), std::string::npos);
}

}  // namespace
