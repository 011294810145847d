// logsys-inspect over a whole database folder: delivery states, runs joined across files,
// crashes with their dump archives, command records per hour; and --status.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <QString>
#include <QXmlStreamReader>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cipher/Redactor.h"
#include "cipher/StoreValueCodec.h"
#include "support/ChildProcess.h"
#include "support/FileHelpers.h"
#include "support/TempDir.h"
#include "tools/inspect/FolderInspector.h"
#include "tools/inspect/ReportWriter.h"
#include "tools/inspect/StatusView.h"

namespace {

using testsupport::CommandOutput;
using testsupport::RunCommand;
using testsupport::WriteFile;

// Fixed epoch second that Age measures file times back from, so the fixture's modification times
// do not depend on the machine's clock; the freshness test below uses the same value as its own
// kAt.
constexpr int64_t kNow = 1742000000;

// Deleter that lets std::unique_ptr close the sqlite3 handle when a TelemetryDb leaves scope,
// which writes the file out before the fixture gzips, ages or inspects it.
struct DbClose {
  void operator()(sqlite3* p) const { sqlite3_close(p); }
};

// A telemetry database with the store's tables; rows are given their stored time.
class TelemetryDb {
 public:
  // Opens or creates the database at strPath and lays down the store's tables with a Version row
  // of 2; open and statement failures are recorded as test failures rather than thrown, so later
  // rows still run against whatever handle was returned.
  explicit TelemetryDb(const std::string& strPath) {
    sqlite3* p = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(strPath.c_str(), &p));
    m_pDb.reset(p);
    // Every table carries RunPeriodId, ProcessId, MsgValue and DataTime, which is what lets Row
    // write them all with one statement shape; RunPeriod adds StartEndFlg and Operations adds
    // CommandFlg.
    Exec(
        "CREATE TABLE Version(id INTEGER PRIMARY KEY AUTOINCREMENT, idVersion INT NOT NULL);"
        "INSERT INTO Version(idVersion) VALUES (2);"
        "CREATE TABLE RunPeriod(id INTEGER PRIMARY KEY AUTOINCREMENT, RunPeriodId INT NOT NULL,"
        " ProcessId INT NOT NULL, MsgValue TEXT DEFAULT '', StartEndFlg INT DEFAULT 1,"
        " DataTime TEXT);"
        "CREATE TABLE Users(id INTEGER PRIMARY KEY AUTOINCREMENT, RunPeriodId INT NOT NULL,"
        " ProcessId INT NOT NULL, MsgValue TEXT DEFAULT '', DataTime TEXT);"
        "CREATE TABLE Operations(id INTEGER PRIMARY KEY AUTOINCREMENT, RunPeriodId INT NOT NULL,"
        " ProcessId INT NOT NULL, CommandFlg INT NOT NULL, MsgValue TEXT DEFAULT '',"
        " DataTime TEXT);"
        "CREATE TABLE Fault(id INTEGER PRIMARY KEY AUTOINCREMENT, RunPeriodId INT NOT NULL,"
        " ProcessId INT NOT NULL, MsgValue TEXT DEFAULT '', DataTime TEXT);");
  }
  // A RunPeriod row with StartEndFlg 1 opens a run for nPid; its payload names product Kx 3.0,
  // which the per-product table and the run names ("Kx 3.0, started …") are built from.
  void Start(int nPid, const std::string& strTime) {
    Row("RunPeriod", "1, " + std::to_string(nPid),
        R"({"MsgType":1,"MsgData":{"ProductName":"Kx","ProductVer":"3.0"}})", ", StartEndFlg",
        ", 1", strTime);
  }
  // StartEndFlg 0 closes the run; a process with a start row and no such row anywhere in the
  // folder is reported as still running.
  void End(int nPid, const std::string& strTime) {
    Row("RunPeriod", "1, " + std::to_string(nPid), R"({"MsgType":6})", ", StartEndFlg", ", 0",
        strTime);
  }
  // One Operations row with CommandFlg 0 is one begun command, counted in the hour of strTime.
  void Command(int nPid, const std::string& strTime) {
    Row("Operations", "1, " + std::to_string(nPid),
        R"({"MsgType":3,"MsgData":{"CommandName":"LINE"}})", ", CommandFlg", ", 0", strTime);
  }
  // strDump is pasted into the JSON unescaped, so a caller passing a backslash path must escape it
  // for JSON itself, as SetUp does for the first dump.
  void Crash(int nPid, const std::string& strDump, const std::string& strTime) {
    Row("Fault", "1, " + std::to_string(nPid),
        R"({"MsgType":4,"MsgData":{"DwgFileName":"/p/a.dwg","DumpFileName":")" + strDump +
            R"(","BreakDownLastCmd":"HATCH","BreakDownLastOps":"LINE;HATCH"}})",
        "", "", strTime);
  }
  // Gives nPid's run a user; the account is the name followed by "@corp", which the per-user table
  // shows beside the name.
  void User(int nPid, const std::string& strName, const std::string& strTime) {
    Row("Users", "1, " + std::to_string(nPid),
        R"({"MsgType":2,"MsgData":{"UserId":"7","UserName":")" + strName + R"(","UserAccount":")" +
            strName + R"(@corp"}})",
        "", "", strTime);
  }

 private:
  // Runs one or more statements; on failure the SQL and SQLite's message are attached to the
  // failed expectation, and the error string is then released.
  void Exec(const std::string& strSql) {
    char* szError = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(m_pDb.get(), strSql.c_str(), nullptr, nullptr, &szError))
        << strSql << ": " << (szError ? szError : "");
    sqlite3_free(szError);
  }
  // Example: Start(47, t) yields INSERT INTO RunPeriod(RunPeriodId, ProcessId, MsgValue, DataTime,
  // StartEndFlg) VALUES (1, 47, '<encoded>', 't', 1); strColumn and strValue are empty when the
  // table has no extra column, and RunPeriodId is 1 for every row.
  void Row(const char* szTable, const std::string& strIds, const std::string& strMsg,
           const std::string& strColumn, const std::string& strValue, const std::string& strTime) {
    Exec(std::string("INSERT INTO ") + szTable + "(RunPeriodId, ProcessId, MsgValue, DataTime" +
         strColumn + ") VALUES (" + strIds + ", '" + m_codec.Encode(strMsg) + "', '" + strTime +
         "'" + strValue + ")");
  }

  // MsgValue is stored encoded by this codec, and the inspector under test is built on the same
  // codec type to decode it.
  CStoreValueCodec m_codec;
  std::unique_ptr<sqlite3, DbClose> m_pDb;
};

