// Usage statistics written at close and the crash context added to crash records.
#include <gtest/gtest.h>

#include <ctime>

#include "message/MsgDecoder.h"
#include "service/MsgDispatcher.h"
#include "store/SqliteSaveMgr.h"
#include "store/StoreTestSupport.h"

using namespace storetest;

namespace {

// Test store in a temporary folder. With the default blnDebug of true the Reports MsgValue column
// reads as plain JSON; EncryptedReportValueDecodes passes false and needs DecodeStoreValue.
struct Store {
  explicit Store(bool blnDebug = true) : context(dir.Path()), dispatcher(&saveMgr, &context) {
    context.m_blnDebug = blnDebug;
  }
  bool Open() { return saveMgr.Open(WideText::FromUtf8(dir.Path())); }
  std::string LivePath() const { return dir.File("Logsdb.db"); }
  void Save(const std::wstring& strMsg) { saveMgr.SaveMessage(strMsg); }
  Rows Reports() {
    return ReadRows(LivePath(),
                    "select RunPeriodId, ProcessId, CommandName, MsgValue from Reports order by id");
  }

  // Members are built in declaration order: dir before context, whose constructor takes
  // dir.Path(), and context before saveMgr and dispatcher, which both use it.
  TempDir dir;
  FakeServiceContext context;
  CSqliteSaveMgr saveMgr{context};
  CMsgDispatcher dispatcher;
};

// Expected MsgValue of one Reports row; the rate is passed as text because it is compared as
// written, with six significant digits as in 66.6667.
std::string Stat(const std::string& strName, int nCount, const std::string& strRate,
                 const std::string& strHours = "1") {
  return "{\"MsgData\":{\"CommandName\":\"" + strName + "\",\"UseCount\":" +
         std::to_string(nCount) + ",\"UseRate\":" + strRate + ",\"NoBreakDownTime\":" + strHours +
         "}}";
}

}  // namespace

