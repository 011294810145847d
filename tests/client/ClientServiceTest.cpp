// logsys::Client against the real logsysd on port 6868, read back from the service's own
// database with the sqlite3 tool: a restart in mid-stream, a service that comes up late,
// the queue bound, Exit's time-out on a frozen service, and the client starting the
// service itself.
#include <gtest/gtest.h>
#include <logsys/client.h>
#include <logsys/connection.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/TestSupport.h"
#include "support/LogsysdHarness.h"

using namespace std::chrono_literals;

namespace {

const char kArgs[] = "root;prod;0;tag";
// Values stored readable (Debug), no rotation by count, no upload.
const char kConfig[] =
    "{\"Log\": 1, \"Debug\": 1, \"MaxCommandCout\": 100000, \"Interval\": 999999999, "
    "\"LogKeepTime\": 0}";

std::string Command(int nSeq) {
  char sz[16];
  snprintf(sz, sizeof(sz), "SEQ%05d", nSeq);
  logsys::CommandFields c;
  c.strName = sz;
  c.strFileName = "plan.dwg";
  c.nSTime = 1700000000000;
  c.nETime = 1700000000100;
  return logsys::BuildCommand("47", c);
}

std::string RunStart() {
  logsys::ProductFields p;
  p.strProductName = "KxCAD";
  p.strProductVer = "2025";
  return logsys::BuildRunStart("47", p);
}

logsys::ClientOptions Options() {
  logsys::ClientOptions o;
  o.heartbeat = 0ms;
  o.reconnectMin = 20ms;
  o.reconnectMax = 200ms;
  return o;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto tEnd = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= tEnd) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ClientServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }

  ClientServiceTest() : m_layout(kConfig) {}

  std::unique_ptr<ChildProcess> StartService() {
    auto p = std::make_unique<ChildProcess>(m_layout.Binary(), std::vector<std::string>{kArgs},
                                            m_layout.Environment());
    EXPECT_TRUE(p->WaitForOutput("begin KxEventServer start.")) << p->Out() << p->Err();
    return p;
  }

  // The sequence numbers of the stored command records, in row order.
  std::vector<int> StoredSequence() const {
    const std::string strDb = m_layout.DataDir() + "/root/prod/Logs/Logsdb.db";
    const std::string strRows = SqliteQuery(strDb, "SELECT MsgValue FROM Operations ORDER BY id;");
    std::vector<int> v;
    static const std::regex re("SEQ([0-9]{5})");
    for (auto it = std::sregex_iterator(strRows.begin(), strRows.end(), re);
         it != std::sregex_iterator(); ++it) {
      v.push_back(std::stoi((*it)[1].str()));
    }
    return v;
  }

  LogsysdLayout m_layout;
};

}  // namespace

// The service is stopped (it drains and closes) and started again while texts stream:
// every acknowledged text is stored once, in order; at most the unconfirmed ones (cut off
// between body and "ACK") are missing, and none is stored twice.
TEST_F(ClientServiceTest, RestartMidStreamKeepsOrderAndStoresNothingTwice) {
  auto pService = StartService();
  logsys::Client client(Options());
  constexpr int kFirst = 300, kTotal = 600;
  ASSERT_TRUE(client.Send(RunStart()));
  for (int i = 0; i < kFirst; ++i) ASSERT_TRUE(client.Send(Command(i)));
  ASSERT_TRUE(WaitFor([&] { return client.Stats().sent >= kFirst / 3; }));

  pService->Signal(SIGTERM);
  ASSERT_EQ(0, pService->WaitExit()) << pService->Out();
  // The rest goes into the queue while nothing listens.
  for (int i = kFirst; i < kTotal; ++i) ASSERT_TRUE(client.Send(Command(i)));
  pService = StartService();
  ASSERT_TRUE(client.Send(RunStart()));

  const bool bExitOk = client.Exit("47", 60s);
  EXPECT_EQ(0, pService->WaitExit()) << "the last exit ends the service";
  const auto s = client.Stats();
  EXPECT_EQ(bExitOk, s.unconfirmed == 0);
  EXPECT_EQ(uint64_t(kTotal + 3), s.sent + s.unconfirmed) << "texts, two run starts, exit";
  EXPECT_EQ(0u, s.dropped);
  EXPECT_GE(s.reconnects, 1u);

  const std::vector<int> vecSeq = StoredSequence();
  ASSERT_FALSE(vecSeq.empty());
  for (size_t i = 1; i < vecSeq.size(); ++i) {
    ASSERT_LT(vecSeq[i - 1], vecSeq[i]) << "order kept, nothing twice (row " << i << ")";
  }
  EXPECT_LE(size_t(kTotal) - vecSeq.size(), s.unconfirmed) << "only unconfirmed texts missing";
  EXPECT_EQ(kTotal - 1, vecSeq.back()) << "the stream went on after the restart";
}

