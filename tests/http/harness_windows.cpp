// The harness's system calls on Windows: Winsock, temporary trees under the
// user's temporary folder, and child processes with piped standard streams.
// The tests themselves are the same as on other systems.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "harness.h"
#include "platform/text_windows.h"

namespace harness {

namespace {

using platform::win::narrow;
using platform::win::widen;

// Turns every '/' into a backslash, so home/Documents becomes home\Documents.
std::string backslashes(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

void startWinsock() {
  // The function-local static runs WSAStartup once, on the first call from any thread, before any
  // socket is made.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET sock(std::intptr_t s) {
  return static_cast<SOCKET>(s);
}

// One child at a time gets inheritable pipe ends, so that no child holds a
// pipe of another (which would keep its reader from ever seeing the end).
std::mutex spawnMu;

// A command-line argument as the C runtime's parser reads it back.
std::wstring quoteArg(const std::wstring& arg) {
  // Plain arguments pass unchanged. An empty one is still quoted so the parser keeps it as an
  // argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashCount = 0;
  for (wchar_t c : arg) {
    // Backslashes are only counted, because their meaning depends on what follows. Before a quote
    // each one doubles and one more escapes the quote, so a\"b becomes "a\\\"b".
    if (c == L'\\') {
      ++backslashCount;
      continue;
    }
    if (c == L'"')
      out.append(backslashCount * 2 + 1, L'\\');
    else
      out.append(backslashCount, L'\\');
    backslashCount = 0;
    out.push_back(c);
  }
  out.append(backslashCount * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

// Process on this system does not read Options::fileSizeLimit, so no limit applies.
const bool kFileSizeLimits = false;
const char kPathSeparator[] = "\\";

// The tree goes unused because the known Documents folder ignores HOME. KF_FLAG_DONT_VERIFY
// returns the path even when the folder is absent. The folder is owned, and later removed, only
// when it did not exist, so an existing folder is never deleted.
DefaultPoolFolder::DefaultPoolFolder(const TempTree&) {
  PWSTR docs = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_DONT_VERIFY, nullptr, &docs)))
    path_ = narrow(docs) + "\\松果同校共享";
  ::CoTaskMemFree(docs);
  usable_ = !path_.empty() && !pathExists(path_);
  owned_ = usable_;
}

DefaultPoolFolder::~DefaultPoolFolder() {
  if (!owned_) return;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(widen(path_)), ec);
}

Connection::Connection(int port, const std::string& source) {
  // These are the same steps as connectTo on POSIX, with Winsock started first. The SOCKET is kept
  // in sock_ only on success.
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::closesocket(s);
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return;
  }
  sock_ = static_cast<std::intptr_t>(s);
}

Connection::~Connection() {
  if (connected()) ::closesocket(sock(sock_));
}

bool Connection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send takes an int length, so each call sends at most 1 MiB; a 3 MiB body needs at least
    // three calls.
    int chunk = static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20));
    int n = ::send(sock(sock_), bytes.data() + sent, chunk, 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string Connection::receive(int timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock(sock_), &readable);
  // Winsock ignores select's first argument. A timeout of 2500 ms becomes a timeval of 2 s and
  // 500000 µs.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (::select(0, &readable, nullptr, nullptr, &tv) <= 0) return {};
  char buf[65536];
  int n = ::recv(sock(sock_), buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return {};
  }
  return std::string(buf, static_cast<size_t>(n));
}

