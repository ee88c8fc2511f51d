// The file contract of env.h, held by the system's Env in a temporary
// directory and by MemEnv alike, so the in-memory files that tests and
// fuzzers rely on behave like the real ones; then MemEnv's injected failures.
#include "platform/mem_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using platform::Env;
using platform::FileState;
using platform::MemEnv;
using Op = MemEnv::Op;

// What an operation came to, as text both Envs must agree on.
std::string outcome(const Status& st) {
  // Each status kind maps to one fixed word, so a case's expected text is the same for the system
  // Env and for MemEnv; "?" is returned only for a kind value outside the five listed.
  switch (st.kind()) {
    case Status::Kind::kOK:
      return "ok";
    case Status::Kind::kNotFound:
      return "NotFound";
    case Status::Kind::kExists:
      return "Exists";
    case Status::Kind::kBusy:
      return "Busy";
    case Status::Kind::kError:
      return "Error";
  }
  return "?";
}
std::string outcome(const Result<std::string>& r) {
  // A successful read shows as "=" followed by the bytes, so a file holding "old" reads "=old" and
  // an empty file reads "=" alone; a failed read shows its status word instead.
  return r.ok() ? "=" + *r : outcome(r.status());
}
std::string outcome(FileState s) {
  // Anything that is neither present nor missing reads "unknown", as the "file states" case
  // expects for a path under a plain file.
  return s == FileState::kPresent ? "present" : s == FileState::kMissing ? "missing" : "unknown";
}
std::string outcome(const Result<std::vector<std::string>>& r) {
  if (!r.ok()) return outcome(r.status());
  // The names are copied so that they can be sorted, because the order of a listing is not part of
  // the contract and the two Envs may differ in it.
  std::vector<std::string> names = *r;
  std::sort(names.begin(), names.end());
  std::string out;
  // Sorted names are joined by single spaces inside brackets, so an empty directory lists as "[]".
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return "[" + out + "]";
}

