// File status queries and the wording of their failures.
#include "file_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Checks StatFile and ErrnoText against real files, links and directories made in a temporary
// directory. A false result means that the path could be examined; a failure converts to true and
// carries a message made of "stat ", the path and a lower-case reason. dir_ is initialised from
// temp_, so temp_ must stay declared first. SetUp ends a test whose temp_ has an empty path, since
// Path would then yield names relative to the working directory.
class StatFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  const TempDir temp_{"kestrune-stat"};
  const fs::path dir_ = temp_.path();
};

TEST(ErrnoTextTest, LowerCaseReasons) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(ErrnoText(ENAMETOOLONG), "file name too long");
  EXPECT_EQ(ErrnoText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(ErrnoText(EPERM), "operation not permitted");
}

TEST_F(StatFileTest, AnyExistingKindPasses) {
  std::ofstream(Path("agent.deb")).put('x');
  fs::create_directory(Path("dir.deb"));
  fs::create_symlink(Path("agent.deb"), Path("link.deb"));
  EXPECT_FALSE(StatFile(Path("agent.deb")));
  EXPECT_FALSE(StatFile(Path("dir.deb")));
  EXPECT_FALSE(StatFile(Path("link.deb")));
  EXPECT_FALSE(StatFile("/dev/null"));
}

TEST_F(StatFileTest, FailuresNameOperationPathAndReason) {
  std::ofstream(Path("file")).put('x');
  // The link itself exists, but stat follows it, so the missing target decides the result.
  fs::create_symlink(Path("gone"), Path("dangling"));
  fs::create_symlink(Path("loop"), Path("loop"));
  // One component of 300 bytes exceeds the 255 that common Linux file systems allow.
  const std::string longName(300, 'a');

  EXPECT_EQ(StatFile(Path("gone")).message(),
            "stat " + Path("gone") + ": no such file or directory");
  EXPECT_EQ(StatFile("").message(), "stat : no such file or directory");
  EXPECT_EQ(StatFile(Path("dangling")).message(),
            "stat " + Path("dangling") + ": no such file or directory");
  EXPECT_EQ(StatFile(Path("file/x")).message(), "stat " + Path("file/x") + ": not a directory");
  EXPECT_EQ(StatFile(Path("loop")).message(),
            "stat " + Path("loop") + ": too many levels of symbolic links");
  EXPECT_EQ(StatFile(Path(longName)).message(), "stat " + Path(longName) + ": file name too long");
}

TEST_F(StatFileTest, UnreadableDirectory) {
  // The test entry Unprivileged.unit runs this test again as an unprivileged user.
  if (geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  fs::create_directory(Path("closed"));
  std::ofstream(Path("closed/agent.deb")).put('x');
  // Without search permission on the directory, even an existing file inside it can't be examined.
  fs::permissions(Path("closed"), fs::perms::none);
  EXPECT_EQ(StatFile(Path("closed/agent.deb")).message(),
            "stat " + Path("closed/agent.deb") + ": permission denied");
  // Gives access back so that the directory's contents can be removed again.
  fs::permissions(Path("closed"), fs::perms::owner_all);
}

}  // namespace
