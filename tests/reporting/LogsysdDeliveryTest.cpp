// The real logsysd delivering rotated databases to logsys-collector while the collector
// fails: down, dropping connections, answering 503 pages, never answering, streaming an
// endless reply; a kill during a pass; many rotations. Every record must reach the server
// once (at most the batch in flight twice), a failed file must stay pending until it is
// delivered, and the service must end quickly whatever the server does.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reporting/ReportingTestSupport.h"
#include "reporting/RotatedDb.h"
#include "service/TestSupport.h"
#include "store/PendingUpload.h"
#include "support/LogsysdHarness.h"
#include "tools/collector/CollectorCert.h"

using reportingtest::CollectorFixture;
using reportingtest::RotatedDb;
using reportingtest::UploadSizes;
using Clock = std::chrono::steady_clock;

namespace {

// The rotated databases of strFolder with a progress record beside them, by name. Only
// looks: the service's folder is the service's.
std::vector<std::string> PendingDatabases(const std::string& strFolder) {
  std::vector<std::string> vec;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(strFolder, ec)) {
    const std::string strPath = entry.path().string();
    const std::string strSuffix = ".db.pending";
    if (strPath.size() > strSuffix.size() &&
        strPath.compare(strPath.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0 &&
        std::filesystem::exists(strPath.substr(0, strPath.size() - 8), ec)) {
      vec.push_back(strPath.substr(0, strPath.size() - 8));
    }
  }
  std::sort(vec.begin(), vec.end());
  return vec;
}

const char kArgsUploadOn[] = "root;prod;1;tag";
const int kUsers = 12;  // sends: users 1-5, 6-10, 11-12, then reports 1-5, 6-7
const int kReports = 7;

// "UserId" of every accepted user record and "CommandName" of every report, with how often
// each reached the collector.
std::map<std::string, int> DeliveredKeys(const collector::CCollectorServer& server) {
  std::map<std::string, int> mapOut;
  for (const collector::CollectorRecord& record : server.GetRecords()) {
    rapidjson::Document doc;
    doc.Parse(record.strJson.c_str());
    if (!doc.IsObject() || !doc.HasMember("extra") || !doc["extra"].IsObject()) continue;
    const rapidjson::Value& extra = doc["extra"];
    if (extra.HasMember("UserId") && extra["UserId"].IsInt()) {
      ++mapOut["user" + std::to_string(extra["UserId"].GetInt())];
    } else if (extra.HasMember("CommandName") && extra["CommandName"].IsString()) {
      ++mapOut[std::string("report ") + extra["CommandName"].GetString()];
    }
  }
  return mapOut;
}

std::map<std::string, int> EveryKeyOnce() {
  std::map<std::string, int> mapOut;
  for (int i = 1; i <= kUsers; ++i) mapOut["user" + std::to_string(i)] = 1;
  for (int i = 1; i <= kReports; ++i) mapOut["report CMD" + std::to_string(i)] = 1;
  return mapOut;
}

// Reads what the service wrote meanwhile: its transfers are verbose on standard error, and
// a full pipe would stop its upload worker.
void Pump(ChildProcess* pProcess) {
  if (pProcess) {
    pProcess->WaitForOutput("\x01 never printed", std::chrono::milliseconds(50));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

template <typename Fn>
bool WaitUntil(Fn fnDone, std::chrono::milliseconds timeout, ChildProcess* pProcess) {
  const Clock::time_point tEnd = Clock::now() + timeout;
  while (!fnDone()) {
    if (Clock::now() > tEnd) return false;
    Pump(pProcess);
  }
  return true;
}

size_t CountUploads(const collector::CCollectorServer& server) {
  return server.CountRequests(collector::kUploadPath);
}

// A value of /proc/<pid>/status ("Threads", "VmSize" in kB); -1 when unreadable.
long ProcStatus(pid_t pid, const std::string& strKey) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string strLine;
  while (std::getline(status, strLine)) {
    if (strLine.compare(0, strKey.size() + 1, strKey + ":") == 0) {
      return std::strtol(strLine.c_str() + strKey.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

class LogsysdDeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }

  // A collector with the given faults, and a layout whose configuration points at it.
  void StartCollector(const collector::CollectorFaults& faults, const std::string& strExtra = "",
                      int nPort = 0) {
    m_pCollector.reset();
    collector::CollectorOptions options;
    options.faults = faults;
    options.nPort = nPort;
    m_pCollector = std::make_unique<CollectorFixture>(m_dir, options);
    ASSERT_TRUE(m_pCollector->Started());
    if (!m_pLayout) {
      m_pLayout = std::make_unique<LogsysdLayout>(m_pCollector->ConfigText(
          ",\"Log\":1,\"Interval\":0,\"CaFile\":\"" + m_pCollector->CaFile() + "\"" + strExtra));
      ASSERT_TRUE(m_pLayout->WriteSettings(reportingtest::kUploadLongAgoSettings));
      std::filesystem::create_directories(DbFolder());
    }
  }
  collector::CCollectorServer& Server() { return m_pCollector->Server(); }
  std::string DbFolder() const { return m_pLayout->DataDir() + "/root/prod/Logs"; }
  std::string Rotated() const { return DbFolder() + "/LogsBakdb.db"; }

  // The live database the next start rotates: one run period, kUsers users, kReports
  // reports.
  void MakeLiveDb() {
    RotatedDb db(DbFolder() + "/Logsdb.db");
    db.RunStart(1, R"({"ProductName":"Kx CAD","ProductLan":"en-US"})");
    for (int i = 1; i <= kUsers; ++i) db.User(1, i);
    for (int i = 1; i <= kReports; ++i) db.Report(1, "CMD" + std::to_string(i), i);
  }
  std::unique_ptr<ChildProcess> Start() {
    auto pProcess = std::make_unique<ChildProcess>(
        m_pLayout->Binary(), std::vector<std::string>{kArgsUploadOn}, m_pLayout->Environment());
    EXPECT_TRUE(pProcess->WaitForOutput("begin KxEventServer start."))
        << pProcess->Out() << pProcess->Err();
    return pProcess;
  }
  // The last application's exit; the exit status.
  int Exit(ChildProcess& process) {
    FramingClient client;
    EXPECT_TRUE(client.SendMessage("2026;47"));
    return Explain(process, process.WaitExit(std::chrono::seconds(30)));
  }
  // A failed end shows what the service said about it (a sanitizer's report, say).
  static int Explain(const ChildProcess& process, int nStatus) {
    if (nStatus != 0) {
      const std::string& strErr = process.Err();
      const size_t nReport = strErr.find("WARNING: ");
      ADD_FAILURE() << "status " << nStatus << ":\n"
                    << (nReport != std::string::npos
                            ? strErr.substr(nReport, 6000)
                            : strErr.substr(strErr.size() > 3000 ? strErr.size() - 3000 : 0));
    }
    return nStatus;
  }
  // SIGTERM; the exit status. For runs that started applications of their own, whose
  // exits would be counted one by one.
  int Terminate(ChildProcess& process) {
    process.Signal(SIGTERM);
    return Explain(process, process.WaitExit(std::chrono::seconds(30)));
  }
  PendingRecord Pending(const std::string& strDb) {
    PendingRecord record;
    EXPECT_TRUE(ReadPendingRecord(strDb, record)) << strDb;
    return record;
  }
  // The database folder's entries, with the text of each progress record (for failures).
  std::string DescribeFolder() const {
    std::string strOut;
    for (const auto& entry : std::filesystem::directory_iterator(DbFolder())) {
      const std::string strName = entry.path().filename().string();
      strOut += strName;
      if (strName.size() > 8 && strName.compare(strName.size() - 8, 8, ".pending") == 0) {
        strOut += " " + reportingtest::ReadFile(entry.path().string());
      }
      strOut += "\n";
    }
    return strOut;
  }
  std::string LastUploadTime() {
    return IniValue(reportingtest::ReadFile(m_pLayout->SettingsFile()), "LastUploadTime");
  }
  // Delivered: no database and no record left, the archive there, the upload time saved.
  void ExpectDelivered(const std::string& strDb) {
    EXPECT_FALSE(reportingtest::Exists(strDb));
    EXPECT_FALSE(reportingtest::Exists(PendingPathFor(strDb)));
    std::string strZip = strDb.substr(0, strDb.size() - 3) + ".zip";
    EXPECT_TRUE(reportingtest::Exists(strZip)) << strZip;
    EXPECT_NE("1000", LastUploadTime());
  }

  reportingtest::TempDir m_dir;
  std::unique_ptr<CollectorFixture> m_pCollector;
  std::unique_ptr<LogsysdLayout> m_pLayout;
};

TEST_F(LogsysdDeliveryTest, ServerDownDuringAPassDeliversEverythingOnceAtTheNextStart) {
  StartCollector({});
  const int nPort = Server().GetPort();
  m_pCollector.reset();  // down: connections are refused
  MakeLiveDb();
  {
    auto pProcess = Start();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Pending(Rotated()).nAttempts == 1 && !Pending(Rotated()).strLastError.empty();
        },
        std::chrono::seconds(20), pProcess.get()));
    EXPECT_EQ(0, Exit(*pProcess));
  }
  const PendingRecord record = Pending(Rotated());
  EXPECT_EQ(0, record.nJudged);
  EXPECT_EQ(1, record.nAttempts);
  EXPECT_GT(record.nNextRetryAt, 0);
  EXPECT_FALSE(reportingtest::Exists(DbFolder() + "/LogsBakdb.zip"));
  EXPECT_EQ("1000", LastUploadTime()) << "a failed pass is no upload";

  StartCollector({}, "", nPort);  // up again, same address, same CA file
  auto pProcess = Start();
  EXPECT_TRUE(WaitUntil([&] { return DeliveredKeys(Server()).size() == EveryKeyOnce().size(); },
                        std::chrono::seconds(30), pProcess.get()));
  EXPECT_TRUE(WaitUntil([&] { return !reportingtest::Exists(Rotated()); }, std::chrono::seconds(10),
                        pProcess.get()));
  EXPECT_EQ(0, Exit(*pProcess));
  EXPECT_EQ(EveryKeyOnce(), DeliveredKeys(Server()));
  ExpectDelivered(Rotated());
}

TEST_F(LogsysdDeliveryTest, AFailedSendStopsThePassAndTheNextStartSendsOnlyTheRest) {
  struct Case {
    const char* szName;
    collector::CollectorFaults faults;
    int64_t nJudged;                   // sends judged by the first run
    std::vector<size_t> vecFirstRun;   // records per upload request in the first run
    std::vector<size_t> vecSecondRun;  // and in the second
  };
  collector::CollectorFaults dropAfterOne;
  dropAfterOne.nDropAfterAccepted = 1;
  collector::CollectorFaults unavailable;
  unavailable.nHttpStatus = 503;
  collector::CollectorFaults endless;
  endless.bEndlessReply = true;
  const Case cases[] = {
      {"connections dropped after the first batch", dropAfterOne, 1, {5, 0}, {5, 2, 5, 2}},
      {"503 with an HTML page", unavailable, 0, {0}, {5, 5, 2, 5, 2}},
      // The reply bound ends the transfer: the key exchange is never judged.
      {"endless reply", endless, 0, {}, {5, 5, 2, 5, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    m_pCollector.reset();
    m_pLayout.reset();
    StartCollector(c.faults);
    MakeLiveDb();
    {
      auto pProcess = Start();
      ASSERT_TRUE(WaitUntil(
          [&] {
            return Pending(Rotated()).nAttempts == 1 && !Pending(Rotated()).strLastError.empty();
          },
          std::chrono::seconds(30), pProcess.get()))
          << pProcess->Err();
      const long nVmKb = ProcStatus(pProcess->Pid(), "VmRSS");
      if (c.faults.bEndlessReply) {
        // Bounded memory while the server streams: far below what the stream offered.
        EXPECT_GT(Server().GetEndlessBytesSent(), 1u << 20);
        EXPECT_LT(nVmKb, 256 * 1024) << "RSS in kB";
        std::printf("[ figures ] endless reply: %zu bytes offered, service RSS %ld kB\n",
                    Server().GetEndlessBytesSent(), nVmKb);
      }
      EXPECT_EQ(0, Exit(*pProcess));
    }
    EXPECT_EQ(c.vecFirstRun, UploadSizes(Server().GetRequests()));
    EXPECT_EQ(c.nJudged, Pending(Rotated()).nJudged);
    EXPECT_TRUE(reportingtest::Exists(Rotated()));

    Server().SetFaults({});
    const size_t nFirstRequests = Server().GetRequests().size();
    auto pProcess = Start();
    EXPECT_TRUE(WaitUntil([&] { return !reportingtest::Exists(Rotated()); },
                          std::chrono::seconds(30), pProcess.get()));
    EXPECT_EQ(0, Exit(*pProcess));
    const auto vecRequests = Server().GetRequests();
    std::vector<collector::CollectorRequest> vecSecond(
        vecRequests.begin() + static_cast<long>(nFirstRequests), vecRequests.end());
    EXPECT_EQ(c.vecSecondRun, UploadSizes(vecSecond));
    EXPECT_EQ(EveryKeyOnce(), DeliveredKeys(Server()));
    ExpectDelivered(Rotated());
  }
}

TEST_F(LogsysdDeliveryTest, APendingFileIsRetriedWhileTheServiceRuns) {
  collector::CollectorFaults unavailable;
  unavailable.nHttpStatus = 503;
  StartCollector(unavailable);
  MakeLiveDb();
  auto pProcess = Start();
  ASSERT_TRUE(WaitUntil([&] { return !Pending(Rotated()).strLastError.empty(); },
                        std::chrono::seconds(20), pProcess.get()));
  const PendingRecord record = Pending(Rotated());
  const int64_t nWait = record.nNextRetryAt - static_cast<int64_t>(std::time(nullptr));
  // 30 s with +-20 % jitter (a second of slack for the clock's tick).
  EXPECT_GE(nWait, 23);
  EXPECT_LE(nWait, 37);
  std::printf("[ figures ] first retry planned in %lld s\n", static_cast<long long>(nWait));
  Server().SetFaults({});
  EXPECT_TRUE(WaitUntil([&] { return !reportingtest::Exists(Rotated()); }, std::chrono::seconds(50),
                        pProcess.get()));
  EXPECT_EQ(0, Exit(*pProcess));
  EXPECT_EQ(EveryKeyOnce(), DeliveredKeys(Server()));
  // The 503 answer was the only upload before the retry; the retry sent every batch.
  EXPECT_EQ((std::vector<size_t>{0, 5, 5, 2, 5, 2}), UploadSizes(Server().GetRequests()));
  ExpectDelivered(Rotated());
}

TEST_F(LogsysdDeliveryTest, ANeverAnsweringServerDelaysNeitherTheLoopNorTheExit) {
  collector::CollectorFaults silent;
  silent.bNeverAnswer = true;
  StartCollector(silent);
  MakeLiveDb();
  {
    auto pProcess = Start();
    // The pass is stuck in its key exchange.
    ASSERT_TRUE(
        Server().WaitForPathRequests(collector::kKeyExchangePath, 1, std::chrono::seconds(20)));
    const Clock::time_point tBeat = Clock::now();
    {
      FramingClient heartbeat;
      EXPECT_TRUE(heartbeat.SendMessage("2027;0"));
    }
    const auto nBeatMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tBeat).count();
    EXPECT_LT(nBeatMs, 2000) << "the heartbeat waited for the upload";
    const Clock::time_point tExit = Clock::now();
    EXPECT_EQ(0, Exit(*pProcess));
    const auto nExitMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tExit).count();
    EXPECT_LT(nExitMs, 5000) << "from the exit announcement to the end of the process";
    std::printf("[ figures ] heartbeat ACK %lld ms, exit to process end %lld ms\n",
                static_cast<long long>(nBeatMs), static_cast<long long>(nExitMs));
  }
  EXPECT_EQ(0, Pending(Rotated()).nJudged);
  EXPECT_EQ("cancelled", Pending(Rotated()).strLastError);

  Server().SetFaults({});
  auto pProcess = Start();
  EXPECT_TRUE(WaitUntil([&] { return !reportingtest::Exists(Rotated()); }, std::chrono::seconds(30),
                        pProcess.get()));
  EXPECT_EQ(0, Exit(*pProcess));
  EXPECT_EQ(EveryKeyOnce(), DeliveredKeys(Server()));
  ExpectDelivered(Rotated());
}

TEST_F(LogsysdDeliveryTest, AKillDuringAPassSendsNoJudgedRecordAgain) {
  collector::CollectorFaults holdAfterTwo;
  holdAfterTwo.nHoldAfterAccepted = 2;
  StartCollector(holdAfterTwo);
  MakeLiveDb();
  {
    auto pProcess = Start();
    // Two batches accepted, the third in flight.
    ASSERT_TRUE(WaitUntil([&] { return CountUploads(Server()) >= 3; }, std::chrono::seconds(20),
                          pProcess.get()));
    ASSERT_TRUE(WaitUntil([&] { return Pending(Rotated()).nJudged == 2; }, std::chrono::seconds(5),
                          pProcess.get()));
    pProcess->Signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, pProcess->WaitExit());
  }
  EXPECT_EQ(2, Pending(Rotated()).nJudged);
  Server().SetFaults({});
  auto pProcess = Start();
  EXPECT_TRUE(WaitUntil([&] { return !reportingtest::Exists(Rotated()); }, std::chrono::seconds(30),
                        pProcess.get()));
  EXPECT_EQ(0, Exit(*pProcess));
  // The held batch never counted; it is the only one sent again.
  EXPECT_EQ((std::vector<size_t>{5, 5, 0, 2, 5, 2}), UploadSizes(Server().GetRequests()));
  EXPECT_EQ(EveryKeyOnce(), DeliveredKeys(Server()));
  ExpectDelivered(Rotated());
}

