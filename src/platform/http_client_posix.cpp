// The HTTP transport on POSIX systems: libcurl's easy interface, one handle
// per call.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/http_client.h"

namespace platform {
namespace {

// Where collect puts the answer. `bytes` is what was kept, `limit` is maxAnswerBytes, and `cut`
// records that more arrived than the limit allows.
struct Sink {
  std::string bytes;
  size_t limit = 0;
  bool cut = false;
};

// Keeps the first `limit` bytes and then stops the transfer: the rest is not
// worth downloading.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // `bytes` never grows past `limit`, so `room` cannot underflow. For example, with limit 10, 6
  // bytes kept and 8 arriving, 4 are appended and `cut` is set. Returning 0 instead of 8 makes
  // libcurl end the transfer with CURLE_WRITE_ERROR.
  size_t room = sink->limit - sink->bytes.size();
  if (n > room) {
    sink->bytes.append(data, room);
    sink->cut = true;
    return 0;
  }
  sink->bytes.append(data, n);
  return n;
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void initHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpAnswer httpPost(const HttpPost& request) {
  // Lets httpPost work even if initHttpClient was never called. After the first run, the once_flag
  // makes this call do nothing.
  initHttpClient();
  HttpAnswer answer;
  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) {
    answer.error = Status::Error("无法创建 HTTP 客户端");
    return answer;
  }

  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  lines.push_back("Expect:");  // an empty value keeps libcurl from adding 100-continue
  curl_slist* list = nullptr;
  // A failed append returns null and leaves the list as it was. The partial list is freed here
  // because no unique_ptr owns it yet.
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      answer.error = Status::Error("内存不足");
      return answer;
    }
    list = next;
  }
  std::unique_ptr<curl_slist, ListFree> headers(list);

  Sink sink;
  sink.limit = request.maxAnswerBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  CURLcode set = CURLE_OK;
  // Keeps only the first setopt code that is not CURLE_OK, so one check after all the options
  // reports the earliest failure.
  auto opt = [&set](CURLcode rc) {
    if (set == CURLE_OK) set = rc;
  };
  opt(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf));
  opt(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()));
#if LIBCURL_VERSION_NUM >= 0x075500
  opt(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
#else
  opt(curl_easy_setopt(c, CURLOPT_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}));
#endif
  opt(curl_easy_setopt(c, CURLOPT_POST, 1L));
  // The explicit size sends the whole body even if it holds NUL bytes. libcurl reads it from
  // request.body during perform, which the caller's reference keeps alive.
  opt(curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str()));
  opt(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size())));
  opt(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  opt(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect));
  opt(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink));
  opt(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeoutMs));
  opt(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));  // time-outs without SIGALRM: safe in threads
  opt(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  if (set != CURLE_OK) {
    answer.error = Status::Error(curl_easy_strerror(set));
    return answer;
  }

  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  // The status is read even when perform failed, so a reply that broke off after its status line
  // still reports it.
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
    answer.status = static_cast<int>(code);
  // A write error that comes from collect's own stop is the size cap being reached, which is not a
  // failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    std::string msg = curl_easy_strerror(rc);
    // When libcurl filled errbuf, its detail is appended in full-width brackets after the general
    // reason.
    if (errbuf[0] != '\0') msg += std::string("（") + errbuf + "）";
    answer.error = Status::Error(std::move(msg));
    return answer;
  }
  answer.body = std::move(sink.bytes);
  answer.cut = sink.cut;
  return answer;
}

}  // namespace platform
