// "ACK" means stored, through the real logsysd: a host that waits for each "ACK" loses
// nothing acknowledged to a kill -9; a peer that never reads its "ACK"s costs bounded
// memory and nobody else's service; "AckAfterStore" 0 brings back acknowledging on receipt
// with the same bytes; a dual-stack host of the same user is served and one of another user
// refused; a database folder deleted or replaced by a file while the service runs loses
// nothing acknowledged; a run that a kill left open gets its run start carried once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault/FaultSupport.h"
#include "tools/client/HostClient.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

unsigned ChooseSeed() {
  if (const char* sz = std::getenv("LOGSYS_FAULT_SEED"))
    return static_cast<unsigned>(std::atoll(sz));
  return std::random_device{}();
}

std::set<std::string> TagsInFolder(const std::string& strFolder) {
  std::set<std::string> setTags;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(strFolder, ec)) {
    if (entry.path().extension() != ".db") continue;
    fault::ReadOnlyDb db(entry.path().string());
    std::vector<std::vector<std::string>> rows;
    if (!db.Query("SELECT MsgValue FROM Operations ORDER BY id", rows)) continue;
    for (const auto& row : rows) setTags.insert(fault::StoredFileTag(row[0]));
  }
  return setTags;
}

// A kilobyte field of /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKb(pid_t pid, const std::string& strField) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string strLine;
  while (std::getline(in, strLine)) {
    if (strLine.rfind(strField + ":", 0) == 0)
      return std::atol(strLine.c_str() + strField.size() + 1);
  }
  return -1;
}

// A dual-stack IPv6 socket connected to ::ffff:127.0.0.1:nPort; -1 on failure.
int ConnectDualStack(int nPort) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int nOff = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &nOff, sizeof(nOff));
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(nPort));
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one framed heartbeat on fd and reads what comes back until the peer closes or six
// bytes came.
std::string HeartbeatExchange(int fd) {
  const std::string strFrame = testsupport::FrameHeader(6) + "2027;0";
  if (::send(fd, strFrame.data(), strFrame.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(strFrame.size())) {
    return "send failed";
  }
  std::string strGot;
  char sz[16];
  while (strGot.size() < 6) {
    const ssize_t n = ::recv(fd, sz, sizeof(sz), 0);
    if (n <= 0) break;
    strGot.append(sz, static_cast<size_t>(n));
  }
  return strGot;
}

class AckAfterStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }
};

TEST_F(AckAfterStoreTest, KillAtRandomMomentsLosesNoAcknowledgedText) {
  const unsigned nSeed = ChooseSeed();
  RecordProperty("seed", std::to_string(nSeed));
  SCOPED_TRACE("LOGSYS_FAULT_SEED=" + std::to_string(nSeed));
  std::mt19937 random(nSeed);
  LogsysdLayout layout(R"({"Log": 0, "Debug": 0, "MaxCommandCout": 1000000})");
  const std::string strFolder = layout.DataDir() + "/fault/ack/Logs";
  size_t nAckedTotal = 0;
  for (int nRound = 0; nRound < 10; ++nRound) {
    SCOPED_TRACE("round " + std::to_string(nRound));
    const std::string strTag = "k" + std::to_string(nRound);
    const int nKillAfter = std::uniform_int_distribution<int>(1, 300)(random);
    std::atomic<int> nAcked{0};
    {
      ChildProcess service(layout.Binary(), {"fault;ack;0;ack"}, layout.Environment());
      ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
      // The host: each text sent only after the previous one's "ACK".
      std::thread host([&] {
        CHostClient client;
        if (!client.Send(fault::RunStart()).Ok()) return;
        for (int i = 0; i < 100000; ++i) {
          if (!client.Send(fault::NumberedCommand(strTag, i)).Ok()) return;
          nAcked = i + 1;
        }
      });
      // The kill lands at a random point of the stream, while the host keeps sending.
      EXPECT_TRUE(fault::WaitUntil([&] { return nAcked.load() >= nKillAfter; }));
      service.Signal(SIGKILL);
      EXPECT_EQ(128 + SIGKILL, service.WaitExit());
      host.join();
    }
    // An "ACK" means the text is in the journal: the next start stores it, once.
    fault::RestartAndStop(layout, "fault;ack;0;ack");
    const std::map<std::string, int> mapStored = fault::TagCountsInFolder(strFolder);
    const int nRoundAcked = nAcked.load();
    ASSERT_GE(nRoundAcked, nKillAfter);
    for (int i = 0; i < nRoundAcked; ++i) {
      const auto it = mapStored.find(strTag + "-" + std::to_string(i));
      ASSERT_TRUE(it != mapStored.end())
          << "acknowledged text " << i << " of " << nRoundAcked << " is not stored";
      ASSERT_EQ(1, it->second) << "text " << i << " stored more than once";
    }
    nAckedTotal += static_cast<size_t>(nRoundAcked);
  }
  RecordProperty("acknowledged", std::to_string(nAckedTotal));
}

