// Kills the real binary with SIGKILL at random moments while teachers push,
// update and delete and the leader acts, then restarts it and checks the
// pool file: it parses, every answered change is in it, the one change in
// flight per client is either wholly there or wholly absent, and no
// temporary file is left. FIELDHUB_CRASH_KILLS sets the number of kills
// (20 by default; 100 for a full run). The run also ends, after the kill in
// progress, once FIELDHUB_CRASH_SECONDS have passed (60 by default, 900 when
// a kill count is given), so a slow build still finishes in bounded time.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "harness.h"
#include "store/util.h"

using namespace harness;

namespace {

int envNumber(const char* name, int fallback) {
  const char* v = std::getenv(name);
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? std::min(n, 100000) : fallback;
}

int killCount() {
  return envNumber("FIELDHUB_CRASH_KILLS", 20);
}

std::chrono::seconds timeBudget() {
  return std::chrono::seconds(
      envNumber("FIELDHUB_CRASH_SECONDS", std::getenv("FIELDHUB_CRASH_KILLS") ? 900 : 60));
}

// A teacher's rows as the pool should hold them: module/label -> rid -> row.
using Rows = std::map<std::string, std::map<std::string, std::string>>;
// The same without row ids, which a push not yet answered cannot know.
using Shape = std::map<std::string, std::multiset<std::string>>;

std::string describe(const Rows& rows) {
  std::string out;
  for (const auto& [key, byRid] : rows) {
    out += key + ":";
    for (const auto& [rid, row] : byRid) out += " " + rid + "=" + row;
    out += "\n";
  }
  return out;
}

Shape shapeOf(const Rows& rows) {
  Shape out;
  for (const auto& [key, byRid] : rows)
    for (const auto& [rid, row] : byRid) out[key].insert(row);
  return out;
}

// One client's view of what it changed: what the server answered, and the
// change it sent last that got no answer (the server died first).
template <class State>
struct Model {
  State acked;
  std::optional<State> inFlight;
};

// What an answer means for the model: kAcked when the change was confirmed,
// kRefused when the server answered otherwise (nothing changed), kLost when
// no full answer came (the server was killed).
enum class Outcome { kAcked, kRefused, kLost };

Outcome outcomeOf(const HttpReply& r) {
  if (r.status == 0) return Outcome::kLost;
  const Json body = r.json();
  if (!body.is_object()) return Outcome::kLost;  // cut off mid-answer
  return r.status == 200 && body.value("ok", false) ? Outcome::kAcked : Outcome::kRefused;
}

template <class State>
bool apply(Model<State>& m, const State& next, Outcome o) {
  if (o == Outcome::kAcked) m.acked = next;
  m.inFlight.reset();
  if (o == Outcome::kLost) m.inFlight = next;
  return o != Outcome::kLost;
}

HttpReply post(int port, const std::string& target, const Json& body, const std::string& token) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("X-ZN-Share-Token", token);
  return tryRequest(port, "POST", target, json::dump(body), headers);
}

const char* const kModules[] = {"fitness", "final"};
constexpr int kBaseRows = 2000;

struct Teacher {
  std::string name;
  std::string memberID;
  Model<Rows> model;
  int counter = 0;
};

// Pushes n fresh rows under module/label (replacing that batch) and brings
// the model up to date. False when no answer came.
bool pushBatch(Teacher& t, int port, const std::string& ticket, const std::string& module,
               const std::string& label, int n) {
  Rows next = t.model.acked;
  auto& batch = next[module + "/" + label];
  batch.clear();
  Json rows = Json::array();
  ++t.counter;
  for (int i = 0; i < n; ++i) {
    Json row{{"name", t.name + "-" + std::to_string(t.counter) + "-" + std::to_string(i)},
             {"class_text", "初一(" + std::to_string(1 + i % 3) + ")班"},
             {"total_score", t.counter % 100 + 0.5}};
    batch["?" + std::to_string(i)] = json::dump(row);  // row ids come with the answer
    rows.push_back(std::move(row));
  }
  HttpReply r =
      post(port, "/share/push",
           Json{{"module", module}, {"payload", {{"batch_label", label}, {"rows", rows}}}}, ticket);
  Outcome o = outcomeOf(r);
  if (o == Outcome::kAcked) {
    Rows::mapped_type byRid;
    size_t i = 0;
    const Json answer = r.json();
    for (const Json& rid : answer["rids"])
      if (i < rows.size()) byRid[rid.get<std::string>()] = json::dump(rows[i++]);
    batch = std::move(byRid);
  }
  return apply(t.model, next, o);
}

