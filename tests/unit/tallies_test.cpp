// The per-member tallies the server keeps as records change: after any mix of
// pushes, updates, deletes, reverts and failed saves they equal a walk over
// every record, both as kept and as published to readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "platform/mem_env.h"
#include "records/record_ops.h"
#include "server/server.h"
#include "store/util.h"

namespace {

using platform::MemEnv;

// Each member's name is built from the third character of its id: "m-aaaaaaaaaaaa" has 'a' at
// index 2, so that member is named "老师a".
const char* const kMembers[] = {"m-aaaaaaaaaaaa", "m-bbbbbbbbbbbb", "m-cccccccccccc"};
// The seed uses only the first two labels, through (i / 3) % 2. Pushes pick from all three, so a
// push can open a batch under a label that member never had.
const char* const kLabels[] = {"一批", "二批", "三批"};

// Three members' records in both modules, interleaved, each with its own old
// updated_at: a change moves a record to the present, so losing track of a
// removed time shows as a wrong last change.
Pool seedPool() {
  Pool p;
  p.Schema = 1;
  p.SchoolName = "阳光小学";
  p.SchoolKey = "school-1";
  p.AdminName = "王组长";
  p.Salt = "00112233445566778899aabbccddeeff";
  p.CreatedAt = "2024-05-06T07:08:09";
  for (const char* id : kMembers) {
    Member m;
    m.ID = id;
    m.Name = std::string("老师") + id[2];
    m.JoinedAt = p.CreatedAt;
    p.Members.push_back(m);
  }
  int n = 0;
  for (const char* module : kModules) {
    std::vector<Record>& list = p.Records[module];
    // n keeps counting across modules, so every Rid in the pool is distinct ("aaaa1000" upward). i
    // % 3 rotates the creator, so each member gets 4 of a module's 12 records.
    for (int i = 0; i < 12; ++i, ++n) {
      Record r;
      r.Rid = "aaaa" + std::to_string(1000 + n);
      r.Module = module;
      r.CreatedBy = kMembers[i % 3];
      r.CreatedByName = std::string("老师") + r.CreatedBy[2];
      // With (i / 3) % 2, i = 0..2 take label 0, 3..5 label 1, 6..8 label 0 and 9..11 label 1.
      // Member a (i = 0, 3, 6, 9) therefore holds both labels, with two rows under each.
      r.BatchLabel = kLabels[(i / 3) % 2];
      r.Row = makeRow(Json{{"name", "学生" + std::to_string(n)}, {"class_text", "初一(3)班"}});
      // The day is 10 + (n * 7) % 17, which spreads the records over days 10 to 26. For example, n
      // = 0 gives day 10, n = 1 gives day 17 and n = 3 gives day 14, so a member's latest record
      // is not simply its last one.
      r.CreatedAt = r.UpdatedAt = "2024-05-" + std::to_string(10 + (n * 7) % 17) + "T09:00:00";
      list.push_back(r);
    }
  }
  return p;
}

// Renders one line per member: id, then batches, rows and lastAt for each module. The lines are
// sorted, so map iteration order cannot cause a mismatch, and a failed comparison prints a
// readable diff.
std::string show(const MemberTallies& t) {
  std::vector<std::string> lines;
  for (const auto& [who, modules] : t) {
    std::ostringstream line;
    line << who;
    for (const ModuleTally& m : modules)
      line << " | " << m.batches << " " << m.rows << " " << m.lastAt;
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class TalliesTest : public ::testing::Test {
 protected:
  TalliesTest() {
    EXPECT_TRUE(env.createDirs("/pool").ok());
    server = std::make_unique<Server>(seedPool(), "/pool", std::chrono::hours(1), env);
    // Holds server->mu while saving state and writing tickets, the same lock the test body takes
    // before reading server->state.
    MutexLock lock(server->mu);
    // Writes the seeded state under /pool before any request arrives.
    EXPECT_TRUE(server->saveState().ok());
    // Tickets stay valid for an hour, well beyond the length of a run.
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    server->tickets["t-admin"] = Ticket{"admin", "admin", "王组长", "", later};
    for (const char* id : kMembers)
      server->tickets[std::string("t-") + id] = Ticket{id, "member", "老师", "", later};
  }

  // Builds a POST carrying the ticket header and the JSON body, runs it through ServeHTTP in the
  // calling thread, and returns only the status.
  int post(const std::string& path, const std::string& ticket, const Json& body) {
    Request r;
    r.method = "POST";
    r.path = path;
    r.headers = {{"X-ZN-Share-Token", ticket}};
    r.body = body.dump();
    r.remoteAddr = "127.0.0.1:5000";
    ResponseWriter w;
    server->ServeHTTP(w, r);
    return w.status;
  }

  // The kept and the published tallies against the full walk.
  void expectTalliesMatchWalk(const std::string& step) {
    MutexLock lock(server->mu);
    // talliesOf recomputes the tallies from every record. The kept tallies and the snapshot
    // published to readers must both print the same way as this walk.
    const MemberTallies walk = *talliesOf(server->state);
    EXPECT_EQ(show(*server->keptTallies()), show(walk)) << "kept, after " << step;
    EXPECT_EQ(show(*server->published()->tallies), show(walk)) << "published, after " << step;
  }

  MemEnv env;
  std::unique_ptr<Server> server;
};

TEST_F(TalliesTest, KeptTalliesEqualTheFullWalkThroughMixedChanges) {
  // A fixed seed makes all 240 steps repeat exactly, so a reported step number reproduces.
  std::mt19937 rng(20240506);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  enum Kind { kPush, kUpdate, kDelete, kRevert, kKinds };
  const char* const kNames[] = {"push", "update", "delete", "revert"};
  // Counts successes and failed saves per kind, for the coverage check after the loop.
  int done[kKinds] = {}, failed[kKinds] = {};
  expectTalliesMatchWalk("start");

  for (int step = 0; step < 240; ++step) {
    const Kind kind = static_cast<Kind>(pick(kKinds));
    const std::string module = kModules[pick(2)];
    // One change in six has its save fail.
    const bool failSave = pick(6) == 0;
    std::string rid, hid, uploader;
    {
      MutexLock lock(server->mu);
      const std::vector<Record>& list = server->state.Records[module];
      // Null when the module has no records left, for instance after many deletes.
      const Record* rec = list.empty() ? nullptr : &list[pick(list.size())];
      // A revert needs a history entry whose record still exists. The chosen record becomes that
      // entry's record, not the random one.
      if (kind == kRevert) {
        // A version of a record still there.
        std::vector<const HistEntry*> versions;
        for (const HistEntry& h : server->state.History)
          if (h.Module == module && findRecord(server->state, module, h.Rid))
            versions.push_back(&h);
        const HistEntry* to = versions.empty() ? nullptr : versions[pick(versions.size())];
        rec = to ? findRecord(server->state, module, to->Rid) : nullptr;
        if (to) hid = to->Hid;
      }
      if (rec) {
        rid = rec->Rid;
        uploader = rec->CreatedBy;
      }
    }
    // Most changes are the uploader's own; the leader changes any row.
    const std::string ticket =
        kind == kPush ? (pick(5) == 0 ? "t-admin" : std::string("t-") + kMembers[pick(3)])
                      : (pick(4) == 0 || uploader == "admin" ? "t-admin" : "t-" + uploader);
    // Update, delete and revert need a record, so the step is skipped without one. This happens
    // before failNth is armed, so nothing carries over to the next step.
    if (kind != kPush && rid.empty()) continue;

    if (failSave) env.failNth(MemEnv::Op::kReplace, 1);
    int status = 0;
    switch (kind) {
      case kPush: {
        Json rows = Json::array();
        // Pushes between 1 and 4 rows.
        for (size_t i = 1 + pick(4); i > 0; --i)
          rows.push_back(
              Json{{"name", "新生" + std::to_string(pick(50))}, {"class_text", "初二(1)班"}});
        status = post("/share/push", ticket,
                      Json{{"module", module},
                           {"payload", Json{{"batch_label", kLabels[pick(3)]}, {"rows", rows}}}});
        break;
      }
      case kUpdate:
        status = post("/share/update", ticket,
                      Json{{"module", module},
                           {"rid", rid},
                           {"row", Json{{"name", "改名" + std::to_string(step)}}}});
        break;
      case kDelete:
        status = post("/share/delete", ticket, Json{{"module", module}, {"rid", rid}});
        break;
      case kRevert:
        status =
            post("/share/revert", ticket, Json{{"module", module}, {"rid", rid}, {"to_hid", hid}});
        break;
      case kKinds:
        break;
    }
    env.failNth(MemEnv::Op::kReplace, 0);
    // A failed save must answer 500. The tally check that follows then requires that neither kept
    // nor published tallies changed.
    ASSERT_EQ(status, failSave ? 500 : 200) << kNames[kind] << " at step " << step;
    ++(failSave ? failed : done)[kind];
    expectTalliesMatchWalk(std::string(kNames[kind]) + (failSave ? " that failed" : "") +
                           " at step " + std::to_string(step));
    // Stops at the first mismatch, so the log names one diverging step instead of a cascade of
    // failures.
    if (HasFailure()) return;
  }
  // The sequence reached every kind of change, each also with a failed save.
  for (int k = 0; k < kKinds; ++k) {
    // Each kind must succeed at least 10 times and fail its save at least twice. Under the fixed
    // seed this proves that every path ran.
    EXPECT_GE(done[k], 10) << kNames[k];
    EXPECT_GE(failed[k], 2) << kNames[k];
  }
}

}  // namespace
