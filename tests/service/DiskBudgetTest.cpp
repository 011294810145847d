// The disk budget on a temporary folder: what counts, the order of deletion, what is never
// deleted.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/DiskBudget.h"
#include "store/DbFolderFiles.h"
#include "support/FileHelpers.h"
#include "support/TempDir.h"

namespace {

using testsupport::Exists;

// A file of nBytes whose last change lies tAge seconds before a fixed moment.
void Make(const testsupport::TempDir& dir, const std::string& strName, size_t nBytes,
          int64_t tAge) {
  ASSERT_TRUE(testsupport::WriteFile(dir.File(strName), std::string(nBytes, 'x')));
  const int64_t tWhen = 1700000000 - tAge;
  struct timeval times[2] = {{static_cast<time_t>(tWhen), 0}, {static_cast<time_t>(tWhen), 0}};
  ASSERT_EQ(0, utimes(dir.File(strName).c_str(), times));
}

// A progress record of exactly 20 bytes for strDb with nAttempts passes tried.
void MakeRecord(const testsupport::TempDir& dir, const std::string& strDb, int nAttempts,
                int64_t tAge) {
  const std::string strText = "{\"attempts\":" + std::to_string(nAttempts) + "      }";
  ASSERT_EQ(20u, strText.size());
  ASSERT_TRUE(testsupport::WriteFile(dir.File(strDb + ".pending"), strText));
  const int64_t tWhen = 1700000000 - tAge;
  struct timeval times[2] = {{static_cast<time_t>(tWhen), 0}, {static_cast<time_t>(tWhen), 0}};
  ASSERT_EQ(0, utimes(dir.File(strDb + ".pending").c_str(), times));
}

// One folder of every kind: two of each class, the older one first in age.
void MakeFolder(const testsupport::TempDir& dir) {
  Make(dir, "Logsdb.db", 5000, 0);  // live: never counted, never deleted
  Make(dir, "Logsdb.db-wal", 5000, 0);
  Make(dir, "status.json", 100, 0);
  Make(dir, "LogsBakdb.zip", 100, 500);         // delivered archive, older
  Make(dir, "LogsBakdb1.zip", 100, 400);        // delivered archive, newer
  Make(dir, "KxCAD_2025-03-14.zip", 100, 900);  // dump archive, older than the archives
  Make(dir, "KxCAD_2025-03-15.zip", 100, 100);
  Make(dir, "LogsBakdb2.db", 100, 800);  // never uploaded, with its log
  Make(dir, "LogsBakdb2.db-wal", 50, 800);
  Make(dir, "LogsBakdb3.db", 100, 300);  // never uploaded
  Make(dir, "LogsBakdb4.db", 100, 950);  // pending, oldest file of all, tried once
  MakeRecord(dir, "LogsBakdb4.db", 1, 950);
  Make(dir, "LogsBakdb5.db", 100, 200);  // pending, the newest, tried once
  MakeRecord(dir, "LogsBakdb5.db", 1, 200);
  Make(dir, "LogsBakdb6.db", 100, 600);  // pending, never tried
  MakeRecord(dir, "LogsBakdb6.db", 0, 600);
  Make(dir, "notes.zip.txt", 100, 5000);   // foreign: never counted, never deleted
  Make(dir, "logsbakdb9.zip", 100, 5000);  // a reserved name in another case: not a dump
}

TEST(DiskBudgetTest, DeletesOldestFirstInClassOrder) {
  // Counted: 4 x 100 (zips) + 150 + 100 + 3 x 120 = 1010 bytes.
  struct Case {
    const char* szName;
    int64_t nMax;
    std::vector<std::string> vecDeleted;
  };
  const Case cases[] = {
      {"under budget", 1010, {}},
      {"budget 0 means none", 0, {}},
      {"one archive", 950, {"LogsBakdb.zip"}},
      {"archives, then dump archives oldest first",
       650,
       {"LogsBakdb.zip", "LogsBakdb1.zip", "KxCAD_2025-03-14.zip", "KxCAD_2025-03-15.zip"}},
      {"then never-uploaded files with their log",
       400,
       {"LogsBakdb.zip", "LogsBakdb1.zip", "KxCAD_2025-03-14.zip", "KxCAD_2025-03-15.zip",
        "LogsBakdb2.db", "LogsBakdb3.db"}},
      // The newest pending file and one never tried stay, whatever the budget.
      {"pending files last, only once tried and never the newest",
       1,
       {"LogsBakdb.zip", "LogsBakdb1.zip", "KxCAD_2025-03-14.zip", "KxCAD_2025-03-15.zip",
        "LogsBakdb2.db", "LogsBakdb3.db", "LogsBakdb4.db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    MakeFolder(dir);
    std::vector<std::string> vecLog;
    CDbFolderFiles files(dir.Path(), [&](const std::string& s) { vecLog.push_back(s); });
    files.Load();
    const CDbFolderFiles::BudgetResult r = CDiskBudget::Enforce(files, c.nMax);
    EXPECT_EQ(1010, r.nBytesBefore);
    EXPECT_EQ(c.vecDeleted, r.vecDeleted);
    const size_t nDeletionLines = std::count_if(
        vecLog.begin(), vecLog.end(),
        [](const std::string& s) { return s.find("CDiskBudget: deleted") != std::string::npos; });
    EXPECT_EQ(c.vecDeleted.size(), nDeletionLines) << "one log line per deletion";
    EXPECT_EQ(static_cast<int64_t>(c.vecDeleted.size()), files.GetStatus().nDeletedByBudget);
    for (const std::string& strName : c.vecDeleted) {
      EXPECT_FALSE(Exists(dir.File(strName))) << strName;
    }
    if (c.nMax >= 400) EXPECT_LE(r.nBytesAfter, c.nMax);
    // Companions go with their database; the live files, the lock, status and foreign
    // files always stay.
    const bool blnGone2 = !Exists(dir.File("LogsBakdb2.db"));
    EXPECT_EQ(blnGone2, !Exists(dir.File("LogsBakdb2.db-wal")));
    const bool blnGone4 = !Exists(dir.File("LogsBakdb4.db"));
    EXPECT_EQ(blnGone4, !Exists(dir.File("LogsBakdb4.db.pending")));
    for (const char* szKept : {"Logsdb.db", "Logsdb.db-wal", "status.json", "notes.zip.txt",
                               "logsbakdb9.zip", "LogsBakdb5.db", "LogsBakdb6.db"}) {
      EXPECT_TRUE(Exists(dir.File(szKept))) << szKept;
    }
  }
}

TEST(DiskBudgetTest, AFileClaimedByAPassIsKept) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  MakeFolder(dir);
  std::vector<std::string> vecLog;
  CDbFolderFiles files(dir.Path(), [&](const std::string& s) { vecLog.push_back(s); });
  files.Load();
  ASSERT_TRUE(files.ClaimForPass("LogsBakdb4.db"));
  const CDbFolderFiles::BudgetResult r = CDiskBudget::Enforce(files, 1);
  EXPECT_TRUE(Exists(dir.File("LogsBakdb4.db")));
  EXPECT_TRUE(Exists(dir.File("LogsBakdb4.db.pending")));
  EXPECT_EQ(360, r.nBytesAfter) << "claimed and protected pending files still count";
  EXPECT_EQ(6u, r.vecDeleted.size());
  EXPECT_TRUE(std::any_of(vecLog.begin(), vecLog.end(), [](const std::string& s) {
    return s.find("in use by a pass") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(vecLog.begin(), vecLog.end(), [](const std::string& s) {
    return s.find("still over budget") != std::string::npos;
  }));
  // Released, the oldest tried pending file goes at the next pass.
  files.ReleaseForPass("LogsBakdb4.db");
  EXPECT_EQ(std::vector<std::string>{"LogsBakdb4.db"}, CDiskBudget::Enforce(files, 1).vecDeleted);
}

TEST(DiskBudgetTest, ABudgetUnderTheFloorCountsAsTheFloor) {
  struct Case {
    int64_t nConfigured, nEffective;
    bool blnLogged;
  };
  const Case cases[] = {
      {0, 0, false},
      {-5, 0, false},
      {1, CDiskBudget::kFloorBytes, true},
      {CDiskBudget::kFloorBytes - 1, CDiskBudget::kFloorBytes, true},
      {CDiskBudget::kFloorBytes, CDiskBudget::kFloorBytes, false},
      {int64_t{1} << 30, int64_t{1} << 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nConfigured);
    std::vector<std::string> vecLog;
    EXPECT_EQ(c.nEffective, CDiskBudget::EffectiveBudget(
                                c.nConfigured, [&](const std::string& s) { vecLog.push_back(s); }));
    EXPECT_EQ(c.blnLogged ? 1u : 0u, vecLog.size());
  }
  EXPECT_EQ(4 * 1024 * 1024, CDiskBudget::kFloorBytes);
}

}  // namespace
