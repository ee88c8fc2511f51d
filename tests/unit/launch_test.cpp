/*
 * Tests launch handling. It covers the command-line grammar and its messages, the ticket lifetime
 * setting, reading setup values as one JSON object from a pipe (including objects split across two
 * writes), building the first pool record from those values, and the interactive setup dialogue
 * run on string streams. Passwords are compared through hashPass with the record's own salt, since
 * only hashes are stored.
 */
#include "app/launch.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "store/util.h"

namespace {

// An option value comes after "=" or as the next argument, and that argument is taken even when it
// looks like an option. The last repeat wins. --init-stdin takes no value. A lone positional
// argument is the port, 1 to 65535 with an optional plus sign. Non-numbers and overflows get the
// usage text, and a second positional argument is refused. An unknown option with no "=" is
// reported as lacking a value, not as unknown.
TEST(LaunchArgs, Grammar) {
  struct Case {
    std::vector<std::string> args;
    std::string error = {};  // empty when parsing succeeds
    int port = 8946;
    std::string school = {};
    std::string schoolKey = {};
    bool present = false;
    bool initStdin = false;
  };
  const std::string usage = "用法：fieldhub [端口]（默认 8946）";
  const std::string range = "端口需在 1-65535（默认 8946）";
  const Case cases[] = {
      {{}, "", 8946},
      {{"--school=阳光小学", "--school-key=s1", "8000"}, "", 8000, "阳光小学", "s1", true},
      {{"--school", "--school-key"}, "", 8946, "--school-key", "", true},
      {{"--school="}, "", 8946, "", "", true},
      {{"--school", "a", "--school", "b"}, "", 8946, "b", "", true},
      {{"--init-stdin"}, "", 8946, "", "", true, true},
      {{"--school"}, "参数 --school 缺少值"},
      {{"--init-stdin=1"},
       "未知参数：--init-stdin（支持：--school --school-key --admin-name --init-stdin）"},
      {{"--port=1"}, "未知参数：--port（支持：--school --school-key --admin-name --init-stdin）"},
      {{"--bogus"}, "参数 --bogus 缺少值"},
      {{"abc"}, usage},
      {{"8a"}, usage},
      {{"-x"}, usage},
      {{"99999999999999999999"}, usage},
      {{"-5"}, range},
      {{"0"}, range},
      {{"65536"}, range},
      {{"1"}, "", 1},
      {{"+65535"}, "", 65535},
      {{"8000", "9000"}, "多余的位置参数：9000（用法：fieldhub [端口]）"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto r = parseLaunchArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->school, c.school);
    EXPECT_EQ(r->schoolKey, c.schoolKey);
    EXPECT_EQ(r->present, c.present);
    EXPECT_EQ(r->initStdin, c.initStdin);
  }
}

// --help or --version ends parsing, so later arguments such as --bogus are never checked.
// Whichever comes first is the one set.
TEST(LaunchArgs, HelpAndVersionEndParsing) {
  struct Case {
    std::vector<std::string> args;
    bool help, version;
    std::string school = {};
  };
  const Case cases[] = {
      {{"--help"}, true, false},
      {{"8000", "--version", "--bogus"}, false, true},
      {{"--help", "--version"}, true, false},
      {{"--school", "--help"}, false, false, "--help"},  // consumed as the value
  };
  for (const Case& c : cases) {
    auto r = parseLaunchArgs(c.args);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->help, c.help);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->school, c.school);
  }
  auto withValue = parseLaunchArgs({"--help=1"});
  ASSERT_FALSE(withValue.ok());
  EXPECT_EQ(withValue.message(),
            "未知参数：--help（支持：--school --school-key --admin-name --init-stdin）");
}

