// What one local peer may cost the real service: descriptors, connections, stalled frames
// and their memory, control texts near and above their bound, peers of another user, and
// text after a telemetry payload, each through the binary.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault/FaultSupport.h"
#include "tools/client/HostClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMiB = 1024u * 1024u;

// The raw framing client on port 6868 with receives that give up after 30 s, so a close by
// the service and a silent service can be told apart; sends never give up.
struct RawClient : FramingClient {
  RawClient() : FramingClient(6868, 30, 0) {}
};

// CPU time (user and system) a process has used, in seconds; negative when unreadable.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string strText((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t nClose = strText.rfind(')');
  if (nClose == std::string::npos) return -1;
  std::istringstream fields(strText.substr(nClose + 2));
  std::string strField;
  unsigned long long nUser = 0, nSystem = 0;
  // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> strField; ++i) {
    if (i == 14) nUser = std::stoull(strField);
    if (i == 15) nSystem = std::stoull(strField);
  }
  return static_cast<double>(nUser + nSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t CountOccurrences(const std::string& strText, const std::string& strWord) {
  size_t n = 0;
  for (size_t nPos = strText.find(strWord); nPos != std::string::npos;
       nPos = strText.find(strWord, nPos + 1)) {
    ++n;
  }
  return n;
}

// A heartbeat on a fresh connection is acknowledged (retried while closes drain).
bool ServedSoon() {
  return fault::WaitUntil([] {
    CHostClient client;
    return client.Send(HeartbeatControlText()).Ok();
  });
}

class IntakeBoundsFaultTest : public fault::RunningServiceTest {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartService("fault;bounds;0;b")); }

  // Sends the exit announcement and waits for the end; the rows' file tags of Operations.
  std::vector<std::string> ExitAndReadTags() {
    CHostClient client;
    const SendResult result = client.Send(ExitControlText("47"));
    EXPECT_TRUE(result.Ok() || result.status == SendStatus::kClosedAfterBody) << result.strMessage;
    EXPECT_EQ(0, m_pService->WaitExit()) << m_pService->Out() << m_pService->Err();
    return fault::StoredTags(m_pLayout->DataDir() + "/fault/bounds/Logs/Logsdb.db");
  }
};

TEST_F(IntakeBoundsFaultTest, OutOfDescriptorsTheListenerRestsAndTheHostIsServedAfterwards) {
  const int nOpen = fault::CountOpenFds(m_pid);
  ASSERT_GT(nOpen, 0);
  // Room for a handful of connections, then every accept fails with EMFILE.
  const rlimit limit{static_cast<rlim_t>(nOpen + 8), static_cast<rlim_t>(nOpen + 8)};
  ASSERT_EQ(0, prlimit(m_pid, RLIMIT_NOFILE, &limit, nullptr)) << std::strerror(errno);
  std::vector<std::unique_ptr<RawClient>> vecIdle;
  for (int i = 0; i < 100; ++i) {
    vecIdle.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(vecIdle.back()->IsConnected()) << i;
  }
  std::this_thread::sleep_for(500ms);
  const double fCpuBefore = CpuSeconds(m_pid);
  std::this_thread::sleep_for(3s);
  const double fCpuUsed = CpuSeconds(m_pid) - fCpuBefore;
  // A listener retrying at once burns the whole 3 s; resting 100 ms between tries costs
  // next to nothing.
  EXPECT_LT(fCpuUsed, 1.0) << "CPU seconds in 3 s";

  vecIdle.clear();
  EXPECT_TRUE(ServedSoon());
  const std::vector<std::string> vecTags = ExitAndReadTags();
  EXPECT_TRUE(vecTags.empty());
  // At most one line a second: a few lines, not millions.
  const size_t nLines = CountOccurrences(m_pService->Err(), "Error from accept() call");
  EXPECT_GE(nLines, 1u) << m_pService->Err();
  EXPECT_LE(nLines, 15u);
  EXPECT_LT(m_pService->Err().size(), 4096u);
}

// Resident memory of a process in KiB; -1 when unreadable.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string strLine;
  while (std::getline(status, strLine)) {
    if (strLine.rfind("VmRSS:", 0) == 0) return std::atol(strLine.c_str() + 6);
  }
  return -1;
}

