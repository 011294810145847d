// logsys-send and the host client against the real logsysd on port 6868: the sample
// session replayed end to end, then read back with the inspector.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <rapidjson/document.h>

#include "foundation/WideText.h"
#include "message/CommandTables.h"
#include "store/StoreTestSupport.h"
#include "support/LogsysdHarness.h"
#include "tools/client/HostClient.h"
#include "tools/client/SessionFile.h"
#include "tools/inspect/StoreInspector.h"

namespace {

// No rotation by count, no upload: only the crash rotates the database.
const char kConfig[] =
    "{\"Log\": 1, \"MaxCommandCout\": 100000, \"Interval\": 999999999, \"LogKeepTime\": 0}";

struct Expected {
  // (process, command) -> command records, per side of the crash.
  std::map<std::pair<int, std::string>, int> mapBefore, mapAfter;
  int nOpsBefore = 0, nOpsAfter = 0;  // Operations rows (MsgType 3 and 5)
  int nUsersBefore = 0;
  std::string strCrashDrawing, strCrashDump;
};

Expected FromSession(const std::vector<SessionLine>& vecLines) {
  Expected e;
  bool bAfter = false;
  for (const SessionLine& l : vecLines) {
    if (l.nMsgType == 0) continue;
    rapidjson::Document doc;
    doc.Parse(l.strBody.c_str() + 8);  // after "74;2025;"
    const int nPid = std::atoi(doc["MsgApp"].GetString());
    const rapidjson::Value& data = doc["MsgData"];
    switch (l.nMsgType) {
      case 2: e.nUsersBefore += !bAfter; break;
      case 3:
        ++(bAfter ? e.mapAfter : e.mapBefore)[{nPid, data["CommandName"].GetString()}];
        ++(bAfter ? e.nOpsAfter : e.nOpsBefore);
        break;
      case 5: ++(bAfter ? e.nOpsAfter : e.nOpsBefore); break;
      case 4:
        e.strCrashDrawing = data["DwgFileName"].GetString();
        e.strCrashDump = data["DumpFileName"].GetString();
        bAfter = true;
        break;
    }
  }
  return e;
}

InspectReport InspectFile(const std::string& strPath) {
  CStoreValueCodec codec;
  CStoreInspector inspector(codec);
  InspectReport r;
  std::string strError;
  EXPECT_TRUE(inspector.Inspect(strPath, r, strError)) << strError;
  return r;
}

// The Reports rows of one file match the command records the session sent.
void ExpectUsage(const InspectReport& r, const std::map<std::pair<int, std::string>, int>& mapSent) {
  std::map<int, int> mapTotal;
  for (const auto& [key, n] : mapSent) mapTotal[key.first] += n;
  size_t nKnown = 0;
  for (const auto& [key, n] : mapSent) {
    if (!IsKnownCommand(WideText::FromUtf8(key.second))) continue;
    ++nKnown;
    SCOPED_TRACE(std::to_string(key.first) + " " + key.second);
    const CommandUse* pUse = nullptr;
    for (const ProcessUsage& u : r.vecUsage) {
      if (u.nProcessId != key.first) continue;
      EXPECT_EQ("reports", u.strSource);
      for (const CommandUse& c : u.vecCommands) {
        if (c.strName == key.second) pUse = &c;
      }
    }
    ASSERT_NE(nullptr, pUse);
    EXPECT_EQ(n, pUse->nCount);
    EXPECT_NEAR(100.0 * n / mapTotal[key.first], pUse->dblShare, 1e-3);
  }
  size_t nRows = 0;
  for (const ProcessUsage& u : r.vecUsage) nRows += u.vecCommands.size();
  EXPECT_EQ(nKnown, nRows) << "one row per known command, none for the office's own";
}

}  // namespace

// The service in a layout of its own, in a network namespace of the suite's own.
class SendReplayServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }

  LogsysdLayout m_layout{kConfig};
  ChildProcess m_service{m_layout.Binary(), {"KxCAD;2025;0;KxCAD"}, m_layout.Environment()};
};

