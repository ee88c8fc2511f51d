// GET /share/members: who takes part and how far each member has got, with
// per-module batch and row counts and the newest change time.
#include <set>
#include <unordered_map>

#include "access/messages.h"
#include "server/server.h"
#include "store/environment.h"
#include "store/util.h"
#include "web/envelope.h"

namespace {
struct modAcc {
  std::set<std::string> batches;
  long long rows = 0;
  std::string last;
};
}  // namespace

void Server::handleMembers(ResponseWriter& w, const Request& r, const std::string& ip) {
  auto [id, refused] = ticketOf(r.header("X-ZN-Share-Token"));
  if (refused) return writeError(w, refused);
  if (!authorizeRequest(w, id, "members", ip)) return;

  MutexLock lock(mu);
  if (state.Closed) {
    lock.unlock();
    audit(id.Name, "members", "denied", "closed", ip);
    writeError(w, 403, kClosedMessage);
    return;
  }
  // member id → module → tally
  std::unordered_map<std::string, std::unordered_map<std::string, modAcc>> tallies;
  for (const char* module : kModules) {
    auto it = state.Records.find(module);
    if (it == state.Records.end()) continue;
    for (const Record& rec : it->second) {
      modAcc& acc = tallies[rec.CreatedBy][module];
      acc.batches.insert(rec.BatchLabel);
      ++acc.rows;
      if (rec.UpdatedAt > acc.last) acc.last = rec.UpdatedAt;
    }
  }
  Json members = Json::array();
  for (const Member& m : state.Members) {
    Json obj{{"id", m.ID}, {"name", m.Name}, {"joined_at", m.JoinedAt}, {"kicked", m.Kicked}};
    auto mine = tallies.find(m.ID);
    for (const char* module : kModules) {
      const modAcc* acc = nullptr;
      if (mine != tallies.end()) {
        auto t = mine->second.find(module);
        if (t != mine->second.end()) acc = &t->second;
      }
      const std::string prefix = module;
      obj[prefix + "_batches"] = acc ? static_cast<long long>(acc->batches.size()) : 0LL;
      obj[prefix + "_rows"] = acc ? acc->rows : 0LL;
      obj[prefix + "_last_at"] = acc ? acc->last : std::string();
    }
    members.push_back(std::move(obj));
  }
  Json lan = Json::array();
  for (const std::string& a : localIPs()) lan.push_back(a);
  Json out{{"ok", true},
           {"school_name", state.SchoolName},
           {"closed", false},
           {"server_time", nowISO()},
           {"lan_addresses", std::move(lan)},
           {"members", std::move(members)}};
  lock.unlock();
  audit(id.Name, "members", "ok", "", ip);
  writeJSON(w, 200, out);
}
