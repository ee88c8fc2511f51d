// The rest of the system on Windows: BCrypt for randomness and SHA-256, the
// known folders, the routing table for the address to show, the console, and
// console control events (Ctrl-C, Ctrl-Break, closing the window, logging off,
// shutting down) in the place of signals.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <iphlpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "platform/text_windows.h"

namespace platform {

namespace {

using win::narrow;
using win::widen;

}  // namespace

// ---- randomness and hashing ---------------------------------------------

Status secureRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return Status::Error("BCryptGenRandom failed");
    p += chunk;
    n -= chunk;
  }
  return Status::OK();
}

std::array<unsigned char, 32> sha256(std::initializer_list<std::string_view> parts) {
  // One provider for the process; hash objects made from it may be used on
  // many threads at once.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      h = nullptr;
    return h;
  }();
  std::array<unsigned char, 32> digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Without SHA-256 no password can be checked; going on would accept or
  // refuse at random.
  if (!alg || !BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) {
    std::fputs("BCrypt SHA-256 unavailable\n", stderr);
    std::abort();
  }
  for (std::string_view part : parts) {
    while (!part.empty()) {
      ULONG chunk = static_cast<ULONG>(std::min<size_t>(part.size(), 1u << 30));
      ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(part.data())), chunk, 0);
      part.remove_prefix(chunk);
    }
  }
  ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  ::BCryptDestroyHash(hash);
  return digest;
}

// ---- time and places ----------------------------------------------------

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

std::optional<std::string> environmentValue(const char* name) {
  const std::wstring wname = widen(name);
  std::vector<wchar_t> buf(256);
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, but empty
    }
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

namespace {

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path)
    out = narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

// The user profile. USERPROFILE is what Windows sets for it (and what a
// program that starts fieldhub may point elsewhere, as HOME elsewhere); when
// it is missing the profile comes from the system.
std::string homeDir() {
  if (auto v = environmentValue("USERPROFILE")) return *v;
  return knownFolder(FOLDERID_Profile);
}

// The user's Documents folder wherever it was moved (OneDrive, another drive).
std::string documentsDir() {
  return knownFolder(FOLDERID_Documents);
}

std::string currentDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  buf.resize(n);
  return narrow(buf);
}

// ---- network and limits -------------------------------------------------

// The interface the routing table picks towards a public resolver, and its
// first IPv4 address; nothing is sent.
std::optional<std::string> routedLocalAddress() {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::InetPtonW(AF_INET, L"8.8.8.8", &dst.sin_addr);
  DWORD ifIndex = 0;
  if (::GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&dst), &ifIndex) != NO_ERROR)
    return std::nullopt;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return std::nullopt;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->IfIndex != ifIndex) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (u->Address.lpSockaddr->sa_family != AF_INET) continue;
      auto* in = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
      wchar_t text[INET_ADDRSTRLEN] = {};
      if (::InetNtopW(AF_INET, &in->sin_addr, text, INET_ADDRSTRLEN)) return narrow(text);
    }
  }
  return std::nullopt;
}

// Windows has no per-process cap on sockets or open files to raise.
void raiseOpenFileLimit() {}

// ---- terminal -----------------------------------------------------------

namespace {

HANDLE stdHandle(int fd) {
  return ::GetStdHandle(fd == 0   ? STD_INPUT_HANDLE
                        : fd == 1 ? STD_OUTPUT_HANDLE
                                  : STD_ERROR_HANDLE);
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetFileType(h) == FILE_TYPE_CHAR &&
         ::GetConsoleMode(h, &mode);
}

// Console input as UTF-8, whatever the console's input code page: the
// console hands out UTF-16, and converting it here is the one way Chinese
// input arrives intact on every Windows 10.
class ConsoleInputBuf : public std::streambuf {
 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    wchar_t wbuf[512];
    DWORD n = 0;
    do {
      if (!::ReadConsoleW(::GetStdHandle(STD_INPUT_HANDLE), wbuf, 512, &n, nullptr) || n == 0)
        return traits_type::eof();
      // A surrogate pair split across two reads is joined before converting.
      pending_.append(wbuf, n);
    } while (!pending_.empty() && pending_.back() >= 0xD800 && pending_.back() <= 0xDBFF);
    std::wstring text;
    text.swap(pending_);
    // Ctrl-Z at the start of a line ends the input, as it does for the C library.
    if (!text.empty() && text[0] == 0x1A) return traits_type::eof();
    buf_.clear();
    for (wchar_t c : text)
      if (c != L'\r') buf_.push_back(c);
    bytes_ = narrow(buf_);
    if (bytes_.empty()) return underflow();
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::wstring pending_;
  std::wstring buf_;
  std::string bytes_;
};

ConsoleInputBuf& consoleInput() {
  static ConsoleInputBuf in;
  return in;
}

}  // namespace

