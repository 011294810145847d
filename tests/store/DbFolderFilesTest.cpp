// The owner of the database folder's files: names and states, the start's recovery of a
// half-done rotation, strays, rotation order, claims, outcomes and archiving.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/DbFolderFiles.h"
#include "support/FileHelpers.h"
#include "support/TempDir.h"

namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

bool Contains(const std::vector<std::string>& vec, const std::string& strPart) {
  return std::any_of(vec.begin(), vec.end(),
                     [&](const std::string& s) { return s.find(strPart) != std::string::npos; });
}

TEST(DbFolderFilesTest, ClassifiesEveryNameOfTheFolder) {
  struct Case {
    const char* szName;
    bool blnRecord;
    FolderFileKind kind;
  };
  const Case cases[] = {
      {"Logsdb.db", false, FolderFileKind::kLive},
      {"Logsdb.db", true, FolderFileKind::kLive},  // a stray record makes no upload order
      {"Logsdb.db-wal", false, FolderFileKind::kLive},
      {"logsysd.lock", true, FolderFileKind::kLock},
      {"status.json", false, FolderFileKind::kStatus},
      {"status.json.tmp", false, FolderFileKind::kStatus},
      {"LogsBakdb.db", false, FolderFileKind::kNeverUploaded},
      {"LogsBakdb12.db", true, FolderFileKind::kPending},
      {"LogsBakdbX.db", true, FolderFileKind::kForeign},
      {"LogsBakdb1.db.bak", false, FolderFileKind::kForeign},
      {"logsbakdb1.db", true, FolderFileKind::kForeign},
      {"LogsBakdb3.db.unreadable", false, FolderFileKind::kUnreadable},
      {"LogsBakdb3.db-wal", false, FolderFileKind::kCompanion},
      {"LogsBakdb3.db.pending", false, FolderFileKind::kCompanion},
      {"LogsBakdb7.zip", false, FolderFileKind::kArchive},
      {"LogsBakdb7_2.zip", false, FolderFileKind::kArchive},
      {"LogsBakdb.zip", false, FolderFileKind::kArchive},
      {"LogsBakdb7_.zip", false, FolderFileKind::kForeign},
      {"app.1.zip", false, FolderFileKind::kDumpArchive},
      {"dump-LogsBakdb.zip", false, FolderFileKind::kDumpArchive},
      {"Logsdb.zip", false, FolderFileKind::kForeign},  // reserved, not a dump's
      {"notes.txt", false, FolderFileKind::kForeign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.kind, CDbFolderFiles::Classify(c.szName, c.blnRecord));
  }
}

TEST(DbFolderFilesTest, DumpArchivesNeverTakeTheServicesNames) {
  struct Case {
    const char* szDump;
    const char* szArchive;
  };
  const Case cases[] = {
      {"C:\\dumps\\app.1.dmp", "app.1.zip"},
      {"/tmp/crash.dmp", "crash.zip"},
      {"/tmp/LogsBakdb.dmp", "dump-LogsBakdb.zip"},
      {"/tmp/logsbakdb3.dmp", "dump-logsbakdb3.zip"},
      {"/tmp/Logsdb.dmp", "dump-Logsdb.zip"},
      {"/tmp/status.json.dmp", "dump-status.json.zip"},
      {"/tmp/logsysd.lock.dmp", "dump-logsysd.lock.zip"},
      {"/tmp/.dmp", "dump-.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szDump);
    const std::string strName = CDbFolderFiles::DumpArchiveName(c.szDump);
    EXPECT_EQ(c.szArchive, strName);
    EXPECT_EQ(FolderFileKind::kDumpArchive, CDbFolderFiles::Classify(strName, false));
  }
}

TEST(DbFolderFilesTest, ReservesAFreshNameAndNeverOverwrites) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("app.zip"), "earlier"));
  ASSERT_TRUE(WriteFile(dir.File("app_1.zip"), "earlier too"));
  const std::string strPath = CDbFolderFiles::ReserveFreshFile(dir.Path(), "app.zip");
  EXPECT_EQ(dir.File("app_2.zip"), strPath);
  EXPECT_EQ("earlier", ReadFile(dir.File("app.zip")));
  EXPECT_EQ("earlier too", ReadFile(dir.File("app_1.zip")));
  EXPECT_TRUE(CDbFolderFiles::ReserveFreshFile(dir.File("missing"), "app.zip").empty());
}

