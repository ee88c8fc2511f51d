// fieldhub-cloud-stub: a stand-in for the cloud account service, for trying
// formal mode and for tests. It answers the three calls the server makes
// (credential redeem, account authorize, token introspection) from a JSON
// configuration, and offers test controls under /__stub/:
//
//   POST /__stub/config       replace the configuration (used marks reset)
//   GET  /__stub/calls        every service call received, in order
//   POST /__stub/reset-calls  forget the calls
//
// Usage: fieldhub-cloud-stub --config FILE [--port N]   (port 0: any free one)
// Prints "fieldhub-cloud-stub listening on http://127.0.0.1:<port>" once and
// serves on 127.0.0.1 until killed, each connection on its own thread.
//
// Configuration: {"pool_id","pool_secret","revoked",
//   "credentials":{ID:{"purpose","accountId","workspaceId","displayName","expired","used"}},
//   "accounts":{ID:{"allowed","reason"}},
//   "tokens":{TOKEN:{"school_id","user_name","role"}}}
// Every entry may add "delay_ms" (wait before answering) and
// "reply":{"status":N,"body":"raw bytes"} (sent instead of the normal answer).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "json/json.h"
#include "platform/system.h"
#include "store/files.h"
#include "store/util.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// These paths are compared exactly against the request target after serveConnection strips any
// query string.
const std::string kRedeem = "/api/share/credentials/redeem";
const std::string kAuthorize = "/api/share/authorize";
const std::string kIntrospect = "/introspect";

// body is sent as it is, and the content type is always application/json.
struct Answer {
  int status = 200;
  std::string body;
};

Answer answer(int status, const Json& v) {
  return {status, json::dump(v)};
}

