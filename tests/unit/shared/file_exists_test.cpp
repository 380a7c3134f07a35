#include "shared/file_exists.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace shared {
namespace {

TEST(FileExistsTest, FalseOnlyWhenNothingIsThere) {
  testsupport::TempDir dir;
  const std::string file = dir.write("conf", "{}");
  ASSERT_EQ(::symlink("missing", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

  const std::vector<std::pair<std::string, bool>> cases = {
      {file, true},
      {dir.path(), true},
      {dir.file("fifo"), true},
      {dir.file("missing"), false},
      {dir.file("missing/below"), false},
      {dir.file("dangling"), false},
      {file + "/below", true},       // ENOTDIR is not "no such file": the read then fails
      {dir.file("loop"), true},      // ELOOP says nothing about existence
      {std::string(5000, 'a'), true},  // ENAMETOOLONG likewise
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path.substr(0, 80));
    EXPECT_EQ(FileExists(path), want);
  }
}

// A path hidden behind a directory the caller may not search still counts as
// existing: the caller is meant to open it and report the real error.
TEST(FileExistsTest, TrueWhenPermissionIsDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  testsupport::TempDir dir;
  const std::string locked = dir.path() + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  const std::string hidden = locked + "/conf";
  const std::string missing = locked + "/missing";
  ASSERT_EQ(::close(::creat(hidden.c_str(), 0600)), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ::_exit((FileExists(hidden) ? 1 : 0) + (FileExists(missing) ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "both paths are behind EACCES, so neither is known to be missing";
}

}  // namespace
}  // namespace shared