// Only a plain positive decimal counts. Anything else, including blanks around the digits, falls
// back to 8 hours. A huge count is accepted rather than capped, as the 200-year check shows.
TEST(LaunchArgs, TicketLifetime) {
  using std::chrono::seconds;
  EXPECT_EQ(ticketTTL("3600"), seconds(3600));
  EXPECT_EQ(ticketTTL("+60"), seconds(60));
  for (const char* bad : {"", "0", "-5", "1h", " 3600", "3600 ", "abc"})
    EXPECT_EQ(ticketTTL(bad), std::chrono::hours(8)) << bad;
  EXPECT_GT(ticketTTL("99999999999999"), std::chrono::hours(24 * 365 * 200));
}

// Writes all of text and closes the write end before reading, so the reader meets end of input
// right after text. Because nothing reads while writing, text must fit in the pipe buffer.
Status readFromText(launchFlags& f, const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  Status st = readInitStdin(f, fds[0]);
  ::close(fds[0]);
  return st;
}

// Every field is replaced from the object. Fields absent from it become empty even when an option
// had set them. Keys match regardless of case ("SchoolKey"), and text after the object is ignored.
TEST(InitStdin, ValuesReplaceOptions) {
  launchFlags f;
  f.school = "from option";
  f.adminName = "组长";
  ASSERT_TRUE(
      readFromText(f, R"({"SchoolKey":"k1","adminPass":"secret","joinPass":"join"} trailing)")
          .ok());
  EXPECT_EQ(f.school, "");  // absent from the object: the option's value is gone
  EXPECT_EQ(f.schoolKey, "k1");
  EXPECT_EQ(f.adminName, "");
  EXPECT_EQ(f.adminPass, "secret");

  launchFlags g;
  g.school = "x";
  // A JSON null is accepted and empties the fields just as an empty object does.
  EXPECT_TRUE(readFromText(g, "null").ok());
  EXPECT_EQ(g.school, "");
}

TEST(InitStdin, Refusals) {
  // These inputs all give the same message: empty input, an array, a string, a wrong value type,
  // an unfinished object, and a 5000-character value.
  for (const std::string& bad :
       {std::string(), std::string("[1]"), std::string("\"x\""), std::string("{\"school\":5}"),
        std::string("{\"school\":"), "{\"school\":\"" + std::string(5000, 'a') + "\"}"}) {
    launchFlags f;
    Status st = readFromText(f, bad);
    ASSERT_FALSE(st.ok()) << bad.substr(0, 40);
    EXPECT_EQ(st.message(), "安全初始化参数读取失败");
  }
}

