/*
 * Reads settings from the process environment on each call, trimming surrounding space.
 */
#include "store/environment.h"

#include "platform/system.h"
#include "store/util.h"

std::string envText(const char* name, bool* set) {
  std::optional<std::string> v = platform::environmentValue(name);
  if (set) *set = v.has_value();
  return v.value_or(std::string());
}

std::optional<cloudEnv> formalEnv() {
  std::string base(trimSpace(envText("ZN_SHARE_CLOUD_BASE")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string id(trimSpace(envText("ZN_SHARE_POOL_ID")));
  std::string secret(trimSpace(envText("ZN_SHARE_POOL_SECRET")));
  // A blank value counts the same as an unset one.
  if (base.empty() || id.empty() || secret.empty()) return std::nullopt;
  return cloudEnv{base, id, secret};
}

std::string accountIntrospectURL() {
  return std::string(trimSpace(envText("ZN_SHARE_ACCOUNT_INTROSPECT")));
}

std::vector<std::string> localIPs() {
  std::optional<std::string> ip = platform::routedLocalAddress();
  // A loopback ("127.") or unspecified address is useless to print, so the placeholder is used
  // instead.
  if (ip && ip->compare(0, 4, "127.") != 0 && *ip != "0.0.0.0") return {*ip};
  return {"组长电脑的局域网 IP"};
}
