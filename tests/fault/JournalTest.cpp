// The intake journal through the real logsysd: a stop that another application's crash
// starts loses nothing acknowledged, nothing lies in the clear after a kill, a restart
// counts the runs it carries over, a repeated crash record does not rotate again, and a
// folder moved away mid-stream stores each text once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fault/FaultSupport.h"
#include "tools/client/HostClient.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Command(const std::string& strApp, const std::string& strTag, int n) {
  CommandFields command;
  command.strName = "LINE";
  command.strFileName = strTag + "-" + std::to_string(n) + ".dwg";
  return TelemetryControlText(BuildCommand(strApp, command));
}

std::string RunStartOf(const std::string& strApp) {
  ProductFields product;
  product.strProductName = "Kx";
  return TelemetryControlText(BuildRunStart(strApp, product));
}

class JournalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }
};

// One host streams (it never announced a run, so it is not counted) while another
// application, the only one counted, crashes: the crash ends the service, and every text
// acknowledged before the end is stored, now or by the next start.
TEST_F(JournalTest, AStopThatACrashStartsLosesNothingAcknowledged) {
  for (int nRound = 0; nRound < 3; ++nRound) {
    SCOPED_TRACE("round " + std::to_string(nRound));
    LogsysdLayout layout(R"({"Log": 0, "Debug": 0, "MaxCommandCout": 1000000})");
    const char kArgs[] = "fault;jstop;0;jstop";
    const std::string strFolder = layout.DataDir() + "/fault/jstop/Logs";
    std::atomic<int> nAcked{0};
    {
      ChildProcess service(layout.Binary(), {kArgs}, layout.Environment());
      ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
      std::thread streamer([&] {
        CHostClient client;
        for (int i = 0; i < 100000; ++i) {
          if (!client.Send(Command("61", "s", i)).Ok()) return;
          nAcked = i + 1;
        }
      });
      ASSERT_TRUE(fault::WaitUntil([&] { return nAcked.load() >= 50; }));
      CHostClient crasher;
      ASSERT_TRUE(crasher.Send(RunStartOf("62")).Ok());
      crasher.Send(TelemetryControlText(BuildCrash("62", "plan.dwg", "")));
      EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
      streamer.join();
    }
    fault::RestartAndStop(layout, kArgs);
    const std::map<std::string, int> mapTags = fault::TagCountsInFolder(strFolder);
    const int nRoundAcked = nAcked.load();
    for (int i = 0; i < nRoundAcked; ++i) {
      const auto it = mapTags.find("s-" + std::to_string(i));
      ASSERT_TRUE(it != mapTags.end()) << "acknowledged text " << i << " of " << nRoundAcked;
      ASSERT_EQ(1, it->second) << "text " << i << " stored twice";
    }
  }
}

