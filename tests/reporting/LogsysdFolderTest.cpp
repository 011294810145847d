// The real logsysd and the files of its database folder: only its own names count, a
// rotation is ordered against kills, each pass ends as delivered, refused or unreadable and
// the status says which, dumps never take the service's names, the budget keeps what a
// pass still needs, and files left pending are queued once uploading is switched on.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cipher/Base64.h"
#include "reporting/ReportingTestSupport.h"
#include "reporting/RotatedDb.h"
#include "store/PendingUpload.h"
#include "support/LogsysdHarness.h"

using reportingtest::CollectorFixture;
using reportingtest::Exists;
using reportingtest::ReadFile;
using reportingtest::RotatedDb;
using reportingtest::Str;
using reportingtest::WriteFile;
using Clock = std::chrono::steady_clock;

namespace {

const char kArgsUploadOn[] = "root;prod;1;tag";
const char kArgsUploadOff[] = "root;prod;0;tag";

// Every "UserId" of the user records the collector accepted, in arrival order.
std::vector<int> DeliveredUsers(const collector::CCollectorServer& server) {
  std::vector<int> vecOut;
  for (const collector::CollectorRecord& record : server.GetRecords()) {
    rapidjson::Document doc;
    doc.Parse(record.strJson.c_str());
    if (!doc.IsObject() || !doc.HasMember("extra") || !doc["extra"].IsObject()) continue;
    const rapidjson::Value& extra = doc["extra"];
    if (extra.HasMember("UserId") && extra["UserId"].IsInt()) {
      vecOut.push_back(extra["UserId"].GetInt());
    }
  }
  return vecOut;
}

// A rotated database with one run and the given users.
void MakeDb(const std::string& strPath, std::initializer_list<int> users) {
  RotatedDb db(strPath);
  db.RunStart(1, R"({"ProductName":"Kx CAD","ProductLan":"en-US"})");
  for (int n : users) db.User(1, n);
}

}  // namespace

class LogsysdFolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }

  void SetUpService(collector::CollectorOptions options = {}, const std::string& strExtra = "") {
    m_pCollector = std::make_unique<CollectorFixture>(m_dir, options);
    ASSERT_TRUE(m_pCollector->Started());
    m_pLayout = std::make_unique<LogsysdLayout>(m_pCollector->ConfigText(
        ",\"Log\":1,\"Interval\":0,\"CaFile\":\"" + m_pCollector->CaFile() + "\"" + strExtra));
    ASSERT_TRUE(m_pLayout->WriteSettings(reportingtest::kUploadLongAgoSettings));
    std::filesystem::create_directories(Folder());
  }
  collector::CCollectorServer& Server() { return m_pCollector->Server(); }
  std::string Folder() const { return m_pLayout->DataDir() + "/root/prod/Logs"; }
  std::string File(const std::string& strName) const { return Folder() + "/" + strName; }

  std::unique_ptr<ChildProcess> Start(const char* szArgs = kArgsUploadOn) {
    auto pProcess = std::make_unique<ChildProcess>(
        m_pLayout->Binary(), std::vector<std::string>{szArgs}, m_pLayout->Environment());
    EXPECT_TRUE(pProcess->WaitForOutput("begin KxEventServer start."))
        << pProcess->Out() << pProcess->Err();
    return pProcess;
  }
  // Waits (reading the service's output, so its pipe never fills) until fnDone holds.
  bool WaitUntil(const std::function<bool()>& fnDone, ChildProcess& process,
                 std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const Clock::time_point tEnd = Clock::now() + timeout;
    while (!fnDone()) {
      if (Clock::now() > tEnd) return false;
      process.WaitForOutput("\x01 never printed", std::chrono::milliseconds(50));
    }
    return true;
  }
  int Stop(ChildProcess& process) {
    process.Signal(SIGTERM);
    const int nStatus = process.WaitExit(std::chrono::seconds(30));
    EXPECT_EQ(0, nStatus) << process.Err().substr(
        process.Err().size() > 4000 ? process.Err().size() - 4000 : 0);
    return nStatus;
  }
  // "status.json" now; not an object while it is missing.
  rapidjson::Document Status() const {
    rapidjson::Document doc;
    const std::string strText = ReadFile(File("status.json"));
    doc.Parse(strText.c_str(), strText.size());
    return doc;
  }
  // The newest "recentUploads" entry for strFile; an empty object when none.
  rapidjson::Value Recent(rapidjson::Document& doc, const std::string& strFile) const {
    if (doc.IsObject() && doc.HasMember("recentUploads") && doc["recentUploads"].IsArray()) {
      for (rapidjson::Value& u : doc["recentUploads"].GetArray()) {
        if (Str(u, "file") == strFile) return rapidjson::Value(u, doc.GetAllocator());
      }
    }
    return rapidjson::Value(rapidjson::kObjectType);
  }
  std::string LastUploadTime() const {
    return IniValue(ReadFile(m_pLayout->SettingsFile()), "LastUploadTime");
  }
  std::string Describe() const {
    std::string strOut;
    for (const auto& e : std::filesystem::directory_iterator(Folder())) {
      strOut += e.path().filename().string() + "\n";
    }
    return strOut + ReadFile(File("status.json"));
  }

  reportingtest::TempDir m_dir;
  std::unique_ptr<CollectorFixture> m_pCollector;
  std::unique_ptr<LogsysdLayout> m_pLayout;
};

