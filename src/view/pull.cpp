// GET /share/pull: the whole-school view. It is built under the mutex from
// the pool as it stands, sharing the row objects, and serialised after the
// mutex is released. The encoded answer is kept and sent again, with its
// entity tag, to every pull until the pool changes; its generated_at is the
// moment that answer was built. It is kept as pieces that point into the
// rows' own encodings, so a cached answer adds only the text around them.
#include "platform/system.h"
#include "server/server.h"
#include "store/util.h"
#include "view/pull_view.h"
#include "web/encoding.h"
#include "web/envelope.h"

PullView Server::buildPull(const std::string& module) {
  PullView view = buildPullView(state.Records, state.SchoolName, module, "");
  view.generated_at = nowISO();  // taken when the view is complete
  return view;
}

std::shared_ptr<const CachedAnswer> Server::pullAnswer(const std::string& module, ResponseWriter& w,
                                                       const std::string& actor,
                                                       const std::string& path,
                                                       const std::string& ip) {
  auto cached = [&]() -> std::shared_ptr<const CachedAnswer> {
    const uint64_t current = published()->version;
    MutexLock lock(answersMu_);
    auto it = answers_.find(module);
    if (it != answers_.end() && it->second->version == current) return it->second;
    return nullptr;
  };
  if (auto hit = cached()) return hit;
  // Pulls that miss together wait for one build and share it.
  MutexLock building(pullBuildMu_);
  if (auto hit = cached()) return hit;
  // The answer for an older pool is never sent again: let it go before its
  // successor is built rather than holding both.
  {
    MutexLock drop(answersMu_);
    answers_.erase(module);
  }

  MutexLock lock(mu);
  if (rejectClosedLocked(w, actor, path, ip)) return nullptr;
  PullView view = buildPull(module);
  auto answer = std::make_shared<CachedAnswer>();
  answer->version = version_;
  lock.unlock();

  auto body = std::make_shared<const BodyPieces>(encodePullPieces(view));
  // The view copies every record's texts; of a large pool it is tens of MB
  // that the allocator would otherwise keep.
  view = PullView();
  platform::releaseFreeMemory();
  answer->etag = etagOf(body->pieces);
  answer->body = std::move(body);
  MutexLock store(answersMu_);
  auto& slot = answers_[module];
  if (!slot || slot->version <= answer->version) slot = answer;
  return answer;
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

  auto answer = pullAnswer(module, w, id.Name, r.path, ip);
  if (!answer) return;
  audit(id.Name, "pull", "ok", module.empty() ? "all" : module, ip);
  writeCachedJSON(w, r, *answer);
}
