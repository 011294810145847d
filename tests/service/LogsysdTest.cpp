// The real logsysd binary in a temporary installation: start-up texts, the framing over
// loopback, the last exit, signals, a second instance, a headless start with its output
// going to a pipe.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/TestSupport.h"
#include "support/FileHelpers.h"
#include "support/LogsysdHarness.h"

namespace {

using testsupport::ReadFile;

const char kArgs[] = "root;prod;0;tag";
const char kCommand47[] =
    "74;2025;{\"MsgType\": 3, \"MsgApp\": \"47\", \"MsgData\": {\"CommandName\": \"LINE\"}}";

class LogsysdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Our own loopback where the system allows it: the fixed port then cannot meet
    // another logsysd on this machine.
    IsolateNetwork();
  }

  explicit LogsysdTest(const std::string& strConfig = "{\"Log\": 1, \"Debug\": 1}")
      : m_layout(strConfig) {}

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& vecArgs = {kArgs}) {
    return std::make_unique<ChildProcess>(m_layout.Binary(), vecArgs, m_layout.Environment());
  }
  std::unique_ptr<ChildProcess> StartReady() {
    auto pProcess = Start();
    EXPECT_TRUE(pProcess->WaitForOutput("begin KxEventServer start.")) << pProcess->Out();
    return pProcess;
  }
  std::string DbPath() const { return m_layout.DataDir() + "/root/prod/Logs/Logsdb.db"; }
  std::string CountRows(const std::string& strWhere) const {
    return SqliteQuery(DbPath(), "SELECT COUNT(*) FROM " + strWhere + ";");
  }
  // Ends the service through the last application's exit; its exit status.
  int ExitService(ChildProcess& process) {
    FramingClient client;
    EXPECT_TRUE(client.SendMessage("2026;47"));
    return process.WaitExit();
  }

  LogsysdLayout m_layout;
};

TEST_F(LogsysdTest, NoArgumentPrintsParamErrorAndExitsZero) {
  auto pProcess = Start({});
  EXPECT_EQ(0, pProcess->WaitExit());
  EXPECT_NE(std::string::npos, pProcess->Out().find("param error.")) << pProcess->Out();
  EXPECT_EQ(std::string::npos, pProcess->Out().find("param is good."));
  EXPECT_EQ(std::string::npos, pProcess->Out().find("init success."));
}

// Started as a supervisor would: no display variables at all and the output to a pipe.
// Every start-up text has to arrive while the service runs (not at exit), and the last
// exit ends it with status 0 after storing its run-end record and the two times.
// Every path below a folder, sorted.
std::vector<std::string> TreeOf(const std::string& strRoot) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::recursive_directory_iterator(strRoot))
    v.push_back(e.path().string());
  std::sort(v.begin(), v.end());
  return v;
}

// --help and --version alone are answered and nothing else happens: the process ends by
// itself with status 0, no folder or settings file appears below HOME and the XDG
// folders, and the port was never taken (nothing listens, and a service would not end).
TEST_F(LogsysdTest, HelpAndVersionLeaveNoTrace) {
  struct Case {
    const char* szArg;
    std::vector<const char*> vecExpected;
  };
  const Case cases[] = {
      {"--help",
       {"root;product;upload;tag[;sub1[;sub2]]",
        "Resources/plugins/KxExperience.bundle/contents/"
        "modules/VoLogSys.cfg",
        "README", "XDG_DATA_HOME"}},
      {"--version", {"logsysd 1."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szArg);
    const std::vector<std::string> vecBefore = TreeOf(m_layout.Root());
    auto pProcess = Start({c.szArg});
    EXPECT_EQ(0, pProcess->WaitExit(std::chrono::seconds(10))) << pProcess->Out();
    for (const char* sz : c.vecExpected)
      EXPECT_NE(std::string::npos, pProcess->Out().find(sz)) << pProcess->Out();
    EXPECT_EQ(std::string::npos, pProcess->Out().find("param")) << "taken as an argument string";
    EXPECT_EQ(vecBefore, TreeOf(m_layout.Root()));
    EXPECT_FALSE(std::filesystem::exists(m_layout.SettingsFile()));
    FramingClient probe;
    EXPECT_FALSE(probe.SendMessage("2027;0")) << "something listens on the port";
  }
}

// A mistaken option is refused as such: usage on standard error, status 2, and nothing of
// a service happens (no folder or settings file below HOME and the XDG folders, no port).
// A one-field argument string is still an argument string.
TEST_F(LogsysdTest, MistakenOptionsEndWithUsageAndLeaveNoTrace) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-V"}, {"--HELP"}, {"--help", "x"}, {"--version=1"}, {"x", "-a;b;1;t"},
  };
  for (const std::vector<std::string>& vecArgs : cases) {
    SCOPED_TRACE(vecArgs.front() + (vecArgs.size() > 1 ? " " + vecArgs.back() : ""));
    const std::vector<std::string> vecBefore = TreeOf(m_layout.Root());
    auto pProcess = Start(vecArgs);
    EXPECT_EQ(2, pProcess->WaitExit(std::chrono::seconds(10))) << pProcess->Err();
    EXPECT_NE(std::string::npos, pProcess->Err().find("usage: logsysd")) << pProcess->Err();
    EXPECT_EQ(std::string::npos, pProcess->Out().find("param")) << pProcess->Out();
    EXPECT_EQ(vecBefore, TreeOf(m_layout.Root()));
    EXPECT_FALSE(std::filesystem::exists(m_layout.SettingsFile()));
    FramingClient probe;
    EXPECT_FALSE(probe.SendMessage("2027;0")) << "something listens on the port";
  }
  // One field without a "-" keeps every default and starts the service.
  auto pProcess = Start({"x"});
  ASSERT_TRUE(pProcess->WaitForOutput("begin KxEventServer start.")) << pProcess->Out();
  EXPECT_NE(std::string::npos, pProcess->Out().find("param is good.")) << pProcess->Out();
  EXPECT_TRUE(std::filesystem::is_directory(m_layout.DataDir() + "/Logs"));
  {
    FramingClient client;
    EXPECT_TRUE(client.SendMessage(kCommand47));
    EXPECT_TRUE(client.SendMessage("2026;47"));
  }
  EXPECT_EQ(0, pProcess->WaitExit()) << pProcess->Out();
}

