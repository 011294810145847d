// Moving database files with their write-ahead logs: settling a leftover "-wal" into its
// file, and the refusals of a move onto a taken name. (The rotation of the live file has
// its own test; a move under a live reader is tested with the store that wrote the file.)
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/DbFileMover.h"
#include "store/StoreTestSupport.h"

using namespace storetest;

TEST(DbFileMoverTest, SettleDbFileFoldsLeftoverWalIntoTheFile) {
  TempDir dir;
  std::string strPath = dir.File("Logsdb.db");
  std::string strCopy = dir.File("copy.db");
  {
    sqlite3* pRaw = nullptr;
    sqlite3_open(strPath.c_str(), &pRaw);
    Db pDb(pRaw);
    sqlite3_exec(pDb.get(),
                 "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x);"
                 "INSERT INTO t VALUES(1),(2),(3);",
                 nullptr, nullptr, nullptr);
    // The state a killed process leaves: the file and its "-wal", copied while open.
    std::filesystem::copy_file(strPath, strCopy);
    std::filesystem::copy_file(strPath + "-wal", strCopy + "-wal");
  }
  ASSERT_TRUE(Exists(strCopy + "-wal"));
  EXPECT_TRUE(CDbFileMover(NoServiceContext()).SettleDbFile(WideText::FromUtf8(strCopy)));
  EXPECT_FALSE(Exists(strCopy + "-wal"));
  // Renamed alone, the file still holds every committed row.
  std::filesystem::rename(strCopy, dir.File("moved.db"));
  EXPECT_EQ((Rows{{"3"}}), ReadRows(dir.File("moved.db"), "select count(*) from t"));
  EXPECT_EQ("ok\n", CommandOutput("sqlite3 " + dir.File("moved.db") + " 'pragma integrity_check'"));
}

TEST(DbFileMoverTest, MoveDbFileRefusesATakenNameAndChangesNothing) {
  struct Case {
    const char* szName;
    std::vector<std::string> vecPresent;  // files made before the move
    bool blnFree;                         // IsFreeDbName of the target
    bool blnMoved;
  };
  const Case cases[] = {
      {"free name", {"Logsdb.db"}, true, true},
      {"no source", {}, true, false},
      {"target exists", {"Logsdb.db", "LogsBakdb.db"}, false, false},
      {"stale -wal at the target", {"Logsdb.db", "LogsBakdb.db-wal"}, false, false},
      {"stale -shm at the target", {"Logsdb.db", "LogsBakdb.db-shm"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    for (const std::string& strName : c.vecPresent) std::ofstream(dir.File(strName)) << strName;
    const WideText strTarget = WideText::FromUtf8(dir.File("LogsBakdb.db"));
    EXPECT_EQ(c.blnFree, CDbFileMover::IsFreeDbName(strTarget));
    EXPECT_EQ(c.blnMoved, CDbFileMover(NoServiceContext())
                              .MoveDbFile(WideText::FromUtf8(dir.File("Logsdb.db")), strTarget));
    for (const std::string& strName : c.vecPresent) {
      // Moved: only the live file changed its name; refused: every file stays as it was.
      const bool blnMovedAway = c.blnMoved && strName == "Logsdb.db";
      EXPECT_EQ(!blnMovedAway, Exists(dir.File(strName))) << strName;
    }
    if (c.blnMoved) {
      std::ifstream moved(dir.File("LogsBakdb.db"));
      std::string strContent;
      moved >> strContent;
      EXPECT_EQ("Logsdb.db", strContent);
    }
  }
}
