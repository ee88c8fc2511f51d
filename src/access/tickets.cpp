// Tickets and the closed gate. The ticket table lives in memory only, under
// its own lock, so a restart invalidates every ticket. A check reads the
// member and leader lists of one published snapshot: it is consistent and
// never waits for a save.
#include <chrono>

#include "access/messages.h"
#include "server/server.h"
#include "store/environment.h"
#include "store/util.h"
#include "web/envelope.h"

Result<std::pair<std::string, double>> Server::issueTicket(const std::string& memberID,
                                                           const std::string& role,
                                                           const std::string& name,
                                                           const std::string& accountID) {
  auto text = randHex(24);
  if (!text.ok()) return text.status();
  // The expiry is checked on the monotonic clock; the wall-clock value is
  // only what the client is told.
  auto exp = std::chrono::steady_clock::now() + ttl;
  auto wallExp = std::chrono::system_clock::now() + ttl;
  {
    MutexLock lock(ticketMu);
    tickets[*text] = Ticket{memberID, role, name, accountID, exp};
  }
  double unixSeconds = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(wallExp.time_since_epoch()).count());
  return std::make_pair(*text, unixSeconds);
}

std::pair<ident, httpError> Server::ticketOf(const std::string& header) {
  std::string text(trimSpace(header));
  if (text.empty()) return {{}, {401, "请先加入共享（输入入网口令）"}};
  Ticket t;
  {
    MutexLock lock(ticketMu);
    auto it = tickets.find(text);
    if (it == tickets.end()) return {{}, {401, "票据无效，请重新加入共享"}};
    if (std::chrono::steady_clock::now() > it->second.Exp) {
      tickets.erase(it);
      return {{}, {401, "票据已过期，请重新输入口令加入"}};
    }
    t = it->second;
  }
  const auto pool = published();
  const bool formal = formalEnv().has_value();
  if (t.Role == "admin") {
    if (formal) {
      bool leader = false;
      for (const auto& id : pool->leaderAccountIDs)
        if (!t.AccountID.empty() && id == t.AccountID) leader = true;
      if (!leader) return {{}, {403, "组长权限已撤销，请重新登录"}};
    }
  } else {
    const Member* member = nullptr;
    for (const Member& m : pool->members) {
      if (m.ID == t.MemberID) {
        member = &m;
        break;
      }
    }
    if (!member || member->Kicked) return {{}, {403, "你已被管理员移出共享"}};
    if (formal && (t.AccountID.empty() || t.AccountID != member->AccountID))
      return {{}, {403, "账号绑定已变化，请重新加入共享"}};
  }
  return {ident{t.MemberID, t.Role, t.Name, t.AccountID}, {}};
}

bool Server::rejectClosed(ResponseWriter& w, const std::string& actor, const std::string& path,
                          const std::string& ip) {
  if (!published()->closed) return false;
  audit(actor, "closed_reject", "denied", path, ip);
  writeError(w, 403, kClosedMessage);
  return true;
}

bool Server::rejectClosedLocked(ResponseWriter& w, const std::string& actor,
                                const std::string& path, const std::string& ip) {
  if (!state.Closed) return false;
  audit(actor, "closed_reject", "denied", path, ip);
  writeError(w, 403, kClosedMessage);
  return true;
}
