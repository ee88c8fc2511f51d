// Whole requests through the router of an in-process server whose pool
// directory lives in memory (MemEnv). Each input starts from the same small
// pool and is a list of requests; for any of them any file step (a write, its
// flush, a replacement, an append, a removal, a new directory) can be made to
// fail.
// After every request:
//  * the answer is one JSON object whose `ok` is true exactly when the status
//    is 200 (a preflight answers 204 with no body), and a refusal says why;
//  * pool.json loads and writes back to the same bytes;
//  * the pool in memory is the pool last saved, whether or not the save of
//    this request failed;
//  * the member tallies kept as records change, and those readers are shown,
//    are what a walk over every record gives;
//  * no temporary file is left and every audit line reads as an entry;
//  * without an injected failure, nothing answers 500.
//
// Input: requests separated by NUL bytes. Each is a first line
// "METHOD TARGET", header lines "Name: value", an empty line and the body.
// A header line "@fail" makes every file step of that request fail; "@fail: N"
// makes its Nth file step fail (1 is the first; the line may repeat), so an
// input can cut a save, its backup or an audit line at any point.
// "@too-large" and "@broken" mark the body as the connection layer would. Tickets "ta" (leader),
// "tm" (a member), "tk" (a removed member), "tx" (an unknown member) and "te" (expired) are valid
// from the start.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "json/json.h"
#include "platform/mem_env.h"
#include "records/validate.h"
#include "server/server.h"
#include "store/pool.h"
#include "store/pool_dir.h"
#include "store/util.h"
#include "view/keys.h"
#include "web/encoding.h"
#include "web/http_parse.h"