// The outcomes of steps taken in order (the elements of a braced list are
// evaluated in order; the operands of + are not).
std::string join(std::initializer_list<std::string> steps) {
  std::string out;
  // Steps are separated by one space, so an outcome that is itself empty or spaced (a file read as
  // "=") still shows where it falls in the expected text.
  for (const std::string& s : steps) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Every case starts from the same tree under the root: a file "a" ("old"),
// a directory "d" holding a file "f" ("in d").
struct Tree {
  // The tree holds the Env by reference, so the Env must outlive every use of the tree; at() joins
  // with "/", so case names are relative to the root.
  Env& env;
  std::string root;
  std::string at(const std::string& name) const { return root + "/" + name; }
};

struct Case {
  const char* what;
  // The run returns the joined outcomes of its steps, and the test compares that string with the
  // expected one.
  std::function<std::string(const Tree&)> run;
  std::string want;
};

// Each case runs against a freshly built tree, once on the system Env and once on MemEnv, so no
// case depends on what another case changed.
const Case kCases[] = {
    {"a new file is private and readable at once",
     [](const Tree& t) {
       return join(
           {outcome(t.env.writeNewFile(t.at("n"), "new")), outcome(t.env.readFile(t.at("n")))});
     },
     "ok =new"},
    {"a new file from pieces holds them in order, empty ones and all",
     [](const Tree& t) {
       // More pieces than one system call takes, so the writes go in rounds.
       std::vector<std::string_view> pieces;
       // The pieces cycle through "", "ab" and "c": 1000 of each kind, giving 1000 copies of
       // "abc", or 3000 bytes.
       for (int i = 0; i < 3000; ++i) pieces.push_back(i % 3 == 0 ? "" : i % 3 == 1 ? "ab" : "c");
       std::string want;
       for (std::string_view p : pieces) want.append(p);
       std::string made = outcome(t.env.writeNewFile(t.at("n"), pieces));
       auto got = t.env.readFile(t.at("n"));
       // The comparison stands in for the 3000 bytes in the expected text; an empty span of pieces
       // must still create a file that reads back as "=".
       return join({made, got.ok() && *got == want ? "same" : "differs",
                    outcome(t.env.writeNewFile(t.at("e"), std::span<const std::string_view>())),
                    outcome(t.env.readFile(t.at("e")))});
     },
     "ok same ok ="},
    {"a taken name is Exists and keeps its bytes",
     [](const Tree& t) {
       // Writing to the taken name "a" must fail as Exists and leave the original "old" in place.
       return join(
           {outcome(t.env.writeNewFile(t.at("a"), "x")), outcome(t.env.readFile(t.at("a")))});
     },
     "Exists =old"},
    {"a new file in a missing directory is NotFound",
     [](const Tree& t) { return outcome(t.env.writeNewFile(t.at("no/n"), "x")); }, "NotFound"},
    {"a new file under a file is an error",
     [](const Tree& t) { return outcome(t.env.writeNewFile(t.at("a/n"), "x")); }, "Error"},
    {"a new file in place of a directory is Exists",
     [](const Tree& t) { return outcome(t.env.writeNewFile(t.at("d"), "x")); }, "Exists"},
    {"replace puts the new bytes in place and the old name goes",
     [](const Tree& t) {
       return join({outcome(t.env.writeNewFile(t.at("n"), "new")),
                    outcome(t.env.replaceFile(t.at("n"), t.at("a"))),
                    outcome(t.env.readFile(t.at("a"))), outcome(t.env.fileState(t.at("n")))});
     },
     "ok ok =new missing"},
    {"replace to a new name in another directory",
     [](const Tree& t) {
       // After "a" moves into d, the root listing shows only d, so the source name is gone.
       return join({outcome(t.env.replaceFile(t.at("a"), t.at("d/a"))),
                    outcome(t.env.readFile(t.at("d/a"))), outcome(t.env.listDir(t.root))});
     },
     "ok =old [d]"},
    {"replace from a missing file is NotFound",
     [](const Tree& t) { return outcome(t.env.replaceFile(t.at("none"), t.at("a"))); }, "NotFound"},
    {"replace into a missing directory is NotFound and keeps the file",
     [](const Tree& t) {
       // A failed replace must leave the source file readable with its old bytes.
       return join({outcome(t.env.replaceFile(t.at("a"), t.at("no/a"))),
                    outcome(t.env.readFile(t.at("a")))});
     },
     "NotFound =old"},
    {"replace over a directory is an error",
     [](const Tree& t) { return outcome(t.env.replaceFile(t.at("a"), t.at("d"))); }, "Error"},
    {"append creates, then adds at the end",
     [](const Tree& t) {
       // The first append creates "log" and the second adds to it; the third appends to the
       // existing "a", giving "old+".
       return join({outcome(t.env.appendFile(t.at("log"), "1\n")),
                    outcome(t.env.appendFile(t.at("log"), "2\n")),
                    outcome(t.env.appendFile(t.at("a"), "+")), outcome(t.env.readFile(t.at("log"))),
                    outcome(t.env.readFile(t.at("a")))});
     },
     "ok ok ok =1\n2\n =old+"},
    {"append in a missing directory is NotFound",
     [](const Tree& t) { return outcome(t.env.appendFile(t.at("no/log"), "x")); }, "NotFound"},
    {"reading what is not there",
     [](const Tree& t) {
       // A missing name or a missing parent is NotFound; a path under a file, or reading a
       // directory as a file, is an Error.
       return join({outcome(t.env.readFile(t.at("none"))), outcome(t.env.readFile(t.at("no/none"))),
                    outcome(t.env.readFile(t.at("a/b"))), outcome(t.env.readFile(t.at("d")))});
     },
     "NotFound NotFound Error Error"},
    {"file states",
     [](const Tree& t) {
       // A directory counts as present; a name under a file cannot be judged and reads "unknown".
       return join({outcome(t.env.fileState(t.at("a"))), outcome(t.env.fileState(t.at("d"))),
                    outcome(t.env.fileState(t.at("none"))),
                    outcome(t.env.fileState(t.at("no/none"))),
                    outcome(t.env.fileState(t.at("a/b")))});
     },
     "present present missing missing unknown"},
    {"remove a file, then again",
     [](const Tree& t) {
       // A second removal of the same file is NotFound, and d is then an empty listing.
       return join({outcome(t.env.removeFile(t.at("d/f"))), outcome(t.env.removeFile(t.at("d/f"))),
                    outcome(t.env.listDir(t.at("d")))});
     },
     "ok NotFound []"},
    {"remove refuses a directory",
     [](const Tree& t) { return outcome(t.env.removeFile(t.at("d"))); }, "Error"},
    {"create directories with parents, twice",
     [](const Tree& t) {
       // createDirs makes missing parents, accepts a trailing slash and succeeds on a directory
       // that already exists.
       return join({outcome(t.env.createDirs(t.at("x/y/z"))),
                    outcome(t.env.createDirs(t.at("x/y/z/"))), outcome(t.env.createDirs(t.at("d"))),
                    outcome(t.env.listDir(t.at("x/y"))),
                    outcome(t.env.writeNewFile(t.at("x/y/z/n"), "x"))});
     },
     "ok ok ok [z] ok"},
    {"create directories through a file is an error",
     [](const Tree& t) {
       // A file standing in the way is an Error, whether it is the target itself or one of its
       // parents.
       return join({outcome(t.env.createDirs(t.at("a"))), outcome(t.env.createDirs(t.at("a/x")))});
     },
     "Error Error"},
    {"list names files and directories, not deeper ones",
     [](const Tree& t) {
       // Dot-names and non-ASCII names must both be listed, and a trailing slash on the directory
       // gives the same listing.
       return join({outcome(t.env.writeNewFile(t.at(".tmp-1"), "")),
                    outcome(t.env.writeNewFile(t.at("松果.json"), "")),
                    outcome(t.env.listDir(t.root)), outcome(t.env.listDir(t.root + "/"))});
     },
     "ok ok [.tmp-1 a d 松果.json] [.tmp-1 a d 松果.json]"},
    {"list what is not a directory",
     [](const Tree& t) {
       return join({outcome(t.env.listDir(t.at("none"))), outcome(t.env.listDir(t.at("a")))});
     },
     "NotFound Error"},
    {"one lock holder at a time; the lock file stays",
     [](const Tree& t) {
       // The lock is held through this result; a second attempt on the same path is Busy, while a
       // lock file in another directory is independent.
       auto first = t.env.lockFile(t.at("LOCK"));
       std::string held =
           join({outcome(first.status()), outcome(t.env.lockFile(t.at("LOCK")).status()),
                 outcome(t.env.lockFile(t.at("d/LOCK")).status())});
       // Resetting the held pointer releases the lock; locking again then succeeds, and the lock
       // file stays behind as present.
       first->reset();
       return join({held, outcome(t.env.lockFile(t.at("LOCK")).status()),
                    outcome(t.env.fileState(t.at("LOCK")))});
     },
     "ok Busy ok ok present"},
    {"a lock in a missing directory is NotFound",
     [](const Tree& t) { return outcome(t.env.lockFile(t.at("no/LOCK")).status()); }, "NotFound"},
    {"reads at an offset are short only at the end",
     [](const Tree& t) {
       // d/f holds "in d", which is 4 bytes; with a 3-byte buffer, offset 0 reads "in ", offset 3
       // reads the short "d", and offsets 5 and 9 read nothing rather than failing, which yields
       // "4 in  d   NotFound".
       auto f = t.env.openForReading(t.at("d/f"));
       if (!f.ok()) return outcome(f.status());
       std::string out = std::to_string((*f)->size());
       for (uint64_t offset : {0, 3, 5, 9}) {
         char buf[3];
         auto n = (*f)->read(offset, buf, sizeof buf);
         out += " " + (n.ok() ? std::string(buf, *n) : outcome(n.status()));
       }
       return out + " " + outcome(t.env.openForReading(t.at("none")).status());
     },
     "4 in  d   NotFound"},
};

// The parameter chooses MemEnv when true and the system Env when false.
class EnvContract : public ::testing::TestWithParam<bool> {
 protected:
  bool memory() const { return GetParam(); }
};

TEST_P(EnvContract, EveryCaseAsOnDisk) {
  for (const Case& c : kCases) {
    TempDir tmp;
    MemEnv mem;
    // The memory root is an arbitrary absolute path; createDirs builds its parents, as it does on
    // disk inside the temporary directory.
    Env& env = memory() ? static_cast<Env&>(mem) : *Env::Default();
    const std::string root = memory() ? "/mem/root" : tmp.path();
    ASSERT_TRUE(env.createDirs(root + "/d").ok());
    ASSERT_TRUE(env.writeNewFile(root + "/a", "old").ok());
    ASSERT_TRUE(env.writeNewFile(root + "/d/f", "in d").ok());
    EXPECT_EQ(c.run(Tree{env, root}), c.want) << c.what;
  }
}

TEST_P(EnvContract, MessagesNameTheOperationAndThePath) {
  TempDir tmp;
  MemEnv mem;
  Env& env = memory() ? static_cast<Env&>(mem) : *Env::Default();
  const std::string root = memory() ? "/mem/root" : tmp.path();
  ASSERT_TRUE(env.createDirs(root).ok());
  const std::string none = root + "/none";
  // Every failure on a missing path must carry that path and a ": " separator in its message;
  // nothing else about the format is fixed.
  for (const Status& st : {env.readFile(none).status(), env.removeFile(none),
                           env.listDir(none).status(), env.replaceFile(none, root + "/x")}) {
    EXPECT_NE(st.message().find(none), std::string::npos) << st.message();
    EXPECT_NE(st.message().find(": "), std::string::npos) << st.message();
  }
}

// Instantiations are named System and Memory after the parameter.
INSTANTIATE_TEST_SUITE_P(SystemAndMemory, EnvContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Memory" : "System"; });

// A tree with an old file and a new one beside it, as a save leaves them
// just before the replacement.
struct Saved {
  // The fixture's writeNewFile is one write call, which the call-count test relies on.
  MemEnv env;
  Saved() {
    EXPECT_TRUE(env.createDirs("/p").ok());
    EXPECT_TRUE(env.writeNewFile("/p/pool.json", "old").ok());
  }
};

TEST(MemEnv, FailedStepsChangeNothing) {
  struct FailCase {
    Op op;
    std::function<Status(MemEnv&)> run;
  } cases[] = {
      {Op::kWrite, [](MemEnv& e) { return e.writeNewFile("/p/n", "x"); }},
      {Op::kSync, [](MemEnv& e) { return e.writeNewFile("/p/n", "x"); }},
      {Op::kReplace, [](MemEnv& e) { return e.replaceFile("/p/t", "/p/pool.json"); }},
      {Op::kAppend, [](MemEnv& e) { return e.appendFile("/p/pool.json", "x"); }},
      {Op::kRemove, [](MemEnv& e) { return e.removeFile("/p/t"); }},
      {Op::kCreateDirs, [](MemEnv& e) { return e.createDirs("/p/q/r"); }},
      {Op::kLock, [](MemEnv& e) { return e.lockFile("/p/LOCK").status(); }},
  };
  for (const FailCase& c : cases) {
    Saved s;
    // "/p/t" is written before failures are switched on, so that replace and remove have a source.
    ASSERT_TRUE(s.env.writeNewFile("/p/t", "new").ok());
    // While the op is set to fail, each of its calls fails; the sync case also uses writeNewFile,
    // so a failed sync must leave no "/p/n" behind.
    s.env.failAll(c.op, true);
    Status st = c.run(s.env);
    EXPECT_FALSE(st.ok()) << static_cast<int>(c.op);
    EXPECT_NE(st.message().find("injected failure"), std::string::npos) << st.message();
    // The file list, the old contents and the missing "/p/q" show that the failed step left
    // nothing half done; the fresh fixture makes the failure count exactly 1.
    EXPECT_EQ(s.env.allFiles(), (std::vector<std::string>{"/p/pool.json", "/p/t"}));
    EXPECT_EQ(s.env.contents("/p/pool.json"), "old");
    EXPECT_EQ(s.env.fileState("/p/q"), FileState::kMissing);
    EXPECT_EQ(s.env.injectedFailures(), 1);
    s.env.failAll(c.op, false);
    // Once failing is off, the same call succeeds, which also shows that the failed attempt left
    // nothing in its way.
    EXPECT_TRUE(c.run(s.env).ok()) << static_cast<int>(c.op);
  }
}

TEST(MemEnv, FailsTheNthCallOnceAndCountsCalls) {
  Saved s;
  ASSERT_TRUE(s.env.appendFile("/p/log", "0").ok());
  // Counting starts at this call, so the third append after it, the one carrying '3', fails once;
  // calls() still counts all 6 appends, including the failed one and the earlier "0".
  s.env.failNth(Op::kAppend, 3);
  std::string results;
  // The view is one character long and points at the loop's char.
  for (char c : std::string("12345")) results += s.env.appendFile("/p/log", {&c, 1}).ok() ? c : '-';
  EXPECT_EQ(results, "12-45");
  EXPECT_EQ(s.env.contents("/p/log"), "01245");
  EXPECT_EQ(s.env.calls(Op::kAppend), 6);
  EXPECT_EQ(s.env.calls(Op::kWrite), 1);  // the pool.json of the fixture

  // Refusals the contract makes (a taken name) are not steps and do not
  // move the count.
  s.env.failNth(Op::kWrite, 1);
  // The Exists refusal is not counted, so the next write, to "/p/n", is the first step and fails,
  // and the one after it succeeds.
  EXPECT_TRUE(s.env.writeNewFile("/p/pool.json", "x").isExists());
  EXPECT_FALSE(s.env.writeNewFile("/p/n", "x").ok());
  EXPECT_TRUE(s.env.writeNewFile("/p/n", "x").ok());
  s.env.failNth(Op::kWrite, 1);
  // An nth value of 0 cancels the pending rule, so the write to "/p/m" succeeds.
  s.env.failNth(Op::kWrite, 0);  // cancelled
  EXPECT_TRUE(s.env.writeNewFile("/p/m", "x").ok());
}

TEST(MemEnv, PredicatePicksStepsAndClearForgetsEveryRule) {
  Saved s;
  std::vector<std::string> asked;
  // The predicate is asked with each step's path, and with both paths joined by a space for a
  // replace; writeNewFile asks it twice.
  s.env.setFailWhen([&](Op op, const std::string& path) {
    asked.push_back(path);
    return op == Op::kReplace;
  });
  s.env.failAll(Op::kAppend, true);
  ASSERT_TRUE(s.env.writeNewFile("/p/t", "new").ok());
  EXPECT_FALSE(s.env.replaceFile("/p/t", "/p/pool.json").ok());
  EXPECT_FALSE(s.env.appendFile("/p/a", "x").ok());
  // The append does not appear here: a failAll rule failed it without consulting the predicate.
  EXPECT_EQ(asked, (std::vector<std::string>{"/p/t", "/p/t", "/p/t /p/pool.json"}));
  s.env.clearFailures();
  EXPECT_TRUE(s.env.replaceFile("/p/t", "/p/pool.json").ok());
  EXPECT_TRUE(s.env.appendFile("/p/a", "x").ok());
  EXPECT_EQ(s.env.contents("/p/pool.json"), "new");
  // clearFailures dropped both the predicate and the failAll rule but kept the count of failures
  // already injected.
  EXPECT_EQ(s.env.injectedFailures(), 2);
}

TEST(MemEnv, ReadersKeepWhatTheyOpenedAndLocksOutliveTheEnv) {
  std::unique_ptr<platform::FileLock> lock;
  {
    MemEnv env;
    ASSERT_TRUE(env.writeNewFile("/f", "before").ok());
    auto f = env.openForReading("/f");
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(env.appendFile("/f", " and after").ok());
    char buf[32];
    auto n = (*f)->read(0, buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    // A reader opened before the append keeps seeing only the bytes it opened.
    EXPECT_EQ(std::string(buf, *n), "before");
    auto held = env.lockFile("/LOCK");
    ASSERT_TRUE(held.ok());
    lock = std::move(*held);
  }
  // The lock was moved out of the scope, so it is released after its MemEnv has been destroyed.
  lock.reset();  // the env is gone; releasing must not touch it
}

TEST(MemEnv, AppendsFromManyThreadsStayWhole) {
  MemEnv env;
  const std::string line(100, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(env.appendFile("/log", line + "\n").ok());
    });
  for (std::thread& t : threads) t.join();
  const std::string all = *env.contents("/log");
  // Four threads each make 200 appends of 101 bytes, 80800 bytes in all; the size check catches
  // lost appends, and the character check catches foreign bytes.
  EXPECT_EQ(all.size(), 800 * (line.size() + 1));
  EXPECT_EQ(all.find_first_not_of("x\n"), std::string::npos);
}

}  // namespace
