// Setting and clearing an environment variable inside a test, on either
// system (Windows has no setenv).
#pragma once

#include <cstdlib>

inline void setEnvVar(const char* name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable there; both read as "not given".
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

inline void unsetEnvVar(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}