// Sets both access and modification time to kNow minus nSecondsAgo; the inspector orders rotated
// files partly by these times, as the fixture's ages show.
void Age(const std::string& strPath, int64_t nSecondsAgo) {
  const time_t t = static_cast<time_t>(kNow - nSecondsAgo);
  struct timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(0, utimes(strPath.c_str(), times));
}

// A folder as the service leaves it: a delivered archive, a pending rotated file, one
// rotated with uploading off, a dump archive and the live file. Process 47 starts in the
// archive and ends in the live file; 60 runs inside the never-uploaded file; 52 still runs.
class FolderFixture : public ::testing::Test {
 protected:
  // Builds the folder in order: archive source, rotated files, pending record, dump archive, live
  // file, then the file ages, then one inspection whose report every fixture test reads.
  void SetUp() override {
    ASSERT_TRUE(m_dir.Ok());
    {
      // The inner scope closes the database before gzip reads it; the file is then removed, so
      // process 47's start survives only inside the archive.
      TelemetryDb a(m_dir.File("old.db"));
      a.Start(47, "2025-03-14 09:10:00");
      // Three commands fall in hour 09, the last at 09:59:59, just inside the hour; with the two
      // at 11 they make the expected 3 and 2 per hour.
      for (const char* sz : {"09:11:00", "09:20:00", "09:59:59"})
        a.Command(47, std::string("2025-03-14 ") + sz);
      a.Command(47, "2025-03-14 11:00:00");
      a.Command(47, "2025-03-14 11:30:00");
    }
    // The archive is made by the system's gzip, not by our code.
    ASSERT_EQ(
        0, RunCommand("gzip -c '" + m_dir.File("old.db") + "' > '" + m_dir.File("LogsBakdb.zip") +
                      "' && rm '" + m_dir.File("old.db") + "'"));
    {
      TelemetryDb b(m_dir.File("LogsBakdb1.db"));
      b.Start(47, "2025-03-14 12:00:00");  // the copy a rotation writes into the fresh file
      // The user row exists only in this file, yet the per-user table credits lea with all seven
      // of run 47's commands, including those in files without it.
      b.User(47, "lea", "2025-03-14 12:00:01");
      b.Command(47, "2025-03-14 12:05:00");
      // The doubled escape makes the JSON value a backslash path; the expected archive name
      // KxCAD_1.zip shows the inspector takes the last component of such a path too.
      b.Crash(47, "C:\\\\dumps\\\\KxCAD_1.dmp", "2025-03-14 12:06:00");
      // No KxCAD_2.zip is written, so this crash's archive is reported as not in the folder, with
      // -1 bytes.
      b.Crash(47, "/tmp/KxCAD_2.dmp", "2025-03-14 12:07:00");
    }
    // rotatedAt is kNow minus 300, so by its record this file sorts after the archive (aged 400)
    // and before LogsBakdb2.db (aged 200), although its own file time is 500 seconds back;
    // nextRetryAt is kNow plus 900.
    ASSERT_TRUE(WriteFile(
        m_dir.File("LogsBakdb1.db.pending"),
        R"({"file":"LogsBakdb1.db","judged":1,"attempts":3,"lastError":"HTTP 503","nextRetryAt":1742000900,"rotatedAt":1741999700})"));
    {
      TelemetryDb c(m_dir.File("LogsBakdb2.db"));
      c.Start(60, "2025-03-14 12:30:00");
      c.End(60, "2025-03-14 12:40:00");
      // A rotation need not copy a run's start row: 47's command here has none beside it.
      c.Command(47, "2025-03-14 12:35:00");
    }
    // 321 bytes, the size the report and the rendered crash line must repeat.
    ASSERT_TRUE(WriteFile(m_dir.File("KxCAD_1.zip"), std::string(321, 'z')));
    {
      // The live file both ends process 47 and starts 52 with no end, so 47 is finished and 52 is
      // the only run shown as running.
      TelemetryDb live(m_dir.File("Logsdb.db"));
      live.Start(47, "2025-03-14 13:00:00");
      live.End(47, "2025-03-14 13:30:00");
      live.Start(52, "2025-03-14 13:40:00");
      live.User(52, "tom", "2025-03-14 13:40:01");
    }
    Age(m_dir.File("LogsBakdb.zip"), 400);
    Age(m_dir.File("LogsBakdb2.db"), 200);
    Age(m_dir.File("LogsBakdb1.db"), 500);  // older than the archive, rotated later
    // Inspection runs once per test; a failure stops the test with the inspector's own message.
    ASSERT_TRUE(m_inspector.Inspect(m_dir.Path(), m_report, m_strError)) << m_strError;
  }

  testsupport::TempDir m_dir{"logsys-inspect-folder"};
  CStoreValueCodec m_codec;
  // Members are built in declaration order, so the codec must stay above the store inspector and
  // the store above the folder inspector that take them.
  CStoreInspector m_store{m_codec};
  CFolderInspector m_inspector{m_store};
  FolderReport m_report;
  std::string m_strError;
};

TEST_F(FolderFixture, FilesComeInRotationOrderWithTheirDeliveryState) {
  struct Case {
    const char* szName;
    DeliveryState state;
  };
  // Expected order and state per file; the dump archive KxCAD_1.zip is not among the files but in
  // mapDumpArchives.
  const Case cases[] = {
      {"LogsBakdb.zip", DeliveryState::kDelivered},
      {"LogsBakdb1.db", DeliveryState::kPending},  // ordered by its record's rotatedAt
      {"LogsBakdb2.db", DeliveryState::kNeverUploaded},
      {"Logsdb.db", DeliveryState::kLive},
  };
  ASSERT_EQ(std::size(cases), m_report.vecFiles.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].szName);
    const FolderFile& f = m_report.vecFiles[i];
    EXPECT_EQ(cases[i].szName, f.strName);
    EXPECT_EQ(cases[i].state, f.state);
    EXPECT_TRUE(f.bRead) << f.strError;
  }
  // The pending file's retry details come straight from its .pending record.
  const FolderFile& pending = m_report.vecFiles[1];
  EXPECT_EQ(3, pending.nAttempts);
  EXPECT_EQ("HTTP 503", pending.strLastError);
  EXPECT_EQ(1742000900, pending.tNextRetryAt);
  EXPECT_EQ(1u, m_report.mapDumpArchives.size());
  EXPECT_EQ(321, m_report.mapDumpArchives["KxCAD_1.zip"]);
}

