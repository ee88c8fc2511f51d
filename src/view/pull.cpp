// GET /share/pull: the whole-school view. It is built under the mutex from
// the pool as it stands, sharing the row objects, and serialised after the
// mutex is released.
#include "server/server.h"
#include "store/util.h"
#include "view/pull_view.h"
#include "web/envelope.h"

PullView Server::buildPull(const std::string& module) {
  PullView view = buildPullView(state.Records, state.SchoolName, module, "");
  view.generated_at = nowISO();  // taken when the view is complete
  return view;
}

void Server::handlePull(ResponseWriter& w, const Request& r, const std::string& ip) {
  auto [id, refused] = ticketOf(r.header("X-ZN-Share-Token"));
  if (refused) {
    audit("", "pull", "denied", refused.msg, ip);
    return writeError(w, refused);
  }
  if (!authorizeRequest(w, id, "pull", ip)) return;
  if (rejectClosed(w, id.Name, r.path, ip)) return;
  const std::string module = cleanText(r.queryValue("module"), 16);
  if (!module.empty() && !isModule(module))
    return writeError(w, 400, "module 只能是 fitness 或 final");

  MutexLock lock(mu);
  if (rejectClosedLocked(w, id.Name, r.path, ip)) return;
  PullView view = buildPull(module);
  lock.unlock();

  audit(id.Name, "pull", "ok", module.empty() ? "all" : module, ip);
  std::string out;
  encodePullView(out, view);
  writeJSONBytes(w, 200, std::move(out));
}
