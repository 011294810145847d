// The live-database writer: schema, versions, writers with bound values and their log
// lines, the stored value format (checked with the openssl tool) and the WAL file rules.
#include "store/SqliteSaveMgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "service/MsgDispatcher.h"
#include "store/StoreTestSupport.h"
#include "support/Hex.h"

using namespace storetest;

namespace {

const std::string kExecLine = "\nCDb::execSQL(string sqlStr) 执行sql语句\n";

// Folder with its context, save manager and dispatcher, wired as the service wires them.
struct Store {
  explicit Store(bool blnDebug = false) : context(dir.Path()), dispatcher(&saveMgr, &context) {
    context.m_blnDebug = blnDebug;
  }
  bool Open() { return saveMgr.Open(WideText::FromUtf8(dir.Path())); }
  std::string LivePath() const { return dir.File("Logsdb.db"); }

  TempDir dir;
  FakeServiceContext context;
  CSqliteSaveMgr saveMgr{context};
  CMsgDispatcher dispatcher;
};

// Hex of the first 16 bytes of the key, as the openssl tool wants it.
std::string KeyHex(const std::string& strKey) { return testsupport::Hex(strKey.substr(0, 16)); }

std::string OpensslDecrypt(const TempDir& dir, const std::string& strBase64,
                           const std::string& strKey) {
  std::string strFile = dir.File("value.b64");
  std::ofstream(strFile) << strBase64 << "\n";
  return CommandOutput("openssl enc -d -aes-128-ecb -K " + KeyHex(strKey) + " -a -A -in " +
                       strFile);
}

}  // namespace

// Two stores side by side, as a test or a tool may hold them: each logs to and reads the
// settings of the context it was handed, never the other's.
TEST(SqliteSaveMgrTest, EachStoreLogsToAndReadsTheContextItWasHanded) {
  Store first;
  Store second(true);  // debug: values stay readable
  ASSERT_TRUE(first.Open());
  ASSERT_TRUE(second.Open());
  EXPECT_EQ(1u, first.context.CountLog(first.LivePath()));
  EXPECT_EQ(0u, first.context.CountLog(second.LivePath()));
  EXPECT_EQ(1u, second.context.CountLog(second.LivePath()));
  EXPECT_EQ(0u, second.context.CountLog(first.LivePath()));
  const std::wstring strMsg = UserMsg(47, "ann");
  first.saveMgr.SaveMessage(strMsg);
  second.saveMgr.SaveMessage(strMsg);
  first.saveMgr.Close();
  second.saveMgr.Close();
  const std::string strPlain = WideText(strMsg).ToUtf8String();
  EXPECT_NE((Rows{{strPlain}}), ReadRows(first.LivePath(), "select MsgValue from Users"));
  EXPECT_EQ((Rows{{strPlain}}), ReadRows(second.LivePath(), "select MsgValue from Users"));
}

TEST(SqliteSaveMgrTest, FirstOpenCreatesSchemaAndVersion) {
  Store store;
  ASSERT_TRUE(store.Open());
  EXPECT_EQ(1, store.saveMgr.GetRunPeriodId());
  EXPECT_EQ(0, store.dispatcher.GetMsgCount());
  Rows tables = ReadRows(store.LivePath(),
                         "select name from sqlite_master where type='table' and name not like "
                         "'sqlite_%' order by name");
  EXPECT_EQ((Rows{{"Fault"}, {"Operations"}, {"Reports"}, {"RunPeriod"}, {"Users"}, {"Version"}}),
            tables);
  EXPECT_EQ((Rows{{"1", "2"}}), ReadRows(store.LivePath(), "select id, idVersion from Version"));
  // The schema text is the one every reader of these files expects.
  Rows sql = ReadRows(store.LivePath(), "select sql from sqlite_master where name='Reports'");
  ASSERT_EQ(1u, sql.size());
  EXPECT_NE(std::string::npos, sql[0][0].find("CommandName             CHAR (25)  NOT NULL"));
  EXPECT_EQ((Rows{{"wal"}}), ReadRows(store.LivePath(), "pragma journal_mode"));
}