TEST_F(LogsysdDeliveryTest, ManyRotationsKeepThreadsAndMemoryFlat) {
  // Three messages per database: each rotated file has a run period and a user to upload.
  StartCollector({}, ",\"MaxCommandCout\":3");
  auto pProcess = Start();
  FramingClient client;
  auto rotate = [&](int n) {
    const std::string strApp = std::to_string(100 + n);
    ASSERT_TRUE(client.SendMessage("74;2025;{\"MsgType\":1,\"MsgApp\":\"" + strApp +
                                   "\",\"MsgData\":{\"ProductName\":\"Kx CAD\"}}"));
    ASSERT_TRUE(client.SendMessage("74;2025;{\"MsgType\":2,\"MsgApp\":\"" + strApp +
                                   "\",\"MsgData\":{\"UserId\":" + std::to_string(n) + "}}"));
    ASSERT_TRUE(client.SendMessage("74;2025;{\"MsgType\":3,\"MsgApp\":\"" + strApp +
                                   "\",\"MsgData\":{\"CommandName\":\"LINE\"}}"));
    Pump(pProcess.get());
  };
  const int kWarmUp = 10;
  const int kRotations = 150;
  for (int n = 1; n <= kWarmUp; ++n) rotate(n);
  ASSERT_TRUE(
      WaitUntil([&] { return DeliveredKeys(Server()).size() >= static_cast<size_t>(kWarmUp); },
                std::chrono::seconds(60), pProcess.get()));
  const long nThreadsBefore = ProcStatus(pProcess->Pid(), "Threads");
  const long nVmBefore = ProcStatus(pProcess->Pid(), "VmSize");
  for (int n = kWarmUp + 1; n <= kRotations; ++n) rotate(n);
  // Every user delivered and every rotated file archived.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return DeliveredKeys(Server()).count("user" + std::to_string(kRotations)) == 1 &&
               PendingDatabases(DbFolder()).empty();
      },
      std::chrono::seconds(240), pProcess.get()))
      << DescribeFolder();
  const long nThreadsAfter = ProcStatus(pProcess->Pid(), "Threads");
  const long nVmAfter = ProcStatus(pProcess->Pid(), "VmSize");
  client.Close();
  std::printf("[ figures ] %d rotations: threads %ld -> %ld, VmSize %ld kB -> %ld kB\n", kRotations,
              nThreadsBefore, nThreadsAfter, nVmBefore, nVmAfter);
  EXPECT_GT(nThreadsBefore, 0);
  EXPECT_EQ(nThreadsBefore, nThreadsAfter);
  // A thread per rotation cost some 13 MB of address space each.
  EXPECT_LT(nVmAfter - nVmBefore, 64 * 1024) << "VmSize growth in kB";
  EXPECT_EQ(0, Terminate(*pProcess));
  // Each user record reached the server once.
  const std::map<std::string, int> mapKeys = DeliveredKeys(Server());
  for (int n = 1; n <= kRotations; ++n) {
    const auto it = mapKeys.find("user" + std::to_string(n));
    EXPECT_TRUE(it != mapKeys.end() && it->second == 1) << "user " << n;
  }
}

