// logsys::Client against the real logsysd on port 6868, read back from the service's own
// database with the sqlite3 tool: a restart in mid-stream, a service that comes up late,
// the queue bound, Exit's time-out on a frozen service, and the client starting the
// service itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <logsys/client.h>
#include <logsys/connection.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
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

// The pid of the running process whose executable is strBinary, or 0.
pid_t FindProcess(const std::string& strBinary) {
  std::error_code ec;
  const std::filesystem::path want = std::filesystem::canonical(strBinary, ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string strName = e.path().filename().string();
    if (strName.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec2);
    if (!ec2 && exe == want) return static_cast<pid_t>(std::stol(strName));
  }
  return 0;
}

// The hexadecimal signal set of one line ("SigBlk:", "SigIgn:") of /proc/<pid>/status.
uint64_t SignalSet(pid_t pid, const std::string& strField) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string strLine;
  while (std::getline(in, strLine)) {
    if (strLine.rfind(strField, 0) == 0)
      return std::stoull(strLine.substr(strField.size()), nullptr, 16);
  }
  return ~uint64_t(0);
}

uint64_t Bit(int nSignal) { return uint64_t(1) << (nSignal - 1); }

// What the test changes in this process for the host's part, undone on every way out.
class HostStateGuard {
 public:
  HostStateGuard(const std::string& strMarker, int nDescriptors) {
    for (int i = 0; i < nDescriptors; ++i) {
      const int fd = ::open(strMarker.c_str(), O_RDONLY);  // inheritable on purpose
      if (fd >= 0) m_vecFds.push_back(fd);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &m_oldMask);
    m_oldHup = ::signal(SIGHUP, SIG_IGN);
  }
  ~HostStateGuard() {
    for (int fd : m_vecFds) ::close(fd);
    pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
    ::signal(SIGHUP, m_oldHup);
  }
  size_t Count() const { return m_vecFds.size(); }

 private:
  std::vector<int> m_vecFds;
  sigset_t m_oldMask;
  void (*m_oldHup)(int);
};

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

  // The started service inherits this environment: point its HOME and XDG folders into
  // the layout. Call before any other thread runs.
  void UseLayoutEnvironment() {
    for (const std::string& strVar : m_layout.Environment()) {
      const size_t n = strVar.find('=');
      if (n != std::string::npos) setenv(strVar.substr(0, n).c_str(), strVar.c_str() + n + 1, 1);
    }
  }

  LogsysdLayout m_layout;
};

// A command text padded with a "Pad" member to exactly nBytes.
std::string PaddedCommand(int nSeq, size_t nBytes) {
  std::string s = Command(nSeq);
  const std::string strPad = ",\"Pad\":\"\"";
  const size_t nFill = nBytes - s.size() - strPad.size();
  s.insert(s.size() - 1, ",\"Pad\":\"" + std::string(nFill, 'p') + "\"");
  return s;
}

}  // namespace

// A text the service would close the connection on is refused at once; the longest one it
// takes and the small ones after it are stored, in order.
TEST_F(ClientServiceTest, OversizedTextIsRefusedAndLaterTextsAreStored) {
  auto pService = StartService();
  auto o = Options();
  o.queueBytes = 8u << 20;
  logsys::Client client(o);
  ASSERT_TRUE(client.Send(RunStart()));
  const std::string strLongest = PaddedCommand(0, logsys::kMaxJsonBytes);
  ASSERT_EQ(logsys::kMaxJsonBytes, strLongest.size());
  EXPECT_FALSE(client.Send(PaddedCommand(900, logsys::kMaxJsonBytes + 1)));
  EXPECT_TRUE(client.Send(strLongest));
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(client.Send(Command(i)));
  EXPECT_TRUE(client.Exit("47", 60s));
  EXPECT_EQ(0, pService->WaitExit());
  const auto s = client.Stats();
  EXPECT_EQ(1u, s.dropped);
  EXPECT_EQ(0u, s.reconnects) << "the service never closed on the client";
  std::vector<int> vecExpected;
  for (int i = 0; i < 10; ++i) vecExpected.push_back(i);
  EXPECT_EQ(vecExpected, StoredSequence());
}

