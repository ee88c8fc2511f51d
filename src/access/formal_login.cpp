// Joining and the leader's login in formal mode: a one-time credential is
// redeemed at the cloud account service first, and members are identified by
// their account rather than by name. The passwords are still required.
#include "access/login_common.h"
#include "access/messages.h"
#include "server/server.h"
#include "web/envelope.h"

namespace {
struct CredentialTexts {
  std::string accountID;
  std::string workspaceID;
  std::string displayName;
};
// Ids are cleaned to 64 and the display name to 32. A missing or non-text member becomes empty.
CredentialTexts credentialTexts(const Json& data) {
  return {cleanText(json::textMember(data, "accountId"), 64),
          cleanText(json::textMember(data, "workspaceId"), 64),
          cleanText(json::textMember(data, "displayName"), 32)};
}
}  // namespace

// The order is: the closed check, redeeming, the account and school checks, the name, then the
// join password under the lock, and last finding or creating the member by account id.
void Server::handleJoinFormal(ResponseWriter& w, const cloudEnv& env, const Json& body,
                              const std::string& ip) {
  const std::string requestName = teacherOf(body).name;
  std::string schoolKey;
  bool closed;
  {
    MutexLock lock(mu);
    schoolKey = state.SchoolKey;
    closed = state.Closed;
  }
  if (closed) {  // refused before the credential is spent
    audit(requestName, "join", "denied", "closed", ip);
    writeError(w, 403, kJoinClosedMessage);
    return;
  }
  // Redeeming spends the credential, so a refusal after this point still needs a new credential.
  auto [data, refused] =
      redeemCredential(env, json::textMember(body, "credential"), "join", "join", requestName, ip);
  if (refused) return writeError(w, refused);
  const CredentialTexts cred = credentialTexts(data);
  if (cred.accountID.empty()) {
    audit(requestName, "join", "denied", "凭证未返回账号", ip);
    writeError(w, 401, "凭证未返回账号身份，不能加入共享");
    return;
  }
  // The comparison uses the school key copied before the network call; it is not read again.
  if (cred.workspaceID != schoolKey) {
    audit(requestName, "join", "denied", "凭证学校不符:" + cred.workspaceID, ip);
    writeError(w, 403, "统一账号属于其他学校，不能加入本校共享池");
    return;
  }
  // The display name from the cloud wins. The name sent in the request is used only when the cloud
  // returned none.
  const std::string name = cred.displayName.empty() ? requestName : cred.displayName;
  if (name.empty()) {
    audit("", "join", "denied", "无显示名", ip);
    writeError(w, 400, "缺少姓名（云端凭证未返回姓名）：请先在工作台设置姓名再加入");
    return;
  }
  const std::string password = json::textMember(body, "join_password");

  MutexLock lock(mu);  // held until the answer is written
  // An empty password is refused without being compared.
  if (password.empty() || !passwordMatches(state, password, state.JoinPass)) {
    audit(name, "join", "denied", "入网口令不对", ip);
    writeError(w, 401, kWrongJoinPassword);
    return;
  }
  const Member* member = nullptr;
  // Members are matched by account id, not by name. Two accounts with the same display name
  // therefore become separate members.
  for (const Member& m : state.Members) {
    if (m.AccountID == cred.accountID) {
      member = &m;
      break;
    }
  }
  std::string memberID;
  if (!member) {
    auto created = addMember(*this, name, cred.accountID);
    if (!created.ok()) return writeInternal(w, created.message());
    memberID = *created;
  } else if (member->Kicked) {
    audit(name, "join", "denied", "已被移出", ip);
    writeError(w, 403, kKickedJoin);
    return;
  } else {
    memberID = member->ID;  // its stored name stays as it was
  }
  auto ticket = issueTicket(memberID, "member", name, cred.accountID);
  if (!ticket.ok()) return writeInternal(w, ticket.message());
  audit(name, "join", "ok", "formal:" + cred.accountID, ip);
  writeJSON(w, 200, joinAnswer(ticket->first, ticket->second, memberID, name, state.SchoolName));
}

// Leader login in formal mode has no closed check. The school, the admin password and the leader
// list are all checked under one lock after redeeming. Redeem refusals are audited with an empty
// actor; later ones use the account id.
void Server::handleAdminLoginFormal(ResponseWriter& w, const cloudEnv& env, const Json& body,
                                    const std::string& ip) {
  auto [data, refused] =
      redeemCredential(env, json::textMember(body, "credential"), "admin", "admin_login", "", ip);
  if (refused) return writeError(w, refused);
  const CredentialTexts cred = credentialTexts(data);
  const std::string password = json::textMember(body, "admin_password");

  MutexLock lock(mu);  // held until the answer is written
  if (cred.workspaceID != state.SchoolKey) {
    audit(cred.accountID, "admin_login", "denied", "凭证学校不符:" + cred.workspaceID, ip);
    writeError(w, 403, kOtherSchoolAdmin);
    return;
  }
  if (!passwordMatches(state, password, state.AdminPass)) {
    audit(cred.accountID, "admin_login", "denied", "管理口令不对", ip);
    writeError(w, 401, kWrongAdminPassword);
    return;
  }
  // Passing the admin password is not enough: the account must also be on the leader list.
  bool leader = false;
  for (const auto& id : state.LeaderAccountIDs)
    if (id == cred.accountID) leader = true;
  if (!leader) {
    audit(cred.accountID, "admin_login", "denied", "不在组长清单", ip);
    writeError(w, 403, "这个账号没有被指定为本池组长，请由现任组长在管理面板里指定");
    return;
  }
  // The cloud display name is used when present; otherwise the stored admin name.
  const std::string leaderName = cred.displayName.empty() ? state.AdminName : cred.displayName;
  // The ticket id is "admin" as in the preview login. Here the fourth argument carries the account
  // id, which the preview login leaves empty.
  auto ticket = issueTicket("admin", "admin", leaderName, cred.accountID);
  if (!ticket.ok()) return writeInternal(w, ticket.message());
  audit(leaderName, "admin_login", "ok", "formal:" + cred.accountID, ip);
  writeJSON(w, 200, adminAnswer(ticket->first, ticket->second, leaderName));
}
