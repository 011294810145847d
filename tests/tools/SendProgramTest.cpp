// logsys-send as a program: what it prints when something fails and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "store/StoreTestSupport.h"
#include "support/ChildProcess.h"
#include "tools/FakeIntakeServer.h"

using toolstest::Behaviour;
using toolstest::FakeIntakeServer;

namespace {

struct SendRun {
  int nExit = -1;
  std::string strOutput;
};

SendRun RunSend(const std::vector<std::string>& vecArgs) {
  testsupport::ChildProcess send(LOGSYS_SEND_BIN, vecArgs, testsupport::InheritedEnvironment());
  SendRun run;
  const int nExit = send.WaitExit(std::chrono::seconds(30));
  if (!send.KilledBySignal()) run.nExit = nExit;
  // Its messages, whichever stream they went to.
  run.strOutput = send.Out() + send.Err();
  return run;
}

}  // namespace

TEST(SendProgramTest, ExitStatusAndMessageNameTheFailure) {
  storetest::TempDir dir;
  const std::string strBad = dir.File("bad.jsonl");
  std::ofstream(strBad) << "{\"MsgType\":1,\"MsgApp\":\"7\"}\n2027;0\n{\"MsgType\":3,\n";
  FakeIntakeServer silent(Behaviour::kSilent);
  FakeIntakeServer good(Behaviour::kGood);
  uint16_t nClosedPort = 0;  // a port nobody listens on: a fake's, once it is gone
  {
    FakeIntakeServer gone(Behaviour::kGood);
    nClosedPort = gone.Port();
  }
  struct Case {
    const char* szName;
    std::vector<std::string> vecArgs;
    int nExit;
    const char* szOutput;
  };
  const Case cases[] = {
      {"bad line in a session", {"replay", strBad}, 2, "bad.jsonl:3: not valid JSON"},
      {"missing session", {"replay", dir.File("none.jsonl")}, 2, "cannot open"},
      {"refused",
       {"--port", std::to_string(nClosedPort), "control", "2027;0"},
       3,
       "connection refused"},
      {"silent service",
       {"--port", std::to_string(silent.Port()), "--timeout-ms", "200", "control", "2027;0"},
       4,
       "waiting for the first \"ACK\""},
      {"unknown command", {"frobnicate"}, 1, "unknown command"},
      {"version", {"--version"}, 0, "logsys-send 1."},
      {"sent",
       {"--port", std::to_string(good.Port()), "user", "--app", "7", "--user-id", "1",
        "--user-name", "Léa"},
       0,
       ""},
      {"file name with a semicolon",
       {"--port", std::to_string(good.Port()), "crash", "--app", "7", "--drawing", "a;b.dwg",
        "--dump", "x.dmp"},
       0,
       ""},
      {"replayed",
       {"--port", std::to_string(good.Port()), "replay",
        LOGSYS_SOURCE_DIR "/examples/session.jsonl", "--quiet"},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    SendRun run = RunSend(c.vecArgs);
    EXPECT_EQ(c.nExit, run.nExit) << run.strOutput;
    EXPECT_NE(std::string::npos, run.strOutput.find(c.szOutput)) << run.strOutput;
  }
  // The good listener got the user record and every line of the session, framed.
  const std::vector<std::string> bodies = good.Bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(0u, bodies.front().find("74;2025;{\"MsgType\":2,\"MsgApp\":\"7\""));
  EXPECT_EQ("2026;4711", bodies.back());
  // A ";" inside a value travels whole: the service keeps the rest of a "74;2025;" text.
  const bool blnCrashWhole = std::any_of(bodies.begin(), bodies.end(), [](const std::string& s) {
    return s.rfind("74;2025;", 0) == 0 && s.find("\"a;b.dwg\"") != std::string::npos;
  });
  EXPECT_TRUE(blnCrashWhole);
}
