// The store inside the real logsysd: one process's whole road into the expected rows, a kill
// in the middle of a stream, two applications that exit one after the other, and the exit
// announced after the last application crashed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cipher/StoreValueCodec.h"
#include "cipher/TextCipher.h"
#include "message/MsgDecoder.h"
#include "store/StoreTestSupport.h"
#include "support/LogsysdHarness.h"

using namespace storetest;

namespace {

const char kArgs[] = "root;prod;0;tag";

std::string Telemetry(const std::string& strJson) { return "74;2025;" + strJson; }

std::string Decrypt(const std::string& strValue) {
  return WideText(DecryptText(WideText::FromUtf8(strValue).str(), kDefaultStoreKeyWide))
      .ToUtf8String();
}

class StoreServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }

  explicit StoreServiceTest(const std::string& strConfig = "{\"Log\": 1, \"Debug\": 0}")
      : m_layout(strConfig) {}

  std::unique_ptr<ChildProcess> StartReady() {
    auto pProcess = std::make_unique<ChildProcess>(
        m_layout.Binary(), std::vector<std::string>{kArgs}, m_layout.Environment());
    EXPECT_TRUE(pProcess->WaitForOutput("begin KxEventServer start.")) << pProcess->Out();
    return pProcess;
  }
  std::string Folder() const { return m_layout.DataDir() + "/root/prod/Logs"; }
  std::string Db(const std::string& strName) const { return Folder() + "/" + strName; }
  // Decrypted MsgValue of every row of a table, in id order.
  std::vector<std::string> Texts(const std::string& strDb, const std::string& strTable) {
    std::vector<std::string> vec;
    for (const auto& row : ReadRows(strDb, "select MsgValue from " + strTable + " order by id"))
      vec.push_back(Decrypt(row[0]));
    return vec;
  }

  LogsysdLayout m_layout;
};

const std::string kRunStart =
    "{\"MsgType\":1,\"MsgApp\":\"47\",\"MsgData\":{\"ProductName\":\"Kx\",\"ProductVer\":\"2.1\"}}";
const std::string kUser = "{\"MsgType\":2,\"MsgApp\":\"47\",\"MsgData\":{\"UserName\":\"O'Brien\"}}";
const std::string kLine = "{\"MsgType\":3,\"MsgApp\":\"47\",\"MsgData\":{\"CommandName\":\"LINE\"}}";
const std::string kOffsetBegin =
    "{\"MsgType\":5,\"MsgApp\":\"47\",\"CmdName\":\"OFFSET\",\"MsgData\":{\"CommandName\":"
    "{\"MsgType\":\"commandBegin\"}}}";
const std::string kMove = "{\"MsgType\":5,\"MsgApp\":\"47\",\"MsgData\":{\"CommandName\":\"MOVE\"}}";
const std::string kCrash =
    "{\"MsgType\":4,\"MsgApp\":\"47\",\"MsgData\":{\"DwgFileName\":\"a.dwg\",\"DumpFileName\":"
    "\"a.dmp\"}}";

}  // namespace