// Stray records beside the live database, the lock and a foreign file are no upload
// orders; a record that claims more judged sends than its file has restarts the pass.
TEST_F(LogsysdFolderTest, OnlyTheServicesOwnRecordsCount) {
  SetUpService();
  const std::string strRecord = R"({"file":"x","judged":0,"attempts":0})";
  struct Stray {
    const char* szFile;  // made before the start, beside its record
    const char* szRecord;
  };
  const Stray strays[] = {
      {"Logsdb.db", "Logsdb.db.pending"},
      {"logsysd.lock", "logsysd.lock.pending"},
      {"notes.db", "notes.db.pending"},
      {"LogsBakdbX.db", "LogsBakdbX.db.pending"},
  };
  MakeDb(File("Logsdb.db"), {1, 2});
  for (const Stray& s : strays) {
    if (std::string(s.szFile) != "Logsdb.db") {
      ASSERT_TRUE(WriteFile(File(s.szFile), "foreign"));
    }
    ASSERT_TRUE(WriteFile(File(s.szRecord), strRecord));
  }
  // A file of the service's with a record that is not its own: 1000000 judged sends.
  MakeDb(File("LogsBakdb5.db"), {50, 51, 52, 53, 54, 55, 56});
  PendingRecord oversized;
  oversized.nJudged = 1000000;
  oversized.nRotatedAt = 1;
  ASSERT_TRUE(WritePendingRecord(File("LogsBakdb5.db"), oversized));

  auto pProcess = Start();
  ASSERT_TRUE(WaitUntil(
      [&] { return DeliveredUsers(Server()).size() == 9 && Exists(File("LogsBakdb5.zip")); },
      *pProcess))
      << Describe();
  // The live file was rotated as the start's own rotation (LogsBakdb.db) and delivered.
  ASSERT_TRUE(WaitUntil([&] { return Exists(File("LogsBakdb.zip")); }, *pProcess)) << Describe();
  Stop(*pProcess);

  EXPECT_EQ((std::vector<int>{50, 51, 52, 53, 54, 55, 56, 1, 2}), DeliveredUsers(Server()))
      << "every row of the file with the oversized record, once";
  for (const Stray& s : strays) {
    SCOPED_TRACE(s.szRecord);
    EXPECT_TRUE(Exists(File(s.szRecord))) << "a stray record is left alone";
    if (std::string(s.szFile) != "Logsdb.db") {
      EXPECT_EQ("foreign", ReadFile(File(s.szFile)));
    }
    const std::string strStem = std::string(s.szFile).substr(0, std::string(s.szFile).rfind('.'));
    EXPECT_FALSE(Exists(File(strStem + ".zip"))) << "never archived";
  }
  EXPECT_TRUE(Exists(File("Logsdb.db"))) << "the service's new live database";
  EXPECT_TRUE(Exists(File("logsysd.lock")));
}

// A kill between a rotation's record and its rename leaves a record without its file:
// the next start rolls it back, and the live file's rows are delivered by that start's
// own rotation.
TEST_F(LogsysdFolderTest, AStartRollsBackARotationKilledBeforeItsRename) {
  SetUpService();
  MakeDb(File("Logsdb.db"), {1, 2, 3});
  PendingRecord record;
  record.nRotatedAt = 1700000000;
  ASSERT_TRUE(WritePendingRecord(File("LogsBakdb.db"), record));  // the record, no rename yet

  auto pProcess = Start();
  ASSERT_TRUE(WaitUntil([&] { return Exists(File("LogsBakdb.zip")); }, *pProcess)) << Describe();
  Stop(*pProcess);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), DeliveredUsers(Server()));
  EXPECT_FALSE(Exists(File("LogsBakdb.db.pending")));
  EXPECT_FALSE(Exists(File("LogsBakdb.db")));
}

