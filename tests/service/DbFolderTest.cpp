// The database folder: private creation, the reasons of a folder that cannot be used, and
// the lock that keeps a second service out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "service/DbFolder.h"
#include "service/TestSupport.h"

namespace {

unsigned ModeOf(const std::string& strPath) {
  struct stat info {};
  return stat(strPath.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(DbFolderTest, MissingLevelsAreCreatedPrivateAndExistingOnesKeepTheirMode) {
  testsupport::TempDir root;
  const std::string strKept = root.Path() + "/kept";
  ASSERT_EQ(0, mkdir(strKept.c_str(), 0755));
  chmod(strKept.c_str(), 0755);
  std::string strReason;
  ASSERT_TRUE(PrepareDbFolder(strKept + "/a/Logs/s1", strReason)) << strReason;
  EXPECT_EQ(0755u, ModeOf(strKept));
  for (const std::string& strLevel : {strKept + "/a", strKept + "/a/Logs", strKept + "/a/Logs/s1"})
    EXPECT_EQ(0700u, ModeOf(strLevel)) << strLevel;
  // A second call on the same folder changes nothing and succeeds.
  EXPECT_TRUE(PrepareDbFolder(strKept + "/a/Logs/s1", strReason)) << strReason;
}

TEST(DbFolderTest, FolderThatCannotBeUsedNamesTheLevelAndTheReason) {
  testsupport::TempDir root;
  std::ofstream(root.Path() + "/file") << "x";
  struct Case {
    const char* szName;
    std::string strFolder;
    std::string strReason;
  };
  const Case cases[] = {
      {"a file in place of a level", root.Path() + "/file/Logs",
       root.Path() + "/file/Logs: Not a directory"},
      {"a file in place of the folder", root.Path() + "/file",
       root.Path() + "/file: Not a directory"},
      {"empty path", "", "empty path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::string strReason;
    EXPECT_FALSE(PrepareDbFolder(c.strFolder, strReason));
    EXPECT_EQ(c.strReason, strReason);
  }
}

TEST(DbFolderTest, SecondLockOnTheSameFolderIsRefusedUntilTheFirstGoes) {
  testsupport::TempDir root;
  std::string strReason;
  auto pFirst = std::make_unique<CDbFolderLock>();
  ASSERT_EQ(CDbFolderLock::Result::kHeld, pFirst->Acquire(root.Path(), strReason)) << strReason;
  EXPECT_EQ(0600u, ModeOf(root.Path() + "/" + kDbFolderLockName));
  CDbFolderLock second;
  EXPECT_EQ(CDbFolderLock::Result::kTaken, second.Acquire(root.Path(), strReason));
  pFirst.reset();
  EXPECT_EQ(CDbFolderLock::Result::kHeld, second.Acquire(root.Path(), strReason)) << strReason;
  CDbFolderLock elsewhere;
  EXPECT_EQ(CDbFolderLock::Result::kFailed, elsewhere.Acquire(root.Path() + "/missing", strReason));
  EXPECT_EQ(root.Path() + "/missing/" + kDbFolderLockName + ": No such file or directory",
            strReason);
}

}  // namespace
