// Load on the real binary over loopback: tens of teachers pushing and
// pulling at once while hundreds of connections sit idle. Every answer is
// checked, and /share/status must keep answering throughout. The figures go
// to standard output; nothing here asserts on time.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "harness.h"

using namespace harness;

namespace {

// Each of the 30 teachers runs 6 rounds of one push and one pull, which gives 360 latency samples.
// Each teacher's final pool holds two labels of 40 rows each, so 30 × 2 × 40 = 2400 records.
constexpr int kTeachers = 30;
constexpr int kRounds = 6;
constexpr int kRowsPerPush = 40;
constexpr int kIdleConnections = 300;

using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock, in fractional milliseconds.
double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

TEST(Load, TeachersPushAndPullBesideIdleConnections) {
  TempTree tree;
  Server server(tree, firstRunOptions());
  ASSERT_TRUE(server.ready()) << server.err();
  const int port = server.port();

  // Idle connections: some never send a byte, some stop inside a header.
  std::vector<int> idle;
  // Odd indices send a request line and one header but never the blank line that ends the header,
  // so 150 connections stay silent and 150 stop halfway through a request.
  for (int i = 0; i < kIdleConnections; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0) << "idle connection " << i;
    if (i % 2 == 1) {
      const char partial[] = "GET /share/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      // MSG_NOSIGNAL makes a closed peer return an error rather than raise SIGPIPE in the test
      // process.
      ASSERT_GT(::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL), 0);
    }
    idle.push_back(fd);
  }

  std::vector<std::string> tickets;
  // Every ticket is obtained before any thread starts, so each teacher thread only reads its own
  // slot of the vector.
  for (int i = 0; i < kTeachers; ++i) tickets.push_back(joinAs(server, "老师" + std::to_string(i)));

  std::atomic<bool> done{false};
  std::atomic<int> statusAnswers{0}, statusFailures{0};
  // A plain double is enough because only the poller writes it, and it is read only after
  // poller.join().
  double statusWorstMs = 0;
  // Polls /share/status about every 20 ms until done is set. Any reply that is not 200 with "ok":
  // true counts as a failure.
  std::thread poller([&] {
    while (!done.load()) {
      auto t = Clock::now();
      HttpReply r = request(port, "GET", "/share/status");
      double ms = msSince(t);
      if (r.status == 200 && r.json().value("ok", false)) {
        ++statusAnswers;
        statusWorstMs = std::max(statusWorstMs, ms);
      } else {
        ++statusFailures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<double> latencies;
  // Worker threads only collect messages here, under mu. They are reported through ADD_FAILURE on
  // the main thread after every worker has joined.
  auto failed = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    failures.push_back(what);
  };
  const auto started = Clock::now();
  std::vector<std::thread> teachers;
  for (int i = 0; i < kTeachers; ++i) {
    // Only i is captured by value; tickets, port, failed and the shared vectors are captured by
    // reference.
    teachers.emplace_back([&, i] {
      const std::string name = "老师" + std::to_string(i);
      std::vector<std::pair<std::string, std::string>> auth{{"X-ZN-Share-Token", tickets[i]}};
      // Samples stay thread-local and are merged into latencies under one lock when the thread
      // finishes.
      std::vector<double> mine;
      for (int round = 0; round < kRounds; ++round) {
        Json rows = Json::array();
        for (int k = 0; k < kRowsPerPush; ++k)
          rows.push_back({{"name", name + "-" + std::to_string(round) + "-" + std::to_string(k)},
                          {"class_text", "初二(" + std::to_string(1 + i % 8) + ")班"},
                          {"total_score", 60 + (k + round) % 40}});
        // The labels alternate, so rounds 0, 2 and 4 share 批次0 and rounds 1, 3 and 5 share 批次1.
        // The final record count relies on each label keeping only its latest push.
        const std::string label = "批次" + std::to_string(round % 2);
        auto t = Clock::now();
        HttpReply push =
            request(port, "POST", "/share/push",
                    json::dump(Json{{"module", "fitness"},
                                    {"payload", {{"batch_label", label}, {"rows", rows}}}}),
                    auth);
        mine.push_back(msSince(t));
        const Json answer = push.json();
        // A good push answers with one rid per row sent, which here is 40.
        if (push.status != 200 || !answer.value("ok", false) ||
            answer["rids"].size() != static_cast<size_t>(kRowsPerPush))
          failed(name + " push " + std::to_string(round) + ": " + push.body.substr(0, 200));

        t = Clock::now();
        HttpReply pull = request(port, "GET", "/share/pull?module=fitness", "", auth);
        mine.push_back(msSince(t));
        const Json view = pull.json();
        // The rows just pushed are in the view under this teacher.
        bool seen = false;
        // Looks for the first row of this round's push. The name carries teacher and round, so a
        // match can only come from this push.
        for (const Json& up : view["modules"]["fitness"]["by_uploader"])
          for (const Json& row : up["rows"])
            if (row["row"]["name"] == name + "-" + std::to_string(round) + "-0") seen = true;
        if (pull.status != 200 || !view.value("ok", false) || !seen)
          failed(name + " pull " + std::to_string(round) + ": " + pull.body.substr(0, 200));
      }
      std::lock_guard<std::mutex> lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : teachers) t.join();
  const double totalMs = msSince(started);
  // done is set only after every teacher has joined, so the poller covers the whole load period;
  // totalMs is taken before the poller stops.
  done = true;
  poller.join();

  // Reading failures without the lock is fine because all writers have joined.
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(statusAnswers.load(), 0);
  EXPECT_EQ(statusFailures.load(), 0);
  // Each teacher's two batches hold the last push under each label.
  auto pool = json::parse(readFileText(server.poolFile()));
  ASSERT_TRUE(pool.ok());
  // 30 teachers × 2 labels × 40 rows = 2400 records.
  EXPECT_EQ((*pool)["records"]["fitness"].size(),
            static_cast<size_t>(kTeachers * 2 * kRowsPerPush));
  // The idle connections did not stop the server from taking new ones.
  EXPECT_EQ(request(port, "GET", "/share/status").status, 200);
  for (int fd : idle) ::close(fd);

  std::sort(latencies.begin(), latencies.end());
  // The index is p × (n − 1), truncated. With 360 samples, p99 gives 0.99 × 359 = 355.41, so index
  // 355, and p50 gives index 179.
  auto pct = [&](double p) { return latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
  std::cout << "[ load     ] " << kTeachers << " teachers x " << kRounds << " rounds (push "
            << kRowsPerPush << " rows + pull), " << kIdleConnections
            << " idle connections: " << latencies.size() << " requests in " << totalMs << " ms ("
            << latencies.size() * 1000.0 / totalMs << "/s); latency p50 " << pct(0.5) << " ms, p99 "
            << pct(0.99) << " ms, max " << latencies.back() << " ms; /share/status answered "
            << statusAnswers.load() << " times, slowest " << statusWorstMs << " ms\n";
}

}  // namespace