TEST_F(AckAfterStoreTest, AckMeansStoredWithTheKeyOnAndSameBytesWithItOff) {
  struct Case {
    const char* szName;
    const char* szConfig;
    bool blnDurableAtAck;  // every text survives a kill the moment its "ACK" arrived
  };
  const Case cases[] = {
      {"AckAfterStore default (1)", R"({"Log": 0, "Debug": 0})", true},
      {"AckAfterStore 0", R"({"Log": 0, "Debug": 0, "AckAfterStore": 0})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    LogsysdLayout layout(c.szConfig);
    const std::string strDb = layout.DataDir() + "/fault/ackkey/Logs/Logsdb.db";
    ChildProcess service(layout.Binary(), {"fault;ackkey;0;ackkey"}, layout.Environment());
    ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
    FramingClient raw;
    ASSERT_TRUE(raw.SendMessage(fault::RunStart()));
    constexpr int kTexts = 40;
    for (int i = 0; i < kTexts; ++i) {
      // Byte by byte the same exchange either way: "ACK" after the header, "ACK" after
      // the body.
      ASSERT_TRUE(raw.SendMessage(fault::NumberedCommand("a", i)));
    }
    if (c.blnDurableAtAck) {
      // Killed the moment the last "ACK" arrived: the next start stores every text.
      service.Signal(SIGKILL);
      EXPECT_EQ(128 + SIGKILL, service.WaitExit());
      fault::RestartAndStop(layout, "fault;ackkey;0;ackkey");
    } else {
      // The exit stops the service; its "ACK" may or may not reach us before the close.
      raw.SendMessage(ExitControlText("47"));
      EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
    }
    // Either way everything is stored in the end, in order.
    const std::vector<std::string> vecTags = fault::StoredTags(strDb);
    ASSERT_EQ(static_cast<size_t>(kTexts), vecTags.size());
    for (int i = 0; i < kTexts; ++i) EXPECT_EQ("a-" + std::to_string(i), vecTags[i]);
  }
}

TEST_F(AckAfterStoreTest, CrashRecordThatEndsTheServiceIsStillAcknowledged) {
  // The last application's crash record stops the service from the worker; the "ACK"s
  // already due go out before the loop ends. Repeated: the stop races the loop's turn.
  for (int nRound = 0; nRound < 5; ++nRound) {
    SCOPED_TRACE("round " + std::to_string(nRound));
    LogsysdLayout layout(R"({"Log": 0, "Debug": 0})");
    ChildProcess service(layout.Binary(), {"fault;crash;0;crash"}, layout.Environment());
    ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
    FramingClient raw;
    ASSERT_TRUE(raw.SendMessage(fault::RunStart()));
    ASSERT_TRUE(raw.SendMessage(fault::NumberedCommand("x", 0)));
    EXPECT_TRUE(raw.SendMessage(TelemetryControlText(BuildCrash("47", "plan.dwg", ""))));
    EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
  }
}

TEST_F(AckAfterStoreTest, PeerThatNeverReadsCostsBoundedMemoryAndOthersAreServed) {
  struct Case {
    const char* szName;
    std::string strBody;  // pipelined without reading a single "ACK"
  };
  const Case cases[] = {
      {"heartbeats (acknowledged at once)", "2027;0"},
      {"telemetry (acknowledged once stored)", fault::NumberedCommand("p", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    LogsysdLayout layout(R"({"Log": 0, "Debug": 0, "MaxCommandCout": 1000000})");
    ChildProcess service(layout.Binary(), {"fault;stall;0;stall"}, layout.Environment());
    ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
    const pid_t pid = fault::PidOfBinary(layout.Binary());
    ASSERT_GT(pid, 0);
    const long nRssBefore = StatusKb(pid, "VmRSS");
    FramingClient peer(6868, 10, 10);
    ASSERT_TRUE(peer.IsConnected());
    const int nSmall = 4096;
    ::setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof(nSmall));
    std::string strBatch;
    for (int i = 0; i < 1000; ++i) strBatch += FramingClient::Header(c.strBody.size()) + c.strBody;
    // Up to 500,000 texts, sent without waiting; a send that cannot go on means the service
    // stopped reading this peer (or closed it).
    size_t nTexts = 0;
    size_t nOffset = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (nTexts < 500000 && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::send(peer.Fd(), strBatch.data() + nOffset, strBatch.size() - nOffset,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        nOffset += static_cast<size_t>(n);
        if (nOffset == strBatch.size()) {
          nOffset = 0;
          nTexts += 1000;
        }
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed by the service
      pollfd pfd{peer.Fd(), POLLOUT, 0};
      if (::poll(&pfd, 1, 500) == 0) break;  // the service stopped reading
    }
    // Another host is served while the stalled peer holds its place.
    CHostClient other;
    EXPECT_TRUE(other.Send(fault::RunStart()).Ok());
    EXPECT_TRUE(other.Send(fault::NumberedCommand("o", 1)).Ok());
    const long nPeak = StatusKb(pid, "VmHWM");
    RecordProperty("texts_sent", std::to_string(nTexts));
    RecordProperty("peak_growth_kb", std::to_string(nPeak - nRssBefore));
    // Texts acknowledged from the journal wait in the worker's queue, bounded in bytes.
    // Under AddressSanitizer every freed block sits in its quarantine and each small
    // allocation carries redzones: the resident figure says nothing about the bound there.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(nPeak - nRssBefore, 64 * 1024) << "kB above the start, after " << nTexts << " texts";
#endif
    peer.Reset();
    service.Signal(SIGTERM);
    EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
  }
}

TEST_F(AckAfterStoreTest, DualStackHostOfTheSameUserIsServedAndAnotherUserIsRefused) {
  LogsysdLayout layout(R"({"Log": 0, "Debug": 0})");
  ChildProcess service(layout.Binary(), {"fault;dual;0;dual"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  const int fd = ConnectDualStack(6868);
  ASSERT_GE(fd, 0) << "no dual-stack socket on this system";
  EXPECT_EQ("ACKACK", HeartbeatExchange(fd));
  ::close(fd);
  if (geteuid() == 0) {
    // Another user: a child that gives up root for the unprivileged user, then connects the
    // same way. It must be closed without a byte.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(fault::kNobody) != 0 || setuid(fault::kNobody) != 0) _exit(2);
      const int fdOther = ConnectDualStack(6868);
      if (fdOther < 0) _exit(3);
      _exit(HeartbeatExchange(fdOther).empty() ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(child, waitpid(child, &nStatus, 0));
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(0, WEXITSTATUS(nStatus)) << "1: served; 2: cannot change user; 3: no connect";
    EXPECT_TRUE(fault::WaitUntil([&] {
      return service.Out().find("connection refused: its owner uid 65534") != std::string::npos;
    })) << service.Out();
  }
  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.WaitExit());
}

TEST_F(AckAfterStoreTest, FolderDeletedOrReplacedByAFileLosesNothingAcknowledged) {
  struct Case {
    const char* szName;
    bool blnReplaceByFile;
  };
  for (const Case& c : {Case{"deleted", false}, Case{"replaced by a file", true}}) {
    SCOPED_TRACE(c.szName);
    LogsysdLayout layout(R"({"Log": 1, "Debug": 0})");
    const std::string strFolder = layout.DataDir() + "/fault/gone/Logs";
    ChildProcess service(layout.Binary(), {"fault;gone;0;gone"}, layout.Environment());
    ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
    CHostClient client;
    ASSERT_TRUE(client.Send(fault::RunStart()).Ok());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Send(fault::NumberedCommand("b", i)).Ok());
    std::error_code ec;
    fs::remove_all(strFolder, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (c.blnReplaceByFile) std::ofstream(strFolder) << "not a folder";
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.Send(fault::NumberedCommand("g", i)).Ok());
    if (c.blnReplaceByFile) {
      // Held while the path is a file; once it is gone the folder is made again by the
      // retry timer, with nothing new arriving.
      ASSERT_TRUE(fs::is_regular_file(strFolder));
      fs::remove(strFolder, ec);
    }
    // Watched through the diagnostic log, not the database: a reader polling a file that is
    // being created would compete with its writer.
    ASSERT_TRUE(fault::WaitUntil([&] {
      return ReadDiagLog(layout).find("CSqliteSaveMgr: held messages stored") != std::string::npos;
    })) << service.Err()
        << ReadDiagLog(layout);
    struct stat st {};
    ASSERT_EQ(0, ::stat(strFolder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    EXPECT_TRUE(fs::exists(strFolder + "/logsysd.lock"));
    const SendResult exitResult = client.Send(ExitControlText("47"));
    EXPECT_TRUE(exitResult.Ok() || exitResult.status == SendStatus::kClosedAfterBody);
    EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
    // Every text acknowledged after the deletion is in the new file, in order, after the
    // last run start; so are the texts acknowledged before it that the worker had not
    // stored in the deleted file yet (a tail of the "b" texts, in order).
    std::vector<std::string> vecTags = fault::StoredTags(strFolder + "/Logsdb.db");
    size_t nEarlier = 0;
    while (nEarlier < vecTags.size() && vecTags[nEarlier].rfind("b-", 0) == 0) ++nEarlier;
    ASSERT_LE(nEarlier, 5u);
    for (size_t i = 0; i < nEarlier; ++i) {
      EXPECT_EQ("b-" + std::to_string(5 - nEarlier + i), vecTags[i]);
    }
    vecTags.erase(vecTags.begin(), vecTags.begin() + static_cast<std::ptrdiff_t>(nEarlier));
    ASSERT_EQ(20u, vecTags.size());
    for (int i = 0; i < 20; ++i) EXPECT_EQ("g-" + std::to_string(i), vecTags[i]);
    fault::ReadOnlyDb db(strFolder + "/Logsdb.db");
    EXPECT_EQ("1", db.Scalar("SELECT COUNT(*) FROM RunPeriod WHERE StartEndFlg = 1"));
  }
}

TEST_F(AckAfterStoreTest, KillAndRestartWithoutARunStartCarriesTheOpenRunOnce) {
  struct Case {
    const char* szName;
    bool blnSendRunStartAgain;
    const char* szRunStartsInSecondPeriod;
  };
  const Case cases[] = {
      {"host goes on without its run start: carried once", false, "1"},
      {"host sends its run start again: nothing carried", true, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    LogsysdLayout layout(R"({"Log": 0, "Debug": 0})");
    const std::string strDb = layout.DataDir() + "/fault/carry/Logs/Logsdb.db";
    {
      ChildProcess service(layout.Binary(), {"fault;carry;0;carry"}, layout.Environment());
      ASSERT_TRUE(service.WaitForOutput("init success."));
      CHostClient client;
      ASSERT_TRUE(client.Send(fault::RunStart()).Ok());
      ASSERT_TRUE(client.Send(fault::NumberedCommand("c", 0)).Ok());
      // Killed once the worker has stored the text (its "ACK" came when it was journalled):
      // the open run is in the file, not in the journal.
      ASSERT_TRUE(fault::WaitUntil([&] { return fault::StoredTags(strDb).size() == 1; }));
      service.Signal(SIGKILL);
      EXPECT_EQ(128 + SIGKILL, service.WaitExit());
    }
    {
      ChildProcess service(layout.Binary(), {"fault;carry;0;carry"}, layout.Environment());
      ASSERT_TRUE(service.WaitForOutput("init success."));
      CHostClient client;
      if (c.blnSendRunStartAgain) {
        ASSERT_TRUE(client.Send(fault::RunStart()).Ok());
      }
      for (int i = 1; i < 4; ++i) ASSERT_TRUE(client.Send(fault::NumberedCommand("c", i)).Ok());
      service.Signal(SIGTERM);
      EXPECT_EQ(0, service.WaitExit());
    }
    fault::ReadOnlyDb db(strDb);
    ASSERT_TRUE(db.IsOpen());
    // Every row of the second start lies in a period that has its run start, exactly once.
    EXPECT_EQ(c.szRunStartsInSecondPeriod,
              db.Scalar("SELECT COUNT(*) FROM RunPeriod WHERE StartEndFlg = 1 AND RunPeriodId = "
                        "(SELECT MAX(RunPeriodId) FROM Operations)"));
    EXPECT_EQ("0", db.Scalar("SELECT COUNT(*) FROM Operations WHERE RunPeriodId NOT IN "
                             "(SELECT RunPeriodId FROM RunPeriod WHERE StartEndFlg = 1)"));
    EXPECT_EQ("2", db.Scalar("SELECT COUNT(DISTINCT RunPeriodId) FROM Operations"));
  }
}

}  // namespace
