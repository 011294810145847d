// The dispatcher over a real store: counting, backslash doubling, rotation with replay,
// crash records, and grouped commits that must leave exactly the rows and log lines of
// one commit per message.
#include "service/MsgDispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "message/MsgDecoder.h"
#include "store/SqliteSaveMgr.h"
#include "store/StoreTestSupport.h"

using namespace storetest;

namespace {

// Bundles a temporary folder, a fake context, a SQLite store and the dispatcher under test.
// Members are built in declaration order, not initializer-list order. The folder comes first
// because the context takes its path. The context comes before saveMgr, which binds to it, and
// saveMgr comes before the dispatcher, which keeps its address. Reordering the fields would hand
// an unbuilt object to the next one.
struct Service {
  // The limit defaults to the dispatcher's own default of 10000, as the limit test checks. The
  // grouped-commit test labels blnDebug false as encrypted.
  explicit Service(int nLimit = CMsgDispatcher::kDefaultMaxCommandCount, bool blnDebug = true)
      : context(dir.Path()), dispatcher(&saveMgr, &context) {
    context.m_blnDebug = blnDebug;
    dispatcher.SetMaxCommandCount(nLimit);
    // Open runs last, after the debug flag and the limit are set. Its result is not checked here,
    // unlike in the commit-failure test, which asserts it.
    saveMgr.Open(WideText::FromUtf8(dir.Path()));
  }
  // This is the live database the store writes into. Rotated files appear beside it as
  // LogsBakdb.db, LogsBakdb1.db and so on.
  std::string Live() const { return dir.File("Logsdb.db"); }
  // Each row holds only the MsgValue column, ordered by id so rows compare in insertion order.
  Rows Values(const std::string& strDb, const std::string& strTable) {
    return ReadRows(strDb, "select MsgValue from " + strTable + " order by id");
  }

  TempDir dir;
  FakeServiceContext context;
  CSqliteSaveMgr saveMgr{context};
  CMsgDispatcher dispatcher;
};

// ReadRows yields UTF-8 strings, so wide texts are converted before comparing.
std::string U8(const std::wstring& s) { return WideText(s).ToUtf8String(); }

}  // namespace

// A non-empty text returns true and is counted even when it is not JSON. An empty text returns
// false and leaves the count alone, whether or not more texts are flagged as queued.
TEST(MsgDispatcherTest, EmptyTextIsNotCounted) {
  Service service;
  EXPECT_TRUE(service.dispatcher.DispatchMessage(UserMsg(47, "a")));
  EXPECT_FALSE(service.dispatcher.DispatchMessage(WideText()));
  EXPECT_FALSE(service.dispatcher.DispatchMessage(WideText(), true));
  EXPECT_EQ(1, service.dispatcher.GetMsgCount());
  EXPECT_TRUE(service.dispatcher.DispatchMessage(L"not json at all"));  // counted, not stored
  EXPECT_EQ(2, service.dispatcher.GetMsgCount());
}

// Zero and negative limits are ignored, so the default of 10000 stays; any positive value replaces
// it.
TEST(MsgDispatcherTest, LimitSettingIgnoresZero) {
  Service service;
  EXPECT_EQ(10000, service.dispatcher.GetMaxCommandCount());
  service.dispatcher.SetMaxCommandCount(0);
  service.dispatcher.SetMaxCommandCount(-3);
  EXPECT_EQ(10000, service.dispatcher.GetMaxCommandCount());
  service.dispatcher.SetMaxCommandCount(3);
  EXPECT_EQ(3, service.dispatcher.GetMaxCommandCount());
}

