#include "app/run_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/test_server.hpp"

namespace kestrelsync::app {
namespace {

TEST(RunLockPath, RuntimeFolderFirstThenTheUsersThenTmp) {
  const std::string name = RunLockPath("/etc/kestrelsync", "", "").substr(5);
  ASSERT_EQ(33u, name.size()) << name;
  EXPECT_TRUE(name.starts_with("kestrelsync-") && name.ends_with(".lock")) << name;
  struct Case {
    std::string runtime, xdg, folder;
  } cases[] = {
      {"/run/kestrelsync", "/run/user/1000", "/run/kestrelsync"},
      {"/run/kestrelsync:/run/other", "", "/run/kestrelsync"},
      {"", "/run/user/1000/", "/run/user/1000"},
      {"", "", "/tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.folder + "/" + name, RunLockPath("/etc/kestrelsync", c.runtime, c.xdg))
        << c.runtime << " " << c.xdg;
  }
  // Two settings folders, two locks.
  EXPECT_NE(RunLockPath("/etc/kestrelsync", "", ""), RunLockPath("/etc/kestrelsync2", "", ""));
  EXPECT_NE(RunLockPath("/srv/a", "", ""), RunLockPath("/srv/b", "", ""));
}

TEST(RunLock, OneHolderAtATime) {
  const std::string dir = testkit::MakeTempDir();
  const std::string path = RunLockPath("/srv/one", dir, "");
  Result<std::string> first = TakeRunLock(path);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(path, *first);
  Result<std::string> second = TakeRunLock(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(
      "another run holds the lock '" + path + "' for this settings folder; this run does nothing",
      second.error());
  // Another settings folder is not held back.
  EXPECT_TRUE(TakeRunLock(RunLockPath("/srv/two", dir, "")).ok());

  // A link planted under the lock's name is not followed.
  const std::string planted = RunLockPath("/srv/three", dir, "");
  std::filesystem::create_symlink(dir + "/elsewhere", planted);
  Result<std::string> linked = TakeRunLock(planted);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ("cannot open the lock '" + planted + "': Too many levels of symbolic links",
            linked.error());
  EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrelsync::app
