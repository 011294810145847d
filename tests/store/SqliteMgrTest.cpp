// The connection layer: open/close, statements and their log lines, run period ids.
#include "store/SqliteMgr.h"

#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"

using namespace storetest;

namespace {

// The layer is abstract; a file path is its location here.
class PlainSqliteMgr : public CSqliteMgr {
 public:
  // Passes 0 as the base class's second argument; Open forwards the path straight to OpenDb, so
  // the connection layer is tested on a plain file path.
  explicit PlainSqliteMgr(IServiceContext& context) : CSqliteMgr(context, 0) {}
  bool Open(const WideText& strPath) override { return OpenDb(strPath); }
};

// Prefix of every execSQL log line; the statement text is appended directly after it.
const std::string kExecLine = "\nCDb::execSQL(string sqlStr) 执行sql语句\n";
const std::string kExecFailedLine = "\nCDb::execSQL(string sqlStr) 执行sql语句失败\n";

}  // namespace

// Each open logs two lines: the path, then success or failure. A path under folders that don't
// exist fails without creating anything, so IsOpen and the file's presence both follow the result.
TEST(SqliteMgrTest, OpenLogsPathThenOutcome) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  struct Case {
    const char* szName;
    std::string strPath;
    bool blnOpens;
  };
  const Case cases[] = {
      {"new file is created", dir.File("new.db"), true},
      {"missing folder fails", dir.File("missing/sub/x.db"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    context.ClearLog();
    PlainSqliteMgr mgr(context);
    EXPECT_EQ(c.blnOpens, mgr.Open(WideText::FromUtf8(c.strPath)));
    EXPECT_EQ(c.blnOpens, mgr.IsOpen());
    EXPECT_EQ(c.blnOpens, Exists(c.strPath));
    const std::vector<std::string> expected = {
        c.strPath,
        c.blnOpens ? "CDb::Open 打开数据库连接成功!!!!!!" : "CDb::Open 打开数据库连接失败!!!!!!"};
    EXPECT_EQ(expected, context.Log());
  }
}

TEST(SqliteMgrTest, ExecSqlResultsAndLogLines) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  PlainSqliteMgr mgr(context);
  ASSERT_TRUE(mgr.Open(WideText::FromUtf8(dir.File("x.db"))));
  struct Case {
    const char* szName;
    std::string strSql;
    bool blnResult;
    std::vector<std::string> vecLog;
  };
  // An empty statement fails after logging only the first line. A failing statement adds a second
  // line, where the statement and SQLite's error text follow the prefix with nothing between them.
  // Several statements in one string run in order, which is why table t exists for the later
  // inserts.
  const Case cases[] = {
      {"empty statement", "", false, {kExecLine}},
      {"two statements",
       "CREATE TABLE t(a INT); INSERT INTO t VALUES(1);",
       true,
       {kExecLine + "CREATE TABLE t(a INT); INSERT INTO t VALUES(1);"}},
      {"syntax error",
       "INSERT INTO",
       false,
       {kExecLine + "INSERT INTO", kExecFailedLine + "INSERT INTO" + "incomplete input"}},
      {"missing table",
       "DELETE FROM nothere;",
       false,
       {kExecLine + "DELETE FROM nothere;",
        kExecFailedLine + "DELETE FROM nothere;" + "no such table: nothere"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    context.ClearLog();
    EXPECT_EQ(c.blnResult, mgr.execSQL(c.strSql));
    EXPECT_EQ(c.vecLog, context.Log());
  }
  // The overload with an output string keeps the first column of the last row produced, so
  // ordering by a gives "2" once rows 1 and 2 exist.
  std::string strLast;
  EXPECT_TRUE(mgr.execSQL("INSERT INTO t VALUES(2); SELECT a FROM t ORDER BY a", strLast));
  EXPECT_TRUE(mgr.execSQL("SELECT a FROM t ORDER BY a", strLast));
  EXPECT_EQ("2", strLast);  // the last row wins
}

TEST(SqliteMgrTest, ClosedManagerFailsWithoutTouchingSqlite) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  PlainSqliteMgr mgr(context);
  mgr.Close();  // closed already: nothing, no line
  EXPECT_TRUE(context.Log().empty());
  // Without a connection, execSQL still logs its first line and then returns false. QueryTable
  // empties the caller's vector even though it fails.
  EXPECT_FALSE(mgr.execSQL("SELECT 1;"));
  EXPECT_EQ(std::vector<std::string>{kExecLine + "SELECT 1;"}, context.Log());
  std::vector<std::string> rows = {"stale"};
  EXPECT_FALSE(mgr.QueryTable("SELECT 1", 0, rows));
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(mgr.InitRunPeriodId());
}

TEST(SqliteMgrTest, QueryTableCollectsOneColumn) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  PlainSqliteMgr mgr(context);
  ASSERT_TRUE(mgr.Open(WideText::FromUtf8(dir.File("q.db"))));
  ASSERT_TRUE(mgr.execSQL("CREATE TABLE t(a TEXT, b INT); INSERT INTO t VALUES('x',1),(NULL,2);"));
  std::vector<std::string> rows;
  // The column index picks which column is collected, one entry per row; a NULL comes back as an
  // empty string.
  EXPECT_TRUE(mgr.QueryTable("SELECT a, b FROM t ORDER BY b", 0, rows));
  EXPECT_EQ((std::vector<std::string>{"x", ""}), rows);
  EXPECT_TRUE(mgr.QueryTable("SELECT a, b FROM t ORDER BY b", 1, rows));
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), rows);
  context.ClearLog();
  // A statement SQLite cannot prepare fails with a single log line.
  EXPECT_FALSE(mgr.QueryTable("SELEC a FROM t", 0, rows));
  EXPECT_EQ(std::vector<std::string>{"QueryTable 数据库输入的语句校验错误!!!!!!"}, context.Log());
}

TEST(SqliteMgrTest, InitRunPeriodIdFollowsLargestId) {
  TempDir dir;
  struct Case {
    const char* szName;
    const char* szSetup;
    int64_t nExpected;  // 0: the read fails and the id stays 0
  };
  // InitRunPeriodId sets the id to the largest RunPeriodId plus one, so 3 and 7 give 8 and an
  // empty table gives 1. A missing table or a non-numeric value makes it return false and leaves
  // the id at 0.
  const Case cases[] = {
      {"no table keeps the old id", "", 0},
      {"empty table", "CREATE TABLE RunPeriod(RunPeriodId INT);", 1},
      {"largest is 7",
       "CREATE TABLE RunPeriod(RunPeriodId INT); INSERT INTO RunPeriod VALUES(3),(7);", 8},
      {"not a number",
       "CREATE TABLE RunPeriod(RunPeriodId TEXT); INSERT INTO RunPeriod VALUES('x');", 0},
  };
  int nFile = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // Each case uses a fresh file. ExecOn fills it before the manager opens it, while an empty
    // setup leaves no file, so Open creates one.
    std::string strPath = dir.File("r" + std::to_string(nFile++) + ".db");
    if (*c.szSetup) ExecOn(strPath, c.szSetup);
    PlainSqliteMgr mgr(NoServiceContext());
    ASSERT_TRUE(mgr.Open(WideText::FromUtf8(strPath)));
    EXPECT_EQ(c.nExpected != 0, mgr.InitRunPeriodId());
    EXPECT_EQ(c.nExpected, mgr.GetRunPeriodId());
  }
}