// With a limit of 3, the file is rotated before the command is stored. The run start and the user
// stay in LogsBakdb.db, while the command and the operation land in the new live file. The new
// file first receives a copy of the remembered run start.
TEST(MsgDispatcherTest, LimitThreeRotatesAndReplaysRunStart) {
  Service service(3);
  const std::wstring texts[] = {RunStartMsg(47), UserMsg(47, "ann"), CommandMsg(47, "LINE"),
                                OperationMsg(47, "MOVE")};
  for (const std::wstring& strText : texts) EXPECT_TRUE(service.dispatcher.DispatchMessage(strText));
  // The rotation is reported to the context once, with the path the old live file was moved to.
  ASSERT_EQ((std::vector<std::string>{service.dir.File("LogsBakdb.db")}), service.context.m_vecRotated);
  const std::string strOld = service.dir.File("LogsBakdb.db");
  EXPECT_EQ((Rows{{U8(texts[0])}}), service.Values(strOld, "RunPeriod"));
  EXPECT_EQ((Rows{{U8(texts[1])}}), service.Values(strOld, "Users"));
  EXPECT_TRUE(service.Values(strOld, "Operations").empty());
  EXPECT_TRUE(service.Values(strOld, "Reports").empty());
  // The new file: the remembered run start under its first run period, then texts 3 and 4.
  EXPECT_EQ((Rows{{"1", "47", "1", U8(texts[0])}}),
            ReadRows(service.Live(), "select RunPeriodId, ProcessId, StartEndFlg, MsgValue from RunPeriod"));
  // CommandFlg is 0 for the command and 1 for the operation, and both sit under run period 1 of
  // the new file.
  EXPECT_EQ((Rows{{"1", "0", U8(texts[2])}, {"1", "1", U8(texts[3])}}),
            ReadRows(service.Live(), "select RunPeriodId, CommandFlg, MsgValue from Operations order by id"));
  EXPECT_EQ(1, service.context.m_nAppStart);  // the replay does not count the run again
  EXPECT_EQ(1, service.dispatcher.GetMsgCount());
}

// Eight texts at a limit of 3 rotate twice. The second backup takes the next free name,
// LogsBakdb1.db, because LogsBakdb.db already exists.
TEST(MsgDispatcherTest, TwoRotationsCountTheRunOnce) {
  Service service(3);
  service.dispatcher.DispatchMessage(RunStartMsg(47));
  for (int i = 0; i < 6; ++i) service.dispatcher.DispatchMessage(CommandMsg(47, "LINE"));
  service.dispatcher.DispatchMessage(RunEndMsg(47));
  // m_nInitUpload counts rotations. The run start is counted once, although it is replayed into
  // each new file.
  EXPECT_EQ(2, service.context.m_nInitUpload);
  EXPECT_EQ(1, service.context.m_nAppStart);
  // Each rotated file closed with its own statistics.
  EXPECT_EQ((Rows{{"LINE", "1"}}), ReadRows(service.dir.File("LogsBakdb.db"),
                                            "select CommandName, count(*) from Reports"));
  EXPECT_EQ((Rows{{"LINE"}}), ReadRows(service.dir.File("LogsBakdb1.db"), "select CommandName from Reports"));
  // The live file ends with the replayed run start (flag 1) followed by the run end (flag 0).
  EXPECT_EQ((Rows{{"1"}, {"0"}}),
            ReadRows(service.Live(), "select StartEndFlg from RunPeriod order by id"));
}

