// What only the Windows half of the platform layer can get wrong: UTF-8 paths
// reaching the system as the same wide names, replacing an existing file,
// error texts, environment values that are set but empty, and the user
// profile as the home folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "platform/env.h"
#include "platform/system.h"
#include "platform/text_windows.h"

namespace {

using platform::win::narrow;
using platform::win::widen;

platform::Env& env() {
  return *platform::Env::Default();
}

class WinTempDir {
 public:
  WinTempDir() {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
    path_ =
        narrow(std::wstring(tmp, n)) + "fieldhub-unit-" + std::to_string(std::random_device{}());
    ::CreateDirectoryW(widen(path_).c_str(), nullptr);
  }
  ~WinTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(widen(path_)), ec);
  }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The names the system itself lists in a folder.
std::vector<std::wstring> wideNames(const std::string& dir) {
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(widen(dir + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") out.push_back(name);
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  return out;
}

TEST(WindowsEnv, ChineseNamesReachTheSystemUnchanged) {
  WinTempDir dir;
  const std::string folder = dir.file("松果同校共享");
  // Both separators, as paths joined inside the program may mix them.
  ASSERT_TRUE(env().createDirs(folder + "/子目录").ok());
  EXPECT_EQ(wideNames(dir.path()), std::vector<std::wstring>{L"松果同校共享"});
  EXPECT_EQ(wideNames(folder), std::vector<std::wstring>{L"子目录"});

  const std::string pool = folder + "\\pool.json";
  ASSERT_TRUE(env().writeNewFile(pool, "{\"school\":\"阳光小学\"}").ok());
  ASSERT_TRUE(env().appendFile(folder + "\\审计.jsonl", "一\n").ok());
  ASSERT_TRUE(env().appendFile(folder + "\\审计.jsonl", "二\n").ok());
  EXPECT_EQ(*env().readFile(pool), "{\"school\":\"阳光小学\"}");
  EXPECT_EQ(*env().readFile(folder + "\\审计.jsonl"), "一\n二\n");
  EXPECT_EQ(env().fileState(folder + "\\审计.jsonl"), platform::FileState::kPresent);
  EXPECT_EQ(env().fileState(folder + "\\无.json"), platform::FileState::kMissing);
}

// A plain rename refuses an existing target on Windows; the pool file is
// replaced on every save.
TEST(WindowsEnv, ReplacesAnExistingFileAgainAndAgain) {
  WinTempDir dir;
  const std::string target = dir.file("pool.json");
  ASSERT_TRUE(env().writeNewFile(target, "v0").ok());
  for (std::string next : {"v1", "v2"}) {
    ASSERT_TRUE(env().writeNewFile(dir.file(".tmp-" + next), next).ok());
    Status replaced = env().replaceFile(dir.file(".tmp-" + next), target);
    ASSERT_TRUE(replaced.ok()) << replaced.message();
    EXPECT_EQ(*env().readFile(target), next);
  }
  EXPECT_EQ(wideNames(dir.path()), std::vector<std::wstring>{L"pool.json"});
}

// The pool directory's lock: refused as Busy while held (through another
// handle too), free again once released; listing and removing the leftovers
// of cut-off saves under Chinese names.
TEST(WindowsEnv, LockListAndRemove) {
  WinTempDir dir;
  const std::string folder = dir.file("松果同校共享");
  ASSERT_TRUE(env().createDirs(folder).ok());
  const std::string lockPath = folder + "\\fieldhub.lock";
  {
    auto held = env().lockFile(lockPath);
    ASSERT_TRUE(held.ok()) << held.message();
    auto again = env().lockFile(lockPath);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.status().isBusy()) << again.message();
  }
  EXPECT_TRUE(env().lockFile(lockPath).ok());

  ASSERT_TRUE(env().writeNewFile(folder + "\\.tmp-12", "x").ok());
  ASSERT_TRUE(env().createDirs(folder + "\\备份").ok());
  auto names = env().listDir(folder);
  ASSERT_TRUE(names.ok()) << names.message();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".tmp-12", "fieldhub.lock", "备份"}));
  EXPECT_TRUE(env().removeFile(folder + "\\.tmp-12").ok());
  EXPECT_EQ(env().fileState(folder + "\\.tmp-12"), platform::FileState::kMissing);
  EXPECT_TRUE(env().removeFile(folder + "\\.tmp-12").isNotFound());
  EXPECT_TRUE(env().listDir(folder + "\\无").status().isNotFound());
}

TEST(WindowsEnv, ErrorsReadAsOnOtherSystems) {
  WinTempDir dir;
  ASSERT_TRUE(env().writeNewFile(dir.file("a"), "x").ok());
  const struct {
    Status status;
    bool notFound, exists;
    std::string message;
  } cases[] = {
      {env().readFile(dir.file("none")).status(), true, false,
       "open " + dir.file("none") + ": No such file or directory"},
      {env().writeNewFile(dir.file("a"), "y"), false, true,
       "open " + dir.file("a") + ": File exists"},
      {env().replaceFile(dir.file("none"), dir.file("a")), true, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.isNotFound(), c.notFound) << c.status.message();
    EXPECT_EQ(c.status.isExists(), c.exists) << c.status.message();
    if (!c.message.empty()) {
      EXPECT_EQ(c.status.message(), c.message);
    }
  }
}

TEST(WindowsSystem, EnvironmentAndHome) {
  ::SetEnvironmentVariableW(L"FIELDHUB_TEST_VALUE", L"松果");
  EXPECT_EQ(platform::environmentValue("FIELDHUB_TEST_VALUE"), std::optional<std::string>("松果"));
  ::SetEnvironmentVariableW(L"FIELDHUB_TEST_VALUE", L"");
  EXPECT_EQ(platform::environmentValue("FIELDHUB_TEST_VALUE"), std::optional<std::string>(""));
  ::SetEnvironmentVariableW(L"FIELDHUB_TEST_VALUE", nullptr);
  EXPECT_EQ(platform::environmentValue("FIELDHUB_TEST_VALUE"), std::nullopt);

  wchar_t saved[32768];
  DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", saved, 32768);
  ::SetEnvironmentVariableW(L"USERPROFILE", L"D:\\用户\\王");
  EXPECT_EQ(platform::homeDir(), "D:\\用户\\王");
  ::SetEnvironmentVariableW(L"USERPROFILE", n ? saved : nullptr);
  EXPECT_FALSE(platform::documentsDir().empty());
}

}  // namespace