TEST_F(IntakeBoundsFaultTest, StalledFramesAreDroppedAfterTenSecondsAndTheBudgetReturns) {
  // 128 bodies of the largest size fill the in-flight budget exactly; each is sent but its
  // last byte.
  const long nRssBefore = RssKb(m_pid);
  ASSERT_GT(nRssBefore, 0);
  const std::string strAlmost(kMiB - 1, 'h');
  std::vector<std::unique_ptr<RawClient>> vecStalled;
  const Clock::time_point started = Clock::now();
  for (int i = 0; i < 128; ++i) {
    vecStalled.push_back(std::make_unique<RawClient>());
    RawClient& client = *vecStalled.back();
    ASSERT_TRUE(client.SendBytes(FramingClient::Header(kMiB)));
    ASSERT_EQ("ACK", client.Receive(3)) << i;
    ASSERT_TRUE(client.SendBytes(strAlmost));
  }
  // The service holds them (the figure proves the measure sees them).
  EXPECT_TRUE(fault::WaitUntil([&] { return RssKb(m_pid) > nRssBefore + 64 * 1024; }, 5s))
      << RssKb(m_pid) << " KiB, " << nRssBefore << " before";
  {
    // One body more would pass the budget: closed without an "ACK".
    RawClient over;
    ASSERT_TRUE(over.SendBytes(FramingClient::Header(kMiB)));
    EXPECT_TRUE(over.ClosedByPeer());
  }
  // Every stalled frame is dropped with its connection 10 s after its first byte.
  for (size_t i = 0; i < vecStalled.size(); ++i) {
    EXPECT_TRUE(vecStalled[i]->ClosedByPeer()) << i;
  }
  const auto elapsed = Clock::now() - started;
  EXPECT_GE(elapsed, 9s);
  EXPECT_LE(elapsed, 25s);
  vecStalled.clear();
  // Their memory went back to the system, not just to the service's heap. (Under
  // AddressSanitizer the socket buffers the bodies passed through sit in its quarantine of
  // freed blocks, which keeps them resident by design: there only the budget is checked.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(fault::WaitUntil([&] { return RssKb(m_pid) < nRssBefore + 32 * 1024; }, 5s))
      << RssKb(m_pid) << " KiB, " << nRssBefore << " before";
#endif
  // The budget is whole again: the largest body is taken and acknowledged.
  RawClient again;
  std::string strCommand = fault::NumberedCommand("after", 1);
  strCommand.resize(kMiB, ' ');
  ASSERT_TRUE(again.SendBytes(FramingClient::Header(kMiB)));
  EXPECT_EQ("ACK", again.Receive(3));
  ASSERT_TRUE(again.SendBytes(strCommand));
  EXPECT_EQ("ACK", again.Receive(3));
  EXPECT_EQ(std::vector<std::string>{"after-1"}, ExitAndReadTags());
}

TEST_F(IntakeBoundsFaultTest, ConnectionBeyondTheCapIsClosedWithoutAnAck) {
  std::vector<std::unique_ptr<RawClient>> vecOpen;
  const std::string strBeat = HeartbeatControlText();
  for (int i = 0; i < 256; ++i) {
    vecOpen.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(vecOpen.back()->SendBytes(
        FramingClient::Header(static_cast<uint32_t>(strBeat.size())) + strBeat));
    ASSERT_EQ("ACKACK", vecOpen.back()->Receive(6)) << i;
  }
  {
    RawClient extra;
    ASSERT_TRUE(extra.IsConnected());
    extra.SendBytes(FramingClient::Header(static_cast<uint32_t>(strBeat.size())) + strBeat);
    EXPECT_EQ("", extra.Receive(3));
  }
  vecOpen.pop_back();
  EXPECT_TRUE(ServedSoon());
  vecOpen.clear();
  EXPECT_TRUE(ExitAndReadTags().empty());
  EXPECT_NE(std::string::npos, m_pService->Out().find("connection refused: 256 connections"))
      << m_pService->Out();
}

