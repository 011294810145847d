// logsys-inspect's library on databases written by the store's own writer.
#include <gtest/gtest.h>

#include <QString>
#include <QXmlStreamReader>

#include <fstream>

#include <rapidjson/document.h>

#include "cipher/StoreValueCodec.h"
#include "service/MsgDispatcher.h"
#include "store/SqliteSaveMgr.h"
#include "store/StoreTestSupport.h"
#include "tools/inspect/ReportWriter.h"
#include "tools/inspect/StoreInspector.h"
#include "tools/inspect/StoreKeyConfig.h"

using storetest::FakeServiceContext;
using storetest::TempDir;

namespace {

// Builds {"MsgType":n,"MsgApp":"<app>",<strTop>"MsgData":<data>}, with MsgApp written as a string.
// A non-empty strTop must end with a comma, as the OFFSET begin record's "\"CmdName\":\"OFFSET\","
// does.
std::string Msg(int nType, int nApp, const std::string& strData, const std::string& strTop = "") {
  return "{\"MsgType\":" + std::to_string(nType) + ",\"MsgApp\":\"" + std::to_string(nApp) +
         "\"," + strTop + "\"MsgData\":" + strData + "}";
}
// A MsgType 3 command record for process nApp, with a fixed CpuRatio of 5.
std::string Cmd(int nApp, const char* szName) {
  return Msg(3, nApp, std::string("{\"CommandName\":\"") + szName + "\",\"CpuRatio\":5}");
}

// Writes, through the store's writer: process 47 runs LINE x3, MOVE, a command of its own,
// begins OFFSET and crashes (the crash rotates the file to LogsBakdb.db); then process 52
// starts in the fresh Logsdb.db and runs QSAVE and HATCH, which stays open (live).
class SampleStore {
 public:
  // Members are built in declaration order: folder, context, writer, dispatcher. The initializer
  // list relies on that order: the context takes the folder path, the writer the context, and the
  // dispatcher both.
  SampleStore() : m_context(m_dir.Path()), m_save(m_context, 0), m_dispatcher(&m_save, &m_context) {
    // An empty folder path skips Open, which leaves m_blnOpen false and makes Ready() fail.
    m_blnOpen = !m_dir.Path().empty() && m_save.Open(WideText::FromUtf8(m_dir.Path()));
    // The order of the messages matters. The OFFSET begin comes just before the crash record, so
    // the crash's last command is OFFSET. Process 52's messages come after the crash, so they land
    // in the fresh Logsdb.db.
    for (const std::string& s : {
             Msg(1, 47, "{\"ProductName\":\"Kx <Draft> & Co\",\"ProductVer\":\"2025.1\","
                        "\"ProductLan\":\"en-US\",\"LicenseType\":\"trial\"}"),
             Msg(2, 47, "{\"UserId\":7,\"UserName\":\"Léa Moreau\",\"UserAccount\":\"lea\"}"),
             Cmd(47, "LINE"), Cmd(47, "LINE"), Cmd(47, "MOVE"), Cmd(47, "LINE"),
             Cmd(47, "MY_OWN"),
             Msg(5, 47, "{\"CommandName\":{\"MsgType\":\"commandBegin\"}}",
                 "\"CmdName\":\"OFFSET\","),
             Msg(4, 47, "{\"DwgFileName\":\"/p/A-101.dwg\",\"DumpFileName\":\"/tmp/k.dmp\"}"),
             Msg(1, 52, "{\"ProductName\":\"Kx\"}"), Cmd(52, "QSAVE"), Cmd(52, "HATCH")}) {
      // Each message is converted from UTF-8 to wide text before dispatch. The data holds
      // non-ASCII letters and "<", "&" and ">", which the report tests later check for escaping.
      m_dispatcher.DispatchMessage(WideText::FromUtf8(s));
    }
  }
  // Ready needs the store opened and LogsBakdb.db present, that is, the crash's rotation must have
  // happened.
  bool Ready() const { return m_blnOpen && storetest::Exists(Rotated()); }
  std::string Rotated() const { return m_dir.File("LogsBakdb.db"); }
  std::string Live() const { return m_dir.File("Logsdb.db"); }