TEST(CommandStatisticsTest, ReportsRowsAtClose) {
  struct Case {
    const char* szName;
    std::vector<std::pair<int, std::string>> vecCommands;  // process, command, in order
    Rows expected;                                          // Reports rows of run period 1
  };
  const Case cases[] = {
      {"no command record", {}, {}},
      {"only unlisted commands", {{47, "MYLISP"}, {47, "line"}}, {}},
      {"two LINE one MOVE",
       {{47, "LINE"}, {47, "MOVE"}, {47, "LINE"}},
       {{"1", "47", "LINE", Stat("LINE", 2, "66.6667")}, {"1", "47", "MOVE", Stat("MOVE", 1, "33.3333")}}},
      {"rates 75 and 25",
       {{5, "COPY"}, {5, "COPY"}, {5, "ERASE"}, {5, "COPY"}},
       {{"1", "5", "COPY", Stat("COPY", 3, "75")}, {"1", "5", "ERASE", Stat("ERASE", 1, "25")}}},
      {"unlisted commands count toward the share",
       {{5, "LINE"}, {5, "MYLISP"}},
       {{"1", "5", "LINE", Stat("LINE", 1, "50")}}},
      {"two processes in ascending order, each summing to 100",
       {{9, "LINE"}, {3, "QSAVE"}, {9, "ARC"}, {3, "QSAVE"}, {9, "ARC"}, {3, "OPEN"}, {9, "ARC"}},
       {{"1", "3", "OPEN", Stat("OPEN", 1, "33.3333")},
        {"1", "3", "QSAVE", Stat("QSAVE", 2, "66.6667")},
        {"1", "9", "ARC", Stat("ARC", 3, "75")},
        {"1", "9", "LINE", Stat("LINE", 1, "25")}}},
      {"all uses of one command", {{47, "TEXT"}}, {{"1", "47", "TEXT", Stat("TEXT", 1, "100")}}},
      {"seven commands give 14.2857",
       {{1, "LINE"}, {1, "ARC"}, {1, "TEXT"}, {1, "MOVE"}, {1, "COPY"}, {1, "ERASE"}, {1, "DIM"}},
       {{"1", "1", "ARC", Stat("ARC", 1, "14.2857")},
        {"1", "1", "COPY", Stat("COPY", 1, "14.2857")},
        {"1", "1", "DIM", Stat("DIM", 1, "14.2857")},
        {"1", "1", "ERASE", Stat("ERASE", 1, "14.2857")},
        {"1", "1", "LINE", Stat("LINE", 1, "14.2857")},
        {"1", "1", "MOVE", Stat("MOVE", 1, "14.2857")},
        {"1", "1", "TEXT", Stat("TEXT", 1, "14.2857")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Store store;
    ASSERT_TRUE(store.Open());
    for (const auto& command : c.vecCommands) store.Save(CommandMsg(command.first, command.second));
    // The log is cleared so that only statements run by Close are inspected.
    store.context.ClearLog();
    store.saveMgr.Close();
    EXPECT_EQ(c.expected, store.Reports());
    bool blnStatementRun = false;
    for (const std::string& strLine : store.context.Log())
      blnStatementRun |= strLine.find("INSERT INTO Reports") != std::string::npos;
    // An INSERT is logged exactly when there are rows to write, and Close also leaves the counts
    // empty.
    EXPECT_EQ(!c.expected.empty(), blnStatementRun);
    EXPECT_TRUE(store.saveMgr.GetCommandCounts().empty());
  }
}

TEST(CommandStatisticsTest, OneStatementAsLoggedWithoutTrailingSemicolon) {
  // The logged Reports statement is the bound statement as it ran (or would have run, with
  // no file open), ending with its last row: no ";" after it.
  const std::string strRows =
      "(2,47,'LINE','{\"MsgData\":{\"CommandName\":\"LINE\",\"UseCount\":2,\"UseRate\":66.6667,"
      "\"NoBreakDownTime\":1}}'),(2,47,'MOVE','{\"MsgData\":{\"CommandName\":\"MOVE\","
      "\"UseCount\":1,\"UseRate\":33.3333,\"NoBreakDownTime\":1}}')";
  // The log line is compared byte for byte, including the leading line break and the two spaces
  // before VALUES; run period 2 comes from the second open.
  const std::string strExpected =
      "\nCDb::execSQL(string sqlStr) 执行sql语句\n"
      "INSERT INTO Reports (RunPeriodId, ProcessId, CommandName, MsgValue)  VALUES" +
      strRows;
  struct Case {
    const char* szName;
    bool blnFileOpen;
  };
  const Case cases[] = {{"file open: bound values", true}, {"no file open: as it would run", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Store store;
    ASSERT_TRUE(store.Open());
    // The first open and close make run period 1, so the commands saved after the reopen belong to
    // run period 2.
    store.Save(RunStartMsg(47));
    store.saveMgr.Close();
    ASSERT_TRUE(store.Open());  // run period 2
    for (const char* szName : {"LINE", "MOVE", "LINE"}) store.Save(CommandMsg(47, szName));
    if (!c.blnFileOpen) {
      store.saveMgr.CommitPending();
      store.saveMgr.CSqliteMgr::Close();  // the connection only: the counts stay
    }
    store.context.ClearLog();
    // WriteReports is called directly, without Close, and logs a single statement whose text is
    // the same whether or not a file is open.
    store.saveMgr.WriteReports();
    ASSERT_EQ(1u, store.context.Log().size());
    EXPECT_EQ(strExpected, store.context.Log()[0]);
    EXPECT_NE(';', store.context.Log()[0].back());
    // The statement without ";" is the one SQLite ran: the rows are there.
    EXPECT_EQ(c.blnFileOpen ? 2u : 0u, store.Reports().size());
  }
}

TEST(CommandStatisticsTest, EncryptedReportValueDecodes) {
  Store store(false);
  ASSERT_TRUE(store.Open());
  store.Save(CommandMsg(47, "LINE"));
  store.saveMgr.Close();
  Rows rows = store.Reports();
  ASSERT_EQ(1u, rows.size());
  // rows[0][3] is the MsgValue column; stored with debug off, it matches the plain text only after
  // DecodeStoreValue.
  EXPECT_EQ(Stat("LINE", 1, "100"),
            CSqliteSaveMgr::DecodeStoreValue(store.context, rows[0][3]).ToUtf8String());
}

TEST(CommandStatisticsTest, CountsKeepOddProcessIdsAndNames) {
  Store store;
  ASSERT_TRUE(store.Open());
  // A command with no MsgApp counts under process -1; MsgApp "0" with an empty MsgData counts
  // twice under process 0 with an empty name.
  store.saveMgr.CountCommand(WideText::FromUtf8("{\"MsgType\":3,\"MsgData\":{\"CommandName\":\"LINE\"}}"));
  store.saveMgr.CountCommand(WideText::FromUtf8("{\"MsgType\":3,\"MsgApp\":\"0\",\"MsgData\":{}}"));
  store.saveMgr.CountCommand(WideText::FromUtf8("{\"MsgType\":3,\"MsgApp\":\"0\",\"MsgData\":{}}"));
  const auto& counts = store.saveMgr.GetCommandCounts();
  ASSERT_EQ(2u, counts.size());
  EXPECT_EQ(1, counts.at(-1).at(L"LINE"));
  EXPECT_EQ(2, counts.at(0).at(L""));
  store.saveMgr.Close();
  // Process -1 is not a writer's row, but its statistics row is kept; the empty name is not.
  EXPECT_EQ((Rows{{"1", "-1", "LINE", Stat("LINE", 1, "100")}}), store.Reports());
}

TEST(CommandStatisticsTest, NoBreakDownTimeInWholeHours) {
  struct Case {
    const char* szName;
    int64_t nSecondsRunning;
    double dHours;
  };
  // Hours are whole hours of running time rounded down, never below 1: 2 h 59 min gives 2. The
  // start is set from the real clock, so any seconds between the two calls only add, and no case
  // sits close enough below the next hour to change.
  const Case cases[] = {
      {"just started", 0, 1},
      {"59 minutes", 59 * 60, 1},
      {"one hour", 3600, 1},
      {"2 hours 59 minutes", 2 * 3600 + 59 * 60, 2},
      {"25 hours", 25 * 3600 + 1, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CSqliteSaveMgr saveMgr(NoServiceContext());
    saveMgr.SetStartTime(static_cast<int64_t>(std::time(nullptr)) - c.nSecondsRunning);
    EXPECT_EQ(c.dHours, saveMgr.GetNoBreakDownTime());
  }
  Store store;
  // The start time is set before Open, and the row written at Close carries 2 hours for 2 h 59
  // min.
  store.saveMgr.SetStartTime(static_cast<int64_t>(std::time(nullptr)) - (2 * 3600 + 59 * 60));
  ASSERT_TRUE(store.Open());
  store.Save(CommandMsg(47, "LINE"));
  store.saveMgr.Close();
  EXPECT_EQ((Rows{{"1", "47", "LINE", Stat("LINE", 1, "100", "2")}}), store.Reports());
}

TEST(CommandStatisticsTest, CrashContext) {
  struct Case {
    const char* szName;
    std::vector<std::wstring> vecBefore;  // messages stored before the crash record of 47
    std::string strLastOps;
    std::string strLastCmd;  // empty: member absent
  };
  // Operations are listed newest first, joined by -, from the entries after process 47's newest
  // command record; entries of any process count, as process 8's PAN operation and ZOOM command
  // do. A command begin is not a command record: it leaves the list empty but sets
  // BreakDownLastCmd, and only process 47's begins count for that.
  const Case cases[] = {
      {"COPY-MOVE after the last command",
       {CommandMsg(47, "LINE"), OperationMsg(47, "MOVE"), OperationMsg(47, "COPY")}, "COPY-MOVE", ""},
      {"no earlier command record", {OperationMsg(47, "MOVE")}, "", ""},
      {"other processes' operations count too",
       {CommandMsg(47, "LINE"), OperationMsg(8, "PAN"), CommandMsg(8, "ZOOM"), OperationMsg(47, "COPY")},
       "COPY-ZOOM-PAN", ""},
      {"OFFSET as last command",
       {CommandBeginMsg(47, "MOVE"), CommandBeginMsg(47, "OFFSET"), OperationMsg(47, "TRIM")}, "",
       "OFFSET"},
      {"another process's command begin is not ours",
       {CommandBeginMsg(47, "OFFSET"), CommandBeginMsg(8, "ARC")}, "", "OFFSET"},
      {"only the newest ten operations", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Store store;
    ASSERT_TRUE(store.Open());
    // The last case brings no messages of its own: it stores LINE and twelve operations, OP0 to
    // OP11, of which only the newest ten, OP11 down to OP2, are expected.
    std::vector<std::wstring> vecBefore = c.vecBefore;
    std::string strLastOps = c.strLastOps;
    if (vecBefore.empty()) {
      vecBefore.push_back(CommandMsg(47, "LINE"));
      for (int i = 0; i < 12; ++i) vecBefore.push_back(OperationMsg(47, "OP" + std::to_string(i)));
      strLastOps = "OP11-OP10-OP9-OP8-OP7-OP6-OP5-OP4-OP3-OP2";
    }
    for (const std::wstring& strMsg : vecBefore) store.Save(strMsg);
    WideText strFault = FaultMsg(47);
    // The fault record is enriched in place, and its MsgData is then read back and compared as
    // text.
    EXPECT_TRUE(store.saveMgr.EnrichFaultMessage(strFault));
    ElementPtr pData;
    ASSERT_TRUE(GetMsgDataObject(strFault, pData));
    std::string strExpected =
        "{\"BreakDownLastOps\":\"" + strLastOps + "\"" +
        (c.strLastCmd.empty() ? "" : ",\"BreakDownLastCmd\":\"" + c.strLastCmd + "\"") +
        ",\"DumpFileName\":\"a.dmp\",\"DwgFileName\":\"a.dwg\",\"NoBreakDownTime\":1.000000000000000}";
    // Members come back in key order.
    if (!c.strLastCmd.empty())
      strExpected = "{\"BreakDownLastCmd\":\"" + c.strLastCmd + "\",\"BreakDownLastOps\":\"" +
                    strLastOps +
                    "\",\"DumpFileName\":\"a.dmp\",\"DwgFileName\":\"a.dwg\",\"NoBreakDownTime\":1."
                    "000000000000000}";
    EXPECT_EQ(strExpected, GetMsgDataText(strFault).ToUtf8String());
  }
}

TEST(CommandStatisticsTest, EnrichLeavesBadTextAlone) {
  Store store;
  ASSERT_TRUE(store.Open());
  struct Case {
    const char* szName;
    std::string strIn, strOut;
    bool blnResult;
  };
  const Case cases[] = {
      {"empty", "", "", false},
      {"not JSON", "{oops", "{oops", false},
      {"no MsgData is rewritten in writer order", "{ \"b\": 1, \"a\": 2 }", "{\"a\":2,\"b\":1}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    WideText strMsg = WideText::FromUtf8(c.strIn);
    // Empty or unparsable text is left as it was, with false; valid JSON without MsgData still
    // returns true and is rewritten compactly, so { "b": 1, "a": 2 } becomes {"a":2,"b":1}.
    EXPECT_EQ(c.blnResult, store.saveMgr.EnrichFaultMessage(strMsg));
    EXPECT_EQ(c.strOut, strMsg.ToUtf8String());
  }
}

TEST(CommandStatisticsTest, CrashContextOfClosedStoreIsEmpty) {
  Store store;
  // A store that was never opened answers both crash-context queries with empty text.
  EXPECT_EQ(WideText(), store.saveMgr.GetBreakDownLastOps(47));
  EXPECT_EQ(WideText(), store.saveMgr.GetBreakDownLastCmd(47));
}