// Writes `text` into a pipe read by readInitStdin in two pieces cut at `cut`;
// the second piece goes in only after the reader has taken the first, so the
// reader sees exactly that cut. The pipe is never closed before the reader
// answers: a launching program need not close standard input.
Status readInTwoPieces(launchFlags& f, const std::string& text, size_t cut) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The reader runs on its own thread because it blocks on the pipe while pieces are written.
  auto reader = std::async(std::launch::async, [&] { return readInitStdin(f, fds[0]); });
  auto answered = [&] {
    return reader.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  };
  auto writeDrained = [&](std::string_view piece) {
    EXPECT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    // Polls in 1 ms steps for up to about 10 s. It stops once FIONREAD shows the pipe empty,
    // meaning the reader took the piece, or once the reader has answered.
    for (int waited = 0; waited < 10000 && !answered(); ++waited) {
      int unread = 0;
      ::ioctl(fds[0], FIONREAD, &unread);
      if (unread == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  writeDrained(std::string_view(text).substr(0, cut));
  // When the first piece already completed the object, the rest is not written. For example, a cut
  // at text.size() leaves an empty second piece.
  if (!answered()) writeDrained(std::string_view(text).substr(cut));
  if (reader.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(fds[1]);  // unblocks a reader that wrongly waits for the end of input
    reader.wait();
    ::close(fds[0]);
    return Status::Error("still waiting after the whole object arrived");
  }
  Status st = reader.get();
  ::close(fds[1]);
  ::close(fds[0]);
  return st;
}

TEST(InitStdin, ObjectCutAnywhereIsReadWhole) {
  // Unknown members are ignored, so the object can carry a literal and a
  // number to cut inside.
  const std::string text =
      R"({"school":"阳光小学","schoolKey":"k\u002d1","adminName":"王组长",)"
      R"("extra":true,"version":12.5e1,"adminPass":"admin-pass","joinPass":"join-pass"})";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    launchFlags f;
    Status st = readInTwoPieces(f, text, cut);
    ASSERT_TRUE(st.ok()) << "cut at " << cut << " after: " << text.substr(0, cut) << ": "
                         << st.message();
    EXPECT_EQ(f.school, "阳光小学");
    EXPECT_EQ(f.schoolKey, "k-1");
    EXPECT_EQ(f.adminName, "王组长");
    EXPECT_EQ(f.adminPass, "admin-pass");
    EXPECT_EQ(f.joinPass, "join-pass");
  }
}

TEST(InitStdin, BrokenPieceIsRefusedWithoutWaitingForMore) {
  // Each input goes wrong before its end. The reader must answer within 10 s while the write end
  // is still open, so it cannot be waiting for end of input.
  for (const std::string& bad :
       {std::string(R"({"school":x)"), std::string(R"({"school" "x")"), std::string(R"({"a":tru )"),
        std::string(R"({"a":"\u00G)"), std::string(R"({"a":1.x)")}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    launchFlags f;
    auto reader = std::async(std::launch::async, [&] { return readInitStdin(f, fds[0]); });
    bool answered = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::close(fds[1]);
    Status st = reader.get();
    ::close(fds[0]);
    EXPECT_TRUE(answered) << bad << " kept the reader waiting";
    EXPECT_EQ(st.message(), "安全初始化参数读取失败") << bad;
  }
}

// The school name is trimmed and then cut to 40 characters, so 45 's' keep 40. An empty admin name
// becomes the default. The four-character Chinese password passes the length check, so length is
// counted in characters, not bytes.
TEST(InitPoolFromFlags, CleansAndChecksInOrder) {
  launchFlags f;
  f.school = "  " + std::string(45, 's') + " ";
  f.schoolKey = "k";
  f.adminPass = "四个汉字";
  f.joinPass = "join";
  auto p = initPoolFromFlags(f);
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->SchoolName, std::string(40, 's'));
  EXPECT_EQ(p->AdminName, "教研组长");
  EXPECT_EQ(p->AdminPass, hashPass(p->Salt, "四个汉字"));

  struct Case {
    std::string school, key, admin, join, error;
  };
  // The checks run in order (school, key, admin password, join password), and each case fails only
  // the next one.
  const Case cases[] = {
      {" ", "", "", "", "学校名不能为空（--school）"},
      {"s", " ", "", "", "学校标识不能为空（--school-key）"},
      {"s", "k", "三个字", "join", "管理口令至少 4 位"},
      {"s", "k", "adminpw", "abc", "成员入网口令至少 4 位"},
  };
  for (const Case& c : cases) {
    launchFlags g;
    g.school = c.school;
    g.schoolKey = c.key;
    g.adminPass = c.admin;
    g.joinPass = c.join;
    auto r = initPoolFromFlags(g);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.error);
  }
}

TEST(SetupInteractive, AsksAgainUntilAnswersAreUsable) {
  // Answers in order: a blank school (asked again), the school, a key with a space (refused), a
  // key with blanks around it (trimmed), a blank leader (default), a password that is too short, a
  // password with a space, a good password, a join password that is too short, and a good join
  // password. The false argument means each password is typed once.
  std::istringstream in(
      "\n阳光小学\nyg school\n school-1 \n\n三个字\njoin 1234\n四个汉字\nabc\njoin\n");
  std::ostringstream out;
  auto p = setupInteractive(in, out, false);
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->SchoolName, "阳光小学");
  EXPECT_EQ(p->SchoolKey, "school-1");
  EXPECT_EQ(p->AdminName, "教研组长");
  EXPECT_EQ(p->AdminPass, hashPass(p->Salt, "四个汉字"));
  EXPECT_EQ(p->JoinPass, hashPass(p->Salt, "join"));
  const std::string text = out.str();
  EXPECT_EQ(
      text.rfind(std::string(52, '=') + "\n首次使用同校共享数据池——请完成初始化（只此一次）\n", 0),
      0u);
  EXPECT_NE(text.find("学校名不能为空，请重新输入: "), std::string::npos);
  EXPECT_NE(text.find("学校标识中间不能有空格，请重新输入\n学校标识 school_key"),
            std::string::npos);
  EXPECT_NE(text.find("管理口令至少 4 位，请重输\n"), std::string::npos);
  EXPECT_NE(text.find("管理口令不能含空格，请重输\n管理口令（"), std::string::npos);
  EXPECT_NE(text.find("入网口令至少 4 位，请重输\n"), std::string::npos);
  EXPECT_EQ(text.find("1234"), std::string::npos);  // a refused password is never shown
}