// The inspector takes the folder's names from their owner: an unreadable file is shown as
// such (and never opened), and strays are no files of the service's.
TEST(FolderInspectorTest, UnreadableFilesAndStraysFollowTheFoldersNames) {
  testsupport::TempDir dir{"logsys-inspect-names"};
  // Of these six entries only the .unreadable file counts as a service file; the pending record
  // for the live file, the lock files and LogsBakdbX.db are treated as strays.
  ASSERT_TRUE(WriteFile(dir.File("LogsBakdb4.db.unreadable"), std::string(100, 'z')));
  ASSERT_TRUE(WriteFile(dir.File("Logsdb.db.pending"), R"({"file":"Logsdb.db"})"));
  ASSERT_TRUE(WriteFile(dir.File("logsysd.lock"), ""));
  ASSERT_TRUE(WriteFile(dir.File("logsysd.lock.pending"), "{}"));
  ASSERT_TRUE(WriteFile(dir.File("LogsBakdbX.db"), "not the service's"));
  ASSERT_TRUE(WriteFile(dir.File("dump-LogsBakdb.zip"), std::string(12, 'd')));
  CStoreValueCodec codec;
  CStoreInspector store{codec};
  CFolderInspector inspector{store};
  FolderReport report;
  std::string strError;
  ASSERT_TRUE(inspector.Inspect(dir.Path(), report, strError)) << strError;
  ASSERT_EQ(1u, report.vecFiles.size());
  EXPECT_EQ("LogsBakdb4.db.unreadable", report.vecFiles[0].strName);
  EXPECT_EQ(DeliveryState::kUnreadable, report.vecFiles[0].state);
  EXPECT_STREQ("unreadable", DeliveryStateText(report.vecFiles[0].state));
  EXPECT_FALSE(report.vecFiles[0].bRead);
  // A name beginning "dump-" is taken as a dump archive; the next line shows the name the
  // inspector derives for a dump named like the service's own files.
  EXPECT_EQ(1u, report.mapDumpArchives.count("dump-LogsBakdb.zip"));
  EXPECT_EQ("dump-LogsBakdb.zip", DumpArchiveName("/tmp/LogsBakdb.dmp"));
}

TEST_F(FolderFixture, RunsAreJoinedAcrossFiles) {
  struct Case {
    int64_t nPid;
    const char* szStart;
    const char* szEnd;
    bool bRunning;
    std::vector<std::string> vecFiles;
  };
  // Run 47's span runs from its first start in the archive to its end in the live file;
  // LogsBakdb2.db holds one of its commands but is not in the expected file list.
  const Case cases[] = {
      {47,
       "2025-03-14 09:10:00",
       "2025-03-14 13:30:00",
       false,
       {"LogsBakdb.zip", "LogsBakdb1.db", "Logsdb.db"}},
      {60, "2025-03-14 12:30:00", "2025-03-14 12:40:00", false, {"LogsBakdb2.db"}},
      {52, "2025-03-14 13:40:00", "", true, {"Logsdb.db"}},
  };
  ASSERT_EQ(std::size(cases), m_report.vecRuns.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].nPid);
    const JoinedRun& run = m_report.vecRuns[i];
    EXPECT_EQ(cases[i].nPid, run.nProcessId);
    EXPECT_EQ(cases[i].szStart, run.strStart);
    EXPECT_EQ(cases[i].szEnd, run.strEnd);
    EXPECT_EQ(cases[i].bRunning, run.bRunning);
    EXPECT_EQ(cases[i].vecFiles, run.vecFiles);
  }
  const std::string strText = RenderFolderText(m_report);
  // Counts every "(running)" in the text report; only run 52 may carry it.
  EXPECT_EQ(1u,
            [&] {
              size_t n = 0;
              for (size_t at = strText.find("(running)"); at != std::string::npos;
                   at = strText.find("(running)", at + 1))
                ++n;
              return n;
            }())
      << "only the run still in the live file is running in the joined table\n"
      << strText;
}

TEST_F(FolderFixture, CrashesNameTheirDumpArchives) {
  ASSERT_EQ(2u, m_report.vecCrashes.size());
  // Crashes come in record order; both are in LogsBakdb1.db, and the first one's archive size is
  // the 321 bytes written in SetUp.
  EXPECT_EQ("LogsBakdb1.db", m_report.vecCrashes[0].strFile);
  EXPECT_EQ("KxCAD_1.zip", m_report.vecCrashes[0].strDumpArchive);
  EXPECT_EQ(321, m_report.vecCrashes[0].nArchiveBytes);
  EXPECT_EQ("KxCAD_2.zip", m_report.vecCrashes[1].strDumpArchive);
  EXPECT_EQ(-1, m_report.vecCrashes[1].nArchiveBytes);
  const std::string strText = RenderFolderText(m_report);
  EXPECT_NE(std::string::npos, strText.find("KxCAD_1.zip (321 bytes)"));
  EXPECT_NE(std::string::npos, strText.find("KxCAD_2.zip (not in the folder)"));
}

TEST_F(FolderFixture, CommandsPerHourAcrossFilesAndTheirChart) {
  // Hour keys are "YYYY-MM-DD HH": 3 commands at 09, 2 at 11, and at 12 one from LogsBakdb1.db
  // plus one from LogsBakdb2.db.
  const std::map<std::string, int64_t> expected = {
      {"2025-03-14 09", 3}, {"2025-03-14 11", 2}, {"2025-03-14 12", 2}};
  EXPECT_EQ(expected, m_report.mapCommandsPerHour);
  const std::string strSvg = SvgCommandsPerHour(m_report.mapCommandsPerHour);
  size_t nBars = 0;
  for (size_t at = strSvg.find("<rect class=\"bar\""); at != std::string::npos;
       at = strSvg.find("<rect class=\"bar\"", at + 1)) {
    ++nBars;
  }
  // The chart fills the gap at 10, so four bars come from three keyed hours.
  EXPECT_EQ(4u, nBars) << "09, 10, 11 and 12 o'clock: the empty hour is a bar of 0";
  EXPECT_NE(std::string::npos,
            strSvg.find("<title>Fri 14 Mar 2025, 10:00 to 11:00: 0 commands, 0 crashes</title>"));
  EXPECT_NE(std::string::npos,
            strSvg.find("<title>Fri 14 Mar 2025, 09:00 to 10:00: 3 commands, 0 crashes</title>"));

  // The page is well-formed, self-contained, and shows each file's delivery state.
  const std::string strHtml = RenderFolderHtml(m_report);
  // Parsing starts at the root element, so whatever precedes "<html" is left out of the
  // well-formedness check.
  QXmlStreamReader xml(QString::fromStdString(strHtml.substr(strHtml.find("<html"))));
  while (!xml.atEnd()) xml.readNext();
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_EQ(std::string::npos, strHtml.find("src=")) << "no external resources";
  EXPECT_EQ(std::string::npos, strHtml.find("href="));
  for (const char* sz : {"delivered", "pending", "never uploaded", "live"}) {
    EXPECT_NE(std::string::npos, strHtml.find(std::string("<td>") + sz + "</td>")) << sz;
  }
  EXPECT_NE(std::string::npos, strHtml.find("3 passes tried; last error: HTTP 503"));
  // Equal first and last positions mean at most one occurrence; the next expectation demands at
  // least one.
  EXPECT_EQ(strHtml.find("(running)"), strHtml.rfind("(running)"))
      << "only the runs table says running, once";
  EXPECT_NE(std::string::npos, strHtml.find("(running)"));
}