// Sends random changes until one gets no answer or `stop` is set.
void teacherLoop(Teacher& t, int port, const std::string& ticket, std::atomic<bool>& stop,
                 unsigned seed) {
  std::mt19937 rng(seed);
  while (!stop.load()) {
    Rows next = t.model.acked;
    const std::string module = kModules[rng() % 2];
    const std::string label = "批次" + std::to_string(rng() % 3);
    auto& batch = next[module + "/" + label];
    int choice = static_cast<int>(rng() % 4);
    HttpReply r;
    if (choice < 2 || batch.empty()) {  // push (replaces the batch)
      if (!pushBatch(t, port, ticket, module, label, 1 + static_cast<int>(rng() % 12))) return;
      continue;
    }
    auto it = batch.begin();
    std::advance(it, static_cast<long>(rng() % batch.size()));
    const std::string rid = it->first;
    if (choice == 2) {  // update one row
      auto row = json::parse(it->second);
      Json changed = *row;
      changed["total_score"] = static_cast<double>(rng() % 1000) / 4;
      it->second = json::dump(changed);
      r = post(port, "/share/update", Json{{"module", module}, {"rid", rid}, {"row", changed}},
               ticket);
    } else {  // delete one row
      batch.erase(it);
      r = post(port, "/share/delete", Json{{"module", module}, {"rid", rid}}, ticket);
    }
    if (batch.empty()) next.erase(module + "/" + label);
    if (!apply(t.model, next, outcomeOf(r))) return;
  }
}

// The leader's side: a passer-by joins and is removed; the join password is
// changed now and then.
struct Leader {
  Model<std::map<std::string, bool>> members;  // name -> kicked
  Model<std::string> joinPassword;
  int counter = 0;
};

void leaderLoop(Leader& l, int port, const std::string& adminTicket, std::atomic<bool>& stop,
                unsigned seed) {
  std::mt19937 rng(seed);
  while (!stop.load()) {
    if (rng() % 3 == 0) {
      std::string next = "join-" + std::to_string(++l.counter);
      HttpReply r =
          post(port, "/share/admin/reset-join-password", Json{{"new_password", next}}, adminTicket);
      if (!apply(l.joinPassword, next, outcomeOf(r))) return;
      continue;
    }
    const std::string name = "路过" + std::to_string(++l.counter);
    auto joined = l.members.acked;
    joined[name] = false;
    HttpReply r = post(port, "/share/join",
                       Json{{"teacher", {{"name", name}, {"school_key", kSchoolKey}}},
                            {"join_password", l.joinPassword.acked}},
                       "");
    Outcome o = outcomeOf(r);
    if (!apply(l.members, joined, o)) return;
    if (o != Outcome::kAcked) continue;
    auto kicked = l.members.acked;
    kicked[name] = true;
    r = post(port, "/share/admin/kick",
             Json{{"member_id", json::textMember(r.json()["member"], "id")}}, adminTicket);
    if (!apply(l.members, kicked, outcomeOf(r))) return;
  }
}

// Settles a model against what the pool holds: the answered state, or the
// state with the change in flight. Returns false when it is neither.
template <class State>
bool settle(Model<State>& m, const State& actual) {
  if (actual == m.acked) {
    m.inFlight.reset();
    return true;
  }
  if (m.inFlight && actual == *m.inFlight) {
    m.acked = *m.inFlight;
    m.inFlight.reset();
    return true;
  }
  return false;
}

std::vector<std::string> temporaryFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& d : {dir, dir + "/backups"}) {
    DIR* h = ::opendir(d.c_str());
    if (!h) continue;
    while (dirent* e = ::readdir(h)) {
      std::string n = e->d_name;
      if (n.rfind(".tmp-", 0) == 0 || n.rfind(".probe-", 0) == 0) out.push_back(d + "/" + n);
    }
    ::closedir(h);
  }
  return out;
}