// The service started by the client gets nothing of the host: with 100 descriptors open,
// SIGTERM blocked and SIGHUP ignored in the host, it holds only its own descriptors (0-2
// on /dev/null), and SIGTERM ends it.
TEST_F(ClientServiceTest, StartedServiceHoldsOnlyItsOwnDescriptorsAndEndsOnSigterm) {
  UseLayoutEnvironment();
  const std::string strMarker = m_layout.Root() + "/host-descriptor";
  std::ofstream(strMarker) << "host";
  HostStateGuard host(strMarker, 100);
  ASSERT_EQ(100u, host.Count());
  auto o = Options();
  o.servicePath = m_layout.Binary();
  o.serviceArgs = kArgs;
  logsys::Client client(o);  // its transport thread starts with SIGTERM blocked
  ASSERT_TRUE(client.Send(RunStart()));
  ASSERT_TRUE(client.Flush(60s));
  EXPECT_EQ(1u, client.Stats().serviceStarts);
  const pid_t pid = FindProcess(m_layout.Binary());
  ASSERT_NE(0, pid);

  const std::string strFdDir = "/proc/" + std::to_string(pid) + "/fd";
  int nSeen = 0;
  for (const auto& e : std::filesystem::directory_iterator(strFdDir)) {
    std::error_code ec;
    const std::string strTarget = std::filesystem::read_symlink(e.path(), ec).string();
    const int fd = std::stoi(e.path().filename().string());
    ++nSeen;
    EXPECT_NE(strMarker, strTarget) << "descriptor " << fd << " is the host's";
    if (fd <= 2) {
      EXPECT_EQ("/dev/null", strTarget) << "descriptor " << fd;
    }
  }
  EXPECT_GE(nSeen, 3);
  EXPECT_EQ(0u, SignalSet(pid, "SigBlk:") & Bit(SIGTERM));
  EXPECT_EQ(0u, SignalSet(pid, "SigIgn:") & Bit(SIGHUP));
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string strStat;
  std::getline(stat, strStat);
  // Fields after the command's closing parenthesis: state, ppid, pgrp, session.
  std::istringstream fields(strStat.substr(strStat.rfind(')') + 2));
  char cState = 0;
  long nPpid = 0, nPgrp = 0, nSession = 0;
  fields >> cState >> nPpid >> nPgrp >> nSession;
  EXPECT_NE(long(getsid(0)), nSession) << "a session of its own, not the host's";
  EXPECT_NE(long(getpgrp()), nPgrp);

  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  const bool bEnded = WaitFor([&] {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string str;
    return !std::getline(st, str) || str.substr(str.rfind(')') + 2, 1) == "Z";
  });
  EXPECT_TRUE(bEnded) << "SIGTERM did not end the started service";
  if (!bEnded) ::kill(pid, SIGKILL);  // not our child: leave nothing running
}

// With resendUnconfirmed, the text in flight when the service is killed (its body out, its
// "ACK" never read) is sent again to the next service and stored; nothing is unconfirmed.
// Kills land at random moments of a stream, so they repeat until one cuts off an "ACK".
TEST_F(ClientServiceTest, ResendsTheTextCutOffByAKillAndItIsStored) {
  auto pService = StartService();
  auto o = Options();
  o.resendUnconfirmed = true;
  logsys::Client client(o);
  ASSERT_TRUE(client.Send(RunStart()));
  int nNext = 0;
  int nResentSeq = -1;
  for (int nRound = 0; nRound < 30 && nResentSeq < 0; ++nRound) {
    const uint64_t nSentBefore = client.Stats().sent;
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(client.Send(Command(nNext++)));
    ASSERT_TRUE(WaitFor([&] { return client.Stats().sent >= nSentBefore + 100; }));
    pService->Signal(SIGKILL);
    pService->WaitExit();
    // Once a connect failed, the text in flight has been settled or kept for a resend, and
    // nothing more can be acknowledged.
    const uint64_t nFailures = client.Stats().connectFailures;
    ASSERT_TRUE(WaitFor([&] { return client.Stats().connectFailures > nFailures; }));
    const auto atKill = client.Stats();
    pService = StartService();
    ASSERT_TRUE(client.Flush(60s)) << "round " << nRound;
    if (client.Stats().resent > atKill.resent) {
      // Acknowledged so far: the run start and the commands before the one in flight.
      nResentSeq = static_cast<int>(atKill.sent) - 1;
    }
  }
  ASSERT_GE(nResentSeq, 0) << "no kill cut off an \"ACK\" in 30 rounds";
  EXPECT_TRUE(client.Exit("47", 60s));
  EXPECT_EQ(0, pService->WaitExit());
  const auto s = client.Stats();
  EXPECT_EQ(0u, s.unconfirmed);
  const std::vector<int> vecSeq = StoredSequence();
  EXPECT_NE(vecSeq.end(), std::find(vecSeq.begin(), vecSeq.end(), nResentSeq))
      << "the resent text " << nResentSeq << " is not stored";
  size_t nTwice = 0;
  for (size_t i = 1; i < vecSeq.size(); ++i) {
    ASSERT_LE(vecSeq[i - 1], vecSeq[i]) << "order kept (row " << i << ")";
    nTwice += vecSeq[i - 1] == vecSeq[i];
  }
  EXPECT_LE(nTwice, s.resent) << "only a resent text can be stored twice";
  EXPECT_EQ(nNext - 1, vecSeq.back());
}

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
  o.queueBytes =
      RunStart().size() + kKept * Command(0).size() + (kKept + 1) * logsys::kQueuedItemOverhead;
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
  UseLayoutEnvironment();  // no other thread runs yet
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
