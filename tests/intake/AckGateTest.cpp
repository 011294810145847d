// The event server with an ack gate the test drives: a body whose handler queued a text is
// acknowledged only once the gate says it is stored, every later "ACK" of the connection
// waits behind it, texts that are not stored are acknowledged at once, and a connection
// stops being read at its bounds (texts awaiting their "ACK", a full store queue, unread
// output) until they clear.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intake/AckGate.h"
#include "intake/KxCommunicationServer.h"
#include "support/FramingClient.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FrameHeader;

// Bodies that begin with "T" are queued for storing (they take the next ticket); the test
// decides how far storing has come.
class TestGate : public IAckGate {
 public:
  uint64_t LastQueuedTicket() const override { return m_nLast.load(); }
  uint64_t StoredTicket() const override { return m_nStored.load(); }
  bool IsAckAfterStore() const override { return m_blnAfterStore.load(); }
  bool IsQueueFull() const override { return m_blnFull.load(); }
  // With m_blnStoreOnTurn the gate stores like a loop that commits at the end of its turn:
  // everything queued so far counts as stored.
  void SettleTurn() override {
    ++m_nTurns;
    if (!m_blnStoreOnTurn.load() || !m_pServer) return;
    m_nStored = m_nLast.load();
    m_pServer->NotifyStored();
  }

  KxCommunicationServer* m_pServer = nullptr;  // set before the loop runs
  std::atomic<bool> m_blnStoreOnTurn{false};
  std::atomic<int> m_nTurns{0};
  std::atomic<uint64_t> m_nLast{0};  // the loop thread's handler moves it
  std::atomic<uint64_t> m_nStored{0};
  std::atomic<bool> m_blnAfterStore{true};
  std::atomic<bool> m_blnFull{false};
};

class GatedServer {
 public:
  explicit GatedServer(const IntakeLimits& limits = IntakeLimits()) {
    signal(SIGPIPE, SIG_IGN);
    testing::internal::CaptureStdout();
    m_pServer = std::make_unique<KxCommunicationServer>(0, "127.0.0.1", limits);
    m_pServer->SetAckGate(&m_gate);
    m_gate.m_pServer = m_pServer.get();
    m_pServer->SetMessageHandler([this](const char* p, size_t n) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecBodies.emplace_back(p, n);
      if (n > 0 && p[0] == 'T') ++m_gate.m_nLast;
      return 0;
    });
    if (m_pServer->IsValid()) m_loop = std::thread([this] { m_pServer->start(); });
  }
  ~GatedServer() {
    m_pServer->stop();
    if (m_loop.joinable()) m_loop.join();
    m_pServer.reset();
    testing::internal::GetCapturedStdout();
  }
  int Port() const { return m_pServer->GetPort(); }
  // Storing reached nTicket: the loop is told as the worker would tell it.
  void Store(uint64_t nTicket) {
    m_gate.m_nStored = nTicket;
    m_pServer->NotifyStored();
  }
  size_t BodyCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecBodies.size();
  }
  TestGate m_gate;

 private:
  std::unique_ptr<KxCommunicationServer> m_pServer;
  std::thread m_loop;
  std::mutex m_mutex;
  std::vector<std::string> m_vecBodies;
};

struct Client : testsupport::FramingClient {
  explicit Client(int nPort) : FramingClient(nPort, 10, 0) {}
  // True when no byte is waiting after nMs (used only to show that nothing came: the
  // expected bytes are waited for with Receive, which has its own time-out).
  bool NothingWaiting(int nMs) {
    pollfd pfd{Fd(), POLLIN, 0};
    return ::poll(&pfd, 1, nMs) == 0;
  }
};

std::string Frame(const std::string& strBody) {
  return FrameHeader(static_cast<uint32_t>(strBody.size())) + strBody;
}