TEST_F(IntakeBoundsFaultTest, ControlTextAboveOneMebibyteIsRefusedAndManySeparatorsBlockNobody) {
  struct Case {
    const char* szName;
    uint32_t nLength;
    std::string strAcks;  // before the close
  };
  const Case cases[] = {
      {"1 MiB + 1: closed, no ACK", kMiB + 1, ""},
      {"64 MiB + 1: closed, no ACK", 64 * kMiB + 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    RawClient client;
    ASSERT_TRUE(client.SendBytes(FramingClient::Header(c.nLength)));
    EXPECT_EQ(c.strAcks, client.Receive(3));
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // The largest text is served and stored.
  {
    std::string strCommand = fault::NumberedCommand("big", 1);
    strCommand.resize(kMiB, ' ');
    CHostClient client;
    EXPECT_TRUE(client.Send(strCommand).Ok());
  }
  // Texts of the largest size made of separators, back to back on one connection, while
  // another connection's heartbeats are each acknowledged within the client's 5 s.
  std::string strSeparators = "74;2025;";
  while (strSeparators.size() < kMiB) strSeparators += "a;";
  strSeparators.resize(kMiB);
  RawClient flood;
  std::thread sender([&] {
    for (int i = 0; i < 8; ++i) flood.SendBytes(FramingClient::Header(kMiB) + strSeparators);
  });
  for (int i = 0; i < 5; ++i) {
    CHostClient beat;
    const SendResult result = beat.Send(HeartbeatControlText());
    EXPECT_TRUE(result.Ok()) << i << ": " << result.strMessage;
  }
  sender.join();
  std::string strAcks;
  for (int i = 0; i < 16; ++i) strAcks += "ACK";  // header and body of each of the 8
  EXPECT_EQ(strAcks, flood.Receive(strAcks.size()));
  const std::vector<std::string> vecTags = ExitAndReadTags();
  EXPECT_EQ(std::vector<std::string>{"big-1"}, vecTags);
}

TEST_F(IntakeBoundsFaultTest, PeerOfAnotherUserIsClosedWithoutAnAckAndNothingIsStored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string strText = fault::NumberedCommand("other", 1);
  const std::string strFrame =
      FramingClient::Header(static_cast<uint32_t>(strText.size())) + strText;
  // The child drops to the unprivileged user and tries one message. Exit status: 0 closed
  // without a byte, 1 a byte came, 2 could not connect or drop privileges.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(fault::kNobody, fault::kNobody, fault::kNobody) ||
        setresuid(fault::kNobody, fault::kNobody, fault::kNobody) != 0) {
      _exit(2);
    }
    RawClient client;
    if (!client.IsConnected()) _exit(2);
    client.SendBytes(strFrame);
    _exit(client.ClosedByPeer() ? 0 : 1);
  }
  int nStatus = -1;
  ASSERT_EQ(child, waitpid(child, &nStatus, 0));
  ASSERT_TRUE(WIFEXITED(nStatus));
  EXPECT_EQ(0, WEXITSTATUS(nStatus)) << "1: the other user's message was answered";

  // The service's own user is served as before.
  {
    CHostClient client;
    EXPECT_TRUE(client.Send(fault::NumberedCommand("own", 1)).Ok());
  }
  EXPECT_EQ(std::vector<std::string>{"own-1"}, ExitAndReadTags());
  EXPECT_NE(std::string::npos,
            m_pService->Out().find("connection refused: its owner uid 65534 is not the "
                                   "service's uid 0"))
      << m_pService->Out();
}

// Text after the JSON of "74;2025;": a ';' inside the JSON text stays, anything after a
// complete JSON text is cut off at the first ';' after the sub-code.
TEST_F(IntakeBoundsFaultTest, TextAfterTheTelemetryJsonLeavesTheJsonStored) {
  struct Case {
    const char* szName;
    std::string strBody;
  };
  const Case cases[] = {
      {"extra piece", fault::NumberedCommand("t", 0) + ";extra"},
      {"a second JSON text", fault::NumberedCommand("t", 1) + ";{\"MsgType\": 3}"},
      {"';' inside a string stays", fault::NumberedCommand("semi;colon", 2)},
      {"';' inside a string and extra text: cut inside the string, not stored",
       fault::NumberedCommand("cut;here", 3) + ";extra"},
      {"trailing separators", fault::NumberedCommand("t", 4) + ";;;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CHostClient client;
    EXPECT_TRUE(client.Send(c.strBody).Ok());
  }
  EXPECT_EQ((std::vector<std::string>{"t-0", "t-1", "semi;colon-2", "t-4"}), ExitAndReadTags());
}

}  // namespace
