// The cloud client's transport on Windows: WinHTTP, the system's own HTTP
// stack (certificates checked against the system's store). WinHTTP has no
// limit on a whole exchange, only on each step, so each step gets what is
// left of the exchange's time. Failure reasons read like those of the other
// systems' transport.
#include <windows.h>

#include <winhttp.h>

#include <chrono>
#include <mutex>

#include "platform/http_client.h"
#include "platform/text_windows.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using win::widen;

// The one WinHTTP session that every call shares. initHttpClient opens it once. It stays null if
// initHttpClient never ran or WinHttpOpen failed, and httpPost then reports "Out of memory".
HINTERNET session = nullptr;

// Owns one WinHTTP handle and closes it when it goes out of scope. It cannot be copied, so each
// handle is closed exactly once. Handles opened later are destroyed first, so the request closes
// before its connection.
class Internet {
 public:
  explicit Internet(HINTERNET h) : h_(h) {}
  ~Internet() {
    if (h_) ::WinHttpCloseHandle(h_);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// Maps WinHTTP codes to fixed reason texts, so callers see the same wording on every system. Any
// other code becomes "WinHTTP error " followed by its decimal value.
std::string reasonText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "Timeout was reached";
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Couldn't connect to server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Couldn't resolve host name";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "Unsupported protocol";
    case ERROR_WINHTTP_INVALID_URL:
      return "URL using bad/illegal format or missing URL";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Weird server reply";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "SSL peer certificate or SSH remote key was not OK";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Out of memory";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

// Takes the answer by value, so a status already read is kept alongside the error.
HttpAnswer failed(HttpAnswer answer, DWORD code) {
  answer.error = Status::Error(reasonText(code));
  return answer;
}

// What is left of the exchange's time, at least 1 ms (0 would mean "none").
int remainingMs(Clock::time_point deadline) {
  // For example, a deadline that passed 30 ms ago gives -30, which is raised to 1, so the next
  // step times out almost at once instead of waiting without limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 1));
}

// The resolve, connect, send and receive limits all get the time left. It is called again before
// sending, before receiving and before each read, so every step's limit shrinks with the
// exchange's budget.
bool setStepTimeouts(HINTERNET h, Clock::time_point deadline) {
  int ms = remainingMs(deadline);
  return ::WinHttpSetTimeouts(h, ms, ms, ms, ms) != 0;
}

}  // namespace

void initHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No proxy: the account service is addressed directly, as on the other
    // systems without proxy settings. No User-Agent either.
    session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  });
}

HttpAnswer httpPost(const HttpPost& req) {
  HttpAnswer answer;
  // The deadline is fixed once, before any work, so parsing and connecting also use up the budget.
  const auto deadline = Clock::now() + std::chrono::milliseconds(req.timeoutMs);
  if (!session) return failed(std::move(answer), ERROR_NOT_ENOUGH_MEMORY);

  // Only http and https; the address is split by the system's own parser.
  const std::wstring url = widen(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A non-zero length with a null pointer makes WinHttpCrackUrl point into `url` instead of
  // copying. `url` therefore has to outlive `parts`, which it does.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    DWORD code = ::GetLastError();
    // Any failure other than an unknown scheme is reported as a malformed address.
    return failed(std::move(answer), code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME
                                         ? code
                                         : static_cast<DWORD>(ERROR_WINHTTP_INVALID_URL));
  }
  // Parsed schemes other than http and https, such as ftp, are refused here.
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return failed(std::move(answer), ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  // nPort is the port from the address, or the scheme's default when none is given.
  Internet connection(::WinHttpConnect(session, host.c_str(), parts.nPort, 0));
  if (!connection) return failed(std::move(answer), ::GetLastError());
  // WINHTTP_FLAG_SECURE makes the request use TLS. WINHTTP_FLAG_ESCAPE_DISABLE sends the target
  // exactly as the caller wrote it.
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Internet request(::WinHttpOpenRequest(connection.get(), L"POST", target.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        secure | WINHTTP_FLAG_ESCAPE_DISABLE));
  if (!request) return failed(std::move(answer), ::GetLastError());

  // No redirects, no cookies, no automatic log-on.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  DWORD logonLow = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logonLow, sizeof logonLow);

  std::wstring headers;
  // Each header becomes one "name: value" line ending in CRLF, and all of them go in a single
  // call.
  for (const auto& [name, value] : req.headers) headers += widen(name + ": " + value + "\r\n");
  // ADD together with REPLACE overwrites a header of the same name that WinHTTP would otherwise
  // set, and adds the rest.
  if (!headers.empty() && !::WinHttpAddRequestHeaders(
                              request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                              WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return failed(std::move(answer), ::GetLastError());

  // The whole body goes with the request: no "Expect: 100-continue".
  if (!setStepTimeouts(request.get(), deadline) ||
      !::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            const_cast<char*>(req.body.data()), static_cast<DWORD>(req.body.size()),
                            static_cast<DWORD>(req.body.size()), 0))
    return failed(std::move(answer), ::GetLastError());
  if (!setStepTimeouts(request.get(), deadline) ||
      !::WinHttpReceiveResponse(request.get(), nullptr))
    return failed(std::move(answer), ::GetLastError());

  // WINHTTP_QUERY_FLAG_NUMBER returns the status as a DWORD instead of text.
  DWORD status = 0, size = sizeof status;
  if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    answer.status = static_cast<int>(status);

  char buf[16 * 1024];
  while (true) {
    // Each read has its own timeout, so the total budget is checked between reads. Otherwise a
    // slow trickle of data could outlast `timeoutMs`.
    if (Clock::now() >= deadline) return failed(std::move(answer), ERROR_WINHTTP_TIMEOUT);
    if (!setStepTimeouts(request.get(), deadline))
      return failed(std::move(answer), ::GetLastError());
    DWORD got = 0;
    if (!::WinHttpReadData(request.get(), buf, sizeof buf, &got))
      return failed(std::move(answer), ::GetLastError());
    // A read of 0 bytes marks the end of the body.
    if (got == 0) break;
    // `body` never exceeds `maxAnswerBytes`, so `room` cannot underflow. For example, with a cap
    // of 20000, 16384 bytes kept and 16384 more read, 3616 bytes are appended, `cut` is set, and
    // the rest is never read.
    size_t room = req.maxAnswerBytes - answer.body.size();
    if (got > room) {
      answer.body.append(buf, room);
      answer.cut = true;
      break;
    }
    answer.body.append(buf, got);
  }
  return answer;
}

}  // namespace platform
