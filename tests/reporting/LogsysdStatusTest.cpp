// The real logsysd's "status.json" while the collector fails and after it answers again:
// what an operator reads to learn that a file waits for upload and why, and that it was
// delivered in the end; and the state the file keeps after a stop.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reporting/ReportingTestSupport.h"
#include "reporting/RotatedDb.h"
#include "support/LogsysdHarness.h"

using reportingtest::CollectorFixture;
using reportingtest::RotatedDb;
using Clock = std::chrono::steady_clock;

namespace {

const char kArgsUploadOn[] = "root;prod;1;tag";
const char kRotatedName[] = "LogsBakdb.db";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// "status.json" as read at one moment. A file missing or not yet parseable gives an
// object with none of the members.
struct Status {
  rapidjson::Document doc;
  std::string strText;

  bool Valid() const { return doc.IsObject(); }
  int64_t Number(const char* szName) const {
    if (!Valid()) return -1;
    auto it = doc.FindMember(szName);
    return it != doc.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : -1;
  }
  std::string Text(const char* szName) const {
    if (!Valid()) return "<absent>";
    auto it = doc.FindMember(szName);
    return it != doc.MemberEnd() && it->value.IsString() ? it->value.GetString() : "<absent>";
  }
  // The "pendingUploads" list; null when absent or not a list.
  const rapidjson::Value* PendingList() const {
    if (!Valid()) return nullptr;
    auto it = doc.FindMember("pendingUploads");
    return it != doc.MemberEnd() && it->value.IsArray() ? &it->value : nullptr;
  }
  // The entry of strFile in "pendingUploads"; null when none.
  const rapidjson::Value* Pending(const std::string& strFile) const {
    const rapidjson::Value* pList = PendingList();
    if (!pList) return nullptr;
    for (const rapidjson::Value& entry : pList->GetArray()) {
      if (entry.IsObject() && reportingtest::Str(entry, "file") == strFile) return &entry;
    }
    return nullptr;
  }
};

int64_t Member(const rapidjson::Value& entry, const char* szName) {
  auto it = entry.FindMember(szName);
  return it != entry.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : -1;
}

std::unique_ptr<Status> ReadStatus(const std::string& strFolder) {
  auto pStatus = std::make_unique<Status>();
  pStatus->strText = reportingtest::ReadFile(strFolder + "/status.json");
  pStatus->doc.Parse(pStatus->strText.c_str(), pStatus->strText.size());
  return pStatus;
}

// Reads what the service wrote meanwhile: its transfers are verbose on standard error, and
// a full pipe would stop its upload worker.
void Pump(ChildProcess& process) {
  process.WaitForOutput("\x01 never printed", std::chrono::milliseconds(50));
}

template <typename Fn>
bool WaitUntil(Fn fnDone, std::chrono::seconds timeout, ChildProcess& process) {
  const Clock::time_point tEnd = Clock::now() + timeout;
  while (!fnDone()) {
    if (Clock::now() > tEnd) return false;
    Pump(process);
  }
  return true;
}

// Runs a command; its standard output and exit status.
std::string RunCommand(const std::string& strCommand, int& nStatus) {
  std::string strOut;
  FILE* pPipe = popen(strCommand.c_str(), "r");
  if (!pPipe) {
    nStatus = -1;
    return strOut;
  }
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pPipe)) > 0) strOut.append(buf.data(), n);
  const int nWait = pclose(pPipe);
  nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
  return strOut;
}

}  // namespace

class LogsysdStatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }

  // A collector with the given faults, a layout whose configuration points at it, and a
  // live database (one run, a user, a report) that the next start rotates while uploading
  // is allowed.
  void SetUpService(const collector::CollectorFaults& faults, const std::string& strExtra = "") {
    collector::CollectorOptions options;
    options.faults = faults;
    m_pCollector = std::make_unique<CollectorFixture>(m_dir, options);
    ASSERT_TRUE(m_pCollector->Started());
    m_pLayout = std::make_unique<LogsysdLayout>(m_pCollector->ConfigText(
        ",\"Log\":1,\"Interval\":0,\"CaFile\":\"" + m_pCollector->CaFile() + "\"" + strExtra));
    ASSERT_TRUE(m_pLayout->WriteSettings(reportingtest::kUploadLongAgoSettings));
    std::filesystem::create_directories(DbFolder());
    RotatedDb db(DbFolder() + "/Logsdb.db");
    db.RunStart(1, R"({"ProductName":"Kx CAD","ProductLan":"en-US"})");
    db.User(1, 1);
    db.Report(1, "LINE", 1);
  }
  collector::CCollectorServer& Server() { return m_pCollector->Server(); }
  std::string DbFolder() const { return m_pLayout->DataDir() + "/root/prod/Logs"; }
  std::string Rotated() const { return DbFolder() + "/" + kRotatedName; }

  std::unique_ptr<ChildProcess> Start() {
    auto pProcess = std::make_unique<ChildProcess>(
        m_pLayout->Binary(), std::vector<std::string>{kArgsUploadOn}, m_pLayout->Environment());
    EXPECT_TRUE(pProcess->WaitForOutput("begin KxEventServer start."))
        << pProcess->Out() << pProcess->Err();
    return pProcess;
  }
  // SIGTERM; the exit status (a failure shows the end of standard error).
  static int Terminate(ChildProcess& process) {
    process.Signal(SIGTERM);
    const int nStatus = process.WaitExit(std::chrono::seconds(30));
    const std::string& strErr = process.Err();
    EXPECT_EQ(0, nStatus) << strErr.substr(strErr.size() > 3000 ? strErr.size() - 3000 : 0);
    return nStatus;
  }

  reportingtest::TempDir m_dir;
  std::unique_ptr<CollectorFixture> m_pCollector;
  std::unique_ptr<LogsysdLayout> m_pLayout;
};

