// The event server in this process on a free loopback port, its loop on a thread of the
// test: framing, acknowledgements, the 64 MiB bound, stops from another thread.
#include "intake/KxCommunicationServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intake/AckGate.h"
#include "support/FramingClient.h"

namespace {

using testsupport::FrameHeader;

// The raw framing client with receives that give up after 10 s; sends never give up.
struct Client : testsupport::FramingClient {
  explicit Client(int nPort) : FramingClient(nPort, 10, 0) {}
};

// A server whose handler records every body; its loop runs on a thread of its own.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    testing::internal::CaptureStdout();
    m_pServer = std::make_unique<KxCommunicationServer>(0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(m_pServer->IsValid());
    m_pServer->SetMessageHandler([this](const char* p, size_t n) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecBodies.emplace_back(p, n);
      return m_vecBodies.back() == "stop" ? 1 : 0;
    });
    m_loop = std::thread([this] { m_nLoopResult = m_pServer->start(); });
  }
  void TearDown() override {
    if (m_pServer) m_pServer->stop();  // from this thread: needs libevent's thread support
    if (m_loop.joinable()) m_loop.join();
    m_pServer.reset();
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecBodies;
  }

  std::unique_ptr<KxCommunicationServer> m_pServer;
  std::thread m_loop;
  int m_nLoopResult = -2;
  std::mutex m_mutex;
  std::vector<std::string> m_vecBodies;
};

