#include "access/cloud_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "store/util.h"

namespace {

struct Exchange {
  int status = 0;
  std::string body;
  Status error;
};

struct Sink {
  std::string bytes;
  bool cut = false;
};

// Keeps the first kCloudMaxAnswerBytes and then stops the transfer: a longer
// answer is not worth downloading, and what was kept will not parse.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  size_t room = kCloudMaxAnswerBytes - sink->bytes.size();
  if (n > room) {
    sink->bytes.append(data, room);
    sink->cut = true;
    return 0;
  }
  sink->bytes.append(data, n);
  return n;
}

// A CR or LF in a header value would let a setting smuggle extra header
// lines into the request.
bool hasControlByte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Library messages name hosts and ports, not headers, but a secret that also
// appears in the address must still not leak through them.
std::string withoutSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
  return text;
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Exchange postJSON(const std::string& url, const std::string& payload,
                  const std::vector<std::string>& extraHeaders, const std::string& secret) {
  initCloudClient();
  Exchange ex;
  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) {
    ex.error = Status::Error("云端请求失败：无法创建 HTTP 客户端");
    return ex;
  }

  std::vector<std::string> lines = {"Content-Type: application/json",
                                    "Expect:"};  // no 100-continue round trip
  lines.insert(lines.end(), extraHeaders.begin(), extraHeaders.end());
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      ex.error = Status::Error("云端请求失败：内存不足");
      return ex;
    }
    list = next;
  }
  std::unique_ptr<curl_slist, ListFree> headers(list);

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  CURLcode set = CURLE_OK;
  auto opt = [&set](CURLcode rc) {
    if (set == CURLE_OK) set = rc;
  };
  opt(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf));
  opt(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
#if LIBCURL_VERSION_NUM >= 0x075500
  opt(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
#else
  opt(curl_easy_setopt(c, CURLOPT_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}));
#endif
  opt(curl_easy_setopt(c, CURLOPT_POST, 1L));
  opt(curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str()));
  opt(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size())));
  opt(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  opt(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect));
  opt(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink));
  opt(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kCloudTimeoutMs));
  opt(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));  // time-outs without SIGALRM: safe in threads
  opt(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  if (set != CURLE_OK) {
    ex.error = Status::Error(std::string("云端请求失败：") + curl_easy_strerror(set));
    return ex;
  }

  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
    ex.status = static_cast<int>(code);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    std::string msg = std::string("云端请求失败：") + curl_easy_strerror(rc);
    if (errbuf[0] != '\0') msg += std::string("（") + errbuf + "）";
    ex.error = Status::Error(withoutSecret(std::move(msg), secret));
    return ex;
  }
  ex.body = std::move(sink.bytes);
  return ex;
}

}  // namespace

void initCloudClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CloudReply cloudPost(const cloudEnv& env, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& body) {
  CloudReply reply;
  if (hasControlByte(env.poolID) || hasControlByte(env.poolSecret)) {
    reply.error = Status::Error("云端请求失败：共享池标识或密钥含有控制字符");
    return reply;
  }
  Json obj = Json::object();
  for (const auto& [name, value] : body) obj[name] = value;

  Exchange ex = postJSON(env.base + path, json::dump(obj),
                         {"X-ZN-Pool-Id: " + env.poolID, "X-ZN-Pool-Secret: " + env.poolSecret},
                         env.poolSecret);
  reply.status = ex.status;
  if (!ex.error.ok()) {
    reply.error = std::move(ex.error);
    return reply;
  }
  Result<Json> parsed = json::parse(ex.body);
  if (!parsed.ok() || !parsed->is_object()) {
    reply.error = Status::Error("云端响应不是合法 JSON");
    return reply;
  }
  reply.body = std::move(parsed).value();
  return reply;
}

IntrospectResult accountIntrospect(const std::string& url, const std::string& token) {
  IntrospectResult out;
  Json obj = Json::object();
  obj["token"] = token;
  Exchange ex = postJSON(url, json::dump(obj), {}, std::string());
  if (!ex.error.ok()) {
    out.error = std::move(ex.error);
    return out;
  }

  // The answer is read as one value; whatever follows it is not looked at.
  json::ParseOptions opts;
  opts.firstValueOnly = true;
  Result<Json> parsed = json::parse(ex.body, opts);
  if (!parsed.ok()) {
    out.error = Status::Error("账号核验响应不是合法 JSON：" + parsed.message());
    return out;
  }
  const Json& v = *parsed;
  if (!v.is_object() && !v.is_null()) {  // null reads as an empty answer
    out.error = Status::Error("账号核验响应不是 JSON 对象");
    return out;
  }
  bool ok = false;
  std::string schoolID, userName, role;
  for (Status s : {json::bindBool(v, "ok", ok), json::bindText(v, "school_id", schoolID),
                   json::bindText(v, "user_name", userName), json::bindText(v, "role", role)}) {
    if (!s.ok()) {
      out.error = Status::Error("账号核验响应格式不对：" + s.message());
      return out;
    }
  }
  schoolID = std::string(trimSpace(schoolID));
  if (ex.status != 200 || !ok || schoolID.empty()) return out;
  out.schoolID = std::move(schoolID);
  out.userName = std::string(trimSpace(userName));
  out.role = std::string(trimSpace(role));
  out.vouched = true;
  return out;
}