TEST_F(LogsysdStatusTest, ShowsTheOutageThenTheDeliveryThenTheStop) {
  collector::CollectorFaults unavailable;
  unavailable.nHttpStatus = 503;
  SetUpService(unavailable);
  const int64_t tBefore = Now();
  auto pProcess = Start();

  // The outage: the first pass failed and its retry is planned. Until then the file is
  // listed with 0 attempts (the record written at the rotation).
  std::unique_ptr<Status> pStatus;
  ASSERT_TRUE(WaitUntil(
      [&] {
        pStatus = ReadStatus(DbFolder());
        const rapidjson::Value* pEntry = pStatus->Pending(kRotatedName);
        return pEntry && Member(*pEntry, "attempts") >= 1 &&
               reportingtest::Str(*pEntry, "lastError") != "" && pStatus->Text("lastError") != "";
      },
      std::chrono::seconds(30), *pProcess))
      << pStatus->strText << "\n"
      << pProcess->Err();
  {
    SCOPED_TRACE(pStatus->strText);
    EXPECT_EQ(pProcess->Pid(), pStatus->Number("pid"));
    EXPECT_EQ("running", pStatus->Text("state"));
    EXPECT_GE(pStatus->Number("startedAt"), tBefore);
    EXPECT_EQ(0, pStatus->Number("lastUploadOk")) << "nothing was delivered";
    ASSERT_EQ(1u, pStatus->PendingList()->Size());
    const rapidjson::Value& entry = *pStatus->Pending(kRotatedName);
    EXPECT_EQ(1, Member(entry, "attempts"));
    EXPECT_GT(Member(entry, "nextRetryAt"), Now()) << "a retry planned in the future";
    // The service's last error is the file's: both name the failed pass.
    EXPECT_EQ(reportingtest::Str(entry, "lastError"), pStatus->Text("lastError"));
  }
  EXPECT_TRUE(reportingtest::Exists(Rotated()));

  // The inspector shows the same to a person.
  int nInspect = -1;
  const std::string strShown =
      RunCommand(std::string(LOGSYS_INSPECT_BIN) + " --status '" + DbFolder() + "'", nInspect);
  EXPECT_EQ(1, nInspect) << "running, but an upload failed and waits\n" << strShown;
  EXPECT_NE(std::string::npos, strShown.find(std::to_string(pProcess->Pid()) + " (running)"))
      << strShown;
  EXPECT_NE(std::string::npos, strShown.find("Files waiting for upload (1)")) << strShown;
  EXPECT_NE(std::string::npos, strShown.find(kRotatedName)) << strShown;
  EXPECT_NE(std::string::npos, strShown.find(pStatus->Text("lastError"))) << strShown;

  // The collector answers again; the planned retry (some 30 s away) delivers the file.
  Server().SetFaults({});
  ASSERT_TRUE(WaitUntil(
      [&] {
        pStatus = ReadStatus(DbFolder());
        return pStatus->PendingList() && pStatus->PendingList()->Empty() &&
               pStatus->Number("lastUploadOk") > 0;
      },
      std::chrono::seconds(90), *pProcess))
      << pStatus->strText << "\n"
      << pProcess->Err();
  const int64_t tDelivered = pStatus->Number("lastUploadOk");
  {
    SCOPED_TRACE(pStatus->strText);
    EXPECT_EQ("running", pStatus->Text("state"));
    EXPECT_GE(tDelivered, tBefore);
    EXPECT_LE(tDelivered, Now());
    EXPECT_EQ("", pStatus->Text("lastError")) << "the delivery ended the failure";
  }
  EXPECT_FALSE(reportingtest::Exists(Rotated()));
  EXPECT_TRUE(reportingtest::Exists(DbFolder() + "/LogsBakdb.zip"));
  EXPECT_GE(Server().GetRecords().size(), 2u);
  const std::string strCommand = std::string(LOGSYS_INSPECT_BIN) + " --status '" + DbFolder() + "'";
  RunCommand(strCommand, nInspect);
  EXPECT_EQ(0, nInspect) << "running, and the failure is overcome";

  ASSERT_EQ(0, Terminate(*pProcess));
  RunCommand(strCommand, nInspect);
  EXPECT_EQ(2, nInspect) << "stopped";
  pStatus = ReadStatus(DbFolder());
  SCOPED_TRACE(pStatus->strText);
  EXPECT_EQ("stopped", pStatus->Text("state"));
  ASSERT_NE(nullptr, pStatus->PendingList());
  EXPECT_TRUE(pStatus->PendingList()->Empty());
  EXPECT_EQ(tDelivered, pStatus->Number("lastUploadOk"));
  EXPECT_EQ("", pStatus->Text("lastError"));
}

