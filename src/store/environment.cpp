#include "store/environment.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "store/util.h"

std::string envText(const char* name, bool* set) {
  const char* v = std::getenv(name);
  if (set) *set = v != nullptr;
  return v ? std::string(v) : std::string();
}

std::optional<cloudEnv> formalEnv() {
  std::string base(trimSpace(envText("ZN_SHARE_CLOUD_BASE")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string id(trimSpace(envText("ZN_SHARE_POOL_ID")));
  std::string secret(trimSpace(envText("ZN_SHARE_POOL_SECRET")));
  if (base.empty() || id.empty() || secret.empty()) return std::nullopt;
  return cloudEnv{base, id, secret};
}

std::string accountIntrospectURL() {
  return std::string(trimSpace(envText("ZN_SHARE_ACCOUNT_INTROSPECT")));
}

std::vector<std::string> localIPs() {
  std::vector<std::string> out;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
    // Connecting a UDP socket sends nothing; it only picks the local address
    // the system would use for that route.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char buf[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) &&
            std::strncmp(buf, "127.", 4) != 0 && std::strcmp(buf, "0.0.0.0") != 0)
          out.emplace_back(buf);
      }
    }
    ::close(fd);
  }
  if (out.empty()) out.emplace_back("组长电脑的局域网 IP");
  return out;
}