// A rotated file that is not a database: never archived, never "delivered", no upload time;
// kept as ".unreadable" and listed in the status.
TEST_F(LogsysdFolderTest, AnUnreadableRotatedFileIsKeptAndShown) {
  SetUpService();
  ASSERT_TRUE(WriteFile(File("LogsBakdb3.db"), std::string(8192, 'z')));
  ASSERT_TRUE(WritePendingRecord(File("LogsBakdb3.db"), PendingRecord()));

  auto pProcess = Start();
  ASSERT_TRUE(WaitUntil([&] { return Exists(File("LogsBakdb3.db.unreadable")); }, *pProcess))
      << Describe();
  ASSERT_TRUE(WaitUntil(
      [&] {
        rapidjson::Document doc = Status();
        return Str(Recent(doc, "LogsBakdb3.db"), "outcome") == "unreadable";
      },
      *pProcess))
      << Describe();
  Stop(*pProcess);
  rapidjson::Document doc = Status();
  ASSERT_TRUE(doc.IsObject());
  ASSERT_TRUE(doc["unreadableFiles"].IsArray());
  ASSERT_EQ(1u, doc["unreadableFiles"].Size());
  EXPECT_STREQ("LogsBakdb3.db.unreadable", doc["unreadableFiles"][0].GetString());
  EXPECT_EQ(0u, doc["pendingUploads"].Size());
  EXPECT_FALSE(Exists(File("LogsBakdb3.zip")));
  EXPECT_FALSE(Exists(File("LogsBakdb3.db")));
  EXPECT_FALSE(Exists(File("LogsBakdb3.db.pending")));
  EXPECT_EQ("1000", LastUploadTime()) << "an unreadable file is no upload";
}

// The server refuses every upload with a code: the file is archived as before, and the
// status says "refused" with the code, in status.json and in logsys-inspect --status.
TEST_F(LogsysdFolderTest, ARefusalWithACodeIsShownAsRefused) {
  collector::CollectorOptions options;
  options.nAnswerCode = 40001;
  SetUpService(options);
  MakeDb(File("Logsdb.db"), {1});

  auto pProcess = Start();
  ASSERT_TRUE(WaitUntil(
      [&] {
        rapidjson::Document doc = Status();
        return Str(Recent(doc, "LogsBakdb.db"), "outcome") == "refused";
      },
      *pProcess))
      << Describe();
  Stop(*pProcess);
  rapidjson::Document doc = Status();
  const rapidjson::Value entry = Recent(doc, "LogsBakdb.db");
  ASSERT_TRUE(entry.HasMember("code"));
  EXPECT_EQ(40001, entry["code"].GetInt());
  EXPECT_TRUE(entry["at"].IsInt64());
  EXPECT_TRUE(Exists(File("LogsBakdb.zip"))) << "archived as before";
  const std::string strError = Str(doc, "lastError");
  EXPECT_NE(std::string::npos, strError.find("refused")) << strError;
  EXPECT_NE(std::string::npos, strError.find("40001")) << strError;

  const std::string strShown =
      testsupport::CommandOutput(std::string(LOGSYS_INSPECT_BIN) + " --status '" + Folder() + "'");
  EXPECT_NE(std::string::npos, strShown.find("refused by the server (code 40001)")) << strShown;
}

// A server that cannot be reached: "lastError" says so in words, and every waiting file
// is deferred with the one that was tried.
TEST_F(LogsysdFolderTest, AnUnreachableServerIsSaidInWordsAndDefersEveryFile) {
  SetUpService();
  m_pCollector.reset();  // down: connections are refused
  for (const char* sz : {"LogsBakdb.db", "LogsBakdb1.db", "LogsBakdb2.db"}) {
    MakeDb(File(sz), {1});
    ASSERT_TRUE(WritePendingRecord(File(sz), PendingRecord()));
  }
  auto pProcess = Start();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Status().IsObject() &&
               Str(Status(), "lastError").find("could not connect") != std::string::npos;
      },
      *pProcess))
      << Describe();
  Stop(*pProcess);
  const std::string strError = Str(Status(), "lastError");
  EXPECT_EQ(0u, strError.find("could not connect to the collection server (curl 7")) << strError;
  // One pass was tried; the two others were deferred with it, not tried one by one.
  int nTried = 0;
  for (const char* sz : {"LogsBakdb.db", "LogsBakdb1.db", "LogsBakdb2.db"}) {
    PendingRecord record;
    ASSERT_TRUE(ReadPendingRecord(File(sz), record));
    nTried += record.nAttempts > 0;
  }
  EXPECT_EQ(1, nTried);
}

