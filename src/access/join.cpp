// Joining in preview mode: the join password with the school key, or an
// account token that the introspection endpoint vouches for. Members are
// found by name or created on first join.
#include "access/cloud_client.h"
#include "access/login_common.h"
#include "access/messages.h"
#include "server/server.h"
#include "store/environment.h"
#include "web/envelope.h"

void Server::handleJoin(ResponseWriter& w, const Request& r, const std::string& ip) {
  LoginGuard guard(*this, w, "join", ip);
  if (guard.refused()) return;
  auto body = readBody(r);
  if (!body.ok()) {
    writeError(w, 400, body.message());
    return;
  }
  // A formal environment sends the request to handleJoinFormal, which has its own order of checks.
  if (auto env = formalEnv()) {
    handleJoinFormal(w, *env, *body, ip);
    return;
  }
  const TeacherMembers teacher = teacherOf(*body);
  const std::string& name = teacher.name;
  const std::string password = json::textMember(*body, "join_password");
  const std::string token = json::textMember(*body, "account_token");

  // answered means a refusal has already been written. byAccount true skips the password and
  // school-key checks below.
  auto [byAccount, answered] = joinViaAccount(w, token, name, ip);
  if (answered) return;

  MutexLock lock(mu);  // held until the answer is written
  // Closed is checked only after the account path, so joinViaAccount may already have audited "via
  // account" for a join that is refused here.
  if (state.Closed) {
    audit(name, "join", "denied", "closed", ip);
    writeError(w, 403, kJoinClosedMessage);
    return;
  }
  if (name.empty()) {
    writeError(w, 400, "请填写你的姓名");
    return;
  }
  if (!byAccount) {
    // The password is checked before the school key, so a wrong password is reported even when the
    // key is also wrong.
    if (password.empty() || !passwordMatches(state, password, state.JoinPass)) {
      audit(name, "join", "denied", "入网口令不对", ip);
      writeError(w, 401, kWrongJoinPassword);
      return;
    }
    if (teacher.schoolKey != state.SchoolKey) {
      audit(name, "join", "denied", "学校标识不匹配", ip);
      writeError(w, 403, "学校标识与共享池登记的学校不一致——你不是本校成员，不能加入");
      return;
    }
  }

  const Member* member = nullptr;
  // Members are matched by exact name. A token join and a password join under the same name reach
  // the same member.
  for (const Member& m : state.Members) {
    if (m.Name == name) {
      member = &m;
      break;
    }
  }
  std::string memberID;
  if (!member) {
    // Members created in preview mode get an empty account id.
    auto created = addMember(*this, name, "");
    if (!created.ok()) return writeInternal(w, created.message());
    memberID = *created;
  } else if (member->Kicked) {
    audit(name, "join", "denied", "已被移出", ip);
    writeError(w, 403, kKickedJoin);
    return;
  } else {
    memberID = member->ID;
  }

  auto ticket = issueTicket(memberID, "member", name, "");
  if (!ticket.ok()) return writeInternal(w, ticket.message());
  audit(name, "join", "ok", "", ip);
  writeJSON(w, 200, joinAnswer(ticket->first, ticket->second, memberID, name, state.SchoolName));
}

// Returns {byAccount, answered}. {false,false} means fall back to the password, {false,true} means
// a 403 has been written, and {true,false} means the token was vouched for this school. Unlike the
// admin login, no role is checked.
std::pair<bool, bool> Server::joinViaAccount(ResponseWriter& w, const std::string& token,
                                             const std::string& name, const std::string& ip) {
  const std::string url = accountIntrospectURL();
  if (token.empty() || url.empty()) return {false, false};
  IntrospectResult got = accountIntrospect(url, token);
  if (!got.vouched) {
    audit(name, "join", "warn", got.error.ok() ? "introspect_invalid" : "introspect_unreachable",
          ip);
    return {false, false};
  }
  std::string schoolKey;
  {
    MutexLock lock(mu);
    schoolKey = state.SchoolKey;
  }
  // The key is compared as copied. A vouched schoolID is already trimmed and never empty.
  if (got.schoolID != schoolKey) {
    audit(name, "join", "denied", "introspect_school_mismatch:" + got.schoolID, ip);
    writeError(w, 403, "统一账号属于其他学校，不能加入本校共享池");
    return {false, true};
  }
  audit(name, "join", "ok", "via account", ip);
  return {true, false};
}