namespace {

using platform::MemEnv;

constexpr const char* kPoolDir = "/pool";
const std::string kPoolFile = "/pool/pool.json";
const std::string kAuditFile = "/pool/audit.jsonl";

// Passwords: leader "admin-pass", join "join-pass". Members: 张老师 (active),
// 李老师 (removed). Two fitness rows, one final row, two versions.
constexpr const char* kSeedPool =
    R"({"schema":1,"school_name":"阳光小学","school_key":"school-1","admin_name":"王组长",)"
    R"("salt":"0123456789abcdef0123456789abcdef",)"
    R"("admin_pass":"ADMINHASH","join_pass":"JOINHASH","closed":false,)"
    R"("members":[{"id":"m-0123456789ab","name":"张老师","joined_at":"2024-05-06T08:00:00","kicked":false,"kicked_at":null},)"
    R"({"id":"m-ba9876543210","name":"李老师","joined_at":"2024-05-06T08:00:00","kicked":true,"kicked_at":"2024-05-07T08:00:00"}],)"
    R"("records":{"final":[{"rid":"aaaa000000000002","module":"final","batch_label":"期末","row":{"name":"李四","class_text":"七年级3班","total_score":"A"},)"
    R"("created_by":"m-ba9876543210","created_by_name":"李老师","created_at":"2024-05-06T09:00:00","updated_at":"2024-05-06T09:00:00"}],)"
    R"("fitness":[{"rid":"aaaa000000000001","module":"fitness","batch_label":"初一体测","row":{"name":"张三","class_text":"初一(3)班","total":{"national":{"score":85,"grade":"良好"}}},)"
    R"("created_by":"m-0123456789ab","created_by_name":"张老师","created_at":"2024-05-06T09:00:00","updated_at":"2024-05-06T10:00:00"},)"
    R"({"rid":"aaaa000000000003","module":"fitness","batch_label":"初一体测","row":{"name":"张三","class_text":"七年级3班"},)"
    R"("created_by":"m-ba9876543210","created_by_name":"李老师","created_at":"2024-05-06T09:00:00","updated_at":"2024-05-06T09:00:00"}]},)"
    R"("history":[{"at":"2024-05-06T10:00:00","hid":"0a0b0c0d","module":"fitness","rid":"aaaa000000000001","by":"m-0123456789ab","by_name":"张老师",)"
    R"("action":"update","before":{"name":"张三"},"diff":[{"field":"name","old":"张三","new":"张三丰"}]}],)"
    R"("created_at":"2024-05-06T08:00:00"})";

// Older versions kept outside the pool, one damaged line among them.
constexpr const char* kHistoryLines =
    R"({"at":"2024-05-05T10:00:00","hid":"0a0b0c01","module":"fitness","rid":"aaaa000000000001","by":"m-0123456789ab","by_name":"张老师","action":"update","before":{"name":"张"},"diff":null})"
    "\n{not json\n"
    R"({"at":"2024-05-05T11:00:00","hid":"0a0b0c02","module":"final","rid":"aaaa000000000002","by":"admin","by_name":"王组长","action":"overwrite","before":null,"diff":null})"
    "\n";

std::string seedPool() {
  std::string s = kSeedPool;
  const std::string salt = "0123456789abcdef0123456789abcdef";
  s.replace(s.find("ADMINHASH"), 9, hashPass(salt, "admin-pass"));
  s.replace(s.find("JOINHASH"), 8, hashPass(salt, "join-pass"));
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// One request of the input, and what it asks of the file layer.
struct Step {
  Request request;
  bool failAll = false;      // every file step fails
  std::vector<int> failNth;  // these file steps fail, counted from 1
};

// The steps a failure is injected into: all but locking, which a running
// server never does.
bool injectable(MemEnv::Op op) {
  return op != MemEnv::Op::kLock;
}

// Decimal step numbers up to 999; anything else reads as no step.
int stepNumber(std::string_view text) {
  if (text.empty() || text.size() > 3) return 0;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool readStep(std::string_view block, Step& step) {
  fuzzcheck::Input in(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  std::string_view first = trim(in.until('\n'));
  const size_t space = first.find(' ');
  Request& r = step.request;
  r.method = std::string(first.substr(0, space));
  const std::string_view target =
      space == std::string_view::npos ? "/" : trim(first.substr(space + 1));
  if (!setRequestTarget(r, target)) return false;
  for (std::string_view line = in.until('\n'); !trim(line).empty(); line = in.until('\n')) {
    const size_t colon = line.find(':');
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value =
        colon == std::string_view::npos ? "" : trim(line.substr(colon + 1));
    if (name == "@fail" && value.empty()) {
      step.failAll = true;
    } else if (name == "@fail") {
      if (int n = stepNumber(value); n > 0) step.failNth.push_back(n);
    } else if (name == "@too-large") {
      r.bodyTooLarge = true;
    } else if (name == "@broken") {
      r.bodyBroken = true;
    } else {
      r.headers.emplace_back(name, value);
    }
  }
  if (!r.bodyTooLarge && !r.bodyBroken) r.body = std::string(in.rest());
  r.remoteAddr = "127.0.0.1:50000";
  return true;
}

std::string headerOf(const ResponseWriter& w, std::string_view name) {
  for (const auto& [k, v] : w.headers)
    if (k == name) return v;
  return "";
}

void checkAnswer(const Step& step, const ResponseWriter& w, bool injected) {
  const Request& r = step.request;
  FUZZ_CHECK(w.written || r.method == "OPTIONS", "no answer", r.method, r.path);
  if (r.method == "OPTIONS") {
    FUZZ_CHECK(w.status == 204 && w.bytes().empty(), "preflight", w.bytes());
    return;
  }
  // A cached answer the client already holds: only when it named a tag.
  if (w.status == 304) {
    FUZZ_CHECK(
        !r.header("If-None-Match").empty() && w.bytes().empty() && !headerOf(w, "ETag").empty(),
        "304 without a tag asked for", r.path, w.bytes());
    return;
  }
  static const int kStatuses[] = {200, 400, 401, 403, 404, 409, 429, 500, 503};
  FUZZ_CHECK(std::find(std::begin(kStatuses), std::end(kStatuses), w.status) != std::end(kStatuses),
             "unexpected status", std::to_string(w.status), w.body);
  // The pages for people and the interface description are not JSON.
  if (headerOf(w, "Content-Type").rfind("application/json", 0) != 0) {
    FUZZ_CHECK(w.status == 200 && r.path.rfind("/share/", 0) != 0, "answer is not JSON", r.path,
               w.bytes());
    return;
  }
  std::string body = w.bytes();
  if (headerOf(w, "Content-Encoding") == "gzip") {
    FUZZ_CHECK(acceptsGzip(r.header("Accept-Encoding")), "gzip not asked for", r.path);
    std::string plain;
    FUZZ_CHECK(gunzip(body, kMaxBodyBytes, plain) == Inflated::kOk, "gzip answer does not unpack",
               r.path);
    body = std::move(plain);
  }
  auto answer = json::parse(body);
  FUZZ_CHECK(answer.ok() && answer->is_object(), "answer is not a JSON object", r.path, body);
  const Json* ok = json::member(*answer, "ok");
  FUZZ_CHECK(ok && ok->is_boolean(), "answer without ok", r.path, body);
  FUZZ_CHECK(ok->get<bool>() == (w.status == 200), "ok does not match the status", r.path,
             std::to_string(w.status), body);
  if (w.status != 200) {
    const std::string error = json::textMember(*answer, "error");
    FUZZ_CHECK(!error.empty(), "refusal without a reason", r.path, body);
  }
  if (w.status == 429)
    FUZZ_CHECK(!headerOf(w, "Retry-After").empty(), "429 without Retry-After", r.path);
  // Without an injected failure nothing may fail inside the server.
  if (!injected) FUZZ_CHECK(w.status != 500, "internal failure", r.path, r.body, body);
}

// What the checks have seen of the files so far.
struct Seen {
  std::string pool;  // pool.json as last loaded and written back
  size_t audit = 0;  // bytes of audit.jsonl already read
};

// pool.json loads and writes back to itself and is the pool in memory; no
// temporary file is left; every audit line reads.
void checkFiles(Server& server, const MemEnv& env, Seen& seen) {
  const auto saved = env.contents(kPoolFile);
  FUZZ_CHECK(saved.has_value(), "pool.json is gone");
  // Loading is the dearest check; bytes already loaded once need not be again.
  if (*saved != seen.pool) {
    auto loaded = decodePool(*saved);
    FUZZ_CHECK(loaded.ok(), "pool.json does not load", loaded.message());
    FUZZ_CHECK(encodePool(*loaded) == *saved, "pool.json does not write back to itself", *saved);
    seen.pool = *saved;
  }
  {
    MutexLock lock(server.mu);
    const std::string inMemory = encodePool(server.state);
    FUZZ_CHECK(inMemory == *saved, "the pool in memory is not the last save", inMemory, *saved);
    const std::shared_ptr<const MemberTallies> walked = talliesOf(server.state);
    FUZZ_CHECK(*server.keptTallies() == *walked, "the kept tallies differ from the records");
    FUZZ_CHECK(*server.published()->tallies == *walked, "readers are shown other tallies");
  }
  for (const std::string& path : env.allFiles())
    FUZZ_CHECK(path.find("/.tmp-") == std::string::npos, "a temporary file is left", path);
  const std::string audit = env.contents(kAuditFile).value_or("");
  FUZZ_CHECK(audit.size() >= seen.audit, "the audit trail shrank");
  for (size_t at = seen.audit; at < audit.size();) {
    size_t lf = audit.find('\n', at);
    FUZZ_CHECK(lf != std::string::npos, "audit line without its end", audit.substr(at));
    auto line = json::parse(std::string_view(audit).substr(at, lf - at));
    FUZZ_CHECK(line.ok() && decodeAuditEntry(*line).ok(), "audit line does not read",
               audit.substr(at, lf - at));
    at = lf + 1;
  }
  seen.audit = audit.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    initRowTables();
    initKeyTables();
    return true;
  }();
  (void)ready;
  static const Pool seed = [] {
    auto pool = decodePool(seedPool());
    FUZZ_CHECK(pool.ok(), pool.message());
    return std::move(*pool);
  }();
  // FUZZ_VERBOSE=1 prints every answer, to see what a seed input does.
  static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;

  MemEnv env;
  FUZZ_CHECK(env.createDirs(kPoolDir).ok());
  FUZZ_CHECK(env.writeNewFile("/pool/history.jsonl", kHistoryLines).ok());
  Server server(seed, kPoolDir, std::chrono::hours(8), env);
  {
    MutexLock lock(server.mu);
    FUZZ_CHECK(server.saveState().ok());
    const auto now = std::chrono::steady_clock::now();
    const auto later = now + std::chrono::hours(8);
    server.tickets["ta"] = Ticket{"admin", "admin", "王组长", "", later};
    server.tickets["tm"] = Ticket{"m-0123456789ab", "member", "张老师", "", later};
    server.tickets["tk"] = Ticket{"m-ba9876543210", "member", "李老师", "", later};
    server.tickets["tx"] = Ticket{"m-000000000000", "member", "无名", "", later};
    server.tickets["te"] =
        Ticket{"m-0123456789ab", "member", "张老师", "", now - std::chrono::seconds(1)};
  }

  // Every input starts from the same pool.json; the first input checks it
  // as it checks any save, the others compare bytes, as loading the same
  // bytes again cannot turn out otherwise.
  static std::string checkedStart;
  Seen seen;
  if (env.contents(kPoolFile) == checkedStart) {
    seen.pool = checkedStart;
  } else {
    checkFiles(server, env, seen);
    checkedStart = seen.pool;
  }

  fuzzcheck::Input in(data, size);
  for (int n = 0; n < 24 && !in.empty(); ++n) {
    Step step;
    if (!readStep(in.until('\0'), step)) continue;
    ResponseWriter w;
    int fileSteps = 0;
    bool removeFailed = false;
    env.setFailWhen([&](MemEnv::Op op, const std::string&) {
      if (!injectable(op)) return false;
      ++fileSteps;
      const bool fail = step.failAll || std::find(step.failNth.begin(), step.failNth.end(),
                                                  fileSteps) != step.failNth.end();
      removeFailed |= fail && op == MemEnv::Op::kRemove;
      return fail;
    });
    const int failedBefore = env.injectedFailures();
    server.ServeHTTP(w, step.request);
    env.setFailWhen(nullptr);
    const bool injected = env.injectedFailures() != failedBefore;
    if (verbose)
      std::fprintf(stderr, "%s %s -> %d after %d file steps: %s\n", step.request.method.c_str(),
                   step.request.path.c_str(), w.status, fileSteps, w.body.substr(0, 300).c_str());
    checkAnswer(step, w, injected);
    // A temporary file that could not be removed stays, by design, until the
    // next start-up clears it; clear it as start-up does.
    if (removeFailed) removeLeftoverTemporaries(kPoolDir, env);
    checkFiles(server, env, seen);
  }
  return 0;
}
