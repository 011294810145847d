// The checkpoint of the live file's log on a thread of its own: the committing connection
// never folds its log itself, the checkpointer folds it only into the file it was attached
// to, and a detached checkpointer (or the store's close) leaves no second connection.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "service/MsgDispatcher.h"
#include "store/SqliteSaveMgr.h"
#include "store/StoreTestSupport.h"
#include "store/WalCheckpointer.h"
#include "support/RecordingServiceContext.h"

using namespace storetest;

namespace {

constexpr int kPageSize = 4096;

off_t FileSize(const std::string& strPath) {
  struct stat st {};
  return ::stat(strPath.c_str(), &st) == 0 ? st.st_size : -1;
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto tEnd = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A WAL file written one transaction per row, each row a page of its own, as the event
// loop commits one text per turn.
struct WalFile {
  explicit WalFile(const std::string& strPath) : strFile(strPath) {
    sqlite3* pRaw = nullptr;
    blnOpen = sqlite3_open_v2(strFile.c_str(), &pRaw,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                              nullptr) == SQLITE_OK;
    pDb.reset(pRaw);
    blnOpen = blnOpen && Exec(
                             "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                             "CREATE TABLE T(id INTEGER PRIMARY KEY, v BLOB);");
  }
  bool Exec(const char* szSql) {
    return sqlite3_exec(pDb.get(), szSql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // nRows commits, each of one row about a page long (or, blnSmall, 100 bytes: a page
  // or two of the log for each commit all the same).
  bool CommitRows(int nRows, bool blnSmall = false) {
    const char* szInsert = blnSmall ? "INSERT INTO T(v) VALUES(zeroblob(100));"
                                    : "INSERT INTO T(v) VALUES(zeroblob(3900));";
    for (int i = 0; i < nRows; ++i) {
      if (!Exec(szInsert)) return false;
    }
    return true;
  }
  uint64_t Dev() const { return Stat().st_dev; }
  uint64_t Ino() const { return Stat().st_ino; }
  struct stat Stat() const {
    struct stat st {};
    ::stat(strFile.c_str(), &st);
    return st;
  }

  std::string strFile;
  std::unique_ptr<sqlite3, DbClose> pDb;
  bool blnOpen = false;
};

int64_t CountRows(sqlite3* pDb) {
  sqlite3_stmt* pRaw = nullptr;
  if (sqlite3_prepare_v2(pDb, "SELECT count(*) FROM T", -1, &pRaw, nullptr) != SQLITE_OK) {
    return -1;
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalize> pStmt(pRaw);
  return sqlite3_step(pStmt.get()) == SQLITE_ROW ? sqlite3_column_int64(pStmt.get(), 0) : -1;
}

// A fresh WAL file and a checkpointer beside it, with the log the checkpointer writes to.
struct Checkpointed {
  Checkpointed() : checkpointer(log), file(dir.File("live.db")) {}
  void Attach() { checkpointer.Attach(file.pDb.get(), file.strFile, file.Dev(), file.Ino()); }
  // Frames the log file has room for: it is reused from its head, so this is the most it
  // ever held at once.
  off_t LogFrames() const { return (FileSize(file.strFile + "-wal") - 32) / (kPageSize + 24); }

  TempDir dir;
  testsupport::RecordingServiceContext log;
  CWalCheckpointer checkpointer;
  WalFile file;
};

}  // namespace

// The committing connection's own automatic checkpoint is gone in every case: only the
// checkpointer, attached to the very file, folds the log into it.
TEST(WalCheckpointerTest, OnlyTheAttachedFileIsFoldedAndNeverByTheCommitter) {
  enum class Attach { kTheFile, kAnotherInode, kDetachedFirst };
  struct Case {
    const char* szName;
    Attach attach;
    bool blnFolded;
  };
  const Case cases[] = {
      {"attached to the file", Attach::kTheFile, true},
      {"the name leads to another file", Attach::kAnotherInode, false},
      {"detached before the commits", Attach::kDetachedFirst, false},
  };
  constexpr int kRows = CWalCheckpointer::kCheckpointPages + 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Checkpointed t;
    WalFile& file = t.file;
    CWalCheckpointer& checkpointer = t.checkpointer;
    ASSERT_TRUE(file.blnOpen);
    const off_t nBefore = FileSize(file.strFile);
    const uint64_t nIno = c.attach == Attach::kAnotherInode ? file.Ino() + 1 : file.Ino();
    checkpointer.Attach(file.pDb.get(), file.strFile, file.Dev(), nIno);
    if (c.attach == Attach::kDetachedFirst) checkpointer.Detach();
    ASSERT_TRUE(file.CommitRows(kRows));
    if (c.blnFolded) {
      ASSERT_TRUE(WaitUntil([&] { return checkpointer.GetCheckpointCount() > 0; }));
      // The pages of the first commits are in the file itself now; it held one before.
      // (Not all of them: a commit writes its row's page and pages it shares with others,
      // so the first thousand frames hold a few hundred distinct pages.)
      EXPECT_GT(FileSize(file.strFile), nBefore + 200 * kPageSize);
    } else {
      // Nothing folds them: the file keeps its size and every page stays in the log.
      checkpointer.Detach();  // waits for anything in flight
      EXPECT_EQ(0u, checkpointer.GetCheckpointCount());
      EXPECT_EQ(nBefore, FileSize(file.strFile));
      EXPECT_GE(FileSize(file.strFile + "-wal"), static_cast<off_t>(kRows) * kPageSize);
    }
    // Either way every committed row reads back, here and on a second connection.
    EXPECT_EQ(kRows, CountRows(file.pDb.get()));
    WalFile reader(file.strFile);
    EXPECT_EQ(kRows, CountRows(reader.pDb.get()));
    EXPECT_TRUE(t.log.LogStartingWith("CWalCheckpointer").empty());
  }
}

// The file unlinked while the connection still writes to it (the folder emptied under the
// service): the checkpointer must not make a new, empty file under the name.
TEST(WalCheckpointerTest, AnUnlinkedFileIsNotMadeAgainUnderItsName) {
  Checkpointed c;
  ASSERT_TRUE(c.file.blnOpen);
  c.Attach();
  ASSERT_EQ(0, ::unlink(c.file.strFile.c_str()));
  ASSERT_TRUE(c.file.CommitRows(CWalCheckpointer::kCheckpointPages + 50));
  c.checkpointer.Detach();
  EXPECT_EQ(0u, c.checkpointer.GetCheckpointCount());
  EXPECT_EQ(-1, FileSize(c.file.strFile));
}

// A reader's snapshot keeps part of the log from being folded, so the log keeps growing
// past the threshold: the checkpoint is asked for once per threshold's worth of pages, not
// at every commit (which kept the thread busy beside every text).
TEST(WalCheckpointerTest, ALogThatCannotBeFoldedIsRetriedOncePerThresholdNotPerCommit) {
  Checkpointed c;
  ASSERT_TRUE(c.file.blnOpen);
  ASSERT_TRUE(c.file.CommitRows(1));
  WalFile reader(c.file.strFile);
  ASSERT_TRUE(reader.Exec("BEGIN; SELECT count(*) FROM T;"));  // holds its snapshot
  c.Attach();
  ASSERT_TRUE(c.file.CommitRows(3 * CWalCheckpointer::kCheckpointPages));
  ASSERT_TRUE(WaitUntil([&] { return c.checkpointer.GetCheckpointCount() > 0; }));
  c.checkpointer.Detach();
  // The log was never restarted: its frames are every page written since the reader began.
  const off_t nFrames = c.LogFrames();
  ASSERT_GE(nFrames, 3 * CWalCheckpointer::kCheckpointPages);
  EXPECT_LE(c.checkpointer.GetCheckpointCount(),
            static_cast<uint64_t>(nFrames / CWalCheckpointer::kCheckpointPages));
  EXPECT_TRUE(reader.Exec("COMMIT;"));
}

// Commits that never pause (the loop under a steady stream) leave the checkpoint thread no
// moment at which every frame is folded, which the writer needs to start the log again
// from its head: past the cap the writer folds the rest itself, so the log stays bounded
// instead of growing with every text until the file is rotated.
TEST(WalCheckpointerTest, ALogUnderCommitsThatNeverPauseStaysBounded) {
  Checkpointed c;
  ASSERT_TRUE(c.file.blnOpen);
  c.Attach();
  constexpr int kRows = 3 * CWalCheckpointer::kMaxLogPages;
  ASSERT_TRUE(c.file.CommitRows(kRows, true));
  c.checkpointer.Detach();
  EXPECT_LE(c.LogFrames(), 2 * CWalCheckpointer::kMaxLogPages);
  EXPECT_EQ(kRows, CountRows(c.file.pDb.get()));
  EXPECT_TRUE(c.log.LogStartingWith("CWalCheckpointer").empty());
}

// Through the store, as the service commits one text per turn: the log is folded while the
// store keeps committing, closing waits for a checkpoint in flight, and no row is lost.
TEST(WalCheckpointerTest, TheStoreFoldsItsLogBesideItsCommitsAndClosesCleanly) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  CSqliteSaveMgr saveMgr(context, &context);
  CMsgDispatcher dispatcher(&saveMgr);
  ASSERT_TRUE(saveMgr.Open(WideText::FromUtf8(dir.Path())));
  const std::string strLive = dir.File("Logsdb.db");
  // A user record a page long: each commit adds at least one page to the log.
  const std::string strName(3000, 'n');
  const int nSaved = CWalCheckpointer::kCheckpointPages + 200;
  for (int i = 0; i < nSaved; ++i) saveMgr.SaveMessage(UserMsg(47, strName));
  // However slowly the checkpoint thread is scheduled (a loaded machine, a sanitizer).
  ASSERT_TRUE(WaitUntil([&] { return saveMgr.TEST_GetWalCheckpointCount() > 0; }));
  // Commits go on while checkpoints run; the close folds the rest.
  for (int i = 0; i < 500; ++i) saveMgr.SaveMessage(UserMsg(47, strName));
  saveMgr.Close();
  EXPECT_EQ(-1, FileSize(strLive + "-wal"));
  EXPECT_EQ((Rows{{std::to_string(nSaved + 500)}}),
            ReadRows(strLive, "select count(*) from Users"));
  EXPECT_TRUE(context.LogStartingWith("CWalCheckpointer").empty());
}