// The cases expect every backslash doubled when the doubled text still parses. When only the
// received form parses, it is stored as received; when neither parses, no row is stored. For
// example, \"hi\" doubled becomes \\"hi\\", which closes the string early, so the escaped-quote
// case is stored unchanged.
TEST(MsgDispatcherTest, Backslashes) {
  struct Case {
    const char* szName;
    std::string strText;
    std::string strStored;  // empty: nothing stored
  };
  const Case cases[] = {
      {"one backslash is doubled", "{\"MsgType\":2,\"MsgApp\":\"47\",\"MsgData\":{\"UserName\":\"a\\b\"}}",
       "{\"MsgType\":2,\"MsgApp\":\"47\",\"MsgData\":{\"UserName\":\"a\\\\b\"}}"},
      {"a path keeps every backslash doubled",
       "{\"MsgType\":2,\"MsgApp\":\"47\",\"P\":\"C:\\\\x\\\\y\"}",
       "{\"MsgType\":2,\"MsgApp\":\"47\",\"P\":\"C:\\\\\\\\x\\\\\\\\y\"}"},
      {"escaped quote is stored as received",
       "{\"MsgType\":2,\"MsgApp\":\"47\",\"MsgData\":{\"UserName\":\"say \\\"hi\\\"\"}}",
       "{\"MsgType\":2,\"MsgApp\":\"47\",\"MsgData\":{\"UserName\":\"say \\\"hi\\\"\"}}"},
      {"valid in neither form is dropped", "{\"MsgType\":2,\"MsgApp\":\"47\",\"U\":\"a\\b\"", ""},
      {"no backslash", "{\"MsgType\":2,\"MsgApp\":\"47\"}", "{\"MsgType\":2,\"MsgApp\":\"47\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Service service;
    // Every case, the dropped one included, returns true and counts as one message.
    EXPECT_TRUE(service.dispatcher.DispatchMessage(WideText::FromUtf8(c.strText)));
    EXPECT_EQ(1, service.dispatcher.GetMsgCount());
    Rows expected;
    if (!c.strStored.empty()) expected.push_back({c.strStored});
    EXPECT_EQ(expected, service.Values(service.Live(), "Users"));
  }
  // The remembered run start, which is replayed after a rotation, is also the doubled form: the
  // two backslashes inside K\\x become four.
  Service service;
  service.dispatcher.DispatchMessage(
      WideText::FromUtf8("{\"MsgType\":1,\"MsgApp\":\"47\",\"MsgData\":{\"ProductName\":\"K\\\\x\"}}"));
  EXPECT_EQ(WideText::FromUtf8("{\"MsgType\":1,\"MsgApp\":\"47\",\"MsgData\":{\"ProductName\":\"K\\\\\\\\x\"}}"),
            service.dispatcher.GetLastRunStart());
}

// Each case runs in a fresh service and counts rows over the four message tables. The named table
// must hold exactly one row and the total must be one, or zero when no table is named. The cases
// show that a MsgType given as a string is accepted and that types 0 and 7 are stored nowhere.
// Process texts that are 0, negative or without digits store nothing, though a run start of
// process 0 still counts the app start.
TEST(MsgDispatcherTest, TypeSwitch) {
  struct Case {
    const char* szName;
    std::string strText;
    const char* szTable;  // where one row lands; null: nowhere
    int nAppStarts;
  };
  const Case cases[] = {
      {"type as a string", "{\"MsgType\":\"2\",\"MsgApp\":\"47\"}", "Users", 0},
      {"type 7", "{\"MsgType\":7,\"MsgApp\":\"47\"}", nullptr, 0},
      {"type 0", "{\"MsgType\":0,\"MsgApp\":\"47\"}", nullptr, 0},
      {"run start", "{\"MsgType\":1,\"MsgApp\":\"47\"}", "RunPeriod", 1},
      {"run start of process 0 still counts", "{\"MsgType\":1,\"MsgApp\":\"0\"}", nullptr, 1},
      {"user of a negative process", "{\"MsgType\":2,\"MsgApp\":\"-5\"}", nullptr, 0},
      {"command without digits", "{\"MsgType\":3,\"MsgApp\":\"abc\"}", nullptr, 0},
      {"run end", "{\"MsgType\":6,\"MsgApp\":\"47\"}", "RunPeriod", 0},
      {"blanks, digits, letters", "{\"MsgType\":5,\"MsgApp\":\"  42abc\"}", "Operations", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Service service;
    service.dispatcher.DispatchMessage(WideText::FromUtf8(c.strText));
    size_t nRows = 0;
    // Reports is left out of the sum.
    for (const char* szTable : {"Users", "RunPeriod", "Operations", "Fault"}) {
      size_t n = ReadRows(service.Live(), std::string("select id from ") + szTable).size();
      nRows += n;
      if (c.szTable && std::string(c.szTable) == szTable) {
        EXPECT_EQ(1u, n);
      }
    }
    EXPECT_EQ(c.szTable ? 1u : 0u, nRows);
    EXPECT_EQ(c.nAppStarts, service.context.m_nAppStart);
  }
  // A command without MsgApp stores no row, yet it is counted under process key -1. at() throws if
  // that key or name is missing, which fails the test.
  Service service;
  service.dispatcher.DispatchMessage(WideText::FromUtf8("{\"MsgType\":3,\"MsgData\":{\"CommandName\":\"LINE\"}}"));
  EXPECT_EQ(1, service.saveMgr.GetCommandCounts().at(-1).at(L"LINE"));  // counted, not stored
}

// A CommandName given as an object whose MsgType is COMMANDBEGIN yields flag 2. The string
// commandBegin yields 1, the same flag the plain operation got in the rotation test, and a command
// yields 0.
TEST(MsgDispatcherTest, CommandFlagOfOperations) {
  Service service;
  const std::wstring texts[] = {
      Msg("{\"MsgType\":5,\"MsgApp\":\"47\",\"MsgData\":{\"CommandName\":{\"MsgType\":\"COMMANDBEGIN\"}}}"),
      Msg("{\"MsgType\":5,\"MsgApp\":\"47\",\"MsgData\":{\"CommandName\":\"commandBegin\"}}"),
      CommandMsg(47, "LINE"),
  };
  for (const std::wstring& strText : texts) service.dispatcher.DispatchMessage(strText);
  EXPECT_EQ((Rows{{"2"}, {"1"}, {"0"}}),
            ReadRows(service.Live(), "select CommandFlg from Operations order by id"));
}

// A crash record rotates the live file and reports one crash exit, with or without a prior run
// start. The fault row lands in the rotated file with MsgData rewritten to hold the last
// operation's name (MOVE), the dump and drawing names, and a time printed with fifteen decimals.
// The command's statistics go to the rotated file's Reports.
TEST(MsgDispatcherTest, CrashRecordRotatesAndReportsTheExit) {
  struct Case {
    const char* szName;
    bool blnRunStart;
  };
  for (const Case& c : {Case{"after a run start", true}, Case{"without a run start", false}}) {
    SCOPED_TRACE(c.szName);
    Service service;
    if (c.blnRunStart) service.dispatcher.DispatchMessage(RunStartMsg(47));
    service.dispatcher.DispatchMessage(CommandMsg(47, "LINE"));
    service.dispatcher.DispatchMessage(OperationMsg(47, "MOVE"));
    service.dispatcher.DispatchMessage(FaultMsg(47));
    EXPECT_EQ(1, service.context.m_nInitUpload);
    EXPECT_EQ(1, service.context.m_nCrashExit);
    const std::string strOld = service.dir.File("LogsBakdb.db");
    Rows faults = service.Values(strOld, "Fault");
    ASSERT_EQ(1u, faults.size());
    EXPECT_EQ("{\"BreakDownLastOps\":\"MOVE\",\"DumpFileName\":\"a.dmp\",\"DwgFileName\":\"a.dwg\","
              "\"NoBreakDownTime\":1.000000000000000}",
              GetMsgDataText(WideText::FromUtf8(faults[0][0])).ToUtf8String());
    EXPECT_EQ(1u, ReadRows(strOld, "select id from Reports").size());
    Rows replay = service.Values(service.Live(), "RunPeriod");
    // A run start is replayed into the fresh file only when one was seen, and only then is the app
    // start counted.
    EXPECT_EQ(c.blnRunStart ? Rows{{U8(RunStartMsg(47))}} : Rows{}, replay);
    EXPECT_EQ(c.blnRunStart ? 1 : 0, service.context.m_nAppStart);
    EXPECT_EQ(0, service.dispatcher.GetMsgCount());  // the fresh file's largest Operations id
  }
}

// ---- grouped commits ---------------------------------------------------------------------

namespace {

// A long stream: run start, users with awkward text, commands, operations, a command begin,
// a crash record in the middle, limit rotations, texts that store nothing, a run end.
std::vector<std::wstring> LongStream(int nCount) {
  std::vector<std::wstring> vec;
  vec.push_back(RunStartMsg(47));
  const char* const commands[] = {"LINE", "MOVE", "COPY", "MYLISP", "OFFSET"};
  // The stream is the run start, then nCount-2 texts chosen by i % 9, then the run end, with one
  // crash record added after text nCount/2. That makes nCount+1 texts in all, 3001 for the test
  // below.
  for (int i = 1; i < nCount - 1; ++i) {
    switch (i % 9) {
      // The name puts an apostrophe inside the quoted SQL value and a backslash that gets doubled.
      case 0: vec.push_back(UserMsg(47, "O'Brien \\ " + std::to_string(i))); break;
      // Odd i uses process 47 and even i uses process 8, while commands[i % 5] cycles through the
      // names.
      case 1: case 4: case 7: vec.push_back(CommandMsg(i % 2 ? 47 : 8, commands[i % 5])); break;
      case 2: vec.push_back(CommandBeginMsg(47, commands[(i / 9) % 5])); break;
      case 3: vec.push_back(OperationMsg(47, "PAN")); break;
      // When i is a multiple of 4, the text has type 9 and no MsgApp, one of the texts that store
      // nothing.
      case 5: vec.push_back(i % 4 ? OperationMsg(8, "ZOOM") : L"{\"MsgType\":9}"); break;
      // When i is a multiple of 5, the text is not JSON; otherwise it is a second run start, for
      // process 8.
      case 6: vec.push_back(i % 5 ? RunStartMsg(8) : L"garbage"); break;
      default: vec.push_back(OperationMsg(47, "TRIM")); break;
    }
    if (i == nCount / 2) vec.push_back(FaultMsg(47));
  }
  vec.push_back(RunEndMsg(47));
  return vec;
}

// Every database file of the folder with its rows, and the log with the folder's name
// replaced, so two runs in two folders compare byte for byte.
std::string Snapshot(const Service& service) {
  // Names are sorted because directory_iterator order is unspecified. Only .db files are dumped;
  // others, such as -wal files, appear by name alone.
  std::vector<std::string> vecNames;
  for (const auto& entry : std::filesystem::directory_iterator(service.dir.Path()))
    vecNames.push_back(entry.path().filename().string());
  std::sort(vecNames.begin(), vecNames.end());
  std::string strOut;
  for (const std::string& strName : vecNames) {
    strOut += "### " + strName + "\n";
    if (strName.size() > 3 && strName.compare(strName.size() - 3, 3, ".db") == 0)
      strOut += DumpTables(service.dir.File(strName));
  }
  strOut += "### log\n";
  for (std::string strLine : service.context.Log()) {
    // Every occurrence of the temporary folder's path becomes <dir>, since each run uses its own
    // folder.
    for (size_t nPos; (nPos = strLine.find(service.dir.Path())) != std::string::npos;)
      strLine.replace(nPos, service.dir.Path().size(), "<dir>");
    strOut += strLine + "\n";
  }
  return strOut;
}

// Empty when equal; else the line where b first departs from a, with its number.
std::string FirstDifference(const std::string& a, const std::string& b) {
  if (a == b) return std::string();
  // The loop walks the common prefix and adds one to nLine for each newline it passes. nLine ends
  // as the number of the line holding the first differing character.
  size_t nPos = 0, nLine = 1;
  while (nPos < a.size() && nPos < b.size() && a[nPos] == b[nPos]) nLine += a[nPos++] == '\n';
  size_t nStartA = a.rfind('\n', nPos == 0 ? 0 : nPos - 1), nStartB = nStartA;
  nStartA = nStartA == std::string::npos ? 0 : nStartA + 1;
  nStartB = nStartA;
  return "line " + std::to_string(nLine) + ":\n  " + a.substr(nStartA, a.find('\n', nPos) - nStartA) +
         "\nvs\n  " + b.substr(nStartB, b.find('\n', nPos) - nStartB);
}

// Plays the texts like the worker: blnMoreQueued while texts remain behind the current one.
void Play(Service& service, const std::vector<std::wstring>& vecTexts, bool blnGrouped) {
  // With grouping, every text but the last says more are queued, so the final text closes the open
  // group.
  for (size_t i = 0; i < vecTexts.size(); ++i)
    service.dispatcher.DispatchMessage(vecTexts[i], blnGrouped && i + 1 < vecTexts.size());
}

// Makes the N-th commit (counting from 1) after arming fail once: SQLite rolls it back.
class CommitFailingSaveMgr : public CSqliteSaveMgr {
 public:
  explicit CommitFailingSaveMgr(FakeServiceContext& context) : CSqliteSaveMgr(context) {}
  // Arms the hook on the store's open connection, so it must follow Open. An nCommits of 1 makes
  // the next commit fail.
  void FailCommitAfter(int nCommits) {
    m_nCommitsLeft = nCommits;
    sqlite3_commit_hook(m_pDb.get(), &CommitFailingSaveMgr::OnCommit, this);
  }
  int m_nFailed = 0;

 private:
  // SQLite turns a commit into a rollback when the commit hook returns nonzero. The counter drops
  // on every commit and reads 1, 0, -1 and so on, so it equals 1 only once. Only that one commit
  // fails, and the hook stays installed.
  static int OnCommit(void* pSelf) {
    auto* p = static_cast<CommitFailingSaveMgr*>(pSelf);
    if (p->m_nCommitsLeft-- == 1) {
      ++p->m_nFailed;
      return 1;
    }
    return 0;
  }
  int m_nCommitsLeft = 0;
};

}  // namespace

// The 3001-text stream runs at a limit of 1000, in both debug and encrypted mode. Each mode runs
// it once with one commit per message and once grouped. The grouped run must leave the same files,
// rows and log lines.
TEST(MsgDispatcherGroupCommitTest, SameRowsAndLogAsOneCommitPerMessage) {
  const std::vector<std::wstring> vecTexts = LongStream(3000);
  for (bool blnDebug : {true, false}) {
    SCOPED_TRACE(blnDebug ? "debug" : "encrypted");
    // One service at a time: each installs its own context.
    auto fnRun = [&](bool blnGrouped, int& nRotations, int& nCrashes) {
      Service service(1000, blnDebug);
      Play(service, vecTexts, blnGrouped);
      // Close commits anything still open before the snapshot reads the files.
      service.saveMgr.Close();
      nRotations = service.context.m_nInitUpload;
      nCrashes = service.context.m_nCrashExit;
      return Snapshot(service);
    };
    int nRotations = 0, nCrashes = 0, nGroupedRotations = 0, nGroupedCrashes = 0;
    std::string strSingle = fnRun(false, nRotations, nCrashes);
    std::string strGrouped = fnRun(true, nGroupedRotations, nGroupedCrashes);
    // At the 1000th text, at the crash record (its fresh file restarts the count) and 1000
    // texts later.
    EXPECT_EQ(3, nRotations);
    EXPECT_EQ(1, nCrashes);
    EXPECT_EQ(nRotations, nGroupedRotations);
    EXPECT_EQ(nCrashes, nGroupedCrashes);
    // Comparing against "" makes a failure print the first differing line.
    EXPECT_EQ(FirstDifference(strSingle, strGrouped), "");
  }
}

TEST(MsgDispatcherGroupCommitTest, RowsBecomeVisibleWhenTheQueueEmpties) {
  Service service;
  // Fifty texts flagged as queued stay in one uncommitted transaction.
  for (int i = 0; i < 50; ++i) service.dispatcher.DispatchMessage(UserMsg(47, "u"), true);
  // Still one open transaction: another connection sees none of it yet.
  EXPECT_EQ((Rows{{"0"}}), ReadRows(service.Live(), "select count(*) from Users"));
  service.dispatcher.DispatchMessage(UserMsg(47, "last"), false);
  EXPECT_EQ((Rows{{"51"}}), ReadRows(service.Live(), "select count(*) from Users"));
  // A group never grows beyond its bound: the first thousand rows commit by themselves.
  for (int i = 0; i < CSqliteSaveMgr::kMaxBatchRows + 10; ++i)
    service.dispatcher.DispatchMessage(UserMsg(47, "v"), true);
  // The 51 earlier rows plus one full group are visible; the last 10 texts are still uncommitted.
  EXPECT_EQ((Rows{{std::to_string(51 + CSqliteSaveMgr::kMaxBatchRows)}}),
            ReadRows(service.Live(), "select count(*) from Users"));
  // Close commits what is still open.
  service.saveMgr.Close();
  // After Close, the 10 texts left open are counted too, giving 61 plus the bound.
  EXPECT_EQ((Rows{{std::to_string(61 + CSqliteSaveMgr::kMaxBatchRows)}}),
            ReadRows(service.Live(), "select count(*) from Users"));
}

// Texts 17 and 30 use process 666, which a trigger refuses under each RAISE kind. RAISE(ROLLBACK)
// ends SQLite's whole open transaction, yet in a group the other rows must still survive. Each run
// must keep the other 38 rows, log each refusal once, and match between grouped and single
// commits.
TEST(MsgDispatcherGroupCommitTest, FailingInsertLosesOnlyItsMessage) {
  std::vector<std::wstring> vecTexts;
  for (int i = 0; i < 40; ++i)
    vecTexts.push_back(UserMsg(i == 17 || i == 30 ? 666 : 47, std::to_string(i)));
  // This is the expected start of the log entry for a refused insert. The test appends the message
  // text and the trigger's error message to it.
  const std::string strFailed =
      "\nCDb::execSQL(string sqlStr) 执行sql语句失败\nINSERT INTO Users (RunPeriodId,ProcessId, "
      "MsgValue)  VALUES( 1,666,'";
  for (const char* szRaise : {"ROLLBACK", "ABORT", "FAIL"}) {
    SCOPED_TRACE(szRaise);
    auto fnRun = [&](bool blnGrouped) {
      Service service;
      // The trigger is created through a second connection on the live file after the store has
      // opened it.
      ExecOn(service.Live(), std::string("CREATE TRIGGER refuse BEFORE INSERT ON Users WHEN "
                                         "NEW.ProcessId = 666 BEGIN SELECT RAISE(") +
                                 szRaise + ", 'refused'); END;");
      Play(service, vecTexts, blnGrouped);
      EXPECT_EQ((Rows{{"38"}}), ReadRows(service.Live(), "select count(*) from Users"));
      EXPECT_EQ(1u, service.context.CountLog(strFailed + U8(UserMsg(666, "17")) + "');refused"));
      EXPECT_EQ(1u, service.context.CountLog(strFailed + U8(UserMsg(666, "30")) + "');refused"));
      return Snapshot(service);
    };
    std::string strSingle = fnRun(false);
    EXPECT_EQ(FirstDifference(strSingle, fnRun(true)), "");
  }
}

// Twenty texts form one group that commits at the last text. That commit is the first after
// arming, so it fails. The test then expects every row written again, one by one and in order.
TEST(MsgDispatcherGroupCommitTest, FailedCommitIsRedoneRowByRow) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  context.m_blnDebug = true;
  CommitFailingSaveMgr saveMgr(context);
  CMsgDispatcher dispatcher(&saveMgr, &context);
  ASSERT_TRUE(saveMgr.Open(WideText::FromUtf8(dir.Path())));
  saveMgr.FailCommitAfter(1);
  for (int i = 0; i < 20; ++i) dispatcher.DispatchMessage(UserMsg(47, std::to_string(i)), i + 1 < 20);
  EXPECT_EQ(1, saveMgr.m_nFailed);
  Rows rows = ReadRows(dir.File("Logsdb.db"), "select id, MsgValue from Users order by id");
  ASSERT_EQ(20u, rows.size());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(U8(UserMsg(47, std::to_string(i))), rows[i][1]);
  // Ids run from 1 to 20, so the rolled-back group leaves no gap.
  EXPECT_EQ("1", rows[0][0]);
  EXPECT_EQ("20", rows[19][0]);
}