// If a key appears twice, the later value overwrites the earlier one.
Json object(std::initializer_list<std::pair<const char*, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// One Stub is shared by every connection thread, and mu guards all three fields. used is cleared
// whenever the configuration is replaced; calls is cleared only by /__stub/reset-calls.
struct Stub {
  std::mutex mu;
  Json config;
  std::set<std::string> used;  // redeemed credentials
  Json calls = Json::array();
};

// Checks the shape of a configuration so that a typo in a test fails loudly
// instead of turning into a surprising answer.
Status checkConfig(const Json& c) {
  // serviceCall reads pool_id and pool_secret with get_ref, which throws unless they are strings,
  // so both are required here. The reply status must be between 100 and 999 because it is cast to
  // int and sent as the HTTP status.
  if (!c.is_object()) return Status::Error("config must be a JSON object");
  for (const char* k : {"pool_id", "pool_secret"})
    if (!c.contains(k) || !c[k].is_string()) return Status::Error(std::string(k) + " must be text");
  if (c.contains("revoked") && !c["revoked"].is_boolean())
    return Status::Error("revoked must be bool");
  for (const char* table : {"credentials", "accounts", "tokens"}) {
    if (!c.contains(table)) continue;
    if (!c[table].is_object()) return Status::Error(std::string(table) + " must be an object");
    for (const auto& [id, e] : c[table].items()) {
      std::string where = std::string(table) + "." + id;
      if (!e.is_object()) return Status::Error(where + " must be an object");
      if (e.contains("delay_ms") && (!e["delay_ms"].is_number() || e["delay_ms"].get<double>() < 0))
        return Status::Error(where + ".delay_ms must be a non-negative number");
      if (!e.contains("reply")) continue;
      const Json& r = e["reply"];
      if (!r.is_object() || !r.contains("status") || !r["status"].is_number() ||
          r["status"].get<double>() < 100 || r["status"].get<double>() > 999 ||
          (r.contains("body") && !r["body"].is_string()))
        return Status::Error(where + ".reply must be {\"status\":100..999,\"body\":text}");
    }
  }
  return Status::OK();
}

// Only a JSON true counts: 1, "true" or a missing member all give false.
bool flag(const Json& entry, const char* name) {
  const Json* v = json::member(entry, name);
  return v && v->is_boolean() && v->get<bool>();
}

// The normal answers, once the pool headers and the entry's overrides are
// dealt with. `entry` is null for an unknown id.
Answer redeem(Stub& st, const std::string& id, const Json& entry) {
  // The checks run in this order: unknown 404, expired 410, used 409. A credential marked "used"
  // in the configuration is always refused. Otherwise the first redeem records the ID and
  // succeeds, and later ones get 409 until the configuration is replaced.
  if (entry.is_null())
    return answer(404, object({{"ok", false}, {"reason", "unknown_credential"}}));
  if (flag(entry, "expired")) return answer(410, object({{"ok", false}, {"reason", "expired"}}));
  {
    std::lock_guard lock(st.mu);
    if (flag(entry, "used") || !st.used.insert(id).second)
      return answer(409, object({{"ok", false}, {"reason", "used"}}));
  }
  Json data = Json::object();
  for (const char* k : {"purpose", "accountId", "workspaceId", "displayName"})
    data[k] = json::textMember(entry, k);
  return answer(200, object({{"ok", true}, {"data", data}}));
}

// The status is always 200; the outcome is carried in "ok". "reason" is copied only when the entry
// has one.
Answer authorize(const Json& entry) {
  if (entry.is_null()) return answer(200, object({{"ok", false}, {"reason", "unknown_account"}}));
  if (flag(entry, "allowed")) return answer(200, object({{"ok", true}}));
  Json out = object({{"ok", false}});
  if (const Json* reason = json::member(entry, "reason")) out["reason"] = *reason;
  return answer(200, out);
}

// Only the three listed fields that the entry contains are copied into the answer.
Answer introspect(const Json& entry) {
  if (entry.is_null()) return answer(200, object({{"ok", false}}));
  Json out = object({{"ok", true}});
  for (const char* k : {"school_id", "user_name", "role"})
    if (const Json* v = json::member(entry, k)) out[k] = *v;
  return answer(200, out);
}

Answer serviceCall(Stub& st, const std::string& path, const std::string& poolID,
                   const std::string& secret, const std::string& bodyText) {
  // A body that fails to parse becomes null, so the ID is read from null and usually matches no
  // entry.
  Result<Json> parsed = json::parse(bodyText);
  Json body = parsed.ok() ? *parsed : Json();
  // handle passes only the three service paths here, so any path other than redeem and authorize
  // means introspection.
  const char* table = path == kRedeem ? "credentials" : path == kAuthorize ? "accounts" : "tokens";
  std::string id = json::textMember(body, path == kRedeem      ? "credential"
                                          : path == kAuthorize ? "accountId"
                                                               : "token");
  Json entry;
  {
    std::lock_guard lock(st.mu);
    const Json& c = st.config;
    // The call is logged before the pool checks, so refused calls still appear in /__stub/calls,
    // with secret_ok recorded even for introspection.
    bool secretOK = constantTimeEqual(secret, c["pool_secret"].get_ref<const std::string&>());
    st.calls.push_back(
        object({{"path", path}, {"pool_id", poolID}, {"secret_ok", secretOK}, {"body", body}}));
    // Introspection skips the pool ID, secret and revocation checks.
    if (path != kIntrospect) {
      if (poolID != c["pool_id"].get_ref<const std::string&>() || !secretOK)
        return answer(401, object({{"ok", false}, {"reason", "bad_pool"}}));
      if (flag(c, "revoked"))
        return answer(410, object({{"ok", false}, {"reason", "pool_revoked"}}));
    }
    // The entry is copied while the lock is held, and the answer works from that copy. It stays
    // null when the table or the ID is missing.
    if (const Json* t = json::member(c, table); t && t->contains(id)) entry = t->at(id);
  }
  // The delay runs outside the lock, so a slow entry does not hold up other connections. Any
  // fractional milliseconds are dropped.
  if (const Json* d = json::member(entry, "delay_ms"))
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<long long>(d->get<double>())));
  // A reply override skips the normal answer entirely, so a credential with "reply" is never
  // marked as used.
  if (const Json* r = json::member(entry, "reply"))
    return {static_cast<int>(r->at("status").get<double>()), json::textMember(*r, "body")};
  if (path == kRedeem) return redeem(st, id, entry);
  if (path == kAuthorize) return authorize(entry);
  return introspect(entry);
}