TEST_F(LogsysdTest, HeadlessStartPrintsTextsAndLastExitEndsCleanly) {
  auto pProcess = Start();
  ASSERT_TRUE(pProcess->WaitForOutput("begin KxEventServer start.")) << pProcess->Err();
  const std::string strDbFolder = m_layout.DataDir() + "/root/prod/Logs";
  const std::vector<std::string> vecExpected = {
      "KxEventServer bind success.\n", std::string("arg1 is ") + kArgs + "\n",
      "param is good.\n", "sqlite filepath is " + strDbFolder + "\n", "init success.\n",
      "begin KxEventServer start.\n"};
  size_t nPos = 0;
  for (const std::string& strText : vecExpected) {
    SCOPED_TRACE(strText);
    const size_t nFound = pProcess->Out().find(strText, nPos);
    ASSERT_NE(std::string::npos, nFound) << pProcess->Out();
    nPos = nFound + strText.size();
  }
  EXPECT_TRUE(std::filesystem::is_directory(strDbFolder));

  {
    FramingClient client;
    ASSERT_TRUE(client.IsConnected());
    EXPECT_TRUE(client.SendMessage(kCommand47));
    EXPECT_TRUE(client.SendMessage("2026;47"));
  }
  EXPECT_EQ(0, pProcess->WaitExit());
  EXPECT_NE(std::string::npos, pProcess->Out().find("KxEventServer start success."));

  const std::string strIni = ReadFile(m_layout.SettingsFile());
  const std::string strStart = IniValue(strIni, "LastStartTime");
  const std::string strEnd = IniValue(strIni, "LastEndTime");
  ASSERT_FALSE(strStart.empty()) << strIni;
  ASSERT_FALSE(strEnd.empty()) << strIni;
  EXPECT_LE(std::stoll(strStart), std::stoll(strEnd));
  // The command and the run-end record of process 47 were stored before the close.
  EXPECT_EQ("1", CountRows("Operations WHERE ProcessId = 47"));
  EXPECT_EQ("1", CountRows("RunPeriod WHERE ProcessId = 47 AND StartEndFlg = 0"));
  // The diagnostic log lies beside the executable and holds the configuration line.
  bool blnFoundLine = false;
  for (const auto& entry : std::filesystem::directory_iterator(m_layout.BinDir() + "/VoSysLog")) {
    const std::string strLog = ReadFile(entry.path().string());
    blnFoundLine |= strLog.find("CLogSysMgr::InitSysConfig:  m_blnOutPutLogFlg: 1 "
                                "m_blnDebugFlg:  1\r\n") != std::string::npos;
  }
  EXPECT_TRUE(blnFoundLine);
}

