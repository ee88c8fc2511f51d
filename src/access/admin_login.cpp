// The leader's login in preview mode: the admin password, or an account token
// vouched for as the school's leader. Works whether sharing is open or closed.
#include "access/cloud_client.h"
#include "access/login_common.h"
#include "access/messages.h"
#include "server/server.h"
#include "store/environment.h"
#include "web/envelope.h"

// Formal mode hands the whole request to handleAdminLoginFormal. Otherwise either a vouched
// account token or the admin password logs the leader in, and both paths end in the same ticket
// and answer.
void Server::handleAdminLogin(ResponseWriter& w, const Request& r, const std::string& ip) {
  LoginGuard guard(*this, w, "admin_login", ip);
  if (guard.refused()) return;
  auto body = readBody(r);
  if (!body.ok()) {
    writeError(w, 400, body.message());
    return;
  }
  if (auto env = formalEnv()) {
    handleAdminLoginFormal(w, *env, *body, ip);
    return;
  }
  const std::string password = json::textMember(*body, "admin_password");
  const std::string token = json::textMember(*body, "account_token");
  const std::string url = accountIntrospectURL();

  bool byAccount = false;
  std::string leaderName;
  // Introspection runs only when a token was sent and an introspection address is set. It runs
  // before the mutex is taken, so the network call never holds it.
  if (!token.empty() && !url.empty()) {
    IntrospectResult got = accountIntrospect(url, token);
    // An unvouched token does not refuse the login, whether it was invalid or the service was
    // unreachable. It leaves a warn audit line, and the password check below still decides.
    if (got.vouched) {
      std::string schoolKey;
      {
        // The school key is copied under a short lock so that the comparison and the audit run
        // unlocked.
        MutexLock lock(mu);
        schoolKey = state.SchoolKey;
      }
      if (got.schoolID != schoolKey) {
        audit(got.userName, "admin_login", "denied", "introspect_school_mismatch:" + got.schoolID,
              ip);
        writeError(w, 403, kOtherSchoolAdmin);
        return;
      }
      // A token from the right school must also carry exactly the role "school_admin". Any other
      // role, including an empty one, is refused with 403.
      if (got.role != "school_admin") {
        audit(got.userName, "admin_login", "denied", "introspect_role_not_admin:" + got.role, ip);
        writeError(w, 403, "统一账号不是本校组长（school_admin）角色，不能登录管理");
        return;
      }
      byAccount = true;
      leaderName = got.userName;
    } else {
      audit("", "admin_login", "warn",
            got.error.ok() ? "introspect_invalid" : "introspect_unreachable", ip);
    }
  }

  // Once locked, the password check, the ticket and the written answer all see one consistent
  // state.
  MutexLock lock(mu);  // held until the answer is written
  if (!byAccount) {
    if (!passwordMatches(state, password, state.AdminPass)) {
      audit("", "admin_login", "denied", "管理口令不对", ip);
      writeError(w, 401, kWrongAdminPassword);
      return;
    }
    // A password login names the leader by the stored admin name. A token login keeps the
    // account's trimmed user name.
    leaderName = state.AdminName;
  }
  auto ticket = issueTicket("admin", "admin", leaderName, "");
  if (!ticket.ok()) return writeInternal(w, ticket.message());
  audit(leaderName, "admin_login", "ok", byAccount ? "via account" : "", ip);
  writeJSON(w, 200, adminAnswer(ticket->first, ticket->second, leaderName));
}
