// ServeHTTP: the headers every answer carries, preflight, the status
// endpoint, and dispatch by exact path and method. Any failure escaping a
// handler is answered 500 here and the server keeps running; handlers hold
// the mutex only through scoped locks, so such a failure never leaves it held.
#include <exception>

#include "server/server.h"
#include "store/environment.h"
#include "store/util.h"
#include "web/envelope.h"

namespace {

using Handler = void (Server::*)(ResponseWriter&, const Request&, const std::string&);

struct Route {
  const char* path;
  const char* method;
  Handler handler;
};

// Tried in order; only the admin-action row matches by prefix.
constexpr Route kRoutes[] = {
    {"/share/members", "GET", &Server::handleMembers},
    {"/share/join", "POST", &Server::handleJoin},
    {"/share/admin/login", "POST", &Server::handleAdminLogin},
    {"/share/pull", "GET", &Server::handlePull},
    {"/share/push", "POST", &Server::handlePush},
    {"/share/update", "POST", &Server::handleUpdate},
    {"/share/delete", "POST", &Server::handleDelete},
    {"/share/history", "GET", &Server::handleHistory},
    {"/share/revert", "POST", &Server::handleRevert},
    {"/share/audit", "GET", &Server::handleAudit},
};
constexpr std::string_view kAdminPrefix = "/share/admin/";

void setCommonHeaders(ResponseWriter& w) {
  w.setHeader("Access-Control-Allow-Origin", "*");
  w.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.setHeader("Access-Control-Allow-Headers", "Content-Type, X-ZN-Share-Token");
  w.setHeader("Cache-Control", "no-store");
}

// The host part of "host:port"; "[v6]:port" loses its brackets. A text that
// does not split comes back whole.
std::string clientAddress(const std::string& remote) {
  size_t colon = remote.rfind(':');
  if (colon == std::string::npos) return remote;
  std::string host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) return remote;  // bare IPv6 without a port
  return host;
}

}  // namespace

void Server::ServeHTTP(ResponseWriter& w, const Request& r) {
  setCommonHeaders(w);
  try {
    if (r.method == "OPTIONS") {
      // Lets a browser reuse the preflight for ten minutes instead of
      // sending one before nearly every call.
      w.setHeader("Access-Control-Max-Age", "600");
      w.status = 204;
      w.body.clear();
      w.written = true;
      return;
    }
    if (r.path == "/share/status" && r.method == "GET") {
      serveStatus(w);
      return;
    }
    if (servePage(w, r)) return;
    const std::string ip = clientAddress(r.remoteAddr);
    for (const Route& route : kRoutes) {
      if (r.path == route.path && r.method == route.method) {
        (this->*route.handler)(w, r, ip);
        return;
      }
    }
    if (r.method == "POST" && r.path.compare(0, kAdminPrefix.size(), kAdminPrefix) == 0) {
      handleAdminAction(w, r, ip);
      return;
    }
    writeError(w, 404, "接口不存在");
  } catch (const std::exception& e) {
    w.reset();
    setCommonHeaders(w);
    writeInternal(w, e.what());
  } catch (...) {
    w.reset();
    setCommonHeaders(w);
    writeInternal(w, "unknown failure");
  }
}

void Server::serveStatus(ResponseWriter& w) {
  const auto pool = published();
  Json out = Json::object();
  out["ok"] = true;
  out["ready"] = true;
  out["school_name"] = pool->schoolName;
  out["closed"] = pool->closed;
  out["server_time"] = nowISO();
  auto formal = formalEnv();
  out["mode"] = formal ? "formal" : "preview";
  if (formal) out["pool_id"] = formal->poolID;
  out["dev_env"] = !formal && accountIntrospectURL().empty();
  writeJSON(w, 200, out);
}
