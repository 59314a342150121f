/*
 * Checks that a folder has one lock whatever path leads to it, that closing the descriptor frees
 * it, and that a folder that can't be opened gives a readable error.
 */
#include "app/run_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/test_server.hpp"

namespace kestrelsync::app {
namespace {

TEST(RunLock, OneHolderPerFolderHoweverItIsNamed) {
  const std::string dir = testkit::MakeTempDir();
  std::filesystem::create_directory(dir + "/one");
  std::filesystem::create_directory(dir + "/two");
  std::filesystem::create_directory_symlink(dir + "/one", dir + "/link");

  Result<file::UniqueFd> first = TakeFolderLock(dir + "/one", "one");
  ASSERT_TRUE(first.ok()) << first.error();
  // flock ties the lock to each separate open, so a second open conflicts even within one process
  // and the test needs no child process.
  for (const std::string& name : {dir + "/one", dir + "/link", dir + "/one/."}) {
    Result<file::UniqueFd> again = TakeFolderLock(name, "shown");
    ASSERT_FALSE(again.ok()) << name;
    EXPECT_EQ("another run holds the lock of the settings folder 'shown'; this run does nothing",
              again.error());
  }
  // Another settings folder is not held back.
  EXPECT_TRUE(TakeFolderLock(dir + "/two", "two").ok());
  // The kernel releases the lock with the descriptor.
  *first = file::UniqueFd();
  // Taken through the link although the first lock came through the real path. The temporary
  // result gives the lock back at the end of the statement.
  EXPECT_TRUE(TakeFolderLock(dir + "/link", "link").ok());

  Result<file::UniqueFd> missing = TakeFolderLock(dir + "/none", "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("cannot open the settings folder 'none' to lock it: no such file or directory",
            missing.error());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrelsync::app