TEST_F(LogsysdDeliveryTest, TheLastApplicationsCrashEndsTheServiceAndTheNextStartDeliversIt) {
  StartCollector({});
  {
    auto pProcess = Start();
    FramingClient client;
    ASSERT_TRUE(client.SendMessage(
        "74;2025;{\"MsgType\":1,\"MsgApp\":\"47\",\"MsgData\":{\"ProductName\":\"Kx CAD\"}}"));
    ASSERT_TRUE(client.SendMessage(
        "74;2025;{\"MsgType\":2,\"MsgApp\":\"47\",\"MsgData\":{\"UserId\":4711}}"));
    const Clock::time_point tCrash = Clock::now();
    ASSERT_TRUE(
        client.SendMessage("74;2025;{\"MsgType\":4,\"MsgApp\":\"47\",\"MsgData\":\"{"
                           "\\\"DumpFileName\\\":\\\"/nonexistent/"
                           "app.dmp\\\",\\\"NoBreakDownTime\\\":2}\"}"));
    // The service ends by itself, as after a last exit.
    EXPECT_EQ(0, Explain(*pProcess, pProcess->WaitExit(std::chrono::seconds(20))));
    const auto nMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tCrash).count();
    EXPECT_LT(nMs, 10000);
    std::printf("[ figures ] crash record to process end %lld ms\n", static_cast<long long>(nMs));
  }
  // A new instance binds the port and stores; the crashed run's file is delivered.
  auto pProcess = Start();
  {
    FramingClient client;
    ASSERT_TRUE(client.SendMessage(
        "74;2025;{\"MsgType\":3,\"MsgApp\":\"48\",\"MsgData\":{\"CommandName\":\"LINE\"}}"));
  }
  EXPECT_TRUE(WaitUntil([&] { return DeliveredKeys(Server()).count("user4711") == 1; },
                        std::chrono::seconds(30), pProcess.get()));
  EXPECT_TRUE(WaitUntil([&] { return PendingDatabases(DbFolder()).empty(); },
                        std::chrono::seconds(10), pProcess.get()));
  EXPECT_EQ(0, Exit(*pProcess));
  EXPECT_EQ("1", SqliteQuery(DbFolder() + "/Logsdb.db",
                             "SELECT COUNT(*) FROM Operations WHERE ProcessId = 48;"));
  size_t nCrashRecords = 0;
  for (const auto& record : Server().GetRecords()) {
    nCrashRecords += record.strJson.find("\"type\":\"error\"") != std::string::npos;
  }
  EXPECT_EQ(1u, nCrashRecords);
}

