// POST /share/admin/<action>: the leader's actions. Every change is saved at
// once; when the save fails the action puts its own fields back, audits the
// failure and answers 500. The mutex is held from the leader gate to the
// answer, so admin actions are serialised with every other change.
#include <algorithm>
#include <functional>

#include "json/utf8.h"
#include "server/server.h"
#include "store/environment.h"
#include "store/util.h"
#include "web/envelope.h"

namespace {

const char kNoSuchMember[] = "找不到这个成员";
const char kNoSuchAction[] = "管理接口不存在";

Member* findMember(Pool& pool, const std::string& memberID) {
  for (Member& m : pool.Members)
    if (m.ID == memberID) return &m;
  return nullptr;
}

Json leaderList(const Pool& pool) {
  Json list = Json::array();
  for (const auto& id : pool.LeaderAccountIDs) list.push_back(id);
  return list;
}

// Maps the path tail to the name the authorisation gates see. Slashes become underscores, so
// leader/grant gives admin_leader_grant, while rawAction keeps the slash for denial and failure
// audits.
std::string gateActionName(std::string action) {
  std::replace(action.begin(), action.end(), '/', '_');
  return "admin_" + action;
}

}  // namespace

void Server::handleAdminAction(ResponseWriter& w, const Request& r, const std::string& ip) {
  auto body = readBody(r);
  if (!body.ok()) return writeError(w, 400, body.message());
  const auto resolved = ticketOf(r.header("X-ZN-Share-Token"));
  if (resolved.second) return writeError(w, resolved.second);
  const ident& id = resolved.first;
  // Everything after the fixed prefix, so /share/admin/leader/grant yields leader/grant.
  const std::string action = r.path.substr(std::string_view("/share/admin/").size());
  const std::string gateAction = gateActionName(action);
  const std::string rawAction = "admin_" + action;
  if (!authorizeRequest(w, id, gateAction, ip)) return;
  // The role check follows the general authorisation, and both come before the lock is taken.
  if (id.Role != "admin") {
    audit(id.Name, rawAction, "denied", "not admin", ip);
    return writeError(w, 403, "只有组长（管理员）能做这个操作");
  }

  MutexLock lock(mu);  // held until the audit line and the answer are written
  // Checked under mu, so the leader list it reads cannot change before the action applies.
  if (!adminLeaderGate(w, id, gateAction, ip)) return;
  const bool formal = formalEnv().has_value();
  const std::string memberID = cleanText(json::textMember(*body, "member_id"), 40);
  const std::string accountID = cleanText(json::textMember(*body, "account_id"), 64);

  // The save rule: on failure `undo` puts the old values back.
  auto saved = [&](const std::function<void()>& undo) REQUIRES(mu) {
    Status st = saveState();
    if (st.ok()) return true;
    // Undo runs before the audit and the 500 answer, still under mu, so memory matches the saved
    // file again before anyone else can take the lock.
    undo();
    audit(id.Name, rawAction, "failed", "state save failed", ip);
    writeInternal(w, st.message());
    return false;
  };
  auto ok = [&](const std::string& auditAction, const std::string& detail, Json answer) {
    audit(id.Name, auditAction, "ok", detail, ip);
    answer["ok"] = true;
    writeJSON(w, 200, answer);
  };
  auto deny = [&](const std::string& auditAction, const std::string& detail, int status,
                  const std::string& msg) {
    audit(id.Name, auditAction, "denied", detail, ip);
    writeError(w, status, msg);
  };

  if (action == "kick") {
    Member* m = findMember(state, memberID);
    // The reserved id admin gets the same 404 as an unknown id.
    if (!m || m->ID == "admin") return writeError(w, 404, kNoSuchMember);
    const bool oldKicked = m->Kicked;
    const auto oldKickedAt = m->KickedAt;
    m->Kicked = true;
    m->KickedAt = nowISO();
    if (!saved([&]() REQUIRES(mu) {
          m->Kicked = oldKicked;
          m->KickedAt = oldKickedAt;
        }))
      return;
    {
      // Tickets are removed only after the save succeeds, so a failed kick leaves the member's
      // tickets in place; ticketMu is taken inside mu.
      MutexLock tl(ticketMu);
      std::erase_if(tickets, [&](const auto& entry) { return entry.second.MemberID == memberID; });
    }
    // m is still valid here because mu is still held and Members was not resized.
    return ok("admin_kick", m->Name, Json{{"kicked", m->Name}});
  }
  if (action == "open" || action == "close") {
    const bool oldClosed = state.Closed;
    // Any action but close, that is open, clears the flag.
    state.Closed = action == "close";
    if (!saved([&]() REQUIRES(mu) { state.Closed = oldClosed; })) return;
    return ok("admin_" + action, "", Json{{"closed", state.Closed}});
  }
  if (action == "reset-join-password") {
    const std::string password = json::textMember(*body, "new_password");
    // Length is counted with utf8::length, not in bytes.
    if (utf8::length(password) < 4) return writeError(w, 400, "新入网口令至少 4 位");
    const std::string oldHash = state.JoinPass;
    // Hashed with the pool's existing salt, the same one passwordMatches uses when a teacher
    // joins.
    state.JoinPass = hashPass(state.Salt, password);
    if (!saved([&]() REQUIRES(mu) { state.JoinPass = oldHash; })) return;
    return ok("admin_reset_join_password", "", Json::object());
  }
  // Account bindings and leaders exist only in formal mode; outside it these actions answer the
  // same 404 as an unknown one.
  if (!formal) return writeError(w, 404, kNoSuchAction);

  auto& leaders = state.LeaderAccountIDs;
  if (action == "bind-account") {
    if (memberID.empty() || accountID.empty())
      return writeError(w, 400, "请提供要绑定的 member_id 与 account_id");
    Member* m = findMember(state, memberID);
    if (!m || m->ID == "admin")
      return deny("admin_bind_account", "成员不存在:" + memberID, 404, kNoSuchMember);
    // A member bound to a different account cannot be rebound; offering the account it already has
    // passes and is saved again.
    if (!m->AccountID.empty() && m->AccountID != accountID)
      return deny("admin_bind_account", "成员已绑他账号:" + memberID, 409,
                  "这个成员已绑定其他账号，不能改绑");
    // Stops at the first member holding this account. If that is another member the bind is
    // refused; if it is this member the scan ends.
    for (const Member& other : state.Members) {
      if (other.AccountID == accountID) {
        if (other.ID != memberID)
          return deny("admin_bind_account", "账号已绑他成员:" + accountID, 409,
                      "这个账号已绑定到其他成员（同名≠同一人），不能绑定");
        break;
      }
    }
    const std::string oldAccount = m->AccountID;
    m->AccountID = accountID;
    if (!saved([&]() REQUIRES(mu) { m->AccountID = oldAccount; })) return;
    return ok("admin_bind_account", memberID + "→" + accountID,
              Json{{"member_id", memberID}, {"account_id", accountID}});
  }
  if (action == "unbind-account") {
    if (memberID.empty()) return writeError(w, 400, "请提供要撤绑的 member_id");
    Member* m = findMember(state, memberID);
    if (!m || m->ID == "admin")
      return deny("admin_unbind_account", "成员不存在:" + memberID, 404, kNoSuchMember);
    const std::string old = m->AccountID;
    // Unbinding a leader's account also removes that leadership, but not when it is the only
    // leader, which would leave the pool leaderless.
    auto pos = std::find(leaders.begin(), leaders.end(), old);
    const bool isLeader = pos != leaders.end();
    if (isLeader && leaders.size() == 1)
      return writeError(w, 400, "至少要保留一个组长：请先指定新组长再解绑");
    // A full copy lets the undo restore the list in its original order.
    const std::vector<std::string> oldLeaders = leaders;
    if (isLeader) leaders.erase(pos);
    m->AccountID.clear();
    if (!saved([&]() REQUIRES(mu) {
          leaders = oldLeaders;
          m->AccountID = old;
        }))
      return;
    return ok("admin_unbind_account", memberID + "（原绑:" + old + "）",
              Json{{"member_id", memberID}});
  }
  if (action == "leader/grant" || action == "leader/revoke") {
    const bool grant = action == "leader/grant";
    if (accountID.empty())
      return writeError(w, 400,
                        std::string("请提供要") + (grant ? "授予" : "撤销") + "的 account_id");
    auto pos = std::find(leaders.begin(), leaders.end(), accountID);
    if (grant) {
      // Granting an existing leader answers ok without a save, so repeating a grant changes
      // nothing.
      if (pos != leaders.end())
        return ok("admin_leader_grant", accountID + "（已是组长，幂等）",
                  Json{{"leader_account_ids", leaderList(state)}});
      leaders.push_back(accountID);
      // pop_back removes exactly the entry just pushed, since mu keeps others from changing the
      // list in between.
      if (!saved([&]() REQUIRES(mu) { leaders.pop_back(); })) return;
      return ok("admin_leader_grant", accountID, Json{{"leader_account_ids", leaderList(state)}});
    }
    if (pos == leaders.end())
      return deny("admin_leader_revoke", "不是组长:" + accountID, 404, "这个账号不是本池组长");
    // Refused so that this action never empties the leader list.
    if (leaders.size() == 1)
      return deny("admin_leader_revoke", "将零组长", 400,
                  "至少要保留一个组长：请先指定新组长再撤销");
    const std::vector<std::string> oldLeaders = leaders;
    leaders.erase(pos);
    if (!saved([&]() REQUIRES(mu) { leaders = oldLeaders; })) return;
    return ok("admin_leader_revoke", accountID, Json{{"leader_account_ids", leaderList(state)}});
  }
  // An action name matching no branch, in formal mode.
  writeError(w, 404, kNoSuchAction);
}
