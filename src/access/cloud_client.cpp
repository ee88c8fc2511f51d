#include "access/cloud_client.h"

#include <string_view>

#include "platform/http_client.h"
#include "store/util.h"

namespace {

// A CR or LF in a header value would let a setting smuggle extra header
// lines into the request.
bool hasControlByte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Transport messages name hosts and ports, not headers, but a secret that
// also appears in the address must still not leak through them.
std::string withoutSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
  return text;
}

// A longer answer than kCloudMaxAnswerBytes is cut there, which then fails
// to parse.
platform::HttpAnswer postJSON(const std::string& url, const std::string& payload,
                              std::vector<std::pair<std::string, std::string>> extraHeaders,
                              const std::string& secret) {
  platform::HttpPost post;
  post.url = url;
  post.body = payload;
  post.headers = {{"Content-Type", "application/json"}};
  post.headers.insert(post.headers.end(), extraHeaders.begin(), extraHeaders.end());
  post.timeoutMs = kCloudTimeoutMs;
  post.maxAnswerBytes = kCloudMaxAnswerBytes;
  platform::HttpAnswer answer = platform::httpPost(post);
  if (!answer.error.ok())
    answer.error = Status::Error(withoutSecret("云端请求失败：" + answer.error.message(), secret));
  return answer;
}

}  // namespace

void initCloudClient() {
  platform::initHttpClient();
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

  platform::HttpAnswer ex = postJSON(
      env.base + path, json::dump(obj),
      {{"X-ZN-Pool-Id", env.poolID}, {"X-ZN-Pool-Secret", env.poolSecret}}, env.poolSecret);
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
  platform::HttpAnswer ex = postJSON(url, json::dump(obj), {}, std::string());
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