TEST_F(LogsysdStatusTest, AStopDuringAStuckPassLeavesTheStateStoppedAndTheFilePending) {
  // The pass hangs in its key exchange: the stop's grace runs out and cancels it, after
  // the shutdown has written its last status. The file stays pending, the state stopped.
  collector::CollectorFaults silent;
  silent.bNeverAnswer = true;
  SetUpService(silent);
  auto pProcess = Start();
  ASSERT_TRUE(Server().WaitForPathRequests(collector::kKeyExchangePath, 1, std::chrono::seconds(30)));
  ASSERT_EQ(0, Terminate(*pProcess));

  const std::unique_ptr<Status> pStatus = ReadStatus(DbFolder());
  SCOPED_TRACE(pStatus->strText);
  EXPECT_EQ("stopped", pStatus->Text("state"));
  EXPECT_EQ(0, pStatus->Number("lastUploadOk"));
  const rapidjson::Value* pEntry = pStatus->Pending(kRotatedName);
  ASSERT_NE(nullptr, pEntry);
  EXPECT_EQ(1, Member(*pEntry, "attempts"));
  EXPECT_EQ("cancelled", reportingtest::Str(*pEntry, "lastError"));
  EXPECT_EQ("cancelled", pStatus->Text("lastError"));
  EXPECT_TRUE(reportingtest::Exists(Rotated()));

  int nInspect = -1;
  const std::string strShown =
      RunCommand(std::string(LOGSYS_INSPECT_BIN) + " --status '" + DbFolder() + "'", nInspect);
  EXPECT_EQ(2, nInspect) << strShown;
  EXPECT_NE(std::string::npos, strShown.find("(stopped normally)")) << strShown;
  EXPECT_NE(std::string::npos, strShown.find(kRotatedName)) << strShown;
}

TEST_F(LogsysdStatusTest, ARotationWhileRunningListsTheNewFileAtOnce) {
  // The pass of the start-up file hangs in its key exchange (the transfer's time-out is a
  // minute), so no pass ends meanwhile; the status follows the messages at most once a
  // second, and they come back to back: the rotation itself must write the status that
  // lists the new file.
  collector::CollectorFaults silent;
  silent.bNeverAnswer = true;
  SetUpService(silent, ",\"MaxCommandCout\":3");
  auto pProcess = Start();
  ASSERT_TRUE(Server().WaitForPathRequests(collector::kKeyExchangePath, 1, std::chrono::seconds(30)));
  {
    FramingClient client;
    ASSERT_TRUE(client.SendMessage(
        "74;2025;{\"MsgType\":1,\"MsgApp\":\"47\",\"MsgData\":{\"ProductName\":\"Kx CAD\"}}"));
    ASSERT_TRUE(client.SendMessage("74;2025;{\"MsgType\":2,\"MsgApp\":\"47\",\"MsgData\":{\"UserId\":7}}"));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.SendMessage(
          "74;2025;{\"MsgType\":3,\"MsgApp\":\"47\",\"MsgData\":{\"CommandName\":\"LINE\"}}"));
    }
  }
  const std::string strNew = "LogsBakdb1.db";
  std::unique_ptr<Status> pStatus;
  EXPECT_TRUE(WaitUntil(
      [&] {
        pStatus = ReadStatus(DbFolder());
        return pStatus->Pending(strNew) != nullptr;
      },
      std::chrono::seconds(20), *pProcess))
      << pStatus->strText;
  EXPECT_TRUE(reportingtest::Exists(DbFolder() + "/" + strNew));
  if (const rapidjson::Value* pEntry = pStatus->Pending(strNew)) {
    SCOPED_TRACE(pStatus->strText);
    EXPECT_EQ(0, Member(*pEntry, "attempts")) << "queued behind the hanging pass";
    EXPECT_EQ("running", pStatus->Text("state"));
    EXPECT_NE(nullptr, pStatus->Pending(kRotatedName));
  }
  ASSERT_EQ(0, Terminate(*pProcess));
  pStatus = ReadStatus(DbFolder());
  SCOPED_TRACE(pStatus->strText);
  EXPECT_EQ("stopped", pStatus->Text("state"));
  EXPECT_NE(nullptr, pStatus->Pending(kRotatedName));
  EXPECT_NE(nullptr, pStatus->Pending(strNew));
}