TEST(DbFolderFilesTest, LoadIgnoresStraysAndRollsBackAHalfDoneRotation) {
  TempDir dir;
  const char* kFiles[] = {
      "Logsdb.db",     "Logsdb.db.pending",    "logsysd.lock",  "logsysd.lock.pending",
      "notes.txt",     "notes.txt.pending",    "LogsBakdb1.db", "LogsBakdb1.db.pending",
      "LogsBakdb2.db", "LogsBakdb3.db.pending"};
  for (const char* sz : kFiles) ASSERT_TRUE(WriteFile(dir.File(sz), "{}"));
  std::vector<std::string> vecLog;
  CDbFolderFiles files(dir.Path(), [&](const std::string& s) { vecLog.push_back(s); });
  files.Load();
  files.Load();  // a second listing logs nothing new
  EXPECT_EQ(std::vector<std::string>{dir.File("LogsBakdb1.db")}, files.GetPendingPaths());
  // The record whose file is missing (a kill between record and rename) is rolled back.
  EXPECT_FALSE(Exists(dir.File("LogsBakdb3.db.pending")));
  // Strays stay where they are, each logged once; nothing of them is claimable.
  for (const char* sz : {"Logsdb.db.pending", "logsysd.lock.pending", "notes.txt.pending"}) {
    SCOPED_TRACE(sz);
    EXPECT_TRUE(Exists(dir.File(sz)));
    EXPECT_EQ(1, std::count_if(vecLog.begin(), vecLog.end(), [&](const std::string& s) {
                return s.find(sz) != std::string::npos;
              }));
  }
  for (const char* sz : {"Logsdb.db", "logsysd.lock", "notes.txt", "LogsBakdb2.db"}) {
    SCOPED_TRACE(sz);
    EXPECT_FALSE(files.ClaimForPass(sz));
  }
  EXPECT_TRUE(files.ClaimForPass("LogsBakdb1.db"));
}

TEST(DbFolderFilesTest, RotationWritesTheRecordBeforeTheRename) {
  struct Case {
    const char* szName;
    bool blnForUpload;
    bool blnMoved;
    bool blnRecordLeft;
    bool blnPending;
  };
  const Case cases[] = {
      {"for upload, moved", true, true, true, true},
      {"for upload, rename refused", true, false, false, false},
      {"uploading off, moved", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File("Logsdb.db"), "live"));
    ASSERT_TRUE(WriteFile(dir.File("LogsBakdb.db"), "older"));
    ASSERT_TRUE(WriteFile(dir.File("LogsBakdb1.db-wal"), "a stray log"));  // name skipped
    CDbFolderFiles files(dir.Path());
    files.Load();
    const std::string strName = files.BeginRotation(c.blnForUpload, 1700000000);
    ASSERT_EQ("LogsBakdb2.db", strName);
    // Before the rename, the record is on disk already.
    EXPECT_EQ(c.blnForUpload, Exists(dir.File("LogsBakdb2.db.pending")));
    if (c.blnMoved) {
      ASSERT_EQ(0, rename(dir.File("Logsdb.db").c_str(), dir.File(strName).c_str()));
    }
    files.FinishRotation(strName, c.blnForUpload, c.blnMoved);
    EXPECT_EQ(c.blnRecordLeft, Exists(dir.File("LogsBakdb2.db.pending")));
    PendingRecord record;
    EXPECT_EQ(c.blnPending, files.GetRecord(strName, record));
    if (c.blnPending) {
      EXPECT_EQ(1700000000, record.nRotatedAt);
    }
  }
  TempDir empty;
  CDbFolderFiles files(empty.Path());
  EXPECT_EQ("", files.BeginRotation(true, 1)) << "no live file: nothing to rotate";
  EXPECT_FALSE(Exists(empty.File("LogsBakdb.db.pending")));
}

