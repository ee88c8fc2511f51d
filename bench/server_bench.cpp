// Whole requests on an in-process Server: a 3000-row push into a large pool,
// the snapshot and save that every change costs, and GET /share/pull over a
// real HTTP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "records/validate.h"
#include "school_data.h"
#include "server/server.h"
#include "view/keys.h"
#include "web/http_server.h"

namespace {

struct School {
  std::string dir;
  std::unique_ptr<Server> server;
  std::string ticket;  // a teacher's

  explicit School(int rowsPerModule) {
    char tmpl[] = "/tmp/fieldhub-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    Pool p = schoolPool(rowsPerModule);
    const std::string teacherID = p.Members.front().ID;
    const std::string teacherName = p.Members.front().Name;
    server = std::make_unique<Server>(std::move(p), dir, std::chrono::hours(8));
    MutexLock lock(server->mu);
    (void)server->saveState();
    ticket = server->issueTicket(teacherID, "member", teacherName, "")->first;
  }
  ~School() { [[maybe_unused]] int rc = std::system(("rm -rf '" + dir + "'").c_str()); }
};

std::string pushBody(int rows) {
  std::mt19937 rng(99);
  Json list = Json::array();
  for (int i = 0; i < rows; ++i) list.push_back(fitnessRow(rng));
  return json::dump(Json{{"module", "fitness"},
                         {"payload", {{"batch_label", "benchmark batch"}, {"rows", list}}}});
}

// A 3000-row push into a pool of N rows per module (2N rows in all). From the second
// iteration on, each push replaces the previous one, as a teacher re-uploading
// a corrected batch does.
void BM_PushIntoLargePool(benchmark::State& state) {
  initRowTables();
  initKeyTables();
  School school(static_cast<int>(state.range(0)));
  Request req;
  req.method = "POST";
  req.path = "/share/push";
  req.headers = {{"X-ZN-Share-Token", school.ticket}};
  req.body = pushBody(3000);
  req.remoteAddr = "127.0.0.1:50000";
  // Meanwhile another client asks for /share/status, which needs the mutex
  // for a moment: its longest wait is how long a push holds the lock.
  std::atomic<bool> done{false};
  double longestStatusMs = 0;
  std::thread watcher([&] {
    Request status;
    status.method = "GET";
    status.path = "/share/status";
    while (!done) {
      auto t0 = std::chrono::steady_clock::now();
      ResponseWriter w;
      school.server->ServeHTTP(w, status);
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (ms > longestStatusMs) longestStatusMs = ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto _ : state) {
    ResponseWriter w;
    school.server->ServeHTTP(w, req);
    if (w.status != 200) state.SkipWithError(w.body.c_str());
  }
  done = true;
  watcher.join();
  state.counters["longest_status_wait_ms"] = longestStatusMs;
  state.SetItemsProcessed(state.iterations() * 3000);
}
BENCHMARK(BM_PushIntoLargePool)
    ->Arg(5000)
    ->Arg(25000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The member tallies published after every change, as kept while records
// change (walk 0) beside the walk over every record they replace (walk 1).
void BM_MemberTallies(benchmark::State& state) {
  School school(static_cast<int>(state.range(0)));
  Server& server = *school.server;
  const bool walk = state.range(1) != 0;
  MutexLock lock(server.mu);
  for (auto _ : state)
    benchmark::DoNotOptimize(walk ? talliesOf(server.state) : server.keptTallies());
}
BENCHMARK(BM_MemberTallies)
    ->ArgsProduct({{50000}, {0, 1}})
    ->ArgNames({"rows", "walk"})
    ->Unit(benchmark::kMillisecond);

// The whole-pool steps a change holds the mutex for: encoding the pool, and
// saving it (encoding, writing, flushing, renaming).
void BM_EncodePool(benchmark::State& state) {
  School school(static_cast<int>(state.range(0)));
  MutexLock lock(school.server->mu);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = encodePool(school.server->state);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["pool_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePool)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_SaveState(benchmark::State& state) {
  School school(static_cast<int>(state.range(0)));
  MutexLock lock(school.server->mu);
  for (auto _ : state) {
    Status st = school.server->saveState();
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
}
BENCHMARK(BM_SaveState)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One GET /share/pull over loopback, answer read to its end.
void BM_PullOverHttp(benchmark::State& state) {
  initKeyTables();
  School school(static_cast<int>(state.range(0)));
  auto listener = HttpServer::listen("127.0.0.1", 0);
  if (!listener.ok()) {
    state.SkipWithError(listener.message().c_str());
    return;
  }
  HttpServer& http = **listener;
  Server& server = *school.server;
  std::thread serving([&] {
    (void)http.serve([&](ResponseWriter& w, const Request& r) { server.ServeHTTP(w, r); });
  });
  const std::string request =
      "GET /share/pull HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-ZN-Share-Token: " +
      school.ticket + "\r\n\r\n";
  size_t answerBytes = 0;
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(http.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    (void)::send(fd, request.data(), request.size(), 0);
    static char buf[1 << 16];
    size_t total = 0;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    answerBytes = total;
  }
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
  http.stop();
  serving.join();
}
BENCHMARK(BM_PullOverHttp)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
