// Retention of old databases: month ages and one pass at a fixed "now".
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "service/RetentionMgr.h"
#include "service/TestSupport.h"
#include "store/DbFolderFiles.h"

namespace {

// localtime_r fills a struct tm in the process time zone, which is the form AgeInMonths takes.
std::tm LocalTm(std::time_t t) {
  std::tm tmValue{};
  localtime_r(&t, &tmValue);
  return tmValue;
}

// The temporary ofstream writes and closes within its own statement. utime therefore runs after
// the last write, so both the access and modification times stay at tModified.
void MakeFile(const std::string& strPath, std::time_t tModified) {
  std::filesystem::create_directories(std::filesystem::path(strPath).parent_path());
  std::ofstream(strPath) << "x";
  utimbuf times{tModified, tModified};
  utime(strPath.c_str(), &times);
}

// The cases match a difference of years and months that ignores days. 31 January to 1 February is
// 1, 1 to 29 February is 0, and a file dated after now gives a negative age.
TEST(RetentionMgrTest, AgeCountsCalendarMonthsOnly) {
  UseUtc();
  struct Case {
    const char* szName;
    std::time_t tNow;
    std::time_t tFile;
    int32_t nMonths;
  };
  const Case cases[] = {
      {"31 January to 1 February", UtcTime(2024, 2, 1), UtcTime(2024, 1, 31), 1},
      {"same month", UtcTime(2024, 2, 29), UtcTime(2024, 2, 1), 0},
      {"two years", UtcTime(2024, 3, 1), UtcTime(2022, 3, 31), 24},
      {"across a year end", UtcTime(2024, 2, 1), UtcTime(2023, 12, 31), 2},
      {"file in the future", UtcTime(2024, 1, 1), UtcTime(2024, 3, 1), -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.nMonths, CRetentionMgr::AgeInMonths(LocalTm(c.tNow), LocalTm(c.tFile)));
  }
}

// Each case builds files with set times in a fresh folder, then checks RunPass's deletion count
// and which files remain. With keep 24, a March 2022 file goes in March 2024 (age 24) but stays in
// February (age 23), so a file goes once its age reaches the keep value.
TEST(RetentionMgrTest, PassDeletesOldDatabasesOnly) {
  UseUtc();
  struct Case {
    const char* szName;
    int32_t nKeep;
    std::time_t tNow;
    std::vector<std::pair<const char*, std::time_t>> vecFiles;
    std::vector<const char*> vecDeleted;
  };
  const std::time_t tMarch2022 = UtcTime(2022, 3, 20);
  // A negative keep deletes every file ending in .db in any letter case, including in subfolders,
  // whatever its age. The exception is a file named Logsdb.db in any letter case, anywhere in the
  // tree. Files without a .db ending are left alone.
  const Case cases[] = {
      {"24 months: deleted in March 2024",
       24,
       UtcTime(2024, 3, 1),
       {{"LogsBakdb.db", tMarch2022}},
       {"LogsBakdb.db"}},
      {"24 months: kept in February 2024",
       24,
       UtcTime(2024, 2, 29),
       {{"LogsBakdb.db", tMarch2022}},
       {}},
      {"2 months: 31 December gone on 1 February",
       2,
       UtcTime(2024, 2, 1),
       {{"LogsBakdb1.db", UtcTime(2023, 12, 31, 23)}, {"LogsBakdb2.db", UtcTime(2024, 1, 1)}},
       {"LogsBakdb1.db"}},
      {"negative: every candidate but the live file",
       -1,
       UtcTime(2024, 2, 1),
       {{"Logsdb.db", tMarch2022},
        {"LOGSDB.DB", tMarch2022},
        {"archive.db", UtcTime(2024, 2, 1)},
        {"archive2.DB", UtcTime(2024, 2, 1)},
        {"notes.txt", tMarch2022},
        {"db", tMarch2022},
        {"sub/deep.db", tMarch2022},
        {"sub/Logsdb.db", tMarch2022}},
       {"archive.db", "archive2.DB", "sub/deep.db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    testsupport::TempDir folder;
    for (const auto& file : c.vecFiles) MakeFile(folder.Path() + "/" + file.first, file.second);
    const int nDeleted =
        CRetentionMgr::RunPass(WideText::FromUtf8(folder.Path()), c.nKeep, c.tNow);
    // RunPass returns how many databases it deleted.
    EXPECT_EQ(static_cast<int>(c.vecDeleted.size()), nDeleted);
    for (const auto& file : c.vecFiles) {
      const bool blnDeleted = std::find_if(c.vecDeleted.begin(), c.vecDeleted.end(),
                                           [&](const char* sz) {
                                             return std::string(sz) == file.first;
                                           }) != c.vecDeleted.end();
      EXPECT_EQ(!blnDeleted, std::filesystem::exists(folder.Path() + "/" + file.first))
          << file.first;
    }
  }
}

TEST(RetentionMgrTest, AnOldFilesLogGoesWithItAndAKeptFilesStays) {
  // A stale "-wal" left beside a reused name would be replayed into the new file.
  UseUtc();
  testsupport::TempDir folder;
  const std::time_t tOld = UtcTime(2020, 1, 1);
  const std::string strDir = folder.Path() + "/";
  for (const char* sz : {"LogsBakdb.db", "LogsBakdb.db-wal", "LogsBakdb.db-shm",
                         "LogsBakdb.db-journal", "LogsBakdb1.db-wal", "LogsBakdb1.db-shm",
                         "Logsdb.db", "Logsdb.db-wal", "orphan.db-wal"})
    MakeFile(strDir + sz, tOld);
  MakeFile(strDir + "LogsBakdb1.db", UtcTime(2024, 1, 20));  // young: its old log is its data

  // Only the main database counts toward the result of 1, and its -wal, -shm and -journal files go
  // with it. The young file's companions, the live file's -wal and a -wal with no database all
  // stay.
  EXPECT_EQ(1, CRetentionMgr::RunPass(WideText::FromUtf8(folder.Path()), 24, UtcTime(2024, 2, 1)));
  struct Expect {
    const char* szName;
    bool blnKept;
  };
  const Expect expected[] = {
      {"LogsBakdb.db", false},     {"LogsBakdb.db-wal", false}, {"LogsBakdb.db-shm", false},
      {"LogsBakdb.db-journal", false}, {"LogsBakdb1.db", true}, {"LogsBakdb1.db-wal", true},
      {"LogsBakdb1.db-shm", true}, {"Logsdb.db", true},         {"Logsdb.db-wal", true},
      {"orphan.db-wal", true},
  };
  for (const Expect& e : expected)
    EXPECT_EQ(e.blnKept, std::filesystem::exists(strDir + e.szName)) << e.szName;
}

// Keep values 0 and 1 leave a file from 2000 in place, while -1 removes it. Join is called before
// the folder is checked.
TEST(RetentionMgrTest, KeepTimesZeroAndOneStartNothing) {
  for (int32_t nKeep : {0, 1, -1}) {
    SCOPED_TRACE(nKeep);
    testsupport::TempDir folder;
    const std::string strOld = folder.Path() + "/LogsBakdb.db";
    MakeFile(strOld, UtcTime(2000, 1, 1));
    CRetentionMgr retention;
    retention.StartRetention(WideText::FromUtf8(folder.Path()), nKeep);
    retention.Join();
    EXPECT_EQ(nKeep != -1, std::filesystem::exists(strOld));
  }
}

}  // namespace

namespace {

// Load scans the folder into CDbFolderFiles. Retention skips a database claimed for an upload
// pass, together with its .pending record. Other databases older than 24 months are deleted along
// with their records.
TEST(RetentionMgrTest, PendingRecordsGoWithTheirFileAndAClaimedFileStays) {
  UseUtc();
  testsupport::TempDir folder;
  const std::time_t tOld = UtcTime(2020, 1, 1);
  const std::string strDir = folder.Path() + "/";
  for (const char* sz : {"LogsBakdb.db", "LogsBakdb.db.pending", "LogsBakdb1.db",
                         "LogsBakdb1.db.pending", "LogsBakdb2.db", "LogsBakdb2.db.pending"})
    MakeFile(strDir + sz, tOld);
  MakeFile(strDir + "LogsBakdb3.db", UtcTime(2024, 1, 20));
  MakeFile(strDir + "LogsBakdb3.db.pending", tOld);  // a young file's record: its age is the file's
  CDbFolderFiles files(folder.Path());
  files.Load();
  // An upload pass is reading LogsBakdb1.db right now.
  ASSERT_TRUE(files.ClaimForPass("LogsBakdb1.db"));
  // LogsBakdb.db and LogsBakdb2.db are deleted, and their .pending files are not counted.
  // LogsBakdb1.db is claimed and LogsBakdb3.db is young.
  EXPECT_EQ(2, files.RunRetention(24, UtcTime(2024, 2, 1)));
  files.ReleaseForPass("LogsBakdb1.db");
  struct Expect {
    const char* szName;
    bool blnKept;
  };
  const Expect expected[] = {
      {"LogsBakdb.db", false},  {"LogsBakdb.db.pending", false}, {"LogsBakdb1.db", true},
      {"LogsBakdb1.db.pending", true}, {"LogsBakdb2.db", false}, {"LogsBakdb2.db.pending", false},
      {"LogsBakdb3.db", true},  {"LogsBakdb3.db.pending", true},
  };
  for (const Expect& e : expected)
    EXPECT_EQ(e.blnKept, std::filesystem::exists(strDir + e.szName)) << e.szName;
  // Once the pass has let go, the old file is deleted like any other.
  EXPECT_EQ(1, files.RunRetention(24, UtcTime(2024, 2, 1)));
  // Its .pending record goes with it.
  EXPECT_FALSE(std::filesystem::exists(strDir + "LogsBakdb1.db.pending"));
}

}  // namespace