TEST(Crash, KilledAtRandomMomentsLosesNoAnsweredChange) {
  const int kills = killCount();
  TempTree tree;
  std::vector<Teacher> teachers(3);
  for (size_t i = 0; i < teachers.size(); ++i) teachers[i].name = "老师" + std::to_string(i + 1);
  Leader leader;
  leader.joinPassword.acked = kJoinPass;
  std::mt19937 rng(std::random_device{}());
  const unsigned seed = rng();
  std::cout << "[ crash    ] seed " << seed << ", " << kills << " kills\n";
  rng.seed(seed);

  int killsDone = 0;
  int savesCut = 0;  // kills that left a temporary file of a save behind
  int changesAcked = 0, inFlightApplied = 0, inFlightAbsent = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<Server> server = std::make_unique<Server>(tree, firstRunOptions());
  for (int round = 0; round <= kills; ++round) {
    ASSERT_TRUE(server->ready()) << "round " << round << ": " << server->err();
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));

    // After a restart: the file the server loaded is whole and holds every
    // answered change, and nothing of the cut-off saves is left.
    EXPECT_EQ(temporaryFiles(server->poolDir()), std::vector<std::string>{});
    auto pool = json::parse(readFileText(server->poolFile()));
    ASSERT_TRUE(pool.ok()) << pool.message();
    std::map<std::string, std::string> idOf;
    std::map<std::string, bool> passersBy;
    for (const Json& m : (*pool)["members"]) {
      idOf[m["name"].get<std::string>()] = m["id"].get<std::string>();
      if (m["name"].get<std::string>().rfind("路过", 0) == 0)
        passersBy[m["name"].get<std::string>()] = m["kicked"].get<bool>();
    }
    for (Teacher& t : teachers) {
      Rows actual;
      for (const char* module : kModules)
        for (const Json& rec : (*pool)["records"][module])
          if (rec["created_by"] == t.memberID && !t.memberID.empty())
            actual[std::string(module) + "/" + rec["batch_label"].get<std::string>()]
                  [rec["rid"].get<std::string>()] = json::dump(rec["row"]);
      bool hadInFlight = t.model.inFlight.has_value();
      if (hadInFlight && actual == t.model.acked) ++inFlightAbsent;
      // A push in flight has no row ids yet: compare without them.
      if (t.model.inFlight && shapeOf(actual) == shapeOf(*t.model.inFlight))
        t.model.inFlight = actual;
      if (hadInFlight && t.model.inFlight && actual == *t.model.inFlight) ++inFlightApplied;
      const std::string before = "pool:\n" + describe(actual) + "answered:\n" +
                                 describe(t.model.acked) + "in flight:\n" +
                                 (t.model.inFlight ? describe(*t.model.inFlight) : "none\n");
      ASSERT_TRUE(settle(t.model, actual)) << before << t.name
                                           << ": the pool holds neither the answered "
                                              "state nor the state with the change "
                                              "in flight";
    }
    ASSERT_TRUE(settle(leader.members, passersBy)) << "members of the passers-by";
    const std::string salt = (*pool)["salt"].get<std::string>();
    const std::string joinHash = (*pool)["join_pass"].get<std::string>();
    std::string password = hashPass(salt, leader.joinPassword.acked) == joinHash
                               ? leader.joinPassword.acked
                               : leader.joinPassword.inFlight.value_or("");
    ASSERT_TRUE(settle(leader.joinPassword, password)) << "join password";
    if (round == kills || std::chrono::steady_clock::now() - t0 > timeBudget()) {
      killsDone = round;
      break;
    }

    // Everyone signs in again (tickets live in memory only) and works until
    // the kill.
    const int port = server->port();
    std::vector<std::string> tickets;
    for (Teacher& t : teachers) {
      HttpReply r = post(port, "/share/join",
                         Json{{"teacher", {{"name", t.name}, {"school_key", kSchoolKey}}},
                              {"join_password", leader.joinPassword.acked}},
                         "");
      ASSERT_EQ(r.status, 200) << r.body;
      tickets.push_back(json::textMember(r.json(), "ticket"));
      t.memberID = json::textMember(r.json()["member"], "id");
    }
    // A pool of some size, so that kills often land inside a save.
    if (round == 0) {
      for (size_t i = 0; i < teachers.size(); ++i)
        ASSERT_TRUE(pushBatch(teachers[i], port, tickets[i], "fitness", "底册", kBaseRows));
    }
    HttpReply login = post(port, "/share/admin/login", Json{{"admin_password", kAdminPass}}, "");
    ASSERT_EQ(login.status, 200) << login.body;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (size_t i = 0; i < teachers.size(); ++i)
      workers.emplace_back(teacherLoop, std::ref(teachers[i]), port, tickets[i], std::ref(stop),
                           static_cast<unsigned>(rng()));
    workers.emplace_back(leaderLoop, std::ref(leader), port,
                         json::textMember(login.json(), "ticket"), std::ref(stop),
                         static_cast<unsigned>(rng()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 400));
    ::kill(server->process().pid(), SIGKILL);
    stop = true;
    for (auto& w : workers) w.join();
    server->exitStatus();
    if (!temporaryFiles(server->poolDir()).empty()) ++savesCut;
    server = std::make_unique<Server>(tree, Server::Options{});
  }
  for (const Teacher& t : teachers)
    for (const auto& [key, rows] : t.model.acked) changesAcked += static_cast<int>(rows.size());
  EXPECT_GT(killsDone, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "[ crash    ] " << killsDone << " kills in " << seconds << " s, " << savesCut
            << " of them inside a save; rows held at the end " << changesAcked
            << "; changes in flight at a kill: " << inFlightApplied << " saved, " << inFlightAbsent
            << " not saved\n";
}

}  // namespace