int freePort() {
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

TempTree::TempTree() {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  std::string base = narrow(std::wstring(tmp, n));
  // GetTempPathW ends its result with a backslash, dropped here so the join below adds exactly
  // one.
  if (!base.empty() && base.back() == '\\') base.pop_back();
  std::random_device rd;
  // CreateDirectoryW fails on a name that exists, so up to 100 random names are tried. After that
  // root_ stays empty and the destructor does nothing.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = base + "\\fieldhub-http-" + std::to_string(rd());
    if (::CreateDirectoryW(widen(candidate).c_str(), nullptr)) {
      root_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "cannot make a temporary directory in " << base;
}

TempTree::~TempTree() {
  if (root_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(widen(root_)), ec);
}

std::string TempTree::path(const std::string& rel) const {
  return root_ + "\\" + backslashes(rel);
}

// Creates one level only. A missing parent or an existing directory fails without notice.
void makeDir(const std::string& path) {
  ::CreateDirectoryW(widen(path).c_str(), nullptr);
}

void removeFile(const std::string& path) {
  ::DeleteFileW(widen(path).c_str());
}

bool pathExists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ------------------------------------------------------------------ Process

Process::Process(const Options& o) {
  // What any Windows program needs to start (Winsock reads SystemRoot), then
  // the test's own settings. HOME is the user profile here.
  std::map<std::wstring, std::wstring> env;
  for (const wchar_t* name : {L"SystemRoot", L"SystemDrive", L"windir", L"TEMP", L"TMP", L"PATH"}) {
    wchar_t value[32768];
    // n counts characters without the terminator. A variable that is unset, or too long for the
    // buffer, is left out.
    DWORD n = ::GetEnvironmentVariableW(name, value, 32768);
    if (n > 0 && n < 32768) env[name] = std::wstring(value, n);
  }
  // The test's values replace inherited ones of the same name.
  for (const auto& [k, v] : o.env) env[widen(k)] = widen(v);
  // HOME is copied into USERPROFILE unless the test sets USERPROFILE itself.
  if (auto home = o.env.find("HOME"); home != o.env.end() && !o.env.count("USERPROFILE"))
    env[L"USERPROFILE"] = widen(home->second);
  std::wstring block;
  // Each name=value entry ends with a NUL, and one more NUL closes the block. The map keeps the
  // names sorted and unique.
  for (const auto& [k, v] : env) block += k + L"=" + v + L'\0';
  block += L'\0';

  const std::wstring binary = widen(backslashes(o.binary));
  // The program path goes to lpApplicationName and, quoted, is the first word of the command line,
  // which the child sees as argv[0].
  std::wstring cmdline = quoteArg(binary);
  for (const std::string& a : o.args) cmdline += L" " + quoteArg(widen(a));

  // The lock is held until the constructor returns, so no other Process makes inheritable pipes
  // while this child is created.
  std::lock_guard<std::mutex> spawnLock(spawnMu);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0) ||
      !::CreatePipe(&outRead, &outWrite, &inherit, 0) ||
      !::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // The parent's ends become non-inheritable. A child holding its own stdin write end would never
  // see end of input.
  for (HANDLE mine : {inWrite, outRead, errRead})
    ::SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  BOOL made = ::CreateProcessW(binary.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                               &si, &pi);
  // Read at once, before the CloseHandle calls below can replace the error code.
  DWORD code = ::GetLastError();
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  if (!made) {
    ADD_FAILURE() << "cannot start " << o.binary << " (error " << code << ")";
    for (HANDLE h : {inWrite, outRead, errRead}) ::CloseHandle(h);
    return;
  }
  ::CloseHandle(pi.hThread);
  // The process handle stays for running(), kill() and the destructor; the thread handle was
  // closed because nothing waits on it.
  process_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  pid_ = static_cast<long>(pi.dwProcessId);
  stdin_ = reinterpret_cast<std::intptr_t>(inWrite);
  outThread_ = std::thread(&Process::reader, this, reinterpret_cast<std::intptr_t>(outRead), &out_);
  errThread_ = std::thread(&Process::reader, this, reinterpret_cast<std::intptr_t>(errRead), &err_);
  if (!o.stdinText.empty()) writeStdin(o.stdinText);
  if (!o.keepStdinOpen) closeStdin();
}

Process::~Process() {
  // The kill comes first so the child's pipe ends close and both readers reach end of file before
  // the joins.
  kill();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  closeStdin();
  if (process_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(process_));
}

void Process::reader(std::intptr_t pipe, std::string* sink) {
  HANDLE h = reinterpret_cast<HANDLE>(pipe);
  char buf[4096];
  DWORD n = 0;
  // ReadFile fails once every write end of the pipe is closed, which ends the loop.
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    sink->append(buf, n);
    cv_.notify_all();
  }
  ::CloseHandle(h);
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

void Process::writeStdin(const std::string& text) {
  if (stdin_ == -1) return;
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    // A failed or empty write, such as after the child has exited, stops writing without notice.
    if (!::WriteFile(reinterpret_cast<HANDLE>(stdin_), text.data() + done,
                     static_cast<DWORD>(text.size() - done), &n, nullptr) ||
        n == 0)
      break;
    done += n;
  }
}

void Process::closeStdin() {
  if (stdin_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(stdin_));
  stdin_ = -1;
}

bool Process::running() {
  if (exited_ || process_ == -1) return false;
  HANDLE h = reinterpret_cast<HANDLE>(process_);
  // A zero wait only polls. The exit code is cached so later calls return early, and it is kept as
  // the child gave it, without the POSIX 128 offset.
  if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return true;
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  exited_ = true;
  exitStatus_ = static_cast<int>(code);
  return false;
}

void Process::kill() {
  if (process_ != -1 && running()) {
    // TerminateProcess and an unbounded wait leave a finished child, recorded with the same 137 as
    // on POSIX.
    HANDLE h = reinterpret_cast<HANDLE>(process_);
    ::TerminateProcess(h, 137);  // the status a killed process has elsewhere
    ::WaitForSingleObject(h, INFINITE);
    exited_ = true;
    exitStatus_ = 137;
  }
}

}  // namespace harness
