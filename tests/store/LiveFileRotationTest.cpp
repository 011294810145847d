// The one rotation of the live file (CDbFileMover::RotateLiveFile), through the fake
// service context whose InitUploadDbMgr runs it as the service manager does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include "store/SqliteSaveMgr.h"
#include "store/StoreTestSupport.h"

using namespace storetest;

namespace {

TEST(LiveFileRotationTest, RotationTakesTheNextFreeBackupName) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  FakeServiceContext context(dir.Path());
  // No live file: nothing to rotate.
  EXPECT_FALSE(context.InitUploadDbMgr());
  // "LogsBakdb1.db" taken by hand: the numbering skips it.
  ASSERT_TRUE(testsupport::WriteFile(dir.File("LogsBakdb1.db"), "older"));
  const char* const kExpected[] = {"LogsBakdb.db", "LogsBakdb2.db", "LogsBakdb3.db"};
  for (const char* szName : kExpected) {
    ASSERT_TRUE(testsupport::WriteFile(dir.File("Logsdb.db"), szName));
    EXPECT_TRUE(context.InitUploadDbMgr()) << szName;
    EXPECT_FALSE(testsupport::Exists(dir.File("Logsdb.db")));
    EXPECT_EQ(szName, testsupport::ReadFile(dir.File(szName)));
  }
  EXPECT_EQ((std::vector<std::string>{dir.File("LogsBakdb.db"), dir.File("LogsBakdb2.db"),
                                      dir.File("LogsBakdb3.db")}),
            context.m_vecRotated);
  EXPECT_EQ(4, context.m_nInitUpload);
  EXPECT_EQ("older", testsupport::ReadFile(dir.File("LogsBakdb1.db")));
}

TEST(LiveFileRotationTest, DroppedRotationsLeaveNoBackup) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  FakeServiceContext context(dir.Path());
  context.m_blnDropRotated = true;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(testsupport::WriteFile(dir.File("Logsdb.db"), "live"));
    EXPECT_TRUE(context.InitUploadDbMgr()) << i;
    EXPECT_FALSE(testsupport::Exists(dir.File("Logsdb.db"))) << i;
    EXPECT_FALSE(testsupport::Exists(dir.File("LogsBakdb.db"))) << i;
  }
  EXPECT_TRUE(context.m_vecRotated.empty());
  EXPECT_EQ(3, context.m_nInitUpload);
}

// A name with anything of another file beside it is never taken: a leftover "-wal" or
// "-shm" would be applied to the moved file, and a ".pending" record would be read as its
// progress. The moved file's age counts from the rotation.
TEST(LiveFileRotationTest, NamesWithCompanionsAreSkippedAndTheAgeStartsAtTheRotation) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const char* const kCompanions[] = {"LogsBakdb.db-wal", "LogsBakdb1.db-shm",
                                     "LogsBakdb2.db.pending"};
  for (const char* szName : kCompanions) {
    ASSERT_TRUE(testsupport::WriteFile(dir.File(szName), "foreign"));
  }
  ASSERT_TRUE(testsupport::WriteFile(dir.File("Logsdb.db"), "live"));
  utimbuf old{};
  old.actime = old.modtime = std::time(nullptr) - 30 * 24 * 3600;
  ASSERT_EQ(0, utime(dir.File("Logsdb.db").c_str(), &old));

  const LiveFileRotation rotation =
      CDbFileMover(NoServiceContext()).RotateLiveFile(WideText::FromUtf8(dir.Path()));
  EXPECT_TRUE(rotation.blnReadable);
  ASSERT_TRUE(rotation.blnMoved);
  EXPECT_EQ(dir.File("LogsBakdb3.db"), rotation.strRotated.ToUtf8String());
  EXPECT_EQ("live", testsupport::ReadFile(dir.File("LogsBakdb3.db")));
  for (const char* szName : kCompanions) {
    EXPECT_EQ("foreign", testsupport::ReadFile(dir.File(szName))) << szName;
  }
  struct stat st {};
  ASSERT_EQ(0, stat(dir.File("LogsBakdb3.db").c_str(), &st));
  EXPECT_GE(st.st_mtime, std::time(nullptr) - 60) << "age from the rotation, not the last write";

  // Nothing left to move: not readable, nothing chosen.
  const LiveFileRotation again =
      CDbFileMover(NoServiceContext()).RotateLiveFile(WideText::FromUtf8(dir.Path()));
  EXPECT_FALSE(again.blnReadable);
  EXPECT_FALSE(again.blnMoved);
  EXPECT_TRUE(again.strRotated.empty());
}

}  // namespace