// Nothing listens when the host starts: the queue keeps the texts up to its bound and
// refuses the rest; once the service is up, exactly the kept ones arrive, in order.
TEST_F(ClientServiceTest, ServiceDownAtFirstThenStartedGetsWhatTheBoundKept) {
  constexpr int kKept = 40, kOffered = 55;
  auto o = Options();
  o.queueBytes = RunStart().size() + kKept * Command(0).size();
  logsys::Client client(o);
  ASSERT_TRUE(client.Send(RunStart()));
  int nAccepted = 0;
  for (int i = 0; i < kOffered; ++i) nAccepted += client.Send(Command(i));
  EXPECT_EQ(kKept, nAccepted);
  EXPECT_EQ(uint64_t(kOffered - kKept), client.Stats().dropped);
  EXPECT_EQ(0u, client.Stats().sent);

  auto pService = StartService();
  EXPECT_TRUE(client.Exit("47", 60s));
  EXPECT_EQ(0, pService->WaitExit());
  std::vector<int> vecExpected;
  for (int i = 0; i < kKept; ++i) vecExpected.push_back(i);
  EXPECT_EQ(vecExpected, StoredSequence());
  EXPECT_EQ(uint64_t(kKept + 2), client.Stats().sent);
}

// A frozen service (SIGSTOP: connected, but it answers nothing) holds the exit for no
// longer than Exit's time-out; the text that never got past its header is counted, never
// stored, and the service serves on once it runs again.
TEST_F(ClientServiceTest, ExitKeepsItsTimeoutWhileTheServiceIsFrozen) {
  auto pService = StartService();
  logsys::Client client(Options());  // "ACK" time-out 5 s, longer than the exit's
  ASSERT_TRUE(client.Send(RunStart()));
  ASSERT_TRUE(WaitFor([&] { return client.Stats().sent == 1; }));
  pService->Signal(SIGSTOP);
  ASSERT_TRUE(client.Send(Command(0)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Exit("47", 500ms));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  pService->Signal(SIGCONT);
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 5s) << "Exit waited for the transport's own time-out";
  const auto s = client.Stats();
  EXPECT_EQ(1u, s.sent);
  EXPECT_EQ(1u, s.dropped + s.unconfirmed);

  FramingClient other;
  EXPECT_TRUE(other.SendMessage("2026;47")) << "the service answers again";
  EXPECT_EQ(0, pService->WaitExit());
  EXPECT_TRUE(StoredSequence().empty());
}

// With the path of logsysd, a refused connection starts the service (detached), and the
// texts reach it.
TEST_F(ClientServiceTest, StartsTheServiceWhenNoneAnswers) {
  // The started service inherits this environment: point its HOME and XDG folders into
  // the layout. No other thread runs yet.
  for (const std::string& strVar : m_layout.Environment()) {
    const size_t n = strVar.find('=');
    if (n != std::string::npos) setenv(strVar.substr(0, n).c_str(), strVar.c_str() + n + 1, 1);
  }
  auto o = Options();
  o.servicePath = m_layout.Binary();
  o.serviceArgs = kArgs;
  {
    logsys::Client client(o);
    ASSERT_TRUE(client.Send(RunStart()));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.Send(Command(i)));
    EXPECT_TRUE(client.Exit("47", 60s));
    EXPECT_EQ(1u, client.Stats().serviceStarts);
  }
  // The exit ends the started service; it is not our child, so watch the port go quiet.
  EXPECT_TRUE(WaitFor([] {
    logsys::Connection probe;
    return probe.Connect().status == logsys::SendStatus::kRefused;
  }));
  std::vector<int> vecExpected;
  for (int i = 0; i < 10; ++i) vecExpected.push_back(i);
  EXPECT_EQ(vecExpected, StoredSequence());
}