TEST_F(LogsysdTest, FramingAcknowledgesHeaderAndBody) {
  auto pProcess = StartReady();
  struct Case {
    const char* szName;
    std::vector<std::string> vecPieces;  // sent one by one, each after the previous
    std::string strExpectedAcks;         // everything the service writes back
  };
  const std::string strBody = kCommand47;
  const std::string strHeader = FramingClient::Header(static_cast<uint32_t>(strBody.size()));
  const std::string strBeat = "2027;0";
  const std::string strBeatMsg = FramingClient::Header(6) + strBeat;
  const Case cases[] = {
      {"header in two pieces", {strHeader.substr(0, 2), strHeader.substr(2), strBody}, "ACKACK"},
      {"body in three pieces",
       {strHeader, strBody.substr(0, 5), strBody.substr(5, 20), strBody.substr(25)},
       "ACKACK"},
      {"two messages back to back", {strHeader + strBody + strBeatMsg}, "ACKACKACKACK"},
      {"zero-length header", {FramingClient::Header(0)}, "ACKACK"},
      {"zero-length then a message", {FramingClient::Header(0) + strBeatMsg}, "ACKACKACKACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    FramingClient client;
    ASSERT_TRUE(client.IsConnected());
    for (const std::string& strPiece : c.vecPieces) ASSERT_TRUE(client.SendBytes(strPiece));
    // The service answers nothing more than the expected acknowledgements: after our end of
    // file it closes, so everything it wrote is what we read.
    client.ShutdownWrite();
    EXPECT_EQ(c.strExpectedAcks, client.ReceiveAll());
  }
  EXPECT_EQ(0, ExitService(*pProcess));
  // Each of the three command messages was handled exactly once, however it was cut.
  EXPECT_EQ("3", CountRows("Operations WHERE ProcessId = 47"));
}

TEST_F(LogsysdTest, BrokenPeersCostOnlyTheirConnection) {
  auto pProcess = StartReady();
  // libevent writes with writev: a write to a reset socket must be an error result, never
  // the default SIGPIPE death. (The harness starts the child with SIGPIPE at its default.)
  EXPECT_NE(0ULL, pProcess->IgnoredSignals() & (1ULL << (SIGPIPE - 1)));
  {
    SCOPED_TRACE("a header above 64 MiB closes the connection without an ACK");
    FramingClient client;
    ASSERT_TRUE(client.SendBytes(FramingClient::Header(64u * 1024u * 1024u + 1u)));
    EXPECT_EQ("", client.ReceiveAll());
  }
  {
    SCOPED_TRACE("a disconnect in the middle of a body drops that message");
    FramingClient client;
    const std::string strBody = kCommand47;
    ASSERT_TRUE(client.SendBytes(FramingClient::Header(static_cast<uint32_t>(strBody.size()))));
    EXPECT_EQ("ACK", client.Receive(3));
    ASSERT_TRUE(client.SendBytes(strBody.substr(0, 10)));
    client.Close();
  }
  {
    // The header's "ACK" is left unread, so closing resets the connection; the body has
    // already arrived and its "ACK" is then written to a reset socket.
    SCOPED_TRACE("peers that close before reading their ACK");
    for (int i = 0; i < 5; ++i) {
      FramingClient client;
      ASSERT_TRUE(client.SendBytes(FramingClient::Header(6)));
      ASSERT_TRUE(client.WaitReadable());
      ASSERT_TRUE(client.SendBytes("2027;0"));
      client.Close();
    }
    for (int i = 0; i < 5; ++i) {
      FramingClient client;
      ASSERT_TRUE(client.SendBytes(FramingClient::Header(6) + "2027;0"));
      client.Reset();
    }
    // A flood of empty messages whose acknowledgements are never read: the service is still
    // writing them when the reset arrives.
    std::string strFlood;
    for (int i = 0; i < 100000; ++i) strFlood += FramingClient::Header(0);
    FramingClient flood;
    ASSERT_TRUE(flood.SendBytes(strFlood));
    flood.Close();
  }
  // The service still serves, and its exit is a normal one (no SIGPIPE death).
  FramingClient client;
  EXPECT_TRUE(client.SendMessage("2027;0"));
  EXPECT_TRUE(client.SendMessage(kCommand47));
  client.Close();
  EXPECT_EQ(0, ExitService(*pProcess));
  EXPECT_EQ("1", CountRows("Operations WHERE ProcessId = 47"));
}

TEST_F(LogsysdTest, SecondInstanceFailsToBindWithStatusOne) {
  auto pFirst = StartReady();
  auto pSecond = Start();
  EXPECT_EQ(1, pSecond->WaitExit());
  EXPECT_NE(std::string::npos, pSecond->Out().find("evconnlistener_new_bind error!"))
      << pSecond->Out();
  EXPECT_NE(std::string::npos, pSecond->Err().find("Failed to bind: Address already in use"))
      << pSecond->Err();
  EXPECT_EQ(std::string::npos, pSecond->Out().find("param is good."));
  // The first one was not disturbed.
  EXPECT_EQ(0, ExitService(*pFirst));
}

TEST_F(LogsysdTest, StopSignalsRunTheNormalShutdown) {
  for (int nSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(nSignal);
    std::filesystem::remove(m_layout.SettingsFile());
    auto pProcess = StartReady();
    {
      FramingClient client;
      ASSERT_TRUE(client.SendMessage(kCommand47));
    }
    pProcess->Signal(nSignal);
    EXPECT_EQ(0, pProcess->WaitExit());
    EXPECT_NE(std::string::npos, pProcess->Out().find("KxEventServer start success."));
    const std::string strIni = ReadFile(m_layout.SettingsFile());
    EXPECT_FALSE(IniValue(strIni, "LastEndTime").empty()) << strIni;
    EXPECT_FALSE(IniValue(strIni, "LastStartTime").empty()) << strIni;
  }
  // Both runs stored their command before closing.
  EXPECT_EQ("2", CountRows("Operations WHERE ProcessId = 47"));
}

}  // namespace