  // Runs strSql on the rotated file through a writable connection of its own.
  void Damage(const std::string& strSql) const {
    sqlite3* p = nullptr;
    // An ASSERT failure here returns only from Damage. The calling test is still marked failed,
    // but it goes on to inspect the file.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(Rotated().c_str(), &p));
    storetest::Db db(p);
    // sqlite3_exec runs the whole SQL text. On failure, the connection's error message goes into
    // the failure output.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.get(), strSql.c_str(), nullptr, nullptr, nullptr))
        << sqlite3_errmsg(db.get());
  }

 private:
  // Declared first, so it is destroyed last, after the writer that holds a file inside it.
  TempDir m_dir;
  FakeServiceContext m_context;  // installed while the writer works
  CSqliteSaveMgr m_save;         // keeps Logsdb.db open: the live file
  CMsgDispatcher m_dispatcher;   // decides the crash's rotation, as the service does
  bool m_blnOpen = false;
};

// The codec is built from strKey and the inspector reads through it. A failed Inspect is recorded
// as a test failure, but the report is still returned, so the caller's checks run on it.
InspectReport Inspect(const std::string& strPath, const std::string& strKey = kDefaultStoreKey) {
  CStoreValueCodec codec(strKey);
  CStoreInspector inspector(codec);
  InspectReport report;
  std::string strError;
  EXPECT_TRUE(inspector.Inspect(strPath, report, strError)) << strError;
  return report;
}

// Each test gets a fresh sample store. The ASSERT in SetUp stops the test when the rotation did
// not take place.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pStore = std::make_unique<SampleStore>();
    ASSERT_TRUE(m_pStore->Ready());
    m_strRotated = m_pStore->Rotated();
    m_strLive = m_pStore->Live();
  }
  // Holding the store for the whole test keeps the writer and its open Logsdb.db alive while the
  // live file is inspected.
  std::unique_ptr<SampleStore> m_pStore;
  std::string m_strRotated, m_strLive;
};

// Linear search by name. The returned pointer points into u.vecCommands, so it is valid only while
// u lives.
const CommandUse* Find(const ProcessUsage& u, const std::string& strName) {
  for (const CommandUse& c : u.vecCommands) {
    if (c.strName == strName) return &c;
  }
  return nullptr;
}

}  // namespace

// The rotated file holds only process 47: one run, one user, its usage taken from "reports", and
// the crash.
TEST_F(StoreFixture, RotatedFileShowsRunsUsersReportsAndTheCrash) {
  InspectReport r = Inspect(m_strRotated);
  EXPECT_EQ(2, r.nSchemaVersion);
  // With the default key every stored value decrypts, so none are counted as undecodable.
  EXPECT_EQ(0, r.nValuesUndecodable);
  ASSERT_EQ(1u, r.vecRuns.size());
  EXPECT_EQ(47, r.vecRuns[0].nProcessId);
  EXPECT_EQ("Kx <Draft> & Co", r.vecRuns[0].strProductName);
  EXPECT_EQ("en-US", r.vecRuns[0].strProductLan);
  EXPECT_FALSE(r.vecRuns[0].strStartTime.empty());
  ASSERT_EQ(1u, r.vecUsers.size());
  EXPECT_EQ("Léa Moreau", r.vecUsers[0].strUserName);
  EXPECT_EQ("7", r.vecUsers[0].strUserId);

  ASSERT_EQ(1u, r.vecUsage.size());
  const ProcessUsage& u = r.vecUsage[0];
  EXPECT_EQ("reports", u.strSource);
  EXPECT_EQ(1, u.dblHours);  // a service younger than an hour reports 1
  struct Case {
    const char* szName;
    int64_t nCount;
    // Five commands are counted: LINE three times, MOVE, and MY_OWN. LINE's share is 3 of 5, which
    // is 60, and MOVE's is 1 of 5, which is 20.
    double dblShare;  // of five counted commands, the unknown one included
    const char* szCategory;
    const char* szAction;
  };
  const Case cases[] = {
      {"LINE", 3, 60, "commonCommands", "drawCommand"},
      {"MOVE", 1, 20, "commonCommands", "editCommand"},
  };
  // MY_OWN counts toward the total of five, but no row is expected for it, so only two rows
  // remain.
  ASSERT_EQ(std::size(cases), u.vecCommands.size()) << "the unknown command has no row";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].szName);
    EXPECT_EQ(cases[i].szName, u.vecCommands[i].strName) << "most used first";
    EXPECT_EQ(cases[i].nCount, u.vecCommands[i].nCount);
    EXPECT_DOUBLE_EQ(cases[i].dblShare, u.vecCommands[i].dblShare);
    EXPECT_EQ(cases[i].szCategory, u.vecCommands[i].strCategory);
    EXPECT_EQ(cases[i].szAction, u.vecCommands[i].strAction);
  }

  ASSERT_EQ(1u, r.vecCrashes.size());
  const CrashRow& c = r.vecCrashes[0];
  EXPECT_EQ("/p/A-101.dwg", c.strDrawing);
  EXPECT_EQ("/tmp/k.dmp", c.strDumpFile);
  // Both last-command fields come from the commandBegin record dispatched just before the crash.
  EXPECT_EQ("OFFSET", c.strLastCmd);
  EXPECT_EQ("OFFSET", c.strLastOps);
  EXPECT_EQ(1, c.dblHours);
  // The three LINE uses are tallied under commonCommands/drawCommand; MOVE goes under editCommand
  // instead.
  EXPECT_EQ(3, r.mapCategoryUse["commonCommands"]["drawCommand"]);
}