// A "MaxDiskUsage" of one byte counts as the floor, and no file is deleted before its
// first upload: every rotated file reaches the server.
TEST_F(LogsysdFolderTest, AOneByteBudgetStillDeliversEveryRotatedFile) {
  SetUpService({}, ",\"MaxDiskUsage\":1");
  MakeDb(File("LogsBakdb.db"), {1});
  MakeDb(File("LogsBakdb1.db"), {2});
  for (const char* sz : {"LogsBakdb.db", "LogsBakdb1.db"}) {
    PendingRecord record;
    record.nRotatedAt = sz[9] == '.' ? 1 : 2;
    ASSERT_TRUE(WritePendingRecord(File(sz), record));
  }
  MakeDb(File("Logsdb.db"), {3});

  auto pProcess = Start();
  ASSERT_TRUE(WaitUntil([&] { return DeliveredUsers(Server()).size() == 3; }, *pProcess))
      << Describe();
  ASSERT_TRUE(WaitUntil(
      [&] {
        rapidjson::Document doc = Status();
        return doc.IsObject() && doc["pendingUploads"].IsArray() &&
               doc["pendingUploads"].Size() == 0 && doc["recentUploads"].Size() == 3;
      },
      *pProcess))
      << Describe();
  Stop(*pProcess);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), DeliveredUsers(Server()));
  rapidjson::Document doc = Status();
  EXPECT_EQ(4 * 1024 * 1024, doc["diskBudget"].GetInt64()) << "the floor";
  EXPECT_EQ(0, doc["deletedByBudget"].GetInt64());
  EXPECT_TRUE(doc["diskUsage"].IsInt64());
}

// Files an earlier run left pending wait while uploading is off and go once it is on.
TEST_F(LogsysdFolderTest, UploadingSwitchedOnLaterQueuesEarlierPendingFiles) {
  SetUpService();
  MakeDb(File("LogsBakdb4.db"), {4, 5});
  ASSERT_TRUE(WritePendingRecord(File("LogsBakdb4.db"), PendingRecord()));
  MakeDb(File("LogsBakdb6.db"), {6});  // rotated with uploading off: never uploaded

  auto pProcess = Start(kArgsUploadOff);
  ASSERT_TRUE(WaitUntil([&] { return Status().IsObject(); }, *pProcess));
  EXPECT_TRUE(Exists(File("LogsBakdb4.db")));
  {
    FramingClient client;
    ASSERT_TRUE(client.SendMessage("2028;1"));
  }
  ASSERT_TRUE(WaitUntil([&] { return Exists(File("LogsBakdb4.zip")); }, *pProcess)) << Describe();
  Stop(*pProcess);
  EXPECT_EQ((std::vector<int>{4, 5}), DeliveredUsers(Server()));
  EXPECT_TRUE(Exists(File("LogsBakdb6.db"))) << "never uploaded stays so";
}

// A crash whose dump is named like the service's own archive: the archive of an earlier
// database is never attached, never overwritten; an existing dump gets a name of its own.
TEST_F(LogsysdFolderTest, ADumpNamedLikeTheServicesArchiveNeverTakesIt) {
  struct Case {
    const char* szName;
    bool blnDumpExists;
  };
  const Case cases[] = {{"dump missing", false}, {"dump exists", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    m_pCollector.reset();
    m_pLayout.reset();
    SetUpService();
    const std::string strEarlier = "an earlier database's archive";
    ASSERT_TRUE(WriteFile(File("LogsBakdb.zip"), strEarlier));
    const std::string strDump = m_dir.File("LogsBakdb.dmp");
    std::filesystem::remove(strDump);
    const std::string strDumpBytes = "dump bytes of the crash";
    if (c.blnDumpExists) {
      ASSERT_TRUE(WriteFile(strDump, strDumpBytes));
    }
    {
      RotatedDb db(File("Logsdb.db"));
      db.RunStart(1, R"({"ProductName":"Kx CAD","ProductLan":"en-US"})");
      db.Fault(1, strDump);
    }
    auto pProcess = Start();
    ASSERT_TRUE(WaitUntil([&] { return Exists(File("LogsBakdb_1.zip")); }, *pProcess))
        << Describe();
    Stop(*pProcess);
    EXPECT_EQ(strEarlier, ReadFile(File("LogsBakdb.zip"))) << "never overwritten";
    const auto vecRecords = Server().GetRecords();
    const rapidjson::Value* pCrash = nullptr;
    std::vector<rapidjson::Document> docs(vecRecords.size());
    for (size_t i = 0; i < vecRecords.size(); ++i) {
      docs[i].Parse(vecRecords[i].strJson.c_str());
      if (docs[i].IsObject() && Str(docs[i], "type") == "error") pCrash = &docs[i];
    }
    ASSERT_NE(nullptr, pCrash);
    EXPECT_EQ(c.blnDumpExists, pCrash->HasMember("dumpGzipData"));
    if (c.blnDumpExists && pCrash->HasMember("dumpGzipData")) {
      std::string strGunzipped;
      ASSERT_TRUE(reportingtest::Gunzip(
          Base64Decode(std::string((*pCrash)["dumpGzipData"].GetString())), strGunzipped));
      EXPECT_EQ(strDumpBytes, strGunzipped) << "the crash's own dump, not a database";
      EXPECT_TRUE(Exists(File("dump-LogsBakdb.zip")));
    }
  }
}