TEST_F(ServerFixture, FramesAreCutAndAcknowledged) {
  struct Case {
    const char* szName;
    std::vector<std::string> vecPieces;
    std::string strAcks;
    std::vector<std::string> vecBodies;
  };
  const std::string strZero("a\0b", 3);
  const Case cases[] = {
      {"one message", {FrameHeader(5) + "hello"}, "ACKACK", {"hello"}},
      {"header in two pieces",
       {FrameHeader(2).substr(0, 2), FrameHeader(2).substr(2), "hi"},
       "ACKACK",
       {"hi"}},
      {"body in pieces", {FrameHeader(6), "ab", "cd", "ef"}, "ACKACK", {"abcdef"}},
      {"back to back", {FrameHeader(1) + "x" + FrameHeader(2) + "yz"}, "ACKACKACKACK", {"x", "yz"}},
      {"zero bytes inside", {FrameHeader(3) + strZero}, "ACKACK", {strZero}},
      {"zero-length message", {FrameHeader(0)}, "ACKACK", {""}},
      {"zero-length then another",
       {FrameHeader(0) + FrameHeader(1) + "q"},
       "ACKACKACKACK",
       {"", "q"}},
      {"cut mid-body: no handler call", {FrameHeader(10) + "abc"}, "ACK", {}},
      {"header above 64 MiB: closed, no ACK", {FrameHeader(64u * 1024 * 1024 + 1) + "x"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const size_t nBefore = Bodies().size();
    Client client(m_pServer->GetPort());
    ASSERT_TRUE(client.IsConnected());
    for (const std::string& strPiece : c.vecPieces) client.SendBytes(strPiece);
    client.ShutdownWrite();
    EXPECT_EQ(c.strAcks, client.ReceiveAll());
    const std::vector<std::string> vecAll = Bodies();
    EXPECT_EQ(c.vecBodies, std::vector<std::string>(vecAll.begin() + nBefore, vecAll.end()));
  }
}

TEST_F(ServerFixture, HandlerResultOneStopsTheLoopAfterTheAck) {
  Client other(m_pServer->GetPort());
  Client client(m_pServer->GetPort());
  client.SendBytes(FrameHeader(4) + "stop");
  EXPECT_EQ("ACKACK", client.Receive(6));
  m_loop.join();
  EXPECT_EQ(0, m_nLoopResult);
}

// What the gate passes on after a turn (the worker's wake-up) runs once the "ACK"s of that
// turn are in the client's socket: it peeks at them from the loop thread while the client
// waits for its verdict before reading.
TEST(KxCommunicationServerTest, AfterTurnAcksRunsOnceTheTurnsAcksReachTheSocket) {
  signal(SIGPIPE, SIG_IGN);
  struct Probe : public IAckGate {
    std::atomic<int> nClientFd{-1};
    uint64_t nLast = 0;          // loop thread
    uint64_t nStored = 0;        // loop thread
    int nRuns = 0;               // loop thread; read after the join
    std::promise<ssize_t> seen;  // bytes waiting at the client when the turn's work ran
    uint64_t LastQueuedTicket() const override { return nLast; }
    uint64_t StoredTicket() const override { return nStored; }
    bool IsAckAfterStore() const override { return true; }
    bool IsQueueFull() const override { return false; }
    void SettleTurn() override { nStored = nLast; }
    void AfterTurnAcks() override {
      if (++nRuns > 1) return;
      // Loopback delivers in the sender's soft interrupt, which may trail the send a
      // little: wait for the bytes, bounded. Were they still in the server's buffer, they
      // could never come: this very thread would have to write them.
      char sz[64];
      ssize_t nSeen = -1;
      pollfd pfd{nClientFd.load(), POLLIN, 0};
      for (int i = 0; i < 40 && nSeen < 12; ++i) {
        if (poll(&pfd, 1, 50) <= 0) continue;
        nSeen = recv(pfd.fd, sz, sizeof(sz), MSG_PEEK | MSG_DONTWAIT);
      }
      seen.set_value(nSeen);
    }
  } probe;
  testing::internal::CaptureStdout();
  KxCommunicationServer server(0);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(server.IsValid());
  server.SetAckGate(&probe);
  server.SetMessageHandler([&probe](const char*, size_t) {
    ++probe.nLast;
    return 0;
  });
  std::future<ssize_t> seen = probe.seen.get_future();
  std::thread loop([&server] { server.start(); });
  {
    Client client(server.GetPort());
    ASSERT_TRUE(client.IsConnected());
    probe.nClientFd = client.Fd();
    // Two messages in one arrival: four "ACK"s, one turn's work after all of them.
    client.SendBytes(FrameHeader(1) + "x" + FrameHeader(2) + "yz");
    // The probe gives up after two seconds at most, so the verdict always comes.
    EXPECT_EQ(std::future_status::ready, seen.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(12, seen.get()) << "the turn's work ran before the ACKs were written";
    EXPECT_EQ("ACKACKACKACK", client.Receive(12));
    server.stop();
    loop.join();
  }
  EXPECT_EQ(1, probe.nRuns) << "once per turn, not per message";
}

TEST(KxCommunicationServerTest, StopBeforeStartEndsTheLoopAtOnce) {
  testing::internal::CaptureStdout();
  KxCommunicationServer server(0);
  server.stop();
  EXPECT_EQ(0, server.start());
  EXPECT_EQ("KxEventServer bind success.\nbegin KxEventServer start.\nKxEventServer start success.\n",
            testing::internal::GetCapturedStdout());
}

TEST(KxCommunicationServerTest, TakenPortIsReportedAndLeavesNoServer) {
  testing::internal::CaptureStdout();
  KxCommunicationServer first(0);
  ASSERT_TRUE(first.IsValid());
  testing::internal::CaptureStderr();
  KxCommunicationServer second(first.GetPort());
  const std::string strErr = testing::internal::GetCapturedStderr();
  const std::string strOut = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(second.IsValid());
  EXPECT_EQ(-1, second.GetPort());
  EXPECT_NE(std::string::npos, strOut.find("evconnlistener_new_bind error!\n"));
  EXPECT_EQ("Failed to bind: Address already in use\n", strErr);
}

TEST(KxCommunicationServerTest, ListensOnLoopbackOnly) {
  testing::internal::CaptureStdout();
  KxCommunicationServer server(0);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(server.IsValid());
  // Another loopback address may take the same port only when the listener is not bound
  // to the wildcard address (which would cover 127.0.0.2 as well).
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.GetPort()));
  inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) << strerror(errno);
  close(fd);
}

}  // namespace
