// GET /share/members: who takes part and how far each member has got, with
// per-module batch and row counts and the newest change time, all from the
// published snapshot: the listing never waits for a save.
#include "access/messages.h"
#include "server/server.h"
#include "store/environment.h"
#include "store/util.h"
#include "web/envelope.h"

void Server::handleMembers(ResponseWriter& w, const Request& r, const std::string& ip) {
  auto [id, refused] = ticketOf(r.header("X-ZN-Share-Token"));
  if (refused) return writeError(w, refused);
  if (!authorizeRequest(w, id, "members", ip)) return;

  const auto pool = published();
  if (pool->closed) {
    audit(id.Name, "members", "denied", "closed", ip);
    writeError(w, 403, kClosedMessage);
    return;
  }
  Json members = Json::array();
  for (const Member& m : pool->members) {
    Json obj{{"id", m.ID}, {"name", m.Name}, {"joined_at", m.JoinedAt}, {"kicked", m.Kicked}};
    auto mine = pool->tallies->find(m.ID);
    for (size_t k = 0; k < std::size(kModules); ++k) {
      static const ModuleTally kNone;
      const ModuleTally& t = mine != pool->tallies->end() ? mine->second[k] : kNone;
      const std::string prefix = kModules[k];
      obj[prefix + "_batches"] = t.batches;
      obj[prefix + "_rows"] = t.rows;
      obj[prefix + "_last_at"] = t.lastAt;
    }
    members.push_back(std::move(obj));
  }
  Json lan = Json::array();
  for (const std::string& a : localIPs()) lan.push_back(a);
  Json out{{"ok", true},
           {"school_name", pool->schoolName},
           {"closed", false},
           {"server_time", nowISO()},
           {"lan_addresses", std::move(lan)},
           {"members", std::move(members)}};
  audit(id.Name, "members", "ok", "", ip);
  writeJSON(w, 200, out);
}