TEST(SqliteSaveMgrTest, ReopenContinuesRunPeriodAndCount) {
  struct Case {
    const char* szName;
    int nOperations;
    int nOpens;
    int64_t nRunPeriodId;
  };
  const Case cases[] = {
      {"second start after 25 operations", 25, 2, 2},
      {"third start without operations", 0, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Store store;
    for (int nOpen = 1; nOpen <= c.nOpens; ++nOpen) {
      ASSERT_TRUE(store.Open());
      store.saveMgr.SaveMessage(RunStartMsg(47));  // run periods are counted by run starts
      if (nOpen == 1)
        for (int i = 0; i < c.nOperations; ++i) store.saveMgr.SaveMessage(OperationMsg(47, "LINE"));
      if (nOpen < c.nOpens) store.saveMgr.Close();
    }
    EXPECT_EQ(c.nRunPeriodId, store.saveMgr.GetRunPeriodId());
    EXPECT_EQ(c.nOperations, store.dispatcher.GetMsgCount());
  }
}

TEST(SqliteSaveMgrTest, WrongVersionIsMovedAsideAndOpenReportsFalse) {
  Store store;
  ExecOn(store.LivePath(),
         "CREATE TABLE Version(id INTEGER PRIMARY KEY AUTOINCREMENT, idVersion INT NOT NULL);"
         "INSERT INTO Version (idVersion) VALUES(1); CREATE TABLE Users(x INT);");
  int64_t nBefore = static_cast<int64_t>(std::time(nullptr));
  EXPECT_FALSE(store.Open());
  int64_t nAfter = static_cast<int64_t>(std::time(nullptr));
  std::string strAside;
  for (int64_t t = nBefore; t <= nAfter; ++t)
    if (Exists(store.LivePath() + std::to_string(t)))
      strAside = store.LivePath() + std::to_string(t);
  ASSERT_FALSE(strAside.empty()) << "no Logsdb.db<seconds> beside the fresh file";
  EXPECT_EQ((Rows{{"1"}}), ReadRows(strAside, "select idVersion from Version"));
  // The fresh file is open and ready.
  EXPECT_TRUE(store.saveMgr.IsOpen());
  EXPECT_EQ((Rows{{"2"}}), ReadRows(store.LivePath(), "select idVersion from Version"));
  store.saveMgr.SaveMessage(UserMsg(47, "ann"));
  EXPECT_EQ(1u, ReadRows(store.LivePath(), "select id from Users").size());
}

TEST(SqliteSaveMgrTest, WrongVersionThatCannotMoveGivesUpOnce) {
  Store store;
  ExecOn(store.LivePath(),
         "CREATE TABLE Version(id INTEGER PRIMARY KEY AUTOINCREMENT, idVersion INT NOT NULL);"
         "INSERT INTO Version (idVersion) VALUES(5);");
  // Every name the move could choose in the next minute is taken: the move must fail.
  int64_t nNow = static_cast<int64_t>(std::time(nullptr));
  for (int64_t t = nNow; t < nNow + 60; ++t) std::ofstream(store.LivePath() + std::to_string(t));
  EXPECT_FALSE(store.Open());
  EXPECT_FALSE(store.saveMgr.IsOpen());
  EXPECT_EQ(1u,
            store.context.CountLog("CSqliteSaveMgr::Open: cannot move aside " + store.LivePath()));
  EXPECT_EQ((Rows{{"5"}}), ReadRows(store.LivePath(), "select idVersion from Version"));
}

TEST(SqliteSaveMgrTest, CreateTablesTriesEveryTableAndSaysWhichFailed) {
  Store store;
  // A file of the right version where an index holds the name "Users": that one CREATE is
  // refused, the others must still run.
  ExecOn(
      store.LivePath(),
      "CREATE TABLE Version(id INTEGER PRIMARY KEY AUTOINCREMENT, idVersion INT NOT NULL);"
      "INSERT INTO Version (idVersion) VALUES(2); CREATE TABLE x(a); CREATE INDEX Users ON x(a);");
  ASSERT_TRUE(store.Open());
  int nCode = SQLITE_OK;
  EXPECT_FALSE(store.saveMgr.CreateTables(&nCode));
  EXPECT_EQ(SQLITE_ERROR, nCode & 0xff);
  EXPECT_EQ((Rows{{"Fault"}, {"Operations"}, {"Reports"}, {"RunPeriod"}, {"Version"}, {"x"}}),
            ReadRows(store.LivePath(),
                     "select name from sqlite_master where type='table' and name not like "
                     "'sqlite_%' order by name"));
  store.saveMgr.Close();
  ExecOn(store.LivePath(), "DROP INDEX Users;");
  ASSERT_TRUE(store.Open());
  EXPECT_TRUE(store.saveMgr.CreateTables());
  EXPECT_EQ(1u,
            ReadRows(store.LivePath(), "select name from sqlite_master where name='Users'").size());
}

TEST(SqliteSaveMgrTest, WritersIssueTheLoggedStatements) {
  // Run period 3, debug mode so that the value is the text itself.
  Store store(true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.Open());
    if (i < 2) store.saveMgr.InsertRunPeriod(RunStartMsg(47), true);
    if (i < 2) store.saveMgr.Close();
  }
  ASSERT_EQ(3, store.saveMgr.GetRunPeriodId());
  const std::string strMsg = "{\"MsgType\":2,\"MsgApp\":\"47\",\"MsgData\":{}}";
  const WideText wMsg = WideText::FromUtf8(strMsg);
  struct Case {
    const char* szName;
    std::function<void()> fnWrite;
    std::string strStatement;
  };
  CSqliteSaveMgr& m = store.saveMgr;
  const Case cases[] = {
      {"user", [&] { m.InsertUser(wMsg); },
       "INSERT INTO Users (RunPeriodId,ProcessId, MsgValue)  VALUES( 3,47,'" + strMsg + "');"},
      {"run start", [&] { m.InsertRunPeriod(wMsg, true); },
       "INSERT INTO RunPeriod (RunPeriodId,ProcessId, MsgValue)  VALUES( 3,47,'" + strMsg + "');"},
      {"run end", [&] { m.InsertRunPeriod(wMsg, false); },
       "INSERT INTO RunPeriod (RunPeriodId,ProcessId, MsgValue, StartEndFlg)  VALUES( 3,47,'" +
           strMsg + "',0);"},
      {"operation", [&] { m.InsertOperation(wMsg, 2); },
       "INSERT INTO Operations (RunPeriodId,ProcessId,CommandFlg, MsgValue)  VALUES( 3,47,2,'" +
           strMsg + "');"},
      {"fault", [&] { m.InsertFault(wMsg); },
       "INSERT INTO Fault (RunPeriodId,ProcessId, MsgValue)  VALUES( 3,47,'" + strMsg + "');"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    store.context.ClearLog();
    c.fnWrite();
    // Debug mode: the message text, then the statement with its values.
    EXPECT_EQ((std::vector<std::string>{strMsg, kExecLine + c.strStatement}), store.context.Log());
  }
  EXPECT_EQ((Rows{{"3", "3", "47", "1"}, {"4", "3", "47", "0"}}),
            ReadRows(store.LivePath(),
                     "select id, RunPeriodId, ProcessId, StartEndFlg from "
                     "RunPeriod where RunPeriodId = 3"));
  EXPECT_EQ((Rows{{"3", "47", "2", strMsg}}),
            ReadRows(store.LivePath(),
                     "select RunPeriodId, ProcessId, CommandFlg, MsgValue from Operations"));
}

TEST(SqliteSaveMgrTest, QuotesInPlainValuesAreDataNotSql) {
  Store store(true);
  ASSERT_TRUE(store.Open());
  const char* const names[] = {"O'Brien", "x'); DROP TABLE Users; --", "''", "a''b'"};
  for (const char* szName : names) {
    SCOPED_TRACE(szName);
    store.context.ClearLog();
    std::wstring strMsg = UserMsg(47, szName);
    store.saveMgr.SaveMessage(strMsg);
    Rows rows = ReadRows(store.LivePath(), "select MsgValue from Users order by id desc limit 1");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(WideText(strMsg).ToUtf8String(), rows[0][0]);
    // The log shows the statement with the quote doubled, as SQL would need it.
    std::string strQuoted;
    for (char ch : WideText(strMsg).ToUtf8String()) {
      strQuoted += ch;
      if (ch == '\'') strQuoted += '\'';
    }
    EXPECT_EQ(
        1u, store.context.CountLog(
                kExecLine + "INSERT INTO Users (RunPeriodId,ProcessId, MsgValue)  VALUES( 1,47,'" +
                strQuoted + "');"));
  }
  EXPECT_EQ(4u, ReadRows(store.LivePath(), "select id from Users").size());
}

TEST(SqliteSaveMgrTest, ProcessIdBelowOneWritesNothing) {
  struct Case {
    const char* szName;
    std::string strApp;  // JSON text of the member, empty for none
    int nStoredPid;      // 0: nothing stored
  };
  const Case cases[] = {
      {"zero", "\"0\"", 0},
      {"negative", "\"-4\"", 0},
      {"no digits", "\"abc\"", 0},
      {"missing", "", 0},
      {"blanks digits letters", "\"  42abc\"", 42},
      {"number", "43", 43},
      {"out of range", "\"99999999999\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Store store;
    ASSERT_TRUE(store.Open());
    store.context.ClearLog();
    std::string strMsg = "{\"MsgType\":2," +
                         (c.strApp.empty() ? std::string() : "\"MsgApp\":" + c.strApp + ",") +
                         "\"MsgData\":{}}";
    store.saveMgr.SaveMessage(WideText::FromUtf8(strMsg));
    Rows rows = ReadRows(store.LivePath(), "select ProcessId from Users");
    if (c.nStoredPid == 0) {
      EXPECT_TRUE(rows.empty());
      EXPECT_TRUE(store.context.Log().empty());
    } else {
      EXPECT_EQ((Rows{{std::to_string(c.nStoredPid)}}), rows);
    }
  }
}

TEST(SqliteSaveMgrTest, EncryptedValueLengthsAndOpensslDecrypts) {
  struct Case {
    const char* szName;
    std::string strText;
    size_t nBase64;
  };
  const Case cases[] = {
      {"1 byte", "a", 24},
      {"15 bytes", std::string(15, 'x'), 24},
      {"16 bytes", std::string(16, 'x'), 44},
      {"31 bytes", std::string(31, 'x'), 44},
      {"32 bytes", std::string(32, 'x'), 64},
      {"non-ASCII (3+3 bytes)", "\xe6\x89\x93\xe5\xbc\x80", 24},
  };
  TempDir dir;
  FakeServiceContext context(dir.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::string strValue = CSqliteSaveMgr::EncodeStoreValue(context, WideText::FromUtf8(c.strText));
    EXPECT_EQ(c.nBase64, strValue.size());
    EXPECT_EQ(c.strText, OpensslDecrypt(dir, strValue, "ZEBRAHOLDSWINTERLAMP"));
    EXPECT_EQ(c.strText, CSqliteSaveMgr::DecodeStoreValue(context, strValue).ToUtf8String());
  }
  EXPECT_EQ("", CSqliteSaveMgr::EncodeStoreValue(context, WideText()));
}

TEST(SqliteSaveMgrTest, StoredValueFollowsTheConfiguredKey) {
  Store store;
  store.context.m_strStoreKey = L"0123456789abcdefXYZ";
  ASSERT_TRUE(store.Open());
  std::wstring strMsg = UserMsg(47, "ann");
  store.saveMgr.SaveMessage(strMsg);
  Rows rows = ReadRows(store.LivePath(), "select MsgValue from Users");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(WideText(strMsg).ToUtf8String(),
            OpensslDecrypt(store.dir, rows[0][0], "0123456789abcdef"));
  // The default key cannot read it.
  store.context.m_strStoreKey = L"ZEBRAHOLDSWINTERLAMP";
  EXPECT_NE(WideText(strMsg), CSqliteSaveMgr::DecodeStoreValue(store.context, rows[0][0]));
}

TEST(SqliteSaveMgrTest, WithoutContextTheDefaultKeyIsUsed) {
  TempDir dir;
  std::string strValue = CSqliteSaveMgr::EncodeStoreValue(NoServiceContext(), L"hello");
  EXPECT_EQ("hello", OpensslDecrypt(dir, strValue, "ZEBRAHOLDSWINTERLAMP"));
}

TEST(SqliteSaveMgrTest, DebugRecordIsPlainAndLoggedTwice) {
  Store store(true);
  ASSERT_TRUE(store.Open());
  std::wstring strMsg = UserMsg(47, "ann");
  std::string strUtf8 = WideText(strMsg).ToUtf8String();
  store.context.ClearLog();
  store.saveMgr.SaveMessage(strMsg);
  EXPECT_EQ((Rows{{strUtf8}}), ReadRows(store.LivePath(), "select MsgValue from Users"));
  size_t nMentions = 0;
  for (const std::string& strLine : store.context.Log())
    nMentions += strLine.find(strUtf8) != std::string::npos;
  EXPECT_EQ(2u, nMentions);
}

TEST(SqliteSaveMgrTest, EmptyTextWritesNothing) {
  Store store;
  ASSERT_TRUE(store.Open());
  store.context.ClearLog();
  store.saveMgr.InsertUser(WideText());
  store.saveMgr.InsertRunPeriod(WideText(), true);
  store.saveMgr.SaveMessage(WideText());
  EXPECT_TRUE(store.context.Log().empty());
  EXPECT_TRUE(ReadRows(store.LivePath(), "select id from Users").empty());
}

TEST(SqliteSaveMgrTest, WritesWhileClosedAreLoggedAndLost) {
  Store store(true);
  std::string strMsg = "{\"MsgType\":2,\"MsgApp\":\"5\"}";
  store.saveMgr.InsertUser(WideText::FromUtf8(strMsg));
  EXPECT_EQ(1u,
            store.context.CountLog(
                kExecLine + "INSERT INTO Users (RunPeriodId,ProcessId, MsgValue)  VALUES( 0,5,'" +
                strMsg + "');"));
  EXPECT_FALSE(Exists(store.LivePath()));
}

TEST(SqliteSaveMgrTest, ClosedFileLeavesNoWalAndStaleWalIsNeverApplied) {
  Store store;
  ASSERT_TRUE(store.Open());
  store.saveMgr.SaveMessage(UserMsg(47, "ann"));
  store.saveMgr.Close();
  EXPECT_FALSE(Exists(store.LivePath() + "-wal"));

  // A leftover "-wal" of another file beside a missing Logsdb.db: write one for real by
  // keeping a second database's log, then put it where the fresh file would find it.
  std::string strOther = store.dir.File("other.db");
  {
    sqlite3* pRaw = nullptr;
    sqlite3_open(strOther.c_str(), &pRaw);
    Db pDb(pRaw);
    int nPersist = 1;
    sqlite3_file_control(pDb.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &nPersist);
    sqlite3_exec(pDb.get(),
                 "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE Users(x);"
                 "INSERT INTO Users VALUES(1),(2),(3);",
                 nullptr, nullptr, nullptr);
    std::filesystem::copy_file(strOther + "-wal", store.LivePath() + "-wal");
  }
  std::filesystem::remove(store.LivePath());
  ASSERT_TRUE(Exists(store.LivePath() + "-wal"));
  ASSERT_TRUE(store.Open());
  EXPECT_TRUE(ReadRows(store.LivePath(), "select id from Users").empty());
  EXPECT_EQ((Rows{{"1", "2"}}), ReadRows(store.LivePath(), "select id, idVersion from Version"));
}

// A reader (an inspection tool, a backup) holding the live file while it is closed and
// moved for upload: the rows its snapshot keeps in the "-wal" must travel with the file.
TEST(SqliteSaveMgrTest, FileMovedUnderAReaderKeepsEveryRow) {
  enum class Reader { kNone, kOpenIdle, kSnapshot };
  struct Case {
    const char* szName;
    Reader reader;
  };
  const Case cases[] = {
      {"no reader", Reader::kNone},
      {"reader connected between statements", Reader::kOpenIdle},
      {"reader holding a snapshot", Reader::kSnapshot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Store store;
    const std::string strBackup = store.dir.File("LogsBakdb.db");
    ASSERT_TRUE(store.Open());
    for (int i = 0; i < 5; ++i) store.saveMgr.SaveMessage(UserMsg(47, "a" + std::to_string(i)));
    Db pReader;
    if (c.reader != Reader::kNone) {
      sqlite3* pRaw = nullptr;
      ASSERT_EQ(SQLITE_OK,
                sqlite3_open_v2(store.LivePath().c_str(), &pRaw, SQLITE_OPEN_READONLY, nullptr));
      pReader.reset(pRaw);
      const char* szSql = c.reader == Reader::kSnapshot ? "BEGIN; SELECT count(*) FROM Users;"
                                                        : "SELECT count(*) FROM Users;";
      ASSERT_EQ(SQLITE_OK, sqlite3_exec(pReader.get(), szSql, nullptr, nullptr, nullptr));
    }
    for (int i = 5; i < 10; ++i) store.saveMgr.SaveMessage(UserMsg(47, "a" + std::to_string(i)));
    store.saveMgr.Close();
    ASSERT_TRUE(
        CDbFileMover(store.context)
            .MoveDbFile(WideText::FromUtf8(store.LivePath()), WideText::FromUtf8(strBackup)));
    // The fresh live file must start empty, whatever the reader left beside the old name.
    ASSERT_TRUE(store.Open());
    store.saveMgr.SaveMessage(UserMsg(47, "fresh"));
    store.saveMgr.Close();
    EXPECT_EQ((Rows{{"1"}}), ReadRows(store.LivePath(), "select count(*) from Users"));
    // The upload reader opens the moved file while the reader may still hold it.
    EXPECT_EQ((Rows{{"10"}}), ReadRows(strBackup, "select count(*) from Users"));
    pReader.reset();
    EXPECT_EQ((Rows{{"10"}}), ReadRows(strBackup, "select count(*) from Users"));
    EXPECT_EQ((Rows{{"ok"}}), ReadRows(strBackup, "pragma integrity_check"));
    EXPECT_EQ("10\n", CommandOutput("sqlite3 " + strBackup + " 'select count(*) from Users'"));
  }
}

namespace {

// Command names of the Operations rows, in row order (debug mode: values are plain).
std::vector<std::string> StoredCommands(const std::string& strDb) {
  std::vector<std::string> vecNames;
  for (const auto& row : ReadRows(strDb, "select MsgValue from Operations order by id")) {
    const size_t nAt = row[0].find("\"CommandName\":\"");
    if (nAt == std::string::npos) continue;
    const size_t nStart = nAt + 15;
    vecNames.push_back(row[0].substr(nStart, row[0].find('"', nStart) - nStart));
  }
  return vecNames;
}

bool AnyMovedAside(const std::string& strFolder) {
  for (const auto& entry : std::filesystem::directory_iterator(strFolder)) {
    const std::string strName = entry.path().filename().string();
    if (strName.size() > 9 && strName.compare(0, 9, "Logsdb.db") == 0 &&
        std::isdigit(static_cast<unsigned char>(strName[9])))
      return true;
  }
  return false;
}

}  // namespace

TEST(SqliteSaveMgrHoldTest, OnlyAWrongVersionIsMovedAside) {
  using OpenResult = CSqliteSaveMgr::OpenResult;
  struct Case {
    const char* szName;
    std::function<void(const std::string& strLive)> fnPrepare;
    OpenResult expected;
    bool blnMovedAside;
  };
  const Case cases[] = {
      // An entry that is no regular file is never written through: moved aside, a fresh file.
      {"a folder in the file's place",
       [](const std::string& s) { std::filesystem::create_directories(s); }, OpenResult::kOpened,
       true},
      {"a FIFO in the file's place", [](const std::string& s) { mkfifo(s.c_str(), 0600); },
       OpenResult::kOpened, true},
      {"a link out of the folder in the file's place",
       [](const std::string& s) {
         ExecOn(s + ".target", "CREATE TABLE t(x);");
         std::filesystem::create_symlink(s + ".target", s);
       },
       OpenResult::kOpened, true},
      {"version 1",
       [](const std::string& s) {
         ExecOn(s,
                "CREATE TABLE Version(id INTEGER PRIMARY KEY AUTOINCREMENT, idVersion INT);"
                "INSERT INTO Version (idVersion) VALUES(1);");
       },
       OpenResult::kWrongVersion, true},
      {"not a database at all",
       [](const std::string& s) { std::ofstream(s) << std::string(8192, 'x'); },
       OpenResult::kWrongVersion, true},
      {"version 2",
       [](const std::string& s) {
         ExecOn(s,
                "CREATE TABLE Version(id INTEGER PRIMARY KEY AUTOINCREMENT, idVersion INT);"
                "INSERT INTO Version (idVersion) VALUES(2);");
       },
       OpenResult::kOpened, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Store store(true);
    c.fnPrepare(store.LivePath());
    EXPECT_EQ(c.expected, store.saveMgr.OpenFolder(WideText::FromUtf8(store.dir.Path())));
    EXPECT_EQ(c.blnMovedAside, AnyMovedAside(store.dir.Path()));
    // Only the failed open keeps retrying; a moved-aside file gave way to a fresh one.
    EXPECT_EQ(c.expected == OpenResult::kIoError, store.saveMgr.IsHolding());
    EXPECT_EQ(c.expected != OpenResult::kIoError, store.saveMgr.IsOpen());
  }
}

TEST(SqliteSaveMgrHoldTest, HeldMessagesAreStoredInOrderOnceTheFileOpens) {
  struct Case {
    const char* szName;
    bool blnRotateIntoMissingFolder;  // else: the folder is missing from the start
  };
  const Case cases[] = {{"no folder at start", false}, {"rotation into a missing folder", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Store store(true);
    const std::string strLater = store.dir.File("later");
    std::vector<std::string> vecHeld;
    if (c.blnRotateIntoMissingFolder) {
      ASSERT_TRUE(store.Open());
      store.dispatcher.SetMaxCommandCount(3);
      store.dispatcher.DispatchMessage(RunStartMsg(47));
      store.dispatcher.DispatchMessage(CommandMsg(47, "A0"));
      store.context.m_strFolder = strLater;  // the rotation's fresh file cannot be made
    } else {
      store.context.m_strFolder = strLater;
      EXPECT_EQ(CSqliteSaveMgr::OpenResult::kIoError,
                store.saveMgr.OpenFolder(WideText::FromUtf8(strLater)));
      store.dispatcher.DispatchMessage(RunStartMsg(47));
    }
    for (int i = 0; i < 5; ++i) {
      vecHeld.push_back("H" + std::to_string(i));
      store.dispatcher.DispatchMessage(CommandMsg(47, vecHeld.back()));
    }
    EXPECT_TRUE(store.saveMgr.IsHolding());
    EXPECT_FALSE(store.saveMgr.IsOpen());
    // The run start of a fresh start is held too; a rotation's is replayed on reopen.
    EXPECT_EQ(c.blnRotateIntoMissingFolder ? 5u : 6u, store.saveMgr.GetHeldCount());
    EXPECT_FALSE(AnyMovedAside(store.dir.Path()));

    std::filesystem::create_directories(strLater);
    store.dispatcher.SetMaxCommandCount(100);
    store.dispatcher.DispatchMessage(CommandMsg(47, "AFTER"));
    EXPECT_FALSE(store.saveMgr.IsHolding());
    EXPECT_EQ(0u, store.saveMgr.GetHeldCount());
    vecHeld.push_back("AFTER");
    const std::string strLive = strLater + "/Logsdb.db";
    EXPECT_EQ(vecHeld, StoredCommands(strLive));
    // One run period, opened by its run start before every held row.
    EXPECT_EQ((Rows{{"1", "1"}}), ReadRows(strLive, "select id, RunPeriodId from RunPeriod"));
    EXPECT_EQ((Rows{{"1"}}), ReadRows(strLive, "select distinct RunPeriodId from Operations"));
    if (c.blnRotateIntoMissingFolder) {
      EXPECT_EQ((std::vector<std::string>{"A0"}), StoredCommands(store.LivePath()));
    }
    EXPECT_EQ(0u, store.saveMgr.GetDroppedHeldCount());
  }
}

TEST(SqliteSaveMgrHoldTest, HoldDropsTheOldestBeyondItsBound) {
  Store store(true);
  const std::string strLater = store.dir.File("later");
  store.context.m_strFolder = strLater;
  ASSERT_EQ(CSqliteSaveMgr::OpenResult::kIoError,
            store.saveMgr.OpenFolder(WideText::FromUtf8(strLater)));
  // Room for three command records of this size, not four.
  const size_t nOne = WideText(CommandMsg(47, "C00")).ToUtf8String().size();
  store.saveMgr.TEST_SetMaxHeldBytes(3 * nOne + nOne / 2);
  for (int i = 0; i < 10; ++i)
    store.dispatcher.DispatchMessage(CommandMsg(47, "C0" + std::to_string(i)));
  EXPECT_EQ(3u, store.saveMgr.GetHeldCount());
  EXPECT_EQ(7u, store.saveMgr.GetDroppedHeldCount());
  size_t nDropLines = 0;
  for (const std::string& strLine : store.context.Log())
    nDropLines += strLine.find("oldest dropped") != std::string::npos;
  EXPECT_GE(nDropLines, 1u);

  std::filesystem::create_directories(strLater);
  store.saveMgr.RetryHeld();
  EXPECT_EQ((std::vector<std::string>{"C07", "C08", "C09"}),
            StoredCommands(strLater + "/Logsdb.db"));
  EXPECT_EQ(7u, store.saveMgr.GetDroppedHeldCount());
}

// The fault a full disk caused at a rotation: the fresh file could not be written, that was
// read as a wrong version, and the empty file was moved aside. The file-size limit stands
// in for the full disk (every write past 0 bytes fails).
TEST(SqliteSaveMgrHoldTest, FullDiskAtOpenIsRetriedNotMovedAside) {
  Store store(true);
  struct rlimit previousLimit {};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &previousLimit));
  struct sigaction ignore {
  }, previousAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &previousAction));
  struct rlimit none = previousLimit;
  none.rlim_cur = 0;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &none));
  const CSqliteSaveMgr::OpenResult result =
      store.saveMgr.OpenFolder(WideText::FromUtf8(store.dir.Path()));
  store.dispatcher.DispatchMessage(RunStartMsg(47));
  store.dispatcher.DispatchMessage(CommandMsg(47, "H0"));
  const size_t nHeld = store.saveMgr.GetHeldCount();
  setrlimit(RLIMIT_FSIZE, &previousLimit);
  sigaction(SIGXFSZ, &previousAction, nullptr);

  EXPECT_EQ(CSqliteSaveMgr::OpenResult::kIoError, result);
  EXPECT_FALSE(AnyMovedAside(store.dir.Path()));
  EXPECT_EQ(2u, nHeld);
  store.saveMgr.RetryHeld();
  EXPECT_TRUE(store.saveMgr.IsOpen());
  EXPECT_FALSE(store.saveMgr.IsHolding());
  EXPECT_EQ((std::vector<std::string>{"H0"}), StoredCommands(store.LivePath()));
  EXPECT_EQ((Rows{{"1"}}), ReadRows(store.LivePath(), "select RunPeriodId from RunPeriod"));
}