TEST_F(SendReplayServiceTest, SampleSessionLeadsToTheExpectedRows) {
  ChildProcess& service = m_service;
  ASSERT_TRUE(WaitUntilServing(service)) << service.Out() << service.Err();
  const std::string strDb = PrintedDbFolder(service.Out());
  ASSERT_FALSE(strDb.empty()) << service.Out();

  std::vector<SessionLine> vecLines;
  std::string strError;
  const std::string strSession = LOGSYS_SOURCE_DIR "/examples/session.jsonl";
  ASSERT_TRUE(LoadSessionFile(strSession, vecLines, strError)) << strError;
  const Expected e = FromSession(vecLines);

  // The real program, as the demo runs it; its exit status says whether all went out.
  ChildProcess send(LOGSYS_SEND_BIN, {"replay", strSession, "--quiet"}, m_layout.Environment());
  ASSERT_TRUE(send.IsRunning());
  const int nSendExit = send.WaitExit(std::chrono::seconds(120));
  ASSERT_NE(-1, nSendExit) << "logsys-send did not end in time";
  ASSERT_FALSE(send.KilledBySignal()) << nSendExit;
  EXPECT_EQ(0, nSendExit) << send.Out() << send.Err();

  // The session's last line is the only application's exit: the service ends by itself.
  ASSERT_NE(-1, service.WaitExit(std::chrono::seconds(60))) << service.Out();

  // Before the crash: both applications, their users, the crash, their statistics.
  const InspectReport before = InspectFile(strDb + "/LogsBakdb.db");
  EXPECT_EQ(0, before.nValuesUndecodable);
  EXPECT_EQ(e.nOpsBefore, before.mapRowCounts.at("Operations"));
  EXPECT_EQ(e.nUsersBefore, before.mapRowCounts.at("Users"));
  ASSERT_EQ(2u, before.vecRuns.size());
  EXPECT_EQ(4711, before.vecRuns[0].nProcessId);
  EXPECT_EQ(5120, before.vecRuns[1].nProcessId);
  EXPECT_EQ("KxCAD", before.vecRuns[0].strProductName);
  EXPECT_EQ("Léa Moreau", before.vecUsers.at(0).strUserName);
  ASSERT_EQ(1u, before.vecCrashes.size());
  const CrashRow& crash = before.vecCrashes[0];
  EXPECT_EQ(5120, crash.nProcessId);
  EXPECT_EQ(e.strCrashDrawing, crash.strDrawing);
  EXPECT_EQ(e.strCrashDump, crash.strDumpFile);
  EXPECT_EQ("HATCH", crash.strLastCmd);
  EXPECT_EQ(0u, crash.strLastOps.find("PROPERTIES-HATCH")) << crash.strLastOps;
  ExpectUsage(before, e.mapBefore);

  // After the crash: the afternoon of 4711 and its exit in the fresh database.
  const InspectReport after = InspectFile(strDb + "/Logsdb.db");
  EXPECT_EQ(0, after.nValuesUndecodable);
  EXPECT_EQ(e.nOpsAfter, after.mapRowCounts.at("Operations"));
  EXPECT_EQ(0, after.mapRowCounts.at("Fault"));
  bool bEnd = false;
  for (const RunPeriodRow& run : after.vecRuns) bEnd |= run.nProcessId == 4711 && !run.strEndTime.empty();
  EXPECT_TRUE(bEnd) << "the exit announcement wrote the run end of 4711";
  ExpectUsage(after, e.mapAfter);
}

TEST_F(SendReplayServiceTest, ClientGetsBothAcknowledgementsFromTheService) {
  ChildProcess& service = m_service;
  ASSERT_TRUE(WaitUntilServing(service)) << service.Out() << service.Err();
  CHostClient client;
  const std::string kBodies[] = {"2027;0", "2028;0", "", "74;2025;{\"MsgType\":2,\"MsgApp\":\"9\"}",
                                 std::string(200000, ' ')};
  for (const std::string& strBody : kBodies) {
    SCOPED_TRACE(strBody.substr(0, 40));
    SendResult r = client.Send(strBody);
    EXPECT_TRUE(r.Ok()) << r.strMessage;
  }
  EXPECT_EQ(1, client.ConnectCount());
  // The last exit stops the service; its second "ACK" may or may not get out first.
  SendResult r = client.Send("2026;9");
  EXPECT_TRUE(r.Ok() || r.status == SendStatus::kClosedAfterBody) << r.strMessage;
  EXPECT_NE(-1, service.WaitExit(std::chrono::seconds(30))) << service.Out();
  // Now nobody listens: the refusal is named.
  CHostClient late;
  EXPECT_EQ(SendStatus::kRefused, late.Send("2027;0").status);
}
