// The disk budget on a temporary folder: what counts, the order of deletion, what is never
// deleted.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/FileLease.h"
#include "service/DiskBudget.h"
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

std::vector<std::string> Names(const std::vector<std::string>& vecPaths) {
  std::vector<std::string> vec;
  for (const std::string& s : vecPaths) vec.push_back(s.substr(s.rfind('/') + 1));
  return vec;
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
  Make(dir, "LogsBakdb4.db", 100, 950);  // pending, oldest file of all
  Make(dir, "LogsBakdb4.db.pending", 20, 950);
  Make(dir, "LogsBakdb5.db", 100, 200);  // pending
  Make(dir, "LogsBakdb5.db.pending", 20, 200);
}

TEST(DiskBudgetTest, DeletesOldestFirstInClassOrder) {
  // Counted: 4 x 100 (zips) + 150 + 100 + 120 + 120 = 890 bytes.
  struct Case {
    const char* szName;
    int64_t nMax;
    std::vector<std::string> vecDeleted;
  };
  const Case cases[] = {
      {"under budget", 890, {}},
      {"budget 0 means none", 0, {}},
      {"one archive", 800, {"LogsBakdb.zip"}},
      {"archives, then dump archives oldest first",
       550,
       {"LogsBakdb.zip", "LogsBakdb1.zip", "KxCAD_2025-03-14.zip", "KxCAD_2025-03-15.zip"}},
      {"then never-uploaded files with their log",
       300,
       {"LogsBakdb.zip", "LogsBakdb1.zip", "KxCAD_2025-03-14.zip", "KxCAD_2025-03-15.zip",
        "LogsBakdb2.db", "LogsBakdb3.db"}},
      {"pending files last",
       1,
       {"LogsBakdb.zip", "LogsBakdb1.zip", "KxCAD_2025-03-14.zip", "KxCAD_2025-03-15.zip",
        "LogsBakdb2.db", "LogsBakdb3.db", "LogsBakdb4.db", "LogsBakdb5.db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    MakeFolder(dir);
    std::vector<std::string> vecLog;
    const CDiskBudget::Result r = CDiskBudget::Enforce(
        dir.Path(), c.nMax, [&](const std::string& s) { vecLog.push_back(s); });
    EXPECT_EQ(890, r.nBytesBefore);
    EXPECT_EQ(c.vecDeleted, Names(r.vecDeleted));
    EXPECT_EQ(c.vecDeleted.size(), vecLog.size()) << "one log line per deletion";
    for (const std::string& strName : c.vecDeleted) {
      EXPECT_FALSE(Exists(dir.File(strName))) << strName;
    }
    if (c.nMax > 0) EXPECT_LE(r.nBytesAfter, c.nMax);
    // Companions go with their database; the live files always stay.
    const bool blnGone2 = !Exists(dir.File("LogsBakdb2.db"));
    EXPECT_EQ(blnGone2, !Exists(dir.File("LogsBakdb2.db-wal")));
    const bool blnGone4 = !Exists(dir.File("LogsBakdb4.db"));
    EXPECT_EQ(blnGone4, !Exists(dir.File("LogsBakdb4.db.pending")));
    EXPECT_TRUE(Exists(dir.File("Logsdb.db")));
    EXPECT_TRUE(Exists(dir.File("Logsdb.db-wal")));
    EXPECT_TRUE(Exists(dir.File("status.json")));
  }
}

TEST(DiskBudgetTest, LeasedFilesAreKept) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  MakeFolder(dir);
  CFileLease leaseArchive(WideText::FromUtf8(dir.File("LogsBakdb.zip")));
  CFileLease leasePending(WideText::FromUtf8(dir.File("LogsBakdb4.db")));
  std::vector<std::string> vecLog;
  const CDiskBudget::Result r =
      CDiskBudget::Enforce(dir.Path(), 1, [&](const std::string& s) { vecLog.push_back(s); });
  EXPECT_TRUE(Exists(dir.File("LogsBakdb.zip")));
  EXPECT_TRUE(Exists(dir.File("LogsBakdb4.db")));
  EXPECT_TRUE(Exists(dir.File("LogsBakdb4.db.pending")));
  EXPECT_EQ(220, r.nBytesAfter) << "leased files still count";
  EXPECT_EQ(6u, r.vecDeleted.size());
  EXPECT_TRUE(std::any_of(vecLog.begin(), vecLog.end(), [](const std::string& s) {
    return s.find("still over budget") != std::string::npos;
  }));
}

TEST(DiskBudgetTest, ClassifiesByNameAndPendingRecord) {
  struct Case {
    const char* szName;
    bool blnPending;
    BudgetClass cls;
  };
  const Case cases[] = {
      {"LogsBakdb7.zip", false, BudgetClass::kDeliveredArchive},
      {"app.1.zip", false, BudgetClass::kDumpArchive},
      {"LogsBakdb.db", false, BudgetClass::kNeverUploaded},
      {"LogsBakdb.db", true, BudgetClass::kPending},
      {"LogsBakdb.db-wal", false, BudgetClass::kNotCounted},
      {"LogsBakdb.db.pending", false, BudgetClass::kNotCounted},
      {"Logsdb.db", false, BudgetClass::kNotCounted},
      {"status.json", false, BudgetClass::kNotCounted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.cls, CDiskBudget::Classify(c.szName, c.blnPending));
  }
}

}  // namespace