Answer handle(Stub& st, const std::string& method, const std::string& path,
              const std::string& poolID, const std::string& secret, const std::string& body) {
  // Service paths accept only POST and answer 405 otherwise; a control path with the wrong method
  // falls through to 404.
  bool post = method == "POST";
  if (path == kRedeem || path == kAuthorize || path == kIntrospect) {
    if (!post) return answer(405, object({{"ok", false}, {"reason", "method"}}));
    return serviceCall(st, path, poolID, secret, body);
  }
  if (path == "/__stub/config" && post) {
    // An invalid configuration is refused with 400 and leaves the current configuration and used
    // marks unchanged.
    Result<Json> c = json::parse(body);
    Status s = c.ok() ? checkConfig(*c) : c.status();
    if (!s.ok()) return answer(400, object({{"ok", false}, {"reason", s.message()}}));
    std::lock_guard lock(st.mu);
    st.config = std::move(c).value();
    st.used.clear();
    return answer(200, object({{"ok", true}}));
  }
  if (path == "/__stub/calls" && method == "GET") {
    std::lock_guard lock(st.mu);
    return answer(200, object({{"calls", st.calls}}));
  }
  if (path == "/__stub/reset-calls" && post) {
    std::lock_guard lock(st.mu);
    st.calls = Json::array();
    return answer(200, object({{"ok", true}}));
  }
  return answer(404, object({{"ok", false}, {"reason", "not_found"}}));
}

std::string text(beast::string_view s) {
  return std::string(s.data(), s.size());
}

// Each request gets a fresh parser with a 64 MiB body limit, while buf is kept across requests so
// bytes already read from the next request are not lost. A read error, including the client
// closing, ends the loop.
void serveConnection(tcp::socket sock, Stub& st) {
  beast::error_code ec;
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    http::read(sock, buf, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    std::string target = text(req.target());
    // A missing pool header reads as an empty string.
    Answer a = handle(st, text(req.method_string()), target.substr(0, target.find('?')),
                      text(req["X-ZN-Pool-Id"]), text(req["X-ZN-Pool-Secret"]), req.body());
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(a.status));
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(a.body);
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  // Only the sending side is shut down here; the socket closes when sock is destroyed.
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
  // The banner is read through a pipe; its bytes are the same on every system.
  platform::useUtf8Output();
  std::string configPath;
  long port = 0;
  // An even argc means an odd number of arguments, so some option lacks a value. For example,
  // "--config" alone gives argc 2, which is a usage error.
  bool usage = argc % 2 == 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--config")
      configPath = argv[i + 1];
    else if (opt == "--port")
      port = std::strtol(argv[i + 1], nullptr, 10);
    else
      usage = true;
  }
  if (usage || configPath.empty() || port < 0 || port > 65535) {
    std::cerr << "usage: fieldhub-cloud-stub --config FILE [--port N]\n";
    return 2;
  }
  Stub st;
  // A file that cannot be read, bad JSON and a bad shape are all reported the same way, with exit
  // code 2.
  Result<std::string> bytes = readFile(configPath);
  Result<Json> config = bytes.ok() ? json::parse(*bytes) : Result<Json>(bytes.status());
  Status s = config.ok() ? checkConfig(*config) : config.status();
  if (!s.ok()) {
    std::cerr << "fieldhub-cloud-stub: " << configPath << ": " << s.message() << "\n";
    return 2;
  }
  st.config = std::move(config).value();

  try {
    net::io_context ioc;
    // The stub binds to loopback only. With port 0, local_endpoint gives the port that was
    // actually chosen, and that port is printed.
    tcp::acceptor acceptor(ioc,
                           {net::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    std::cout << "fieldhub-cloud-stub listening on http://127.0.0.1:"
              << acceptor.local_endpoint().port() << std::endl;
    for (;;) {
      tcp::socket sock(ioc);
      beast::error_code ec;
      acceptor.accept(sock, ec);
      if (ec) {
        // A failed accept is retried after 50 ms instead of ending the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // e.g. out of descriptors
        continue;
      }
      // Each connection runs on its own detached thread; st is passed by reference and shared by
      // all of them.
      std::thread(serveConnection, std::move(sock), std::ref(st)).detach();
    }
  } catch (const std::exception& e) {
    // Exceptions end up here, for example when the acceptor cannot bind the port, and the program
    // exits with code 1.
    std::cerr << "fieldhub-cloud-stub: " << e.what() << "\n";
    return 1;
  }
}
