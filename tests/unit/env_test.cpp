// The system's Env: the kinds of errors callers decide on, directory
// listing and removal, reads at an offset, and the exclusive lock, which must
// hold against this process and others.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/env.h"
#include "test_util.h"

namespace {

// Every test uses the process-wide default Env, which is not owned here.
platform::Env& env() {
  return *platform::Env::Default();
}

// Runs `body` in a forked child and returns its exit status.
template <class Body>
int inChild(Body body) {
  // The child leaves through _exit, so the test harness state it inherited never runs its teardown
  // there. A child killed by a signal yields -1.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool childCanLock(const std::string& path) {
  // The attempt runs in another process, so it tests exclusion across processes rather than within
  // this one.
  return inChild([&] { return env().lockFile(path).ok() ? 0 : 1; }) == 0;
}

TEST(Env, ErrorKindsForMissingAndTakenNames) {
  TempDir dir;
  ASSERT_TRUE(env().writeNewFile(dir.file("a"), "old").ok());

  // A new-file write onto an existing name fails as exists and keeps the old contents.
  Status taken = env().writeNewFile(dir.file("a"), "new");
  EXPECT_TRUE(taken.isExists()) << taken.message();
  EXPECT_EQ(*env().readFile(dir.file("a")), "old");

  // Every operation on a missing path reports not-found and names that path in its message, even
  // when the path runs through a missing directory.
  for (Status st :
       {env().readFile(dir.file("none")).status(), env().removeFile(dir.file("none")),
        env().listDir(dir.file("none")).status(), env().openForReading(dir.file("none")).status(),
        env().readFile(dir.file("none/a")).status()}) {
    EXPECT_TRUE(st.isNotFound()) << st.message();
    EXPECT_NE(st.message().find(dir.file("none")), std::string::npos) << st.message();
  }
  EXPECT_FALSE(env().createDirs(dir.file("a/b")).ok());  // a file on the way
  EXPECT_EQ(env().fileState(dir.file("a")), platform::FileState::kPresent);
  EXPECT_EQ(env().fileState(dir.file("none")), platform::FileState::kMissing);
}

TEST(Env, ListsAndRemovesFiles) {
  TempDir dir;
  ASSERT_TRUE(env().createDirs(dir.file("sub/deeper")).ok());
  ASSERT_TRUE(env().createDirs(dir.file("sub/deeper")).ok());  // already there
  for (const char* name : {"pool.json", ".tmp-1", "松果.json"})
    ASSERT_TRUE(env().writeNewFile(dir.file(name), name).ok());

  // Dot files and subdirectories are listed; the order is not fixed, hence the sort.
  auto names = env().listDir(dir.path());
  ASSERT_TRUE(names.ok()) << names.message();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".tmp-1", "pool.json", "sub", "松果.json"}));

  ASSERT_TRUE(env().removeFile(dir.file(".tmp-1")).ok());
  names = env().listDir(dir.path());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"pool.json", "sub", "松果.json"}));
  // An empty directory lists as an empty vector, not an error.
  EXPECT_EQ(*env().listDir(dir.file("sub/deeper")), std::vector<std::string>{});
}

TEST(Env, ReadsAtAnOffsetAndShortOnlyAtTheEnd) {
  TempDir dir;
  // Two appends build the 10-byte file 0123456789.
  ASSERT_TRUE(env().appendFile(dir.file("f"), "0123").ok());
  ASSERT_TRUE(env().appendFile(dir.file("f"), "456789").ok());
  auto file = env().openForReading(dir.file("f"));
  ASSERT_TRUE(file.ok()) << file.message();
  EXPECT_EQ((*file)->size(), 10u);
  struct Case {
    uint64_t offset;
    size_t n;
    std::string want;
  } cases[] = {{0, 4, "0123"}, {3, 5, "34567"}, {8, 5, "89"}, {10, 3, ""}};
  for (const Case& c : cases) {
    std::string buf(c.n, '\0');
    auto got = (*file)->read(c.offset, buf.data(), c.n);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(buf.substr(0, *got), c.want) << c.offset;
  }
}

TEST(EnvLock, RefusedToThisProcessWhileHeldAndFreeAfter) {
  TempDir dir;
  const std::string path = dir.file("LOCK");
  {
    auto held = env().lockFile(path);
    ASSERT_TRUE(held.ok()) << held.message();
    EXPECT_FALSE(env().lockFile(path).ok());  // this process again
  }
  // Released with the holder.
  EXPECT_TRUE(childCanLock(path));
  // After the child's attempt, this process can take the lock again.
  auto again = env().lockFile(path);
  EXPECT_TRUE(again.ok()) << again.message();
}

TEST(EnvLock, RefusedWhileAnotherProcessHoldsItAndFreedByItsDeath) {
  TempDir dir;
  const std::string path = dir.file("LOCK");
  // ready carries the child's lock result to the parent; done holds the child until the parent has
  // made its own attempt.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[1]);  // so that the parent's close ends the read below
    auto held = env().lockFile(path);
    char c = held.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);  // until the parent has looked
    ::_exit(0);                     // dies holding the lock
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // Refused while the child is alive and holding the lock.
  EXPECT_FALSE(env().lockFile(path).ok());
  ::close(done[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child never released the lock explicitly, so success here shows it was freed by the
  // child's exit.
  auto after = env().lockFile(path);
  EXPECT_TRUE(after.ok()) << after.message();
  // done[1] was closed above, so only the other three ends are left to close.
  for (int fd : {ready[0], ready[1], done[0]}) ::close(fd);
}

}  // namespace