TEST(DbFolderFilesTest, OutcomesMoveTheFileAndFillTheStatus) {
  TempDir dir;
  for (const char* sz : {"LogsBakdb.db", "LogsBakdb1.db", "LogsBakdb2.db"}) {
    ASSERT_TRUE(WriteFile(dir.File(sz), "rows"));
    PendingRecord record;
    ASSERT_TRUE(WritePendingRecord(dir.File(sz), record));
  }
  CDbFolderFiles files(dir.Path());
  files.Load();
  ASSERT_EQ(3u, files.GetStatus().vecPending.size());

  std::string strError;
  ASSERT_TRUE(CDbFolderFiles::ArchiveFile(
      dir.File("LogsBakdb.db"),
      [](const std::string& strSrc, const std::string& strDst) {
        return WriteFile(strDst, "packed " + ReadFile(strSrc));
      },
      strError))
      << strError;
  EXPECT_EQ("packed rows", ReadFile(dir.File("LogsBakdb.zip")));
  EXPECT_FALSE(Exists(dir.File("LogsBakdb.db")));
  files.NoteArchived("LogsBakdb.db", UploadOutcome::kDelivered, 0, 100);

  // An archive of that name exists: the next one takes a fresh name.
  ASSERT_TRUE(WriteFile(dir.File("LogsBakdb1.zip"), "someone's"));
  ASSERT_TRUE(CDbFolderFiles::ArchiveFile(
      dir.File("LogsBakdb1.db"),
      [](const std::string&, const std::string& strDst) { return WriteFile(strDst, "x"); },
      strError));
  EXPECT_EQ("someone's", ReadFile(dir.File("LogsBakdb1.zip")));
  EXPECT_TRUE(Exists(dir.File("LogsBakdb1_1.zip")));
  files.NoteArchived("LogsBakdb1.db", UploadOutcome::kRefused, 40001, 200);

  // A failed compression keeps the database and leaves no archive behind.
  ASSERT_TRUE(files.ClaimForPass("LogsBakdb2.db"));
  EXPECT_FALSE(CDbFolderFiles::ArchiveFile(
      dir.File("LogsBakdb2.db"), [](const std::string&, const std::string&) { return false; },
      strError));
  EXPECT_TRUE(Exists(dir.File("LogsBakdb2.db")));
  EXPECT_FALSE(Exists(dir.File("LogsBakdb2.zip")));
  ASSERT_TRUE(files.NoteUnreadable("LogsBakdb2.db", 300));
  files.ReleaseForPass("LogsBakdb2.db");
  EXPECT_TRUE(Exists(dir.File("LogsBakdb2.db.unreadable")));
  EXPECT_FALSE(Exists(dir.File("LogsBakdb2.db.pending")));

  const FolderStatus status = files.GetStatus();
  EXPECT_TRUE(status.vecPending.empty());
  ASSERT_EQ(3u, status.vecRecentUploads.size());
  EXPECT_EQ("LogsBakdb2.db", status.vecRecentUploads[0].strFile);
  EXPECT_EQ(UploadOutcome::kUnreadable, status.vecRecentUploads[0].outcome);
  EXPECT_EQ(UploadOutcome::kRefused, status.vecRecentUploads[1].outcome);
  EXPECT_EQ(40001, status.vecRecentUploads[1].nCode);
  EXPECT_EQ(UploadOutcome::kDelivered, status.vecRecentUploads[2].outcome);
  EXPECT_EQ(std::vector<std::string>{"LogsBakdb2.db.unreadable"}, status.vecUnreadable);

  // A new owner (the next start) finds the unreadable file by its name.
  CDbFolderFiles next(dir.Path());
  next.Load();
  EXPECT_EQ(std::vector<std::string>{"LogsBakdb2.db.unreadable"}, next.GetStatus().vecUnreadable);
}

TEST(DbFolderFilesTest, AnUnreadableFileNeverReplacesAnEarlierOne) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("LogsBakdb.db.unreadable"), "earlier"));
  ASSERT_TRUE(WriteFile(dir.File("LogsBakdb.db"), "later"));
  ASSERT_TRUE(WritePendingRecord(dir.File("LogsBakdb.db"), PendingRecord()));
  ASSERT_TRUE(WriteFile(dir.File("Logsdb.db"), "live"));
  CDbFolderFiles files(dir.Path());
  files.Load();
  EXPECT_FALSE(files.NoteUnreadable("LogsBakdb.db", 1));
  EXPECT_EQ("earlier", ReadFile(dir.File("LogsBakdb.db.unreadable")));
  EXPECT_EQ("later", ReadFile(dir.File("LogsBakdb.db")));
  // A rotation never takes a name whose unreadable file lies in the folder.
  ASSERT_TRUE(WriteFile(dir.File("LogsBakdb1.db.unreadable"), "x"));
  EXPECT_EQ("LogsBakdb2.db", files.BeginRotation(false, 1));
}