TEST_F(LogsysdDeliveryTest, EachUploadReadsTheConfigurationAfresh) {
  StartCollector({}, ",\"MaxCommandCout\":3,\"AppId\":\"A1\"");
  const std::string strConfigPath = m_pLayout->ConfigFile();
  ASSERT_TRUE(reportingtest::Exists(strConfigPath));
  collector::CollectorTls other;
  std::string strError;
  ASSERT_TRUE(collector::MakeCollectorTls(other, strError)) << strError;
  ASSERT_TRUE(reportingtest::WriteFile(m_dir.File("other-ca.pem"), other.strCaCertPem));
  auto config = [&](const std::string& strExtra) {
    return m_pCollector->ConfigText(",\"Log\":1,\"Interval\":0,\"MaxCommandCout\":3" + strExtra);
  };
  const std::string strTrusted = ",\"CaFile\":\"" + m_pCollector->CaFile() + "\"";
  struct Step {
    const char* szName;
    std::string strConfig;  // empty: the file is removed
    bool blnDelivered;
    const char* szAppId;  // of the record delivered
    const char* szLang;   // of the upload request
  };
  const Step steps[] = {
      {"as started", config(",\"AppId\":\"A1\"" + strTrusted), true, "A1", "zh-cn"},
      {"edited ids", config(",\"AppId\":\"A2\",\"Lange\":\"en-us\"" + strTrusted), true, "A2",
       "en-us"},
      {"a CA that did not sign the server",
       config(",\"CaFile\":\"" + m_dir.File("other-ca.pem") + "\""), false, "", ""},
      {"file removed", "", false, "", ""},
  };
  auto pProcess = Start();
  FramingClient client;
  int nUser = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.szName);
    if (step.strConfig.empty()) {
      std::filesystem::remove(strConfigPath);
    } else {
      ASSERT_TRUE(reportingtest::WriteFile(strConfigPath, step.strConfig));
    }
    const size_t nRecordsBefore = Server().GetRecords().size();
    const size_t nRequestsBefore = Server().GetRequests().size();
    const size_t nPendingBefore = PendingDatabases(DbFolder()).size();
    ++nUser;
    const std::string strApp = std::to_string(200 + nUser);
    ASSERT_TRUE(client.SendMessage("74;2025;{\"MsgType\":1,\"MsgApp\":\"" + strApp +
                                   "\",\"MsgData\":{\"ProductName\":\"Kx CAD\"}}"));
    ASSERT_TRUE(client.SendMessage("74;2025;{\"MsgType\":2,\"MsgApp\":\"" + strApp +
                                   "\",\"MsgData\":{\"UserId\":" + std::to_string(nUser) + "}}"));
    ASSERT_TRUE(client.SendMessage("74;2025;{\"MsgType\":3,\"MsgApp\":\"" + strApp +
                                   "\",\"MsgData\":{\"CommandName\":\"LINE\"}}"));
    if (step.blnDelivered) {
      ASSERT_TRUE(WaitUntil([&] { return Server().GetRecords().size() > nRecordsBefore; },
                            std::chrono::seconds(30), pProcess.get()));
      rapidjson::Document doc;
      doc.Parse(Server().GetRecords()[nRecordsBefore].strJson.c_str());
      ASSERT_TRUE(doc.IsObject());
      EXPECT_EQ(step.szAppId, reportingtest::Str(doc, "appId"));
      const auto vecRequests = Server().GetRequests();
      EXPECT_EQ(step.szLang, vecRequests.back().strLang);
      // The pass has ended (archived) before the next step edits the file.
      ASSERT_TRUE(WaitUntil([&] { return PendingDatabases(DbFolder()).empty(); },
                            std::chrono::seconds(30), pProcess.get()))
          << DescribeFolder();
    } else {
      // The pass fails without reaching the collector, and its file stays pending.
      auto allFailed = [&] {
        const std::vector<std::string> vecPending = PendingDatabases(DbFolder());
        if (vecPending.size() <= nPendingBefore) return false;
        for (const std::string& strDb : vecPending) {
          const PendingRecord record = Pending(strDb);
          if (record.nAttempts == 0 || record.strLastError.empty()) return false;
        }
        return true;
      };
      ASSERT_TRUE(WaitUntil(allFailed, std::chrono::seconds(30), pProcess.get()))
          << DescribeFolder() << pProcess->Err();
      EXPECT_EQ(nRequestsBefore, Server().GetRequests().size());
    }
  }
  client.Close();
  EXPECT_EQ(0, Terminate(*pProcess));
  // Not at the start (the file was there), but when the upload found it missing (and at
  // any retry since).
  const std::string& strOut = pProcess->Out();
  size_t nFailed = 0;
  for (size_t nPos = strOut.find("CLogSysMgr::ReadCfgFile "); nPos != std::string::npos;
       nPos = strOut.find("CLogSysMgr::ReadCfgFile ", nPos + 1)) {
    ++nFailed;
  }
  EXPECT_GE(nFailed, 1u) << strOut;
  ASSERT_NE(std::string::npos, strOut.find("init success."));
  EXPECT_GT(strOut.find("CLogSysMgr::ReadCfgFile "), strOut.find("init success.")) << strOut;
}

