// The rest of the operating system that fieldhub touches: randomness and
// hashing, the clock's time zone, the user's folders, the network address to
// show, process limits, the terminal and stop requests. Free functions, safe
// from any thread unless a comment says otherwise.
//
// One half per system: system_posix.cpp and, on Windows, system_windows.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

// ---- randomness and hashing ---------------------------------------------
// Fills `out` from the system's secure random source; fails when it fails.
Status secureRandom(void* out, size_t n);

// SHA-256 of the parts' bytes, one after the other.
std::array<unsigned char, 32> sha256(std::initializer_list<std::string_view> parts);

// ---- time and places ----------------------------------------------------
// The broken-down local time of t.
std::tm localTime(std::time_t t);

// An environment variable as UTF-8 text; nullopt when it is not set.
std::optional<std::string> environmentValue(const char* name);

// The user's home folder and Documents folder; empty when unknown.
std::string homeDir();
std::string documentsDir();

// The working directory; empty when unknown.
std::string currentDir();

// ---- network and limits -------------------------------------------------
// The IPv4 address, as text, that the system would send from towards a public
// resolver; nothing is sent. nullopt when there is no such route.
std::optional<std::string> routedLocalAddress();

// Raises the limit of open files and sockets as far as the system allows.
// Once per process is enough; later calls do nothing.
void raiseOpenFileLimit();

// ---- terminal -----------------------------------------------------------
inline constexpr int kStandardInput = 0;

bool standardInputIsTerminal();

// Reads what is available from an input descriptor, up to n bytes; 0 at the
// end of the input. Interrupted reads are retried.
Result<size_t> readInput(int fd, char* buf, size_t n);

// Makes UTF-8 text written to standard output and standard error show
// correctly, in a console and through a pipe. Call once at start-up.
void useUtf8Output();

// Turns echo of standard input off for its lifetime, when asked to and
// standard input is a terminal; restores the terminal as it found it.
class EchoOff {
 public:
  explicit EchoOff(bool wanted);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return saved_ != nullptr; }

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// ---- process ------------------------------------------------------------
// Hands memory the allocator holds free back to the system, so that a large
// structure built and dropped does not stay resident. Costs a walk of the
// heap: call it after such a build, not on every request. Does nothing where
// the allocator offers no such call.
void releaseFreeMemory();

// A peer or terminal that goes away ends one write, not the process.
void ignoreBrokenPipe();

// Stop requests: an interrupt from the terminal, a request to terminate, the
// terminal or console window closing. holdStopRequests must run on the main
// thread before any other thread exists; from then on the requests wait for
// waitForStopRequest, which blocks until one arrives and says which.
// endForStopRequest then ends the process as that request would have ended it
// if it had not been held (same exit status).
void holdStopRequests();
int waitForStopRequest();
[[noreturn]] void endForStopRequest(int request);

}  // namespace platform