TEST(FolderInspectorTest, LongSpansAreChartedPerDay) {
  // From 1 January to 1 March 2025 is 31 + 28 + 1 = 60 days, too long for hourly bars, so the
  // chart counts per day.
  const std::map<std::string, int64_t> perHour = {{"2025-01-01 10", 4}, {"2025-03-01 09", 5}};
  const std::string strSvg = SvgCommandsPerHour(perHour);
  size_t nBars = 0;
  for (size_t at = strSvg.find("<rect class=\"bar\""); at != std::string::npos;
       at = strSvg.find("<rect class=\"bar\"", at + 1)) {
    ++nBars;
  }
  EXPECT_EQ(60u, nBars) << "1 January to 1 March 2025, one bar per day";
  EXPECT_NE(std::string::npos, strSvg.find("per day"));
}

// The folder page: every section, with what the folder holds and what the service said.
TEST_F(FolderFixture, FolderPageHasEverySectionFilledIn) {
  FolderHtmlOptions options;
  options.tGenerated = kNow;
  // State "stopped" yields the "not running" verdict; diskUsage 1536 against diskBudget 4096 is
  // 37.5%, which the page shows as "1.5 KiB of 4.0 KiB (37% of".
  options.strStatusJson =
      R"({"pid":2147483600,"state":"stopped","heldMessages":0,"pendingUploads":[{"file":"LogsBakdb1.db","attempts":3,"lastError":"HTTP 503","nextRetryAt":0}],)"
      R"("lastUploadOk":1741999000,"lastError":"The collection server answered HTTP 503.","diskUsage":1536,"diskBudget":4096,)"
      R"("recentUploads":[{"file":"LogsBakdb9.db","outcome":"refused","code":2000005,"at":1741999900},)"
      R"({"file":"LogsBakdb.db","outcome":"delivered","at":1741999000},)"
      R"({"file":"LogsBakdb8.db","outcome":"unreadable","at":1741998000}],)"
      R"("unreadableFiles":["LogsBakdb8.db.unreadable"]})";
  const std::string strHtml = RenderFolderHtml(m_report, options);
  struct Case {
    const char* szName;
    const char* szText;
  };
  // Each case is a fragment the page must contain, named by the section it belongs to.
  const Case cases[] = {
      {"status: the verdict", "not running"},
      {"status: pending", "1 file"},
      {"status: last error", "The collection server answered HTTP 503."},
      {"status: disk against the budget", "1.5 KiB of 4.0 KiB (37% of"},
      {"status: generated at", "Report generated"},
      {"totals", "id=\"totals\""},
      {"time axis", "Commands and crashes per hour"},
      {"time axis: the date of the bars", "Fri 14 Mar 2025"},
      {"time axis: the crash marks", "2 crashes</title></path>"},
      {"per product", "<td>Kx</td><td>3.0</td><td class=\"n\">3</td><td class=\"n\">2</td>"},
      {"per user", "<td>lea</td><td>lea@corp</td><td>Kx</td>"},
      {"runs named by product and start", "<td>Kx 3.0, started 2025-03-14 09:10:00</td>"},
      {"run length with plurals", "4 hours 20 minutes"},
      {"the run's commands, one in a file without its start row",
       "<td>lea</td><td class=\"n\">7</td><td class=\"n\">2</td>"},
      {"crash with its last command", "<td>HATCH</td><td>LINE;HATCH</td>"},
      {"delivered per the service", "<td>LogsBakdb.zip</td><td>delivered</td>"},
      {"refused with its code", "refused by the server (code 2000005)"},
      {"unreadable", "<td>LogsBakdb8.db.unreadable</td><td>unreadable</td>"},
      {"pending with its passes", "3 passes tried; last error: HTTP 503"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(std::string::npos, strHtml.find(c.szText)) << c.szName;
  }
  // Totals: runs 47, 60, 52; users lea and tom; commands 7; crashes 2.
  for (const char* sz :
       {"Runs</td><td class=\"n\">3<", "Users</td><td class=\"n\">2<",
        "Commands begun</td><td class=\"n\">7<", "Crashes</td><td class=\"n\">2<"}) {
    EXPECT_NE(std::string::npos, strHtml.find(sz)) << sz;
  }
  // Durations must use the singular for one hour.
  EXPECT_EQ(std::string::npos, strHtml.find("1 hours"));
  EXPECT_EQ(std::string::npos, strHtml.find("no recorded run")) << "every command has its run";
  // Only the files section, which lists the databases, may come after ">47<"; runs are named by
  // product and start instead.
  EXPECT_EQ(std::string::npos, strHtml.substr(0, strHtml.find("id=\"files\"")).find(">47<"))
      << "no process id names a run";
  QXmlStreamReader xml(QString::fromStdString(strHtml.substr(strHtml.find("<html"))));
  while (!xml.atEnd()) xml.readNext();
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();

  // With "RedactUsers" the names give way to the service's tokens.
  options.bUserTokens = true;
  options.strSalt = "salt";
  const std::string strRedacted = RenderFolderHtml(m_report, options);
  EXPECT_EQ(std::string::npos, strRedacted.find("lea")) << "no user name with redaction on";
  EXPECT_NE(std::string::npos,
            strRedacted.find("<td>" + CRedactor::UserToken("salt", "lea") + "</td>"));
}

TEST(FolderInspectorTest, EmptyFolderPageSaysNone) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  CStoreValueCodec codec;
  CStoreInspector store(codec);
  FolderReport report;
  std::string strError;
  // An empty folder inspects without error and gives an empty report.
  ASSERT_TRUE(CFolderInspector(store).Inspect(dir.Path(), report, strError)) << strError;
  const std::string strHtml = RenderFolderHtml(report);
  for (const char* szId :
       {"products", "users", "runs", "crashes", "delivery", "categories", "files"}) {
    SCOPED_TRACE(szId);
    const size_t nAt = strHtml.find(std::string("id=\"") + szId + "\"");
    ASSERT_NE(std::string::npos, nAt);
    // A section runs from its id to the next "<h2"; if none follows, substr takes the rest of the
    // page.
    const size_t nNext = strHtml.find("<h2", nAt);
    const std::string strSection = strHtml.substr(nAt, nNext - nAt);
    EXPECT_NE(std::string::npos, strSection.find("none")) << strSection;
    EXPECT_EQ(std::string::npos, strSection.find("<table")) << "no bare header row";
  }
  EXPECT_NE(std::string::npos, strHtml.find("none: no command records and no crashes"));
  EXPECT_NE(std::string::npos, strHtml.find("no status.json in the folder"));
}

