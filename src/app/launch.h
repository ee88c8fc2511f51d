// Launch options, the initialisation object on standard input, and the two
// ways a first run creates the pool (from launch values, or by asking the
// leader on the terminal). Every failure text here is shown to the person or
// program that started the server.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/status.h"
#include "store/pool.h"

struct launchFlags {
  int port = 8946;
  std::string school;
  std::string schoolKey;
  std::string adminName;
  std::string adminPass;  // only from standard input
  std::string joinPass;   // only from standard input
  bool present = false;   // any of --school, --school-key, --admin-name, --init-stdin
  bool initStdin = false;
  bool help = false;     // --help: print usageText() and exit
  bool version = false;  // --version: print the build's version and exit
};

// The text that --help prints: every option and environment setting.
std::string usageText();

// Parses the arguments after the program name. An argument that is exactly
// --help or --version, where an option may stand, ends parsing at once.
Result<launchFlags> parseLaunchArgs(const std::vector<std::string>& args);

// Reads the initialisation object from fd (at most 4,097 bytes, the first JSON
// value only) into the five texts of f. A member missing from the object
// empties the value an option gave. The object may arrive in pieces cut
// anywhere; a piece that no continuation can make valid is refused at once.
Status readInitStdin(launchFlags& f, int fd);

// The same from any source: `read` puts up to n next bytes into buf and says
// how many, 0 at the end of the input; like a pipe, it may give fewer than
// are on their way.
using InputReader = std::function<Result<size_t>(char* buf, size_t n)>;
Status readInitStdin(launchFlags& f, const InputReader& read);

// A first run from launch values: cleaned, checked, made with newPool.
Result<Pool> initPoolFromFlags(const launchFlags& f);

// A first run by terminal dialogue. Passwords are not echoed when `in` is a
// terminal. Fails only when the input ends before the dialogue is complete
// (or the secure random source fails).
Result<Pool> setupInteractive(std::istream& in, std::ostream& out, bool inputIsTerminal);

// Ticket lifetime from ZN_SHARE_TTL: whole seconds when it reads as a decimal
// integer above 0, otherwise eight hours.
std::chrono::seconds ticketTTL(const std::string& text);

// Strict decimal integer: optional sign, digits, nothing else, fits 64 bits.
bool parseDecimal(const std::string& s, long long& out);

// The pool directory, created if needed.
Result<std::string> poolDir();