TEST_F(LogsysdDeliveryTest, RetentionFollowsTheStartUpRotationAndTakesOldPendingFiles) {
  StartCollector({}, ",\"LogKeepTime\":2");
  MakeLiveDb();
  // The live file was last written years ago; an old pending file lies beside it.
  ASSERT_TRUE(reportingtest::WriteFile(DbFolder() + "/LogsBakdb7.db", "old"));
  PendingRecord old;
  old.nRotatedAt = 1500000000;
  ASSERT_TRUE(WritePendingRecord(DbFolder() + "/LogsBakdb7.db", old));
  const std::string strTouch = "touch -d 2020-01-01 '" + DbFolder() + "/Logsdb.db' '" + DbFolder() +
                               "/LogsBakdb7.db' '" + DbFolder() + "/LogsBakdb7.db.pending'";
  ASSERT_EQ(0, std::system(strTouch.c_str()));
  auto pProcess = Start();
  EXPECT_TRUE(WaitUntil([&] { return DeliveredKeys(Server()).size() == EveryKeyOnce().size(); },
                        std::chrono::seconds(30), pProcess.get()));
  EXPECT_TRUE(WaitUntil([&] { return !reportingtest::Exists(Rotated()); }, std::chrono::seconds(10),
                        pProcess.get()));
  EXPECT_EQ(0, Exit(*pProcess));
  // The file this start rotated was delivered, not taken by retention for its old age.
  EXPECT_EQ(EveryKeyOnce(), DeliveredKeys(Server()));
  ExpectDelivered(Rotated());
  // The old pending file went with its record, and nothing tried to upload it.
  EXPECT_FALSE(reportingtest::Exists(DbFolder() + "/LogsBakdb7.db"));
  EXPECT_FALSE(reportingtest::Exists(DbFolder() + "/LogsBakdb7.db.pending"));
  EXPECT_FALSE(reportingtest::Exists(DbFolder() + "/LogsBakdb7.zip"));
}