// A pass that claimed its file finds it there until it lets go, while the budget runs
// beside it: the claim and the deletion take the same lock, so no check-then-act window.
TEST(DbFolderFilesTest, AClaimedFileIsNeverDeletedUnderAPass) {
  TempDir dir;
  auto makePending = [&](const char* szName) {
    ASSERT_TRUE(WriteFile(dir.File(szName), std::string(100, 'x')));
    PendingRecord record;
    record.nAttempts = 1;
    ASSERT_TRUE(WritePendingRecord(dir.File(szName), record));
  };
  makePending("LogsBakdb1.db");  // the newest: never deleted
  CDbFolderFiles files(dir.Path());
  int nMissingUnderClaim = 0;
  // Each round the older file is made again and deleted once the pass lets go of it; a
  // deletion that ignored the claim would land inside a claim in most rounds.
  for (int nRound = 0; nRound < 100; ++nRound) {
    makePending("LogsBakdb.db");
    // An hour older than the newest pending file, whatever the clock did meanwhile.
    const time_t tOld = time(nullptr) - 3600;
    const struct utimbuf times = {tOld, tOld};
    ASSERT_EQ(0, utime(dir.File("LogsBakdb.db").c_str(), &times));
    files.Load();
    std::atomic<bool> blnStop{false};
    std::atomic<int> nMissing{0};
    std::thread pass([&] {
      while (!blnStop && files.ClaimForPass("LogsBakdb.db")) {
        // The pass reads its file for a while; most of the time the file is claimed.
        for (int i = 0; i < 50; ++i) {
          if (ReadFile(dir.File("LogsBakdb.db")).empty()) ++nMissing;
        }
        files.ReleaseForPass("LogsBakdb.db");
        // Between passes the file is free a moment, as between a worker's passes; without
        // it a loaded machine may never let the budget see it unclaimed.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Exists(dir.File("LogsBakdb.db")) && std::chrono::steady_clock::now() < tGiveUp) {
      files.EnforceBudget(1);
    }
    blnStop = true;
    pass.join();
    nMissingUnderClaim += nMissing;
    ASSERT_FALSE(Exists(dir.File("LogsBakdb.db"))) << "deleted once let go";
  }
  EXPECT_EQ(0, nMissingUnderClaim);
  EXPECT_TRUE(Exists(dir.File("LogsBakdb1.db"))) << "the newest pending file stays";
}

TEST(DbFolderFilesTest, KeepsTheLastTwentyPassesNewestFirst) {
  TempDir dir;
  CDbFolderFiles files(dir.Path());
  for (int i = 0; i < 25; ++i) {
    files.NoteArchived("LogsBakdb" + std::to_string(i) + ".db", UploadOutcome::kDelivered, 0, i);
  }
  const FolderStatus status = files.GetStatus();
  ASSERT_EQ(CDbFolderFiles::kRecentUploads, status.vecRecentUploads.size());
  EXPECT_EQ("LogsBakdb24.db", status.vecRecentUploads.front().strFile);
  EXPECT_EQ("LogsBakdb5.db", status.vecRecentUploads.back().strFile);
}

TEST(DbFolderFilesTest, ADeferralOfEveryFileCountsAsTheirFirstAttempt) {
  TempDir dir;
  for (const char* sz : {"LogsBakdb.db", "LogsBakdb1.db", "LogsBakdb2.db"}) {
    ASSERT_TRUE(WriteFile(dir.File(sz), std::string(100, 'x')));
    ASSERT_TRUE(WritePendingRecord(dir.File(sz), PendingRecord()));
  }
  std::vector<std::string> vecLog;
  CDbFolderFiles files(dir.Path(), [&](const std::string& s) { vecLog.push_back(s); });
  files.Load();
  EXPECT_TRUE(files.EnforceBudget(1).vecDeleted.empty()) << "no file had its first attempt";
  EXPECT_TRUE(Contains(vecLog, "wait for their first upload attempt"));
  files.NoteAllAttempted();  // the server could not be reached at all
  // Oldest first, the newest pending file stays.
  const CDbFolderFiles::BudgetResult r = files.EnforceBudget(1);
  EXPECT_EQ((std::vector<std::string>{"LogsBakdb.db", "LogsBakdb1.db"}), r.vecDeleted);
  EXPECT_TRUE(Exists(dir.File("LogsBakdb2.db")));
  EXPECT_EQ(2, files.GetStatus().nDeletedByBudget);
  EXPECT_EQ(1u, files.GetStatus().vecPending.size());
}

// The name every rotation took before names were remembered: the smallest N whose
// "LogsBakdb[N].db" and blocking companions are all absent, found by asking the disk.
std::string FirstFreeNameByScan(const std::string& strFolder) {
  for (int n = 0;; ++n) {
    const std::string strName = "LogsBakdb" + (n == 0 ? std::string() : std::to_string(n)) + ".db";
    bool blnFree = true;
    for (const char* szTail : {"", "-wal", "-shm", "-journal", ".pending", ".unreadable"}) {
      struct stat st {};
      if (lstat((strFolder + "/" + strName + szTail).c_str(), &st) == 0) blnFree = false;
    }
    if (blnFree) return strName;
  }
}

// Thousands of rotated files, gaps among them, names freed by archiving and by the budget
// and names made behind the owner's back: every rotation takes the name the scan of the
// whole folder would have found, while checking only its one candidate on disk.
TEST(DbFolderFilesTest, RotationsAfterManyFilesTakeTheFirstFreeName) {
  TempDir dir;
  constexpr int kFiles = 3000;
  for (int n = 0; n < kFiles; ++n) {
    if (n == 17 || n == 2500) continue;  // gaps a rotation fills first, in order
    const std::string strName = "LogsBakdb" + (n == 0 ? std::string() : std::to_string(n)) + ".db";
    ASSERT_TRUE(WriteFile(dir.File(strName), "rows"));
  }
  ASSERT_TRUE(WriteFile(dir.File("LogsBakdb2500.db-wal"), "a stray log"));  // blocks 2500
  ASSERT_TRUE(WriteFile(dir.File("LogsBakdb07.db"), "not a rotation's name"));
  ASSERT_TRUE(WriteFile(dir.File("LogsBakdb3000.zip"), "an archive blocks nothing"));
  CDbFolderFiles files(dir.Path());
  files.Load();
  const auto rotate = [&](bool blnForUpload) {
    if (!Exists(dir.File("Logsdb.db"))) WriteFile(dir.File("Logsdb.db"), "live");
    const std::string strExpected = FirstFreeNameByScan(dir.Path());
    const std::string strName = files.BeginRotation(blnForUpload, 1700000000);
    EXPECT_EQ(strExpected, strName);
    if (strName.empty()) return strName;
    EXPECT_EQ(0, rename(dir.File("Logsdb.db").c_str(), dir.File(strName).c_str()));
    files.FinishRotation(strName, blnForUpload, true);
    return strName;
  };
  EXPECT_EQ("LogsBakdb17.db", rotate(false));
  EXPECT_EQ("LogsBakdb3000.db", rotate(true));
  EXPECT_EQ("LogsBakdb3001.db", rotate(false));

  // Archived: the smallest number is free again and the next rotation takes it.
  std::string strError;
  ASSERT_TRUE(files.ClaimForPass("LogsBakdb3000.db"));
  ASSERT_TRUE(CDbFolderFiles::ArchiveFile(
      dir.File("LogsBakdb3000.db"),
      [](const std::string& strSrc, const std::string& strDst) {
        return WriteFile(strDst, ReadFile(strSrc));
      },
      strError))
      << strError;
  files.NoteArchived("LogsBakdb3000.db", UploadOutcome::kDelivered, 0, 1);
  files.ReleaseForPass("LogsBakdb3000.db");
  EXPECT_EQ("LogsBakdb3000.db", rotate(false));

  // Freed by the budget (the oldest never-uploaded files go first), then taken behind the
  // owner's back: the candidate's check finds the stray and the next name is taken.
  const CDbFolderFiles::BudgetResult budget = files.EnforceBudget(static_cast<int64_t>(4) * 2995);
  ASSERT_FALSE(budget.vecDeleted.empty());
  const std::string strFreed = FirstFreeNameByScan(dir.Path());
  ASSERT_TRUE(WriteFile(dir.File(strFreed + ".pending"), "a foreign record"));
  EXPECT_NE(strFreed, rotate(false));

  // Every rotated file deleted by retention: the numbers are free again, below the strays.
  ASSERT_GT(files.RunRetention(1, static_cast<int64_t>(std::time(nullptr)) + 400 * 86400), 0);
  const std::string strFirst = rotate(false);
  EXPECT_EQ(strFreed == "LogsBakdb.db" ? "LogsBakdb1.db" : "LogsBakdb.db", strFirst);
  rotate(true);
}

// A reader that holds a snapshot of a rotated file keeps committed rows in its "-wal":
// archiving only the file would lose them, so the archive waits until the log is folded.
TEST(DbFolderFilesTest, ArchiveWaitsUntilTheLogIsFoldedAndNeverDeletesIt) {
  TempDir dir;
  const std::string strDb = dir.File("LogsBakdb.db");
  struct Close {
    void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
  };
  using Db = std::unique_ptr<sqlite3, Close>;
  const auto open = [](const std::string& strPath, int nFlags) {
    sqlite3* pRaw = nullptr;
    sqlite3_open_v2(strPath.c_str(), &pRaw, nFlags, nullptr);
    return Db(pRaw);
  };
  const auto count = [](sqlite3* pDb) {
    sqlite3_stmt* pStmt = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(pDb, "SELECT COUNT(*) FROM t", -1, &pStmt, nullptr) == SQLITE_OK &&
        sqlite3_step(pStmt) == SQLITE_ROW)
      n = sqlite3_column_int(pStmt, 0);
    sqlite3_finalize(pStmt);
    return n;
  };
  Db pWriter = open(strDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(pWriter.get(),
                                    "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                    "CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3);",
                                    nullptr, nullptr, nullptr));
  Db pReader = open(strDb, SQLITE_OPEN_READONLY);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(pReader.get(), "BEGIN", nullptr, nullptr, nullptr));
  ASSERT_EQ(3, count(pReader.get()));  // the snapshot is taken
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(pWriter.get(),
                                    "WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 "
                                    "FROM n WHERE i < 500) INSERT INTO t SELECT i FROM n;",
                                    nullptr, nullptr, nullptr));
  pWriter.reset();  // the close cannot fold past the reader's snapshot
  const std::string strWal = ReadFile(strDb + "-wal");
  ASSERT_FALSE(strWal.empty());

  const auto copy = [](const std::string& strSrc, const std::string& strDst) {
    return WriteFile(strDst, ReadFile(strSrc));
  };
  std::string strError;
  EXPECT_FALSE(CDbFolderFiles::ArchiveFile(strDb, copy, strError));
  EXPECT_NE(std::string::npos, strError.find("could not be folded")) << strError;
  EXPECT_EQ(strWal, ReadFile(strDb + "-wal")) << "the log is kept as it was";
  EXPECT_TRUE(Exists(strDb));
  EXPECT_FALSE(Exists(dir.File("LogsBakdb.zip")));

  // Unreadable: the file's log goes with it to its new name, where SQLite reads it.
  ASSERT_TRUE(WritePendingRecord(strDb, PendingRecord()));
  {
    CDbFolderFiles files(dir.Path());
    files.Load();
    ASSERT_TRUE(files.NoteUnreadable("LogsBakdb.db", 1));
    EXPECT_EQ(strWal, ReadFile(dir.File("LogsBakdb.db.unreadable-wal")));
    ASSERT_EQ(0, rename(dir.File("LogsBakdb.db.unreadable").c_str(), strDb.c_str()));
    ASSERT_EQ(0, rename(dir.File("LogsBakdb.db.unreadable-wal").c_str(), (strDb + "-wal").c_str()));
  }

  ASSERT_EQ(SQLITE_OK, sqlite3_exec(pReader.get(), "COMMIT", nullptr, nullptr, nullptr));
  pReader.reset();
  ASSERT_TRUE(CDbFolderFiles::ArchiveFile(strDb, copy, strError)) << strError;
  EXPECT_FALSE(Exists(strDb + "-wal"));
  EXPECT_FALSE(Exists(strDb));
  // The archive alone holds every committed row.
  ASSERT_EQ(0, rename(dir.File("LogsBakdb.zip").c_str(), dir.File("restored.db").c_str()));
  Db pRestored = open(dir.File("restored.db"), SQLITE_OPEN_READONLY);
  EXPECT_EQ(500, count(pRestored.get()));
}

}  // namespace