// What the check after each commit finds when the folder or the file changed under the open
// store; only the very file written to, at its name in a folder, is in place.
TEST(SqliteSaveMgrHoldTest, TheLiveFileIsInPlaceOnlyWhereItWasOpened) {
  struct Case {
    const char* szName;
    std::function<void(const std::string& strFolder)> fnChange;
    bool blnInPlace;
  };
  const auto removeFolder = [](const std::string& strFolder) {
    std::filesystem::remove_all(strFolder);
  };
  const Case cases[] = {
      {"nothing changed", [](const std::string&) {}, true},
      {"file unlinked", [](const std::string& f) { std::filesystem::remove(f + "/Logsdb.db"); },
       false},
      {"another file under the name",
       [](const std::string& f) {
         std::filesystem::remove(f + "/Logsdb.db");
         std::ofstream(f + "/Logsdb.db") << "other";
       },
       false},
      {"folder removed", removeFolder, false},
      {"folder made again, empty",
       [&](const std::string& f) {
         removeFolder(f);
         std::filesystem::create_directories(f);
       },
       false},
      {"a file where the folder was",
       [&](const std::string& f) {
         removeFolder(f);
         std::ofstream(f) << "not a folder";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Store store;
    const std::string strFolder = store.dir.File("logs");
    std::filesystem::create_directories(strFolder);
    store.context.m_strFolder = strFolder;
    ASSERT_TRUE(store.saveMgr.Open(WideText::FromUtf8(strFolder)));
    ASSERT_TRUE(store.saveMgr.IsLiveFileInPlace());
    c.fnChange(strFolder);
    EXPECT_EQ(c.blnInPlace, store.saveMgr.IsLiveFileInPlace());
  }
}

// The live file (or its folder) removed under the open store: the rows of the commit that
// went into the lost file and every later one are held, the folder is made again through
// the preparer, and they land in a fresh file after the last run start, in order.
TEST(SqliteSaveMgrHoldTest, RowsCommittedIntoALostFileAreStoredInANewOne) {
  struct Case {
    const char* szName;
    bool blnRemoveFolder;  // else only the live file (and its -wal/-shm) is unlinked
    bool blnPreparerWorks;
  };
  const Case cases[] = {
      {"folder removed, made again", true, true},
      {"live file unlinked, folder still there", false, true},
      {"folder removed, cannot be made yet", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Store store(true);
    const std::string strFolder = store.dir.File("logs");
    std::filesystem::create_directories(strFolder);
    store.context.m_strFolder = strFolder;
    int nPrepared = 0;
    bool blnAllowed = c.blnPreparerWorks;
    store.saveMgr.SetFolderPreparer([&](const std::string& strPath, std::string& strReason) {
      ++nPrepared;
      if (!blnAllowed) {
        strReason = "not yet";
        return false;
      }
      std::filesystem::create_directories(strPath);
      return true;
    });
    ASSERT_TRUE(store.saveMgr.Open(WideText::FromUtf8(strFolder)));
    store.dispatcher.DispatchMessage(RunStartMsg(47));
    store.dispatcher.DispatchMessage(CommandMsg(47, "BEFORE"));
    EXPECT_TRUE(store.saveMgr.IsLiveFileInPlace());
    if (c.blnRemoveFolder) {
      std::filesystem::remove_all(strFolder);
    } else {
      for (const char* szSuffix : {"", "-wal", "-shm"})
        std::filesystem::remove(strFolder + "/Logsdb.db" + szSuffix);
    }
    EXPECT_FALSE(store.saveMgr.IsLiveFileInPlace());
    // A grouped commit, as the worker makes them: it goes into the lost file first.
    store.saveMgr.HoldCommits(true);
    store.dispatcher.DispatchMessage(CommandMsg(47, "G0"), true);
    store.dispatcher.DispatchMessage(CommandMsg(47, "G1"), true);
    store.saveMgr.HoldCommits(false);
    store.dispatcher.DispatchMessage(CommandMsg(47, "G2"));
    const std::string strLive = strFolder + "/Logsdb.db";
    if (!c.blnPreparerWorks) {
      EXPECT_TRUE(store.saveMgr.IsHolding());
      EXPECT_EQ(3u, store.saveMgr.GetHeldCount());
      EXPECT_FALSE(std::filesystem::exists(strFolder));
      blnAllowed = true;
      store.saveMgr.RetryHeld();
    }
    EXPECT_GE(nPrepared, c.blnRemoveFolder ? 1 : 0);
    EXPECT_FALSE(store.saveMgr.IsHolding());
    EXPECT_EQ((std::vector<std::string>{"G0", "G1", "G2"}), StoredCommands(strLive));
    // The new file begins with the last run start, and every row is in its period.
    EXPECT_EQ((Rows{{"1", "1"}}), ReadRows(strLive, "select id, StartEndFlg from RunPeriod"));
    EXPECT_EQ((Rows{{"1"}}), ReadRows(strLive, "select distinct RunPeriodId from Operations"));
    EXPECT_EQ(0u, store.saveMgr.GetDroppedHeldCount());
  }
}

TEST(SqliteSaveMgrTest, UnendedRunStartIsCarriedOnceBeforeATextThatIsNoRunStart) {
  struct Case {
    const char* szName;
    bool blnEndedBefore;      // the earlier run wrote its run end
    bool blnFirstIsRunStart;  // the first text after the start
    int nRunStartsInNewPeriod;
  };
  const Case cases[] = {
      {"open run, host goes on: carried once", false, false, 1},
      {"open run, host sends its run start: nothing carried", false, true, 1},
      {"ended run: nothing carried", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Store store(true);
    ASSERT_TRUE(store.Open());
    store.dispatcher.DispatchMessage(RunStartMsg(47));
    store.dispatcher.DispatchMessage(CommandMsg(47, "FIRST"));
    if (c.blnEndedBefore) store.dispatcher.DispatchMessage(RunEndMsg(47));
    store.saveMgr.Close();
    const int nStartsBefore = store.context.m_nAppStart;

    const WideText strCarried =
        CSqliteSaveMgr::ReadUnendedRunStart(store.context, WideText::FromUtf8(store.dir.Path()));
    EXPECT_EQ(c.blnEndedBefore, strCarried.empty());
    // A second service start on the same folder.
    CSqliteSaveMgr second(store.context);
    CMsgDispatcher dispatcher(&second, &store.context);
    ASSERT_TRUE(second.Open(WideText::FromUtf8(store.dir.Path())));
    second.SetCarriedRunStart(strCarried);
    dispatcher.SetCarriedRunStart(strCarried);
    if (c.blnFirstIsRunStart) dispatcher.DispatchMessage(RunStartMsg(47));
    dispatcher.DispatchMessage(CommandMsg(47, "AFTER1"));
    dispatcher.DispatchMessage(CommandMsg(47, "AFTER2"));
    second.Close();
    EXPECT_EQ((Rows{{std::to_string(c.nRunStartsInNewPeriod)}}),
              ReadRows(store.LivePath(),
                       "select count(*) from RunPeriod where StartEndFlg = 1 and RunPeriodId = 2"));
    // A carried run start is no application start.
    EXPECT_EQ(nStartsBefore + (c.blnFirstIsRunStart ? 1 : 0), store.context.m_nAppStart);
    if (!c.blnEndedBefore && !c.blnFirstIsRunStart) {
      EXPECT_EQ(RunStartMsg(47), dispatcher.GetLastRunStart().str());
    }
  }
}
