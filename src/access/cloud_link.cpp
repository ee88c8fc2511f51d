// The server's side of the cloud account service: redeeming one-time
// credentials, re-authorizing every ticketed request in formal mode, and the
// leader check of administrative requests. Every outcome becomes an audit
// line; the service being slow or down refuses the request and changes
// nothing. No call here is ever made with the server mutex held.
#include "access/cloud_client.h"
#include "server/server.h"
#include "store/environment.h"
#include "store/util.h"
#include "web/envelope.h"

namespace {

// Sent with status 503 whenever the service cannot be reached or answers abnormally, so the member
// is told that local data is untouched.
const char kRedeemUnreachable[] = "云端暂不可达，共享暂停；本机原始资料不受影响，请稍后重试";
const char kAuthorizeUnreachable[] = "云端暂不可达，共享访问已暂停；本机原始资料不受影响";

// Any purpose other than "admin" is named as joining. The name is only used in the wrong-purpose
// message.
std::string purposeName(const std::string& purpose) {
  return purpose == "admin" ? "本池管理" : "加入共享";
}

// A text member of an answer object cleaned to n code points; empty when it
// is missing or not text.
std::string cleanedMember(const Json& obj, const char* name, size_t n) {
  return cleanText(json::textMember(obj, name), n);
}

// True only for a JSON boolean true. A missing member, the string "true" or the number 1 all count
// as false.
bool okIsTrue(const Json& obj) {
  const Json* ok = json::member(obj, "ok");
  return ok && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

// On success it returns the answer's data object with an empty error. On refusal it returns an
// empty Json with the status and message to write, after deny has audited it under the given actor
// and action. A credential that is blank after trimming is refused with 401 without calling out.
std::pair<Json, httpError> Server::redeemCredential(
    const cloudEnv& env, const std::string& credential, const std::string& purpose,
    const std::string& action, const std::string& actor, const std::string& ip) {
  auto deny = [&](const std::string& detail, int status, const std::string& msg) {
    audit(actor, action, "denied", detail, ip);
    return std::pair<Json, httpError>{Json(), httpError{status, msg}};
  };
  std::string cred(trimSpace(credential));
  if (cred.empty())
    return deny("缺少凭证", 401,
                "正式模式需要统一账号凭证：请先在工作台登录你的统一账号，再重新获取共享凭证加入");

  // A transport failure or an answer that is not an object becomes a 503, and no status is
  // inspected.
  CloudReply reply = cloudPost(env, "/api/share/credentials/redeem", {{"credential", cred}});
  if (!reply.error.ok()) return deny("cloud_unreachable", 503, kRedeemUnreachable);

  switch (reply.status) {
    case 200: {
      // A 200 without ok true counts as an abnormal answer (503), not as a bad credential.
      if (!okIsTrue(reply.body)) return deny("redeem_abnormal:200", 503, kRedeemUnreachable);
      const Json* data = json::member(reply.body, "data");
      // A missing or non-object data member becomes an empty object. Its purpose then reads empty,
      // so for "join" the check below refuses with 401.
      Json out = (data && data->is_object()) ? *data : Json::object();
      std::string got = cleanedMember(out, "purpose", 16);
      if (got != purpose)
        return deny("凭证用途不符:" + got, 401,
                    "这张凭证不是「" + purposeName(purpose) + "」用途的凭证，请重新获取共享凭证");
      return {std::move(out), {}};
    }
    case 404:
      return deny("unknown_credential", 401, "共享凭证无效（不存在或不属于本池），请重新获取");
    case 409:
      return deny("凭证已被使用", 401, "凭证已被使用，请重新获取共享凭证后重试");
    case 410:
      // Status 410 covers two cases, told apart by reason: a revoked pool or an expired
      // credential.
      if (cleanedMember(reply.body, "reason", 32) == "pool_revoked")
        return deny("pool_revoked", 401,
                    "共享池已被组长撤销，不能再加入；如有需要请联系组长重新开启");
      return deny("凭证已过期", 401, "凭证已过期，请重新获取共享凭证");
    default:
      // Any other status, for example 500, is audited as redeem_abnormal:500 and answered with
      // 503.
      return deny("redeem_abnormal:" + std::to_string(reply.status), 503, kRedeemUnreachable);
  }
}

// Returns true when the request may go on; on false the refusal has already been written. Without
// a formal environment every request passes. In formal mode the ticket must carry an account id,
// and the cloud is asked once per request.
bool Server::authorizeRequest(ResponseWriter& w, const ident& id, const std::string& action,
                              const std::string& ip) {
  auto env = formalEnv();
  if (!env) return true;
  if (id.AccountID.empty()) {
    writeError(w, 401, "票据无效，请重新加入共享");
    return false;
  }
  auto deny = [&](const std::string& detail, int status, const std::string& msg) {
    audit(id.Name, action, "denied", detail, ip);
    writeError(w, status, msg);
    return false;
  };
  CloudReply reply = cloudPost(*env, "/api/share/authorize", {{"accountId", id.AccountID}});
  if (!reply.error.ok()) return deny("cloud_unreachable", 503, kAuthorizeUnreachable);
  if (reply.status == 200) {
    if (okIsTrue(reply.body)) return true;
    std::string reason = cleanedMember(reply.body, "reason", 32);
    // An empty reason is shown as "unknown" in both the audit detail and the message.
    if (reason.empty()) reason = "unknown";
    return deny("authorize_refused:" + reason, 403,
                "云端复核未通过（" + reason +
                    "）：你的统一账号可能已不在本校，共享访问被拒绝；本机原始资料不受影响");
  }
  // Outside 200, only a 410 with reason pool_revoked gets a 403. Every other status, for example
  // 500, becomes a 503 audited as cloud_unreachable:500.
  if (reply.status == 410 && cleanedMember(reply.body, "reason", 32) == "pool_revoked")
    return deny("pool_revoked", 403, "共享池已被组长撤销，共享已停止；各人本机数据不受影响");
  return deny("cloud_unreachable:" + std::to_string(reply.status), 503, kAuthorizeUnreachable);
}

// This check applies only in formal mode. The caller counts as leader only if the ticket's
// non-empty account id appears in LeaderAccountIDs.
bool Server::adminLeaderGate(ResponseWriter& w, const ident& id, const std::string& action,
                             const std::string& ip) {
  if (!formalEnv()) return true;
  if (!id.AccountID.empty()) {
    for (const auto& leader : state.LeaderAccountIDs)
      if (leader == id.AccountID) return true;
  }
  audit(id.Name, action, "denied", "not_leader_now:" + id.AccountID, ip);
  writeError(w, 403, "你的组长权限已被撤销，不能做管理操作；如需重新管理请由现任组长指定");
  return false;
}