// After a kill, no file of the folder holds a telemetry value in the clear (the journal is
// encrypted like the database).
TEST_F(JournalTest, NothingLiesInTheClearAfterAKill) {
  LogsysdLayout layout(R"({"Log": 0, "Debug": 0})");
  const std::string strFolder = layout.DataDir() + "/fault/jclear/Logs";
  ChildProcess service(layout.Binary(), {"fault;jclear;0;jclear"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  CHostClient client;
  ASSERT_TRUE(client.Send(RunStartOf("47")).Ok());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(client.Send(Command("47", "secretdrawing", i)).Ok());
  service.Signal(SIGKILL);
  EXPECT_EQ(128 + SIGKILL, service.WaitExit());
  int nFiles = 0;
  for (const auto& entry : fs::directory_iterator(strFolder)) {
    if (!entry.is_regular_file()) continue;
    ++nFiles;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string strData((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string::npos, strData.find("secretdrawing")) << entry.path();
    EXPECT_EQ(std::string::npos, strData.find("LINE")) << entry.path();
  }
  EXPECT_GT(nFiles, 0);
}

// A run the restart carries over counts: another application's crash then is not the last
// one, and the service goes on until the carried run exits.
TEST_F(JournalTest, RunsARestartCarriesOverCountUntilTheyExit) {
  LogsysdLayout layout(R"({"Log": 0, "Debug": 0})");
  const char kArgs[] = "fault;jcount;0;jcount";
  const std::string strFolder = layout.DataDir() + "/fault/jcount/Logs";
  {
    ChildProcess service(layout.Binary(), {kArgs}, layout.Environment());
    ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
    CHostClient client;
    ASSERT_TRUE(client.Send(RunStartOf("71")).Ok());
    ASSERT_TRUE(client.Send(Command("71", "a", 0)).Ok());
    service.Signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, service.WaitExit());
  }
  ChildProcess service(layout.Binary(), {kArgs}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  CHostClient carried;  // application 71 goes on without announcing its run again
  CHostClient other;
  ASSERT_TRUE(other.Send(RunStartOf("72")).Ok());
  ASSERT_TRUE(other.Send(TelemetryControlText(BuildCrash("72", "plan.dwg", ""))).Ok());
  for (int i = 1; i < 30; ++i) {
    ASSERT_TRUE(carried.Send(Command("71", "a", i)).Ok()) << "the service ended at text " << i;
  }
  const SendResult exitResult = carried.Send(ExitControlText("71"));
  EXPECT_TRUE(exitResult.Ok() || exitResult.status == SendStatus::kClosedAfterBody);
  EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
  const std::map<std::string, int> mapTags = fault::TagCountsInFolder(strFolder);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(1, mapTags.count("a-" + std::to_string(i))) << i;
}

// A process crashes once a run: its repeated crash records are stored without another
// rotation each, and another host is served meanwhile.
TEST_F(JournalTest, ARepeatedCrashRecordDoesNotRotateAgain) {
  LogsysdLayout layout(R"({"Log": 0, "Debug": 0})");
  const std::string strFolder = layout.DataDir() + "/fault/jcrash/Logs";
  ChildProcess service(layout.Binary(), {"fault;jcrash;0;jcrash"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  CHostClient keeper;  // keeps the service alive: the crashing one is not the last
  ASSERT_TRUE(keeper.Send(RunStartOf("81")).Ok());
  FramingClient crasher;
  ASSERT_TRUE(crasher.SendMessage(RunStartOf("82")));
  std::string strBurst;
  const std::string strCrash = TelemetryControlText(BuildCrash("82", "plan.dwg", ""));
  for (int i = 0; i < 300; ++i) strBurst += FramingClient::Header(strCrash.size()) + strCrash;
  ASSERT_TRUE(crasher.SendBytes(strBurst));
  ASSERT_TRUE(keeper.Send(Command("81", "k", 0)).Ok()) << "the other host was not served";
  EXPECT_EQ(std::string(600 * 3, 'A').size(), crasher.Receive(600 * 3).size());
  const SendResult exitResult = keeper.Send(ExitControlText("81"));
  EXPECT_TRUE(exitResult.Ok() || exitResult.status == SendStatus::kClosedAfterBody);
  EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
  int nRotated = 0;
  int nFaults = 0;
  for (const auto& entry : fs::directory_iterator(strFolder)) {
    const std::string strName = entry.path().filename().string();
    if (strName.rfind("LogsBakdb", 0) == 0 && entry.path().extension() == ".db") ++nRotated;
    if (entry.path().extension() != ".db") continue;
    fault::ReadOnlyDb db(entry.path().string());
    nFaults += std::atoi(db.Scalar("SELECT COUNT(*) FROM Fault").c_str());
  }
  EXPECT_EQ(1, nRotated) << "one rotation for the first crash of the run only";
  EXPECT_EQ(300, nFaults) << "every crash record is stored";
}

// The folder moved away while texts stream: each acknowledged text is stored once, in the
// moved folder or in the one made again under the name.
TEST_F(JournalTest, AFolderMovedMidStreamStoresEachTextOnce) {
  LogsysdLayout layout(R"({"Log": 0, "Debug": 0})");
  const std::string strFolder = layout.DataDir() + "/fault/jmove/Logs";
  const std::string strMoved = layout.DataDir() + "/fault/jmove/Moved";
  ChildProcess service(layout.Binary(), {"fault;jmove;0;jmove"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  CHostClient client;
  ASSERT_TRUE(client.Send(RunStartOf("47")).Ok());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.Send(Command("47", "m", i)).Ok());
  fs::rename(strFolder, strMoved);
  for (int i = 50; i < 100; ++i) ASSERT_TRUE(client.Send(Command("47", "m", i)).Ok());
  const SendResult exitResult = client.Send(ExitControlText("47"));
  EXPECT_TRUE(exitResult.Ok() || exitResult.status == SendStatus::kClosedAfterBody);
  EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
  std::map<std::string, int> mapTags = fault::TagCountsInFolder(strFolder);
  for (const auto& entry : fault::TagCountsInFolder(strMoved)) mapTags[entry.first] += entry.second;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(1, mapTags["m-" + std::to_string(i)]) << "text " << i;
  }
}

// A pipelined backlog larger than the worker's queue: the intake stops reading at the
// queue's bound and reads on once the worker made room, to the last text, without another
// host or a timer having to wake it.
TEST_F(JournalTest, ABacklogPastTheQueuesBoundIsReadToTheEnd) {
  LogsysdLayout layout(R"({"Log": 0, "Debug": 0, "MaxCommandCout": 1000000})");
  const std::string strFolder = layout.DataDir() + "/fault/jback/Logs";
  ChildProcess service(layout.Binary(), {"fault;jback;0;jback"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  // About 100 MB of queued texts as the worker holds them: twice its bound.
  constexpr int kTexts = 120000;
  const std::string strPad(100, 'p');
  std::string strStream;
  for (int i = 0; i < kTexts; ++i) {
    CommandFields command;
    command.strName = "LINE";
    command.strFileName = strPad + "-" + std::to_string(i) + ".dwg";
    const std::string strBody = TelemetryControlText(BuildCommand("47", command));
    strStream += FramingClient::Header(static_cast<uint32_t>(strBody.size())) + strBody;
  }
  FramingClient peer(6868, 60, 60);
  ASSERT_TRUE(peer.IsConnected());
  // Read the "ACK"s while sending, so only the service's own bounds hold the stream back.
  std::atomic<size_t> nAckBytes{0};
  std::thread reader([&] {
    char sz[65536];
    while (nAckBytes.load() < static_cast<size_t>(kTexts) * 6) {
      const ssize_t n = ::recv(peer.Fd(), sz, sizeof(sz), 0);
      if (n <= 0) return;
      nAckBytes += static_cast<size_t>(n);
    }
  });
  EXPECT_TRUE(peer.SendBytes(strStream));
  reader.join();
  EXPECT_EQ(static_cast<size_t>(kTexts) * 6, nAckBytes.load()) << "the stream stalled";
  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.WaitExit(120s)) << service.Out() << service.Err();
  fault::ReadOnlyDb db(strFolder + "/Logsdb.db");
  EXPECT_EQ(std::to_string(kTexts), db.Scalar("SELECT COUNT(*) FROM Operations"));
}

}  // namespace