bool WaitFor(const std::function<bool()>& fnDone) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(AckGateTest, BodyAckWaitsForItsTextAndLaterAcksWaitBehindIt) {
  struct Case {
    const char* szName;
    bool blnAfterStore;
    std::string strSent;
    std::string strBeforeStore;  // what arrives while nothing is stored
    uint64_t nStoreTo;           // then storing reaches this ticket
    std::string strAfterStore;   // and what arrives in addition
  };
  const Case cases[] = {
      {"stored text: header ACK now, body ACK once stored", true, Frame("T1"), "ACK", 1, "ACK"},
      {"acknowledged on receipt when the gate says so", false, Frame("T1"), "ACKACK", 1, ""},
      {"a text that is not stored: both at once", true, Frame("2027;0"), "ACKACK", 0, ""},
      {"a later header's ACK waits behind the pending body", true, Frame("T1") + FrameHeader(6),
       "ACK", 1, "ACKACK"},
      {"a later unstored text's ACKs wait too", true, Frame("T1") + Frame("2027;0"), "ACK", 1,
       "ACKACKACK"},
      {"two stored texts go out in their order as storing advances", true,
       Frame("T1") + Frame("T2"), "ACK", 1, "ACKACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    GatedServer server;
    server.m_gate.m_blnAfterStore = c.blnAfterStore;
    Client client(server.Port());
    ASSERT_TRUE(client.IsConnected());
    ASSERT_TRUE(client.SendBytes(c.strSent));
    EXPECT_EQ(c.strBeforeStore, client.Receive(c.strBeforeStore.size()));
    EXPECT_TRUE(client.NothingWaiting(50)) << "an ACK went out before its text was stored";
    if (c.nStoreTo > 0) server.Store(c.nStoreTo);
    EXPECT_EQ(c.strAfterStore, client.Receive(c.strAfterStore.size()));
  }
}

TEST(AckGateTest, TheEndOfTheLoopsTurnSettlesWhatItsReadsHandedOn) {
  // A gate that commits at the end of the loop's turn: the "ACK"s come without anything
  // outside the loop telling it, and texts read in one turn share one settle.
  GatedServer server;
  server.m_gate.m_blnStoreOnTurn = true;
  Client client(server.Port());
  ASSERT_TRUE(client.IsConnected());
  constexpr int kTexts = 100;
  std::string strFrames;
  for (int i = 0; i < kTexts; ++i) strFrames += Frame("T" + std::to_string(i));
  ASSERT_TRUE(client.SendBytes(strFrames));
  std::string strAcks;
  for (int i = 0; i < 2 * kTexts; ++i) strAcks += "ACK";
  EXPECT_EQ(strAcks, client.Receive(strAcks.size()));
  EXPECT_GE(server.m_gate.m_nTurns.load(), 1);
  EXPECT_LT(server.m_gate.m_nTurns.load(), kTexts) << "one settle per text, not per turn";

  // A text that is not stored leaves nothing to settle.
  const int nTurnsBefore = server.m_gate.m_nTurns.load();
  ASSERT_TRUE(client.SendBytes(Frame("2027;0")));
  EXPECT_EQ("ACKACK", client.Receive(6));
  EXPECT_EQ(nTurnsBefore, server.m_gate.m_nTurns.load());
}

TEST(AckGateTest, StoringTheSecondOfTwoTextsReleasesBoth) {
  // Tickets are settled in order: reaching ticket 2 means ticket 1 is stored as well.
  GatedServer server;
  Client client(server.Port());
  ASSERT_TRUE(client.SendBytes(Frame("T1") + Frame("T2")));
  ASSERT_EQ("ACK", client.Receive(3));
  ASSERT_TRUE(WaitFor([&] { return server.BodyCount() == 2; }));
  server.Store(1);
  EXPECT_EQ("ACKACK", client.Receive(6));  // body 1 and header 2
  server.Store(2);
  EXPECT_EQ("ACK", client.Receive(3));
}

TEST(AckGateTest, AcksDueBeforeABrokenHeaderStillReachThePeer) {
  // A handled frame and then, in the same arrival, a header above the bound: the frame's
  // two "ACK"s are written before the connection is dropped (a fuzzer finding: the close
  // used to drop them with the connection).
  GatedServer server;
  Client client(server.Port());
  ASSERT_TRUE(client.IsConnected());
  ASSERT_TRUE(client.SendBytes(Frame("2027;0") + FrameHeader(0x16000500u)));
  EXPECT_EQ("ACKACK", client.Receive(6));
  EXPECT_EQ(1u, server.BodyCount());
}

TEST(AckGateTest, ConnectionIsNotReadBeyondItsBoundsUntilTheyClear) {
  struct Case {
    const char* szName;
    size_t nMaxTexts;
    size_t nMaxBytes;
    bool blnQueueFull;
    size_t nHandledBeforeStore;  // bodies handled while nothing is stored
  };
  const Case cases[] = {
      {"two texts awaiting their ACK", 2, 1u << 20, false, 2},
      {"bytes awaiting their ACK", 1000, 5, false, 3},  // three 2-byte bodies reach 6 > 5
      {"the store's queue is full", 1000, 1u << 20, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    IntakeLimits limits;
    limits.nMaxAwaitingTexts = c.nMaxTexts;
    limits.nMaxAwaitingBytes = c.nMaxBytes;
    GatedServer server(limits);
    server.m_gate.m_blnFull = c.blnQueueFull;
    Client client(server.Port());
    std::string strFrames;
    for (int i = 1; i <= 5; ++i) strFrames += Frame("T" + std::to_string(i));
    ASSERT_TRUE(client.SendBytes(strFrames));
    if (c.nHandledBeforeStore > 0) {
      ASSERT_TRUE(WaitFor([&] { return server.BodyCount() >= c.nHandledBeforeStore; }));
      // The first header was answered; the answers behind the first body wait.
      EXPECT_EQ("ACK", client.Receive(3));
    }
    // Nothing more is read (not even a header answered) while the bound holds.
    EXPECT_TRUE(client.NothingWaiting(50));
    EXPECT_EQ(c.nHandledBeforeStore, server.BodyCount());
    // Storing everything (and a drained queue) lets the rest be read; texts read after the
    // resume are stored already by then, so every answer comes.
    server.m_gate.m_blnFull = false;
    server.Store(5);
    EXPECT_TRUE(WaitFor([&] { return server.BodyCount() == 5; }));
    const size_t nLeft = c.nHandledBeforeStore > 0 ? 27 : 30;
    std::string strAcks;
    for (size_t i = 0; i < nLeft / 3; ++i) strAcks += "ACK";
    EXPECT_EQ(strAcks, client.Receive(nLeft));
  }
}

TEST(AckGateTest, PeerThatNeverReadsIsPausedAndThenClosed) {
  IntakeLimits limits;
  limits.nMaxUnreadOutput = 1024;
  limits.outputStallTimeout = 300ms;
  GatedServer server(limits);
  server.m_gate.m_blnAfterStore = false;
  // A small receive window on this side lets the service's output back up quickly.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int nSmall = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof(nSmall));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  // Empty frames never read back: 6 bytes of "ACK" for every 4 sent. Non-blocking sends
  // stop when the service no longer reads (or the connection is closed).
  const std::string strChunk(4 * 1024, '\0');
  size_t nSent = 0;
  bool blnClosed = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && nSent < (64u << 20)) {
    const ssize_t n = ::send(fd, strChunk.data(), strChunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      nSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      blnClosed = true;
      break;
    }
    // Full: the service stopped reading. It must close us within its stall time.
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 100);
    if (pfd.revents & (POLLERR | POLLHUP)) {
      blnClosed = true;
      break;
    }
  }
  ::close(fd);
  EXPECT_TRUE(blnClosed) << "sent " << nSent << " bytes without being closed";
  // Far less than what was offered was read: the service stopped reading first.
  EXPECT_LT(nSent, 64u << 20);
  // Another peer is still served.
  Client other(server.Port());
  EXPECT_TRUE(other.SendMessage("2027;0"));
}

}  // namespace
