// The database folder: private creation, the reasons of a folder that cannot be used, and
// the lock that keeps a second service out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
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

// Whatever lies at the lock's name that is not a regular file of the folder keeps the
// service out as a held lock does, and nothing outside the folder is created or touched.
TEST(DbFolderTest, LockNameThatIsNoRegularFileCannotBeTaken) {
  struct Case {
    const char* szName;
    std::function<void(const std::string& strLock, const std::string& strOutside)> fnMake;
    const char* szReason;
  };
  const Case cases[] = {
      {"symlink to a file outside",
       [](const std::string& strLock, const std::string& strOutside) {
         std::ofstream(strOutside) << "theirs";
         ASSERT_EQ(0, symlink(strOutside.c_str(), strLock.c_str()));
       },
       "Too many levels of symbolic links"},
      {"dangling symlink",
       [](const std::string& strLock, const std::string& strOutside) {
         ASSERT_EQ(0, symlink(strOutside.c_str(), strLock.c_str()));
       },
       "Too many levels of symbolic links"},
      {"FIFO",
       [](const std::string& strLock, const std::string&) {
         ASSERT_EQ(0, mkfifo(strLock.c_str(), 0600));
       },
       "not a regular file"},
      {"folder",
       [](const std::string& strLock, const std::string&) {
         ASSERT_EQ(0, mkdir(strLock.c_str(), 0700));
       },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    testsupport::TempDir root;
    const std::string strLock = root.Path() + "/" + kDbFolderLockName;
    const std::string strOutside = root.Path() + "-outside";
    unlink(strOutside.c_str());
    c.fnMake(strLock, strOutside);
    const bool blnOutsideBefore = access(strOutside.c_str(), F_OK) == 0;
    std::string strReason;
    CDbFolderLock lock;
    EXPECT_EQ(CDbFolderLock::Result::kFailed, lock.Acquire(root.Path(), strReason));
    EXPECT_NE(std::string::npos, strReason.find(strLock)) << strReason;
    EXPECT_NE(std::string::npos, strReason.find(c.szReason)) << strReason;
    EXPECT_FALSE(lock.IsStillHeld());
    EXPECT_EQ(blnOutsideBefore, access(strOutside.c_str(), F_OK) == 0);
    if (blnOutsideBefore) {
      std::ifstream in(strOutside);
      std::string strText;
      in >> strText;
      EXPECT_EQ("theirs", strText);
      EXPECT_EQ(0644u & ModeOf(strOutside), ModeOf(strOutside)) << "mode unchanged";
    }
    unlink(strOutside.c_str());
  }
}

// A lock file deleted or replaced while the service runs keeps no second service out: the
// holder notices (same device and inode no more) and takes the lock again, or learns that
// another service has it.
TEST(DbFolderTest, LockWhoseFileWasDeletedOrReplacedIsNoticedAndTakenAgain) {
  testsupport::TempDir root;
  const std::string strLock = root.Path() + "/" + kDbFolderLockName;
  std::string strReason;
  CDbFolderLock first;
  ASSERT_EQ(CDbFolderLock::Result::kHeld, first.Acquire(root.Path(), strReason)) << strReason;
  EXPECT_TRUE(first.IsStillHeld());
  EXPECT_EQ(CDbFolderLock::Result::kHeld, first.Reacquire(strReason)) << "held: nothing to do";

  // Deleted, and a second service takes the new file under the name.
  ASSERT_EQ(0, unlink(strLock.c_str()));
  EXPECT_FALSE(first.IsStillHeld());
  auto pSecond = std::make_unique<CDbFolderLock>();
  ASSERT_EQ(CDbFolderLock::Result::kHeld, pSecond->Acquire(root.Path(), strReason)) << strReason;
  EXPECT_EQ(CDbFolderLock::Result::kTaken, first.Reacquire(strReason));
  EXPECT_FALSE(first.IsStillHeld());
  pSecond.reset();
  EXPECT_EQ(CDbFolderLock::Result::kHeld, first.Reacquire(strReason)) << strReason;
  EXPECT_TRUE(first.IsStillHeld());
  CDbFolderLock third;
  EXPECT_EQ(CDbFolderLock::Result::kTaken, third.Acquire(root.Path(), strReason));

  // Replaced by another regular file: a different inode under the name.
  const std::string strOther = root.Path() + "/other";
  std::ofstream(strOther) << "x";
  ASSERT_EQ(0, rename(strOther.c_str(), strLock.c_str()));
  EXPECT_FALSE(first.IsStillHeld());
  EXPECT_EQ(CDbFolderLock::Result::kHeld, first.Reacquire(strReason)) << strReason;
  EXPECT_TRUE(first.IsStillHeld());

  // Replaced by a symlink: never followed, the lock cannot be taken again.
  ASSERT_EQ(0, unlink(strLock.c_str()));
  ASSERT_EQ(0, symlink(strOther.c_str(), strLock.c_str()));
  EXPECT_FALSE(first.IsStillHeld());
  EXPECT_EQ(CDbFolderLock::Result::kFailed, first.Reacquire(strReason));
  EXPECT_NE(std::string::npos, strReason.find(strLock)) << strReason;

  CDbFolderLock never;
  EXPECT_FALSE(never.IsStillHeld());
  EXPECT_EQ(CDbFolderLock::Result::kFailed, never.Reacquire(strReason));
}

}  // namespace