TEST(FolderInspectorTest, TimeAxisUnitFollowsTheSpan) {
  struct Case {
    const char* szName;
    std::map<std::string, int64_t> mapCommands, mapCrashes;
    TimeAxis::Unit unit;
    size_t nBuckets;
    int64_t nFirstCommands, nFirstCrashes;
  };
  // Worked spans: 00 on the 14th to 23 on the 16th is 72 hourly buckets; 00 on the 14th to 01 on
  // the 17th goes daily, 14th to 17th, 4 buckets; 30 January to 1 March is 2 + 28 + 1 = 31 days; a
  // year from 1 January 2025 goes weekly, 53 weeks from a Monday.
  const Case cases[] = {
      {"one hour", {{"2025-03-14 09", 2}}, {{"2025-03-14 09", 1}}, TimeAxis::Unit::kHour, 1, 2, 1},
      {"three days, hourly",
       {{"2025-03-14 00", 1}, {"2025-03-16 23", 1}},
       {},
       TimeAxis::Unit::kHour,
       72,
       1,
       0},
      {"a crash alone extends the axis",
       {{"2025-03-14 09", 4}},
       {{"2025-03-14 12", 1}},
       TimeAxis::Unit::kHour,
       4,
       4,
       0},
      {"over three days, daily",
       {{"2025-03-14 00", 1}, {"2025-03-17 01", 2}},
       {},
       TimeAxis::Unit::kDay,
       4,
       1,
       0},
      {"across a month end, daily",
       {{"2025-01-30 10", 1}, {"2025-03-01 09", 5}},
       {},
       TimeAxis::Unit::kDay,
       31,
       1,
       0},
      {"a year, weekly from a Monday",
       {{"2025-01-01 10", 3}, {"2026-01-01 10", 1}},
       {},
       TimeAxis::Unit::kWeek,
       53,
       3,
       0},
      {"nothing", {}, {}, TimeAxis::Unit::kHour, 0, 0, 0},
      {"keys that are no hours", {{"garbage", 3}}, {}, TimeAxis::Unit::kHour, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const TimeAxis axis = BuildTimeAxis(c.mapCommands, c.mapCrashes);
    EXPECT_EQ(c.unit, axis.unit);
    ASSERT_EQ(c.nBuckets, axis.vecBuckets.size());
    // Empty axes are checked for unit and size only, since they have no first bucket.
    if (c.nBuckets == 0) continue;
    EXPECT_EQ(c.nFirstCommands, axis.vecBuckets[0].nCommands);
    EXPECT_EQ(c.nFirstCrashes, axis.vecBuckets[0].nCrashes);
    int64_t nSum = 0;
    for (const TimeBucket& b : axis.vecBuckets) nSum += b.nCommands;
    int64_t nExpected = 0;
    // The "garbage" key parses as no hour and is left out of the expected sum, matching an axis
    // with no buckets for it.
    for (const auto& [k, n] : c.mapCommands) nExpected += k == "garbage" ? 0 : n;
    EXPECT_EQ(nExpected, nSum) << "every record lands in a bucket";
  }
  // Weeks start on Monday: 1 January 2025 was a Wednesday, its week began 30 December.
  const TimeAxis weeks = BuildTimeAxis({{"2025-01-01 10", 3}, {"2026-01-01 10", 1}}, {});
  ASSERT_FALSE(weeks.vecBuckets.empty());
  // The first weekly bucket starts at the Monday before 1 January 2025, so its label names
  // December 2024.
  EXPECT_EQ(1735516800, weeks.vecBuckets[0].tStart);  // 2024-12-30 00:00
  const std::string strSvg = SvgActivityOverTime(weeks);
  EXPECT_NE(std::string::npos, strSvg.find("per week"));
  EXPECT_NE(std::string::npos, strSvg.find("Dec 2024"));
  EXPECT_EQ(std::string::npos, strSvg.find("2025-01-01 10")) << "no raw bucket key as a label";
}

// ---- the command line ----

std::string Inspect(const std::string& strArgs, int* pStatus = nullptr) {
  std::string strOut;
  // Standard error is folded into the returned text; the command's exit status goes to pStatus
  // when given.
  const int n = RunCommand(std::string(LOGSYS_INSPECT_BIN) + " " + strArgs + " 2>&1", &strOut);
  if (pStatus) *pStatus = n;
  return strOut;
}

TEST_F(FolderFixture, CommandLineReadsTheFolderAndWritesAPrivateReport) {
  int nStatus = -1;
  const std::string strHtml = m_dir.File("report.html");
  ASSERT_TRUE(WriteFile(strHtml, "an older report"));
  // The older report starts readable by group and others, so the 0600 checked afterwards shows the
  // program sets the mode itself on an existing file.
  chmod(strHtml.c_str(), 0644);
  const std::string strOut = Inspect("--html '" + strHtml + "' '" + m_dir.Path() + "'", &nStatus);
  EXPECT_EQ(0, nStatus) << strOut;
  EXPECT_NE(std::string::npos, strOut.find("Runs joined across files")) << strOut;
  EXPECT_NE(std::string::npos, strOut.find("pending (3 passes tried, last error: HTTP 503"));
  struct stat st {};
  ASSERT_EQ(0, stat(strHtml.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_NE(std::string::npos,
            testsupport::ReadFile(strHtml).find("Commands and crashes per hour"));

  rapidjson::Document doc;
  const std::string strJson = Inspect("--json '" + m_dir.Path() + "'", &nStatus);
  doc.Parse(strJson.c_str());
  ASSERT_TRUE(doc.IsObject()) << strJson;
  // Four files, three joined runs and four databases as in the fixture.
  EXPECT_EQ(4u, doc["files"].Size());
  EXPECT_EQ(3u, doc["runs"].Size());
  EXPECT_EQ(4u, doc["databases"].Size());
}

TEST(FolderInspectorTest, StatusForPeopleAndAsItIs) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  struct Case {
    const char* szName;
    long long nPid;
    const char* szState;
    const char* szExpected;
  };
  const Case cases[] = {
      // The test runs, but it is not logsysd: a reused pid is not the service.
      {"a pid of another program", static_cast<long long>(getpid()), "running",
       "no longer running"},
      {"a pid that runs no more", 0x7ffffff0, "running", "no longer running"},
      {"a normal stop", 0x7ffffff0, "stopped", "(stopped normally)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const std::string strStatus =
        "{\"pid\":" + std::to_string(c.nPid) +
        ",\"version\":\"1.0\",\"startedAt\":1742000000,"
        "\"state\":\"" +
        c.szState +
        "\",\"queueLength\":4,\"storedMessages\":120,"
        "\"heldMessages\":2,\"pendingUploads\":[{\"file\":\"LogsBakdb3.db\",\"attempts\":5,"
        "\"lastError\":\"code 2000003\",\"nextRetryAt\":0}],\"lastUploadOk\":0,"
        "\"lastError\":\"timeout\"}\n";
    ASSERT_TRUE(WriteFile(dir.File("status.json"), strStatus));
    int nStatus = -1;
    const std::string strOut = Inspect("--status '" + dir.Path() + "'", &nStatus);
    // Exit status 2 for each case: the service is judged not running whether its pid is foreign,
    // gone, or it stopped normally.
    EXPECT_EQ(2, nStatus) << strOut;
    EXPECT_NE(std::string::npos, strOut.find(c.szExpected)) << strOut;
    // The text report must carry the queue and held-message lines, the pending file with its
    // error, the unset last upload as "none yet", the last error, and "none planned" for a
    // nextRetryAt of 0.
    for (const char* sz : {"Texts waiting for the worker", "Messages held", "LogsBakdb3.db",
                           "code 2000003", "none yet", "timeout", "none planned"}) {
      EXPECT_NE(std::string::npos, strOut.find(sz)) << sz << "\n" << strOut;
    }
    // With --json the document is echoed byte for byte, trailing newline included.
    EXPECT_EQ(strStatus, Inspect("--status --json '" + dir.Path() + "'", &nStatus));
    EXPECT_EQ(2, nStatus) << "--json prints the document as it is and keeps the verdict";
  }
  // A running service, as its pid check answers.
  std::string strOut, strError;
  // The pid check is passed in, so here 77 counts as running without any real process.
  ASSERT_TRUE(RenderStatusText(R"({"pid":77,"state":"running","pendingUploads":[]})", strOut,
                               strError, [](long long n) { return n == 77; }));
  EXPECT_NE(std::string::npos, strOut.find("77 (running)")) << strOut;
  EXPECT_NE(std::string::npos, strOut.find("Files waiting for upload (0)")) << strOut;
  // A JSON array is not a status object, so rendering fails.
  EXPECT_FALSE(RenderStatusText("[]", strOut, strError));
}

// A process whose program is named logsysd (a copy of sleep), so the real --status takes
// it for a running service.
class FakeService {
 public:
  // Members initialise in declaration order: the path, then the copy of sleep under that path,
  // then the child started from it; Ok reports whether both the copy and the start worked.
  explicit FakeService(const testsupport::TempDir& dir)
      : m_strProgram(dir.File("logsysd")),
        m_blnCopied(RunCommand("cp /bin/sleep '" + m_strProgram + "'") == 0),
        m_child(m_strProgram, {"600"}, {}) {}
  bool Ok() const { return m_blnCopied && m_child.IsRunning(); }
  long long Pid() const { return m_child.Pid(); }

 private:
  std::string m_strProgram;
  bool m_blnCopied;
  testsupport::ChildProcess m_child;
};

// One state per exit status of --status, through the program and through JudgeStatus.
TEST(FolderInspectorTest, StatusExitCodeNamesTheState) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  FakeService service(dir);
  ASSERT_TRUE(service.Ok());
  const std::string strPid = std::to_string(service.Pid());
  // Builds a status for the fake service's pid with the given state and extra members appended
  // before the closing brace.
  auto status = [&](const std::string& strState, const std::string& strMore) {
    return "{\"pid\":" + strPid + ",\"state\":\"" + strState +
           "\",\"queueLength\":0,\"heldMessages\":0" + strMore + "}\n";
  };
  // Two attempts with an error recorded: a failed upload that waits, which makes a running service
  // degraded (exit 1) rather than healthy.
  const std::string kTried =
      R"(,"pendingUploads":[{"file":"LogsBakdb3.db","attempts":2,"lastError":"the collection server did not answer","nextRetryAt":0}])";
  struct Case {
    const char* szName;
    std::string strStatus;    // empty: no status.json
    const char* szExtraFile;  // created beside it, or null
    int nExit;
    const char* szSaid;  // in the output
  };
  // Exit statuses: 0 running and healthy, 1 running but degraded, 2 not running, 3 no usable
  // status. A file never tried and a refusal by the server both stay at 0.
  const Case cases[] = {
      {"running, nothing waits", status("running", R"(,"pendingUploads":[])"), nullptr, 0,
       "running, nothing failing"},
      {"running, a file rotated and not yet tried",
       status(
           "running",
           R"(,"pendingUploads":[{"file":"LogsBakdb3.db","attempts":0,"lastError":"","nextRetryAt":0}])"),
       nullptr, 0, "nothing failing"},
      {"running, the last delivery was refused by the server",
       status(
           "running",
           R"(,"pendingUploads":[],"recentUploads":[{"file":"LogsBakdb2.db","outcome":"refused","code":2000005,"at":1742000000}])"),
       nullptr, 0, "refused by the server (code 2000005)"},
      {"running, an upload failed and waits", status("running", kTried), nullptr, 1,
       "the upload of LogsBakdb3.db failed: the collection server did not answer"},
      {"running, messages held",
       "{\"pid\":" + strPid + R"(,"state":"running","heldMessages":7,"pendingUploads":[]})",
       nullptr, 1, "7 messages are held in memory"},
      {"running, the service lists an unreadable file",
       status("running", R"(,"pendingUploads":[],"unreadableFiles":["LogsBakdb4.db.unreadable"])"),
       nullptr, 1, "LogsBakdb4.db.unreadable cannot be read"},
      {"running, an unreadable file lies in the folder",
       status("running", R"(,"pendingUploads":[])"), "LogsBakdb5.db.unreadable", 1,
       "LogsBakdb5.db.unreadable cannot be read"},
      {"stopped normally, with a failed upload", status("stopped", kTried), nullptr, 2,
       "not running"},
      {"the recorded process is gone",
       R"({"pid":2147483600,"state":"running","heldMessages":3,"pendingUploads":[]})", nullptr, 2,
       "no longer running"},
      {"no status.json", "", nullptr, 3, "status.json"},
      {"status.json is no object", "[1,2]", nullptr, 3, "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    testsupport::TempDir folder;
    ASSERT_TRUE(folder.Ok());
    if (!c.strStatus.empty()) {
      ASSERT_TRUE(WriteFile(folder.File("status.json"), c.strStatus));
    }
    if (c.szExtraFile) {
      ASSERT_TRUE(WriteFile(folder.File(c.szExtraFile), "x"));
    }
    int nStatus = -1;
    const std::string strOut = Inspect("--status '" + folder.Path() + "'", &nStatus);
    EXPECT_EQ(c.nExit, nStatus) << strOut;
    EXPECT_NE(std::string::npos, strOut.find(c.szSaid)) << strOut;
    if (c.strStatus.empty()) continue;
    Inspect("--status --json '" + folder.Path() + "'", &nStatus);
    EXPECT_EQ(c.nExit, nStatus) << "--json";
    // The library's verdict, cast to int, must equal the program's exit status for the same text
    // and the same folder listing.
    const StatusJudgement j = JudgeStatus(c.strStatus, ListUnreadableFiles(folder.Path()));
    EXPECT_EQ(c.nExit, static_cast<int>(j.verdict));
  }
  int nStatus = -1;
  // A folder that does not exist gets exit status 3, as a missing status.json does.
  Inspect("--status '" + dir.File("no-such-folder") + "'", &nStatus);
  EXPECT_EQ(3, nStatus) << "a folder that cannot be read";
}

// What the file cannot vouch for: a text without the members every status has, one that
// nests past the service's own bound (it crashed the inspector), and a file older than the
// service promises to keep it while its process runs (the service cannot write: a full
// disk holds messages the figures do not show).
TEST(FolderInspectorTest, StatusThatCannotVouchForItselfIsNotHealthy) {
  constexpr int64_t kAt = 1742000000;
  // Only pid 77 counts as alive, so pid 78 stands for a process that is gone.
  const PidCheck fnRuns = [](long long nPid) { return nPid == 77; };
  auto status = [](const std::string& strMembers) {
    return "{\"pid\":77,\"state\":\"running\",\"heldMessages\":0,\"pendingUploads\":[]" +
           strMembers + "}";
  };
  // Example: nested(3) yields {"pid":77,"state":"running","x":[[]]}, the object plus two arrays,
  // three levels; nested(512) is accepted and nested(513) is refused.
  auto nested = [](int nDepth) {  // an object holding arrays, nDepth levels in all
    return "{\"pid\":77,\"state\":\"running\",\"x\":" + std::string(nDepth - 1, '[') +
           std::string(nDepth - 1, ']') + "}";
  };
  struct Case {
    const char* szName;
    std::string strStatus;
    int nExit;
    const char* szSaid;  // among the reasons; null: none asked for
  };
  // Freshness against kAt with a 60-second promise: written at kAt minus 60 is healthy, at kAt
  // minus 61 degraded; with a 5-second promise 10 seconds is too old; without one, 1000 seconds is
  // judged against 60. A time after kAt, or none, stays healthy.
  const Case cases[] = {
      {"an empty object", "{}", 3, "\"pid\" and \"state\""},
      {"no state", R"({"pid":77})", 3, "\"pid\" and \"state\""},
      {"a pid that is text", R"({"pid":"77","state":"running"})", 3, "\"pid\" and \"state\""},
      {"nested past the bound", nested(100000), 3, "nests deeper than 512"},
      {"nested one past the bound", nested(513), 3, "nests deeper than 512"},
      {"nested to the bound", nested(512), 0, nullptr},
      {"written within the promise", status(R"(,"writtenAt":1741999950,"refreshSeconds":60)"),
       0, nullptr},
      {"written just at the promise", status(R"(,"writtenAt":1741999940,"refreshSeconds":60)"),
       0, nullptr},
      {"older than the promise", status(R"(,"writtenAt":1741999939,"refreshSeconds":60)"), 1,
       "last written 61 seconds ago, though the running service rewrites it at least every 60 "
       "seconds"},
      {"older than a shorter promise", status(R"(,"writtenAt":1741999990,"refreshSeconds":5)"),
       1, "rewrites it at least every 5 seconds"},
      {"older, without a promise: the service's own", status(R"(,"writtenAt":1741999000)"), 1,
       "at least every 60 seconds"},
      {"old, but stopped normally",
       R"({"pid":77,"state":"stopped","writtenAt":1741990000,"refreshSeconds":60})", 2,
       "stopped normally"},
      {"old, and the process is gone",
       R"({"pid":78,"state":"running","writtenAt":1741990000,"refreshSeconds":60})", 2,
       "runs no more"},
      {"written later than now (the clock was set back)",
       status(R"(,"writtenAt":1742003600,"refreshSeconds":60)"), 0, nullptr},
      {"an older service's file, without a time", status(""), 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const StatusJudgement j = JudgeStatus(c.strStatus, {}, fnRuns, kAt);
    EXPECT_EQ(c.nExit, static_cast<int>(j.verdict));
    std::string strReasons;
    for (const std::string& str : j.vecReasons) strReasons += str + "\n";
    if (c.szSaid) {
      EXPECT_NE(std::string::npos, strReasons.find(c.szSaid)) << strReasons;
    }
    std::string strOut, strError;
    // Rendering succeeds unless the verdict is 3, the case where the text itself cannot be used.
    EXPECT_EQ(c.nExit != 3, RenderStatusText(c.strStatus, strOut, strError, fnRuns, {}, kAt))
        << strError;
    if (c.nExit == 1) {
      EXPECT_NE(std::string::npos, strOut.find(c.szSaid)) << strOut;
    }
  }
}

// The same through the program, whose stack a deep text overflowed, and with the file's
// own clock: a file written an hour ago beside a live service is degraded.
TEST(FolderInspectorTest, StatusProgramAnswersBrokenAndStaleFiles) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  FakeService service(dir);
  ASSERT_TRUE(service.Ok());
  const std::string strPid = std::to_string(service.Pid());
  // The program judges freshness against the real clock, so these times are taken from it rather
  // than from kAt.
  const std::string strNow = std::to_string(static_cast<long long>(std::time(nullptr)));
  const std::string strHourAgo = std::to_string(static_cast<long long>(std::time(nullptr)) - 3600);
  struct Case {
    const char* szName;
    std::string strStatus;
    int nExit;
    const char* szSaid;
  };
  const Case cases[] = {
      {"an empty object", "{}", 3, "\"pid\" and \"state\""},
      {"nested 200,000 deep", "{\"pid\":1,\"state\":\"running\",\"x\":" +
                                  std::string(200000, '[') + std::string(200000, ']') + "}",
       3, "nests deeper"},
      {"written an hour ago", "{\"pid\":" + strPid +
                                  R"(,"state":"running","writtenAt":)" + strHourAgo +
                                  R"(,"refreshSeconds":60})",
       1, "cannot write to its folder"},
      {"written now", "{\"pid\":" + strPid + R"(,"state":"running","writtenAt":)" + strNow +
                          R"(,"refreshSeconds":60})",
       0, "running, nothing failing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    testsupport::TempDir folder;
    ASSERT_TRUE(folder.Ok());
    ASSERT_TRUE(WriteFile(folder.File("status.json"), c.strStatus));
    // Each status is run once as text and once with --json; both must give the same exit status,
    // but only the text is searched for the reason.
    for (const char* szJson : {"", "--json "}) {
      int nStatus = -1;
      const std::string strOut =
          Inspect(std::string("--status ") + szJson + "'" + folder.Path() + "'", &nStatus);
      // The output is cut to 400 characters on failure, since a deep case's echoed document can be
      // very long.
      EXPECT_EQ(c.nExit, nStatus) << szJson << strOut.substr(0, 400);
      if (*szJson == '\0') {
        EXPECT_NE(std::string::npos, strOut.find(c.szSaid)) << strOut;
      }
    }
  }
}

// The inspector never waits on a FIFO or reads through a link: a FIFO under a pending
// record's name, a database's name or status.json, and links under the service's names.
// A hang would end in the deadline's status (124) instead of an answer.
TEST(FolderInspectorTest, HostileEntriesNeverHoldTheInspector) {
  // The database outside the folder is the target of a link inside it, so following the link would
  // show outside.db's contents.
  testsupport::TempDir dir, elsewhere;
  ASSERT_TRUE(dir.Ok() && elsewhere.Ok());
  { TelemetryDb db(dir.File("LogsBakdb2.db")); }
  { TelemetryDb outside(elsewhere.File("outside.db")); }
  // A FIFO blocks an open for reading until a writer appears; each one stands where the inspector
  // would read a record, a database, an archive or the status.
  ASSERT_EQ(0, mkfifo(dir.File("LogsBakdb2.db.pending").c_str(), 0600));
  ASSERT_EQ(0, mkfifo(dir.File("LogsBakdb3.db").c_str(), 0600));
  ASSERT_EQ(0, mkfifo(dir.File("LogsBakdb.zip").c_str(), 0600));
  ASSERT_EQ(0, symlink(elsewhere.File("outside.db").c_str(), dir.File("LogsBakdb4.db").c_str()));
  ASSERT_EQ(0, mkfifo(dir.File("status.json").c_str(), 0600));
  // The coreutils timeout command ends the program after 60 seconds and exits 124, which marks a
  // hang.
  const std::string strDeadline = "timeout 60 ";
  struct Case {
    const char* szName;
    std::string strArgs;
    int nExit;
  };
  const Case cases[] = {
      {"the folder", "'" + dir.Path() + "'", 0},
      {"the folder with a report", "--html '" + elsewhere.File("r.html") + "' '" + dir.Path() + "'",
       0},
      {"the status", "--status '" + dir.Path() + "'", 3},
  };
  bool blnHung = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::string strOut;
    const int nStatus = RunCommand(strDeadline + LOGSYS_INSPECT_BIN + " " + c.strArgs + " 2>&1",
                                   &strOut);
    EXPECT_EQ(c.nExit, nStatus) << strOut;
    blnHung |= nStatus == 124;
    // The status case has no folder listing to check, only its exit status 3.
    if (c.nExit != 0) continue;
    EXPECT_NE(std::string::npos, strOut.find("LogsBakdb2.db")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("the .pending record does not read")) << strOut;
    // The FIFOs and the link under database and archive names must not be listed at all.
    for (const char* sz : {"LogsBakdb3.db", "LogsBakdb4.db", "LogsBakdb.zip"}) {
      EXPECT_EQ(std::string::npos, strOut.find(sz)) << sz << " is no file of the service\n"
                                                    << strOut;
    }
  }
  ASSERT_FALSE(blnHung) << "the library would hang the same way";
  // The same folder through the library: the record reads as none.
  FolderReport report;
  std::string strError;
  CStoreValueCodec codec;
  CStoreInspector store(codec);
  ASSERT_TRUE(CFolderInspector(store).Inspect(dir.Path(), report, strError)) << strError;
  ASSERT_EQ(1u, report.vecFiles.size());
  // The pending record cannot be read, yet LogsBakdb2.db is still pending, the only file reported.
  EXPECT_EQ(DeliveryState::kPending, report.vecFiles[0].state);
}

TEST(FolderInspectorTest, CountsAreSaidWithTheRightNoun) {
  struct Case {
    long long n;
    const char* szExpected;
  };
  // Only exactly 1 takes the singular; 0 and -1 take the plural.
  const Case cases[] = {{0, "0 hours"}, {1, "1 hour"}, {2, "2 hours"}, {-1, "-1 hours"}};
  for (const Case& c : cases) EXPECT_EQ(c.szExpected, CountOf(c.n, "hour", "hours"));
  EXPECT_EQ("1 byte", BytesForPeople(1));
  EXPECT_EQ("1023 bytes", BytesForPeople(1023));
  // From 1024 bytes the unit is KiB with one decimal; 268435456 is 256 × 1048576 and prints as
  // "256 MiB" without a decimal.
  EXPECT_EQ("1.0 KiB", BytesForPeople(1024));
  EXPECT_EQ("256 MiB", BytesForPeople(268435456));
}

}  // namespace

TEST(InspectProgramTest, VersionIsAnsweredAlone) {
  int nStatus = -1;
  const std::string strOut = Inspect("--version", &nStatus);
  EXPECT_EQ(0, nStatus) << strOut;
  // rfind with position 0 can only match at the start, so 0 means the output begins with
  // "logsys-inspect 1.".
  EXPECT_EQ(0u, strOut.rfind("logsys-inspect 1.", 0)) << strOut;
}