// Run start, user, command, a command begin, an operation, a crash of the only application,
// then its exit announcement: the crash rotates the file and shuts the service down on the
// worker; the later exit, when the loop still reads it, returns at once.
TEST_F(StoreServiceTest, FullRoadOfOneProcessEndingInACrash) {
  auto pService = StartReady();
  {
    FramingClient client;
    ASSERT_TRUE(client.IsConnected());
    for (const std::string& strJson : {kRunStart, kUser, kLine, kOffsetBegin, kMove, kCrash})
      ASSERT_TRUE(client.SendMessage(Telemetry(strJson)));
    // The crash was the only application's, so the service is already ending: the exit is
    // either answered (read before the loop stopped) or met by the close, never left hanging.
    if (!client.SendMessage("2026;47")) {
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
  ASSERT_EQ(0, pService->WaitExit()) << pService->Out() << pService->Err();
  // Every file was closed cleanly: no "-wal" is left beside either (checked before any
  // reader of ours opens them).
  EXPECT_FALSE(Exists(Db("Logsdb.db-wal")));
  EXPECT_FALSE(Exists(Db("LogsBakdb.db-wal")));

  const std::string strOld = Db("LogsBakdb.db");
  ASSERT_TRUE(Exists(strOld));
  EXPECT_EQ("ok\n", CommandOutput("sqlite3 '" + strOld + "' 'pragma integrity_check'"));
  EXPECT_EQ(std::vector<std::string>{kRunStart}, Texts(strOld, "RunPeriod"));
  EXPECT_EQ(std::vector<std::string>{kUser}, Texts(strOld, "Users"));
  EXPECT_EQ((std::vector<std::string>{kLine, kOffsetBegin, kMove}), Texts(strOld, "Operations"));
  EXPECT_EQ((Rows{{"1", "47", "0"}, {"1", "47", "2"}, {"1", "47", "1"}}),
            ReadRows(strOld, "select RunPeriodId, ProcessId, CommandFlg from Operations order by id"));
  std::vector<std::string> vecFaults = Texts(strOld, "Fault");
  ASSERT_EQ(1u, vecFaults.size());
  EXPECT_EQ("{\"BreakDownLastCmd\":\"OFFSET\",\"BreakDownLastOps\":\"MOVE-OFFSET\",\"DumpFileName\":"
            "\"a.dmp\",\"DwgFileName\":\"a.dwg\",\"NoBreakDownTime\":1.000000000000000}",
            GetMsgDataText(WideText::FromUtf8(vecFaults[0])).ToUtf8String());
  EXPECT_EQ((std::vector<std::string>{
                "{\"MsgData\":{\"CommandName\":\"LINE\",\"UseCount\":1,\"UseRate\":100,"
                "\"NoBreakDownTime\":1}}"}),
            Texts(strOld, "Reports"));
  // The fresh file carries the run on: the remembered run start and nothing else.
  EXPECT_EQ(std::vector<std::string>{kRunStart}, Texts(Db("Logsdb.db"), "RunPeriod"));
  EXPECT_TRUE(Texts(Db("Logsdb.db"), "Operations").empty());
}

// The first of two applications leaves: the service keeps serving (it still answers) and
// the second exit ends it; both run ends are stored before the close.
TEST_F(StoreServiceTest, TwoRunStartsThenTwoExits) {
  auto pService = StartReady();
  FramingClient client;
  ASSERT_TRUE(client.IsConnected());
  const std::string strStart48 =
      "{\"MsgType\":1,\"MsgApp\":\"48\",\"MsgData\":{\"ProductName\":\"Kx\"}}";
  // Back to back: the first exit must see both run starts counted.
  ASSERT_TRUE(client.SendMessage(Telemetry(kRunStart)));
  ASSERT_TRUE(client.SendMessage(Telemetry(strStart48)));
  ASSERT_TRUE(client.SendMessage("2026;47"));
  ASSERT_TRUE(client.SendMessage(Telemetry(kLine)));  // still served
  ASSERT_TRUE(client.SendMessage("2026;48"));
  EXPECT_EQ(0, pService->WaitExit());
  EXPECT_EQ((Rows{{"47", "1"}, {"48", "1"}, {"47", "0"}, {"48", "0"}}),
            ReadRows(Db("Logsdb.db"), "select ProcessId, StartEndFlg from RunPeriod order by id"));
  EXPECT_EQ(std::vector<std::string>{kLine}, Texts(Db("Logsdb.db"), "Operations"));
}

// A kill in the middle of a stream, then a new start on the same file: the file is sound,
// the first run holds exactly the first k commands, and the next run gets the next period.
TEST_F(StoreServiceTest, KillMidStreamThenRestart) {
  const int nSent = 1500;
  {
    auto pService = StartReady();
    FramingClient client;
    ASSERT_TRUE(client.IsConnected());
    ASSERT_TRUE(client.SendMessage(Telemetry(kRunStart)));
    for (int i = 0; i < nSent; ++i) {
      ASSERT_TRUE(client.SendMessage(Telemetry(
          "{\"MsgType\":3,\"MsgApp\":\"47\",\"MsgData\":{\"CommandName\":\"LINE\",\"FileName\":\"" +
          std::to_string(i) + "\"}}")));
    }
    pService->Signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, pService->WaitExit());
  }
  EXPECT_EQ("ok\n", CommandOutput("sqlite3 '" + Db("Logsdb.db") + "' 'pragma integrity_check'"));
  std::vector<std::string> vecStored = Texts(Db("Logsdb.db"), "Operations");
  ASSERT_LE(vecStored.size(), static_cast<size_t>(nSent));
  for (size_t i = 0; i < vecStored.size(); ++i) {
    ElementPtr pData;
    ASSERT_TRUE(GetMsgDataObject(WideText::FromUtf8(vecStored[i]), pData)) << vecStored[i];
    EXPECT_EQ("{\"CommandName\":\"LINE\",\"FileName\":\"" + std::to_string(i) + "\"}",
              GetMsgDataText(WideText::FromUtf8(vecStored[i])).ToUtf8String());
  }
  // A worker that lags behind the loop (a slow build, a busy machine) keeps every text in
  // one open group while more are queued, so the kill may have taken the run start too.
  const Rows killed =
      ReadRows(Db("Logsdb.db"), "select RunPeriodId, StartEndFlg from RunPeriod order by id");
  ASSERT_TRUE(killed.empty() || killed == (Rows{{"1", "1"}})) << killed.size();
  if (killed.empty()) {
    EXPECT_TRUE(vecStored.empty()) << "commands stored without their run";
  }
  {
    auto pService = StartReady();
    FramingClient client;
    ASSERT_TRUE(client.SendMessage(Telemetry(kRunStart)));
    ASSERT_TRUE(client.SendMessage("2026;47"));
    EXPECT_EQ(0, pService->WaitExit());
  }
  Rows expected = killed;
  const std::string strNext = killed.empty() ? "1" : "2";  // the period after the stored one
  // Every text was acknowledged: the restart stores what the kill left in the journal first,
  // in the new period, behind its run start (carried, or replayed itself).
  if (vecStored.size() < static_cast<size_t>(nSent)) expected.push_back({strNext, "1"});
  expected.push_back({strNext, "1"});
  expected.push_back({strNext, "0"});
  EXPECT_EQ(expected,
            ReadRows(Db("Logsdb.db"), "select RunPeriodId, StartEndFlg from RunPeriod order by id"));
  vecStored = Texts(Db("Logsdb.db"), "Operations");
  ASSERT_EQ(static_cast<size_t>(nSent), vecStored.size());
  for (size_t i = 0; i < vecStored.size(); ++i) {
    EXPECT_EQ("{\"CommandName\":\"LINE\",\"FileName\":\"" + std::to_string(i) + "\"}",
              GetMsgDataText(WideText::FromUtf8(vecStored[i])).ToUtf8String());
  }
}
