// The service killed with SIGKILL at random moments of a message stream, then started again
// on the same database: the file stays sound, what it holds of each run is the first
// messages of that run in order (the next start adds what the journal kept), each start
// opens a new run period, and in the end every acknowledged message is stored once.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fault/FaultSupport.h"
#include "tools/client/HostClient.h"

namespace {

constexpr int kRounds = 20;
constexpr int kMaxMessagesPerRound = 150;
const char kArgs[] = "fault;kill;0;kill";

// The seed is printed so that a failing sequence can be replayed (LOGSYS_FAULT_SEED).
unsigned ChooseSeed() {
  if (const char* sz = std::getenv("LOGSYS_FAULT_SEED"))
    return static_cast<unsigned>(std::atoll(sz));
  return std::random_device{}();
}

class KillRestartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }
};

TEST_F(KillRestartTest, EachKillKeepsAnOrderedPrefixAndTheNextStartMovesTheRunPeriodOn) {
  const unsigned nSeed = ChooseSeed();
  RecordProperty("seed", std::to_string(nSeed));
  SCOPED_TRACE("LOGSYS_FAULT_SEED=" + std::to_string(nSeed));
  std::mt19937 random(nSeed);

  // A limit above everything sent: no rotation, one file for the whole test.
  LogsysdLayout layout(R"({"Log": 0, "Debug": 0, "MaxCommandCout": 100000})");
  const std::string strDb = layout.DataDir() + "/fault/kill/Logs/Logsdb.db";
  long long nPrevRunPeriod = 0;
  size_t nStoredTotal = 0;
  std::vector<int> vecSent;  // acknowledged texts of each round

  for (int nRound = 0; nRound < kRounds; ++nRound) {
    SCOPED_TRACE("round " + std::to_string(nRound));
    const std::string strTag = "r" + std::to_string(nRound);
    const int nToSend = std::uniform_int_distribution<int>(0, kMaxMessagesPerRound)(random);
    const bool blnCutFrame = std::uniform_int_distribution<int>(0, 1)(random) == 1;
    {
      ChildProcess service(layout.Binary(), {kArgs}, layout.Environment());
      ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
      CHostClient client;
      ASSERT_TRUE(client.Send(fault::RunStart()).Ok());
      for (int i = 0; i < nToSend; ++i) {
        const SendResult result = client.Send(fault::NumberedCommand(strTag, i));
        ASSERT_TRUE(result.Ok()) << result.strMessage;
      }
      if (blnCutFrame) {
        // The kill lands while a frame is half sent: its first half must leave no trace.
        FramingClient raw;
        const std::string strBody = fault::NumberedCommand(strTag, nToSend);
        ASSERT_TRUE(raw.SendBytes(FramingClient::Header(static_cast<uint32_t>(strBody.size()))));
        ASSERT_EQ("ACK", raw.Receive(3));
        ASSERT_TRUE(raw.SendBytes(strBody.substr(0, strBody.size() / 2)));
        service.Signal(SIGKILL);
      } else {
        service.Signal(SIGKILL);
      }
      EXPECT_EQ(128 + SIGKILL, service.WaitExit());
    }

    // The service is gone: the file must be sound as the kill left it.
    fault::ReadOnlyDb db(strDb);
    ASSERT_TRUE(db.IsOpen());
    EXPECT_EQ("ok", db.Scalar("PRAGMA integrity_check"));
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(db.Query("SELECT RunPeriodId, MsgValue FROM Operations ORDER BY id", rows));
    // Every run's rows are a prefix of what it sent, in order, each once: what this start
    // stored itself, then what the next start replayed from the journal.
    std::map<std::string, int> mapNext;
    for (const auto& row : rows) {
      const std::string strStem = fault::StoredFileTag(row[1]);
      ASSERT_FALSE(strStem.empty()) << "a stored value does not decode: " << row[1];
      const size_t nDash = strStem.find('-');
      ASSERT_NE(std::string::npos, nDash) << strStem;
      const std::string strRun = strStem.substr(0, nDash);
      EXPECT_EQ(std::to_string(mapNext[strRun]), strStem.substr(nDash + 1))
          << "gap, duplicate or disorder in run " << strRun;
      ++mapNext[strRun];
      if (strRun == strTag) {
        EXPECT_EQ(std::to_string(nPrevRunPeriod + 1), row[0]) << "rows of this start";
      }
    }
    const size_t nOfRound = static_cast<size_t>(mapNext[strTag]);
    EXPECT_LE(nOfRound, static_cast<size_t>(nToSend)) << "the half-sent frame must not be stored";
    vecSent.push_back(nToSend);
    nStoredTotal = rows.size();
    // The run start was queued before the commands: stored commands mean a stored run start,
    // and it carries the next run period.
    const long long nMax = std::atoll(db.Scalar("SELECT MAX(RunPeriodId) FROM RunPeriod").c_str());
    if (nOfRound > 0) {
      EXPECT_EQ(nPrevRunPeriod + 1, nMax);
    } else {
      EXPECT_TRUE(nMax == nPrevRunPeriod || nMax == nPrevRunPeriod + 1) << nMax;
    }
    nPrevRunPeriod = nMax;
  }
  // One more start stores what the last kill left in the journal: every acknowledged text
  // of every run is stored, once.
  {
    ChildProcess service(layout.Binary(), {kArgs}, layout.Environment());
    ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
    service.Signal(SIGTERM);
    EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
  }
  fault::ReadOnlyDb db(strDb);
  ASSERT_TRUE(db.IsOpen());
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(db.Query("SELECT MsgValue FROM Operations ORDER BY id", rows));
  std::map<std::string, int> mapCount;
  for (const auto& row : rows) {
    const std::string strStem = fault::StoredFileTag(row[0]);
    ++mapCount[strStem.substr(0, strStem.find('-'))];
  }
  for (size_t i = 0; i < vecSent.size(); ++i) {
    EXPECT_EQ(vecSent[i], mapCount["r" + std::to_string(i)]) << "run " << i;
  }
  // Sanity of the whole run: the service did store between kills.
  EXPECT_GT(nStoredTotal, 0u);
}

}  // namespace