// Prompts end without a newline and answers are not echoed. The whole output is therefore the
// framed banner followed by five prompts run together.
TEST(SetupInteractive, PipedAnswersKeepThePromptSequence) {
  std::istringstream in("阳光小学\nschool-1\n王组长\nadmin-pass\njoin-pass\n");
  std::ostringstream out;
  ASSERT_TRUE(setupInteractive(in, out, false).ok());
  const std::string rule(52, '=');
  EXPECT_EQ(out.str(), rule + "\n首次使用同校共享数据池——请完成初始化（只此一次）\n" + rule +
                           "\n学校名（如：阳光小学）: "
                           "学校标识 school_key（组长在工作台登录统一账号后可取到 school_id "
                           "原样填入；取不到就与同组老师约定一个相同字符串）: "
                           "组长姓名（回车默认「教研组长」）: "
                           "管理口令（组长专用，≥4 位，用于关闭共享/移出成员/重置口令）: "
                           "成员入网口令（发给校内老师，≥4 位）: ");
}

TEST(SetupInteractive, TerminalPasswordsAreTypedTwice) {
  struct Case {
    std::string passwordLines;  // after school, key and leader
    std::string adminPass, joinPass;
    int mismatches;
  };
  const Case cases[] = {
      {"admin-1\nadmin-1\njoin-1\njoin-1\n", "admin-1", "join-1", 0},
      // A mismatch asks for both entries again.
      {"admin-1\nadmin-2\nadmin-3\nadmin-3\njoin-1\njoin-1\n", "admin-3", "join-1", 1},
      // A confirmation with a space is asked again before it is compared.
      {"admin-1\nadmin-1\njoin-1\njoin 1\njoin-2\njoin-3\njoin-3\n", "admin-1", "join-3", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passwordLines);
    // The empty third line accepts the default leader, so the lines that follow are password
    // entries only.
    std::istringstream in("阳光小学\nschool-1\n\n" + c.passwordLines);
    std::ostringstream out;
    auto p = setupInteractive(in, out, true);
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_EQ(p->AdminPass, hashPass(p->Salt, c.adminPass));
    EXPECT_EQ(p->JoinPass, hashPass(p->Salt, c.joinPass));
    const std::string text = out.str();
    int mismatches = 0;
    // Counts every mismatch notice, moving one byte past each hit before searching again.
    for (size_t at = 0; (at = text.find("不一致，请重输\n", at)) != std::string::npos; ++at)
      ++mismatches;
    EXPECT_EQ(mismatches, c.mismatches);
    EXPECT_NE(text.find("请再输入一次管理口令: "), std::string::npos);
    EXPECT_NE(text.find("请再输入一次入网口令: "), std::string::npos);
  }
}

TEST(SetupInteractive, EndedInputFailsInsteadOfSpinning) {
  // Input ends after the school name and two blank lines. Setup must return an error instead of
  // asking forever on a stream that has ended.
  std::istringstream in("阳光小学\n\n\n");
  std::ostringstream out;
  auto p = setupInteractive(in, out, false);
  EXPECT_FALSE(p.ok());
}

}  // namespace