bool standardInputIsTerminal() {
  return isConsole(stdHandle(0));
}

Result<size_t> readInput(int fd, char* buf, size_t n) {
  HANDLE h = stdHandle(fd);
  if (isConsole(h)) {
    // The console's own encoding is not UTF-8 on every system; read UTF-16.
    ConsoleInputBuf& in = consoleInput();
    size_t got = 0;
    while (got < n) {
      int v = in.sbumpc();
      if (v == std::char_traits<char>::eof()) break;
      buf[got++] = static_cast<char>(v);
      if (in.in_avail() <= 0) break;
    }
    return got;
  }
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, MAXDWORD)), &got, nullptr)) {
    DWORD code = ::GetLastError();
    // The writing end of a pipe went away: that is the end of the input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return size_t{0};
    return Status::Error("read standard input: " + win::errorText(code));
  }
  return static_cast<size_t>(got);
}

// The bytes the program writes are UTF-8 and go out unchanged: no "\r" added
// before "\n" (a program reading the banner through a pipe sees what it sees
// on other systems), and a console is told to show them as UTF-8. Standard
// output is buffered whole, so that a character is never split between two
// writes to a console. Console input, read through std::cin, arrives as
// UTF-8 too.
void useUtf8Output() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  if (isConsole(stdHandle(1)) || isConsole(stdHandle(2))) {
    ::SetConsoleOutputCP(CP_UTF8);
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 14);
  }
  if (isConsole(stdHandle(0))) {
    ::SetConsoleCP(CP_UTF8);
    std::cin.rdbuf(&consoleInput());
  }
}

struct EchoOff::Saved {
  DWORD mode = 0;
};

EchoOff::EchoOff(bool wanted) {
  if (!wanted) return;
  HANDLE in = stdHandle(0);
  DWORD mode = 0;
  if (!isConsole(in) || !::GetConsoleMode(in, &mode)) return;
  if (!::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return;
  saved_ = std::make_unique<Saved>();
  saved_->mode = mode;
}

EchoOff::~EchoOff() {
  if (saved_) ::SetConsoleMode(stdHandle(0), saved_->mode);
}

// ---- process ------------------------------------------------------------

// The Windows heap decommits large free blocks on its own.
void releaseFreeMemory() {}

// Writing to a closed pipe fails that write on Windows; nothing to ignore.
void ignoreBrokenPipe() {}

namespace {

std::mutex stopMu;
std::condition_variable stopCv;
int stopRequest = -1;  // guarded by stopMu; the control event, once one came

BOOL WINAPI onConsoleControl(DWORD event) {
  {
    std::lock_guard<std::mutex> lock(stopMu);
    if (stopRequest < 0) stopRequest = static_cast<int>(event);
  }
  stopCv.notify_all();
  // The system ends the process once this returns for a closing window, a
  // log-off or a shutdown; waiting here leaves the ending to the main thread
  // (the system allows some seconds).
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void holdStopRequests() {
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

int waitForStopRequest() {
  std::unique_lock<std::mutex> lock(stopMu);
  stopCv.wait(lock, [] { return stopRequest >= 0; });
  return stopRequest;
}

// The status Windows gives a console program that Ctrl-C ends.
[[noreturn]] void endForStopRequest(int) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::ExitProcess(static_cast<UINT>(0xC000013AL));  // STATUS_CONTROL_C_EXIT
}

}  // namespace platform
