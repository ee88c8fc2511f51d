// Readings of the environment that decide the operating mode. They are read
// at each use, never stored, so a setting is never kept anywhere but in the
// process environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The formal-mode settings: the cloud account service's base address (no
// trailing slashes), the pool's identifier and its secret there.
struct cloudEnv {
  std::string base;
  std::string poolID;
  std::string poolSecret;
};

// The formal settings when all three are present and non-blank; formal mode
// is on exactly then.
std::optional<cloudEnv> formalEnv();

// The account-token introspection address, trimmed; empty means none.
std::string accountIntrospectURL();

// The address to print for teachers: the local address that routes towards a
// public resolver, or the placeholder "组长电脑的局域网 IP". Always one entry.
std::vector<std::string> localIPs();

// An environment variable, or empty when unset. `set` tells the two apart.
std::string envText(const char* name, bool* set = nullptr);