TEST_F(StoreFixture, LiveFileCountsCommandRecordsWhileTheWriterHoldsIt) {
  // The writer still has Logsdb.db open: the inspector reads beside it.
  InspectReport r = Inspect(m_strLive);
  ASSERT_EQ(1u, r.vecUsage.size());
  const ProcessUsage& u = r.vecUsage[0];
  EXPECT_EQ("operations", u.strSource);
  EXPECT_EQ(52, u.nProcessId);
  EXPECT_EQ(-1, u.dblHours);
  const CommandUse* pSave = Find(u, "QSAVE");
  ASSERT_NE(nullptr, pSave);
  EXPECT_EQ("system", pSave->strCategory);
  EXPECT_EQ("QSAVE", pSave->strAction);
  EXPECT_DOUBLE_EQ(50, pSave->dblShare);
  ASSERT_NE(nullptr, Find(u, "HATCH"));
  // The crash's rotation began the fresh file with the last run start (process 47, as
  // the service does); process 52 started after it. Neither run has ended.
  ASSERT_EQ(2u, r.vecRuns.size());
  for (const auto& run : r.vecRuns) EXPECT_TRUE(run.strEndTime.empty()) << "still running";
}

// Each case builds its own sample store, so the damage done for one case never reaches the next.
TEST(StoreInspectorTest, UnreadableValuesAreCountedNotFatal) {
  struct Case {
    const char* szName;
    std::string strDamage;  // SQL run on the rotated file first; empty for none
    std::string strKey;
    int64_t nUndecodable;  // -1: every value read
    const char* szProblem;
  };
  // A wrong key makes every value fail. Its -1 therefore means the expected count equals
  // nValuesRead, whatever that turns out to be.
  const Case cases[] = {
      {"wrong key", "", "SOMEOTHERKEY0123456", -1, "does not decrypt"},
      {"user value not Base64", "UPDATE Users SET MsgValue = 'not Base64!'", kDefaultStoreKey, 1,
       "not Base64"},
      {"crash value cut short", "UPDATE Fault SET MsgValue = substr(MsgValue, 1, 20) || '===='",
       kDefaultStoreKey, 1, "not Base64"},
      {"report value of the wrong length",
       "UPDATE Reports SET MsgValue = 'AAAAAAAAAAAAAAAAAAAAAA' || 'AA' WHERE CommandName = 'MOVE'",
       kDefaultStoreKey, 1, "does not decrypt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    SampleStore store;
    ASSERT_TRUE(store.Ready());
    if (!c.strDamage.empty()) store.Damage(c.strDamage);
    InspectReport r = Inspect(store.Rotated(), c.strKey);
    // Resolves the expected count. For example, the wrong-key case expects every value read to be
    // undecodable; the damage cases expect exactly 1.
    const int64_t nExpected = c.nUndecodable < 0 ? r.nValuesRead : c.nUndecodable;
    EXPECT_GT(r.nValuesRead, 0);
    EXPECT_EQ(nExpected, r.nValuesUndecodable);
    ASSERT_FALSE(r.vecProblems.empty());
    // Only the first problem's text is checked against the expected reason.
    EXPECT_EQ(c.szProblem, r.vecProblems[0].strWhat);
    // Every view still renders and says how many could not be read.
    EXPECT_NE(std::string::npos,
              RenderText(r).find(std::to_string(nExpected) + " undecodable"));
    // The JSON view must carry the same count as the text view.
    EXPECT_NE(std::string::npos, RenderJson({r}).find("\"undecodable\": " + std::to_string(nExpected)));
  }
}

// RenderJson takes the reports in order, so databases[0] is the rotated file and databases[1] the
// live one.
TEST_F(StoreFixture, JsonDocumentHoldsTheSameFacts) {
  const std::string strJson = RenderJson({Inspect(m_strRotated), Inspect(m_strLive)});
  rapidjson::Document doc;
  doc.Parse(strJson.c_str());
  ASSERT_FALSE(doc.HasParseError()) << strJson;
  const rapidjson::Value& dbs = doc["databases"];
  ASSERT_EQ(2u, dbs.Size());
  const rapidjson::Value& rotated = dbs[0];
  EXPECT_EQ(2, rotated["schemaVersion"].GetInt());
  EXPECT_STREQ("Kx <Draft> & Co", rotated["runPeriods"][0]["productName"].GetString());
  const rapidjson::Value& cmds = rotated["commandUsage"][0]["commands"];
  ASSERT_EQ(2u, cmds.Size());
  EXPECT_STREQ("LINE", cmds[0]["command"].GetString());
  EXPECT_EQ(3, cmds[0]["count"].GetInt());
  EXPECT_DOUBLE_EQ(60, cmds[0]["share"].GetDouble());
  EXPECT_STREQ("drawCommand", cmds[0]["action"].GetString());
  EXPECT_STREQ("OFFSET", rotated["crashes"][0]["lastCommand"].GetString());
  EXPECT_STREQ("operations", dbs[1]["commandUsage"][0]["source"].GetString());
  // The live file's -1 hours appear in the JSON as null, not as a number.
  EXPECT_TRUE(dbs[1]["commandUsage"][0]["noBreakDownHours"].IsNull());
}

// The page must be self-contained: no src attributes, no links and no scripts. It must also parse
// as XML, which checks both closing tags and escaping.
TEST_F(StoreFixture, HtmlPageIsWellFormedAndHoldsTheChart) {
  InspectReport rotated = Inspect(m_strRotated);
  InspectReport live = Inspect(m_strLive);
  const std::string strHtml = RenderHtml({rotated, live});
  EXPECT_EQ(std::string::npos, strHtml.find("src=")) << "no external assets";
  EXPECT_EQ(std::string::npos, strHtml.find("<link"));
  EXPECT_EQ(std::string::npos, strHtml.find("<script"));
  // Well-formed as XML: every element closed, every stored text escaped.
  QXmlStreamReader xml(QString::fromStdString(strHtml));
  int nSvg = 0, nBars = 0, nTables = 0;
  QStringList barLabels;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    // Element names are compared exactly, so upper-case tags would not be counted.
    if (xml.name() == QLatin1String("svg")) ++nSvg;
    if (xml.name() == QLatin1String("rect") &&
        xml.attributes().value("class") == QLatin1String("bar")) {
      ++nBars;
    }
    if (xml.name() == QLatin1String("table")) ++nTables;
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString() << " at line "
                               << xml.lineNumber();
  EXPECT_EQ(1, nSvg);
  // Bars: commonCommands / drawCommand (LINE, HATCH), / editCommand (MOVE), system (QSAVE).
  EXPECT_EQ(3, nBars);
  EXPECT_GE(nTables, 8);
  // The product name must appear only in escaped form; the next line rejects the raw text.
  EXPECT_NE(std::string::npos, strHtml.find("Kx &lt;Draft&gt; &amp; Co"));
  EXPECT_EQ(std::string::npos, strHtml.find("Kx <Draft>"));
  EXPECT_NE(std::string::npos, strHtml.find("commonCommands / drawCommand"));
}

// The key is read from VoLogSys.cfg. An absent StoreKey yields the default key, while text that is
// not JSON, or a missing file, fails with the path in the error.
TEST(StoreKeyConfigTest, StoreKeyComesFromTheServiceConfiguration) {
  struct Case {
    const char* szName;
    const char* szFile;  // null: no file
    bool bOk;
    const char* szKey;
  };
  const Case cases[] = {
      {"key given", "{\"Log\": 1,\n \"StoreKey\": \"AN0THER-KEY-OF-20B\"}", true,
       "AN0THER-KEY-OF-20B"},
      {"key absent", "{\"Log\": 1}", true, kDefaultStoreKey},
      {"not JSON", "Log=1", false, ""},
      {"no file", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    const std::string strPath = dir.File("VoLogSys.cfg");
    // The "no file" case writes nothing, so the path stays absent.
    if (c.szFile) std::ofstream(strPath) << c.szFile;
    std::string strKey, strError;
    EXPECT_EQ(c.bOk, ReadStoreKeyFromConfig(strPath, strKey, strError)) << strError;
    // The key is compared only on success. A failure must name the path in its error instead.
    if (c.bOk) EXPECT_EQ(c.szKey, strKey);
    else EXPECT_NE(std::string::npos, strError.find(strPath));
  }
}

// The outputs are seeded with wrong values (budget -1, the inverted redact flag). This proves the
// reader writes both outputs even when the keys are absent.
TEST(StoreKeyConfigTest, ReportKeysAndTheRedactionSalt) {
  struct Case {
    const char* szName;
    const char* szFile;
    int64_t nBudget;  // 0: the service's default applies
    bool bRedactUsers;
  };
  const Case cases[] = {
      {"both given", "{\"MaxDiskUsage\": 4096,\n \"RedactUsers\": 1}", 4096, true},
      {"absent", "{\"Log\": 1}", 0, false},
      {"budget 0 or below means the default", "{\"MaxDiskUsage\": -5, \"RedactUsers\": 2}", 0,
       false},
      {"a text is no number", "{\"MaxDiskUsage\": \"4096\", \"RedactUsers\": \"1\"}", 0, false},
      {"beyond 32 bits", "{\"MaxDiskUsage\": 10737418240}", 10737418240, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    const std::string strPath = dir.File("VoLogSys.cfg");
    std::ofstream(strPath) << c.szFile;
    int64_t nBudget = -1;
    bool bRedact = !c.bRedactUsers;
    std::string strError;
    ASSERT_TRUE(ReadReportKeysFromConfig(strPath, nBudget, bRedact, strError)) << strError;
    EXPECT_EQ(c.nBudget, nBudget);
    EXPECT_EQ(c.bRedactUsers, bRedact);
  }
  TempDir dir;
  const std::string strIni = dir.File("logsysd.ini");
  // The INI uses CRLF line ends. The salt must come back without its trailing carriage return, and
  // a missing file gives an empty string.
  std::ofstream(strIni) << "[General]\r\nLastStartTime=1\r\nRedactSalt=ab12cd\r\n";
  EXPECT_EQ("ab12cd", ReadRedactSalt(strIni)) << "Qt's INI line, carriage return dropped";
  EXPECT_EQ("", ReadRedactSalt(dir.File("missing.ini")));
}

// Three inputs that are not telemetry stores: a path that does not exist, a text file, and a
// SQLite database with an unrelated table. Each must be refused with an error that starts with the
// path.
TEST(StoreInspectorTest, NonTelemetryFilesAreRefusedWithAReason) {
  TempDir dir;
  const std::string strText = dir.File("notes.txt");
  std::ofstream(strText) << "not a database at all, just some words\n";
  const std::string strOther = dir.File("other.db");
  {
    sqlite3* p = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(strOther.c_str(), &p));
    storetest::Db db(p);
    // The result is ignored; the test only needs a valid database file that lacks the telemetry
    // tables.
    sqlite3_exec(db.get(), "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  }
  const std::string kPaths[] = {dir.File("missing.db"), strText, strOther};
  CStoreValueCodec codec;
  CStoreInspector inspector(codec);
  for (const std::string& strPath : kPaths) {
    SCOPED_TRACE(strPath);
    InspectReport r;
    std::string strError;
    EXPECT_FALSE(inspector.Inspect(strPath, r, strError));
    EXPECT_EQ(0u, strError.find(strPath)) << strError;
  }
  EXPECT_FALSE(storetest::Exists(dir.File("missing.db"))) << "read-only: never creates";
}
