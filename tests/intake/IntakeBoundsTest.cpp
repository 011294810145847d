// The event server in this process with small bounds, its loop on a thread of the test:
// what a peer may cost (connections, body length, bytes in flight, time per frame, silence)
// and the owner look-up that decides whether a peer is served at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intake/KxCommunicationServer.h"
#include "intake/PeerOwner.h"
#include "support/FramingClient.h"

namespace {

using namespace std::chrono_literals;

using testsupport::FrameHeader;

// The raw framing client with receives that give up after 10 s; sends never give up.
struct Client : testsupport::FramingClient {
  explicit Client(int nPort) : FramingClient(nPort, 10, 0) {}
};

// A server with the given limits; its handler records the bodies.
class BoundedServer {
 public:
  explicit BoundedServer(const IntakeLimits& limits) {
    signal(SIGPIPE, SIG_IGN);
    testing::internal::CaptureStdout();
    m_pServer = std::make_unique<KxCommunicationServer>(0, "127.0.0.1", limits);
    m_pServer->SetMessageHandler([this](const char* p, size_t n) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecBodies.emplace_back(p, n);
      return 0;
    });
    if (m_pServer->IsValid()) m_loop = std::thread([this] { m_pServer->start(); });
  }
  ~BoundedServer() {
    m_pServer->stop();
    if (m_loop.joinable()) m_loop.join();
    m_pServer.reset();
    m_strOut = testing::internal::GetCapturedStdout();
  }
  bool IsValid() const { return m_pServer->IsValid(); }
  int Port() const { return m_pServer->GetPort(); }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecBodies;
  }

 private:
  std::unique_ptr<KxCommunicationServer> m_pServer;
  std::thread m_loop;
  std::mutex m_mutex;
  std::vector<std::string> m_vecBodies;
  std::string m_strOut;
};

IntakeLimits SmallLimits() {
  IntakeLimits limits;
  limits.nMaxBodyLength = 100;
  limits.nInFlightBudget = 150;
  limits.frameTimeout = 400ms;
  limits.idleTimeout = 1500ms;
  limits.nMaxConnections = 3;
  return limits;
}

TEST(IntakeBoundsTest, TheDefaultsAreTheDeclaredBounds) {
  const IntakeLimits limits;
  EXPECT_EQ(1024u * 1024u, limits.nMaxBodyLength);
  EXPECT_EQ(128u * 1024u * 1024u, limits.nInFlightBudget);
  EXPECT_EQ(10s, limits.frameTimeout);
  EXPECT_EQ(10min, limits.idleTimeout);
  EXPECT_EQ(256u, limits.nMaxConnections);
  EXPECT_EQ(100ms, limits.acceptPause);
  EXPECT_TRUE(limits.blnSameUserOnly);
}

// Each case on a fresh connection of a fresh server: what reaches the peer before the close
// and which bodies were handled.
TEST(IntakeBoundsTest, BodyLengthAndBudgetRefuseAHeaderWithoutAnAck) {
  struct Case {
    const char* szName;
    std::vector<std::string> vecHeld;  // sent first on connections that stay open
    std::string strSent;
    bool blnClosed;
    std::string strAcks;
  };
  const std::string str100(100, 'x');
  const Case cases[] = {
      {"largest body", {}, FrameHeader(100) + str100, false, "ACKACK"},
      {"one byte more: closed, no ACK", {}, FrameHeader(101) + "x", true, ""},
      {"budget taken by another body: closed", {FrameHeader(100)}, FrameHeader(60), true, ""},
      {"what is left of the budget fits",
       {FrameHeader(100)},
       FrameHeader(50) + std::string(50, 'y'),
       false,
       "ACKACK"},
      {"a finished body gives its bytes back",
       {FrameHeader(100) + str100},
       FrameHeader(100) + str100,
       false,
       "ACKACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    BoundedServer server(SmallLimits());
    ASSERT_TRUE(server.IsValid());
    std::vector<std::unique_ptr<Client>> vecHeld;
    for (const std::string& strHeld : c.vecHeld) {
      vecHeld.push_back(std::make_unique<Client>(server.Port()));
      vecHeld.back()->SendBytes(strHeld);
      ASSERT_EQ("ACK", vecHeld.back()->Receive(3));
    }
    Client client(server.Port());
    ASSERT_TRUE(client.IsConnected());
    client.SendBytes(c.strSent);
    EXPECT_EQ(c.strAcks, client.Receive(c.strAcks.size()));
    if (c.blnClosed) {
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
}

TEST(IntakeBoundsTest, HalfSentFrameIsDroppedAfterTheFrameTimeAndItsBudgetReturns) {
  BoundedServer server(SmallLimits());
  ASSERT_TRUE(server.IsValid());
  struct Case {
    const char* szName;
    std::string strSent;
    std::string strAcks;
  };
  const Case cases[] = {
      {"half a header", FrameHeader(5).substr(0, 2), ""},
      {"header, no body", FrameHeader(100), "ACK"},
      {"header, half the body", FrameHeader(100) + std::string(50, 'h'), "ACK"},
      {"a whole message, then half a header", FrameHeader(1) + "a" + FrameHeader(2).substr(0, 3),
       "ACKACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Client client(server.Port());
    ASSERT_TRUE(client.IsConnected());
    client.SendBytes(c.strSent);
    EXPECT_EQ(c.strAcks, client.Receive(c.strAcks.size()));
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // The stalled bodies are gone: a body of the whole budget's size fits again.
  Client again(server.Port());
  again.SendBytes(FrameHeader(100) + std::string(100, 'z'));
  EXPECT_EQ("ACKACK", again.Receive(6));
}

TEST(IntakeBoundsTest, FrameTimeRunsPerFrameNotPerConnection) {
  // Messages each completed within the frame time keep the connection, although together
  // they take longer than one frame time.
  BoundedServer server(SmallLimits());
  ASSERT_TRUE(server.IsValid());
  Client client(server.Port());
  for (int i = 0; i < 4; ++i) {
    client.SendBytes(FrameHeader(2));
    ASSERT_EQ("ACK", client.Receive(3)) << i;
    std::this_thread::sleep_for(200ms);
    client.SendBytes("m" + std::to_string(i));
    ASSERT_EQ("ACK", client.Receive(3)) << i;
  }
  EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2", "m3"}), server.Bodies());
}

TEST(IntakeBoundsTest, SilentConnectionIsClosedAndAHeartbeatKeepsOneOpen) {
  BoundedServer server(SmallLimits());
  ASSERT_TRUE(server.IsValid());
  Client silent(server.Port());
  Client talking(server.Port());
  // The talking one sends a whole message more often than the idle bound.
  for (int i = 0; i < 5; ++i) {
    talking.SendBytes(FrameHeader(1) + "h");
    ASSERT_EQ("ACKACK", talking.Receive(6)) << i;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(silent.ClosedByPeer());
  talking.SendBytes(FrameHeader(1) + "h");
  EXPECT_EQ("ACKACK", talking.Receive(6));
}

TEST(IntakeBoundsTest, ConnectionBeyondTheCapIsClosedAtOnceAndAFreedPlaceServes) {
  BoundedServer server(SmallLimits());
  ASSERT_TRUE(server.IsValid());
  std::vector<std::unique_ptr<Client>> vecOpen;
  for (int i = 0; i < 3; ++i) {
    vecOpen.push_back(std::make_unique<Client>(server.Port()));
    vecOpen.back()->SendBytes(FrameHeader(1) + "o");
    ASSERT_EQ("ACKACK", vecOpen.back()->Receive(6)) << i;
  }
  {
    Client extra(server.Port());
    ASSERT_TRUE(extra.IsConnected());  // the kernel accepts; the server closes it
    extra.SendBytes(FrameHeader(1) + "e");
    EXPECT_EQ("", extra.Receive(3));
    EXPECT_TRUE(extra.ClosedByPeer());
  }
  vecOpen.pop_back();
  // The server learns of the close from its loop; a new connection may race it once.
  bool blnServed = false;
  for (int nTry = 0; nTry < 50 && !blnServed; ++nTry) {
    Client next(server.Port());
    next.SendBytes(FrameHeader(1) + "n");
    blnServed = next.Receive(6) == "ACKACK";
    if (!blnServed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(blnServed);
  const std::vector<std::string> vecBodies = server.Bodies();
  EXPECT_EQ(std::count(vecBodies.begin(), vecBodies.end(), "e"), 0);
}

// A listening socket and a connection to it, both in this process. nClientFamily AF_INET6:
// the client is a dual-stack IPv6 socket connecting to ::ffff:127.0.0.1.
struct LoopbackPair {
  int listener = -1;
  int client = -1;
  int accepted = -1;
  explicit LoopbackPair(int nClientFamily = AF_INET) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener, 4);
    socklen_t nLen = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &nLen);
    if (nClientFamily == AF_INET6) {
      client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int nOff = 0;
      setsockopt(client, IPPROTO_IPV6, IPV6_V6ONLY, &nOff, sizeof(nOff));
      sockaddr_in6 addr6{};
      addr6.sin6_family = AF_INET6;
      addr6.sin6_port = addr.sin_port;
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr6.sin6_addr);
      connect(client, reinterpret_cast<sockaddr*>(&addr6), sizeof(addr6));
    } else {
      client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackPair() {
    close(accepted);
    close(client);
    close(listener);
  }
};

TEST(PeerOwnerTest, BothSourcesFindTheOwnerOfALocalPeer) {
  // The service listens on IPv4 and sees 127.0.0.1 either way; the kernel files a
  // dual-stack client's socket as IPv6 (::ffff:127.0.0.1), in the other table.
  struct Case {
    const char* szName;
    int nFamily;
    const char* szTable;
  };
  const Case cases[] = {{"IPv4 client", AF_INET, "/proc/net/tcp"},
                        {"dual-stack IPv6 client", AF_INET6, "/proc/net/tcp6"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    LoopbackPair pair(c.nFamily);
    ASSERT_GE(pair.accepted, 0);
    TcpEndpoints endpoints;
    ASSERT_TRUE(GetTcpEndpoints(pair.accepted, endpoints));
    std::string strHow;
    uid_t uid = static_cast<uid_t>(-1);
    ASSERT_TRUE(LookUpPeerUidByDiag(endpoints, uid, strHow)) << strHow;
    EXPECT_EQ(geteuid(), uid);
    uid = static_cast<uid_t>(-1);
    ASSERT_TRUE(LookUpPeerUidByProcTable(endpoints, c.szTable, uid, strHow)) << strHow;
    EXPECT_EQ(geteuid(), uid);
    // The kept socket answers one request after another.
    CPeerOwnerLookup lookup;
    for (int i = 0; i < 3; ++i) {
      uid = static_cast<uid_t>(-1);
      ASSERT_TRUE(lookup.LookUp(endpoints, uid, strHow)) << strHow;
      EXPECT_EQ(geteuid(), uid);
    }
    uid = static_cast<uid_t>(-1);
    ASSERT_TRUE(LookUpPeerUid(endpoints, uid, strHow)) << strHow;
    EXPECT_EQ(geteuid(), uid);
  }
}

TEST(PeerOwnerTest, AnEndpointNobodyHoldsIsNotFound) {
  LoopbackPair pair;
  ASSERT_GE(pair.accepted, 0);
  TcpEndpoints endpoints;
  ASSERT_TRUE(GetTcpEndpoints(pair.accepted, endpoints));
  struct Case {
    const char* szName;
    TcpEndpoints endpoints;
  };
  TcpEndpoints otherPort = endpoints;
  otherPort.peer.sin_port = htons(static_cast<uint16_t>(ntohs(endpoints.peer.sin_port) ^ 1));
  TcpEndpoints otherAddress = endpoints;
  otherAddress.peer.sin_addr.s_addr = htonl(0x7F000002);
  // The service's own socket seen from the wrong side: source and destination swapped.
  TcpEndpoints swapped;
  swapped.local = endpoints.peer;
  swapped.peer = endpoints.local;
  swapped.peer.sin_port = htons(1);
  const Case cases[] = {{"peer port differs", otherPort},
                        {"peer address differs", otherAddress},
                        {"wrong side", swapped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    uid_t uid = 12345;
    std::string strHow;
    EXPECT_FALSE(LookUpPeerUidByDiag(c.endpoints, uid, strHow));
    EXPECT_FALSE(LookUpPeerUidByProcTable(c.endpoints, "/proc/net/tcp", uid, strHow));
    EXPECT_FALSE(LookUpPeerUid(c.endpoints, uid, strHow));
    EXPECT_FALSE(strHow.empty());
    EXPECT_EQ(12345u, uid);
  }
}

TEST(PeerOwnerTest, TableLinesAreReadByAddressPortAndUid) {
  // A table in the kernel's format with the sought socket among near misses.
  char szPath[] = "/tmp/peer-table-XXXXXX";
  const int fd = mkstemp(szPath);
  ASSERT_GE(fd, 0);
  TcpEndpoints endpoints;
  endpoints.local.sin_family = AF_INET;
  endpoints.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endpoints.local.sin_port = htons(6868);
  endpoints.peer = endpoints.local;
  endpoints.peer.sin_port = htons(40000);
  // 127.0.0.1 prints as 0100007F on this little-endian machine; 6868 is 1AD4, 40000 9C40.
  const std::string strTable =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1AD4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
      "       0 1 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:9C41 0100007F:1AD4 01 00000000:00000000 00:00000000 00000000   111 "
      "       0 2 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:9C40 0100007F:1AD4 01 00000000:00000000 00:00000000 00000000  1001 "
      "       0 3 1 0000000000000000 20 4 30 10 -1\n";
  ASSERT_EQ(static_cast<ssize_t>(strTable.size()), write(fd, strTable.data(), strTable.size()));
  close(fd);
  uid_t uid = 0;
  std::string strHow;
  const bool blnFound = LookUpPeerUidByProcTable(endpoints, szPath, uid, strHow);
  unlink(szPath);
  ASSERT_TRUE(blnFound) << strHow;
  EXPECT_EQ(1001u, uid);
}

TEST(PeerOwnerTest, Ipv6TableLinesMatchOnlyTheMappedAddress) {
  char szPath[] = "/tmp/peer-table6-XXXXXX";
  const int fd = mkstemp(szPath);
  ASSERT_GE(fd, 0);
  TcpEndpoints endpoints;
  endpoints.local.sin_family = AF_INET;
  endpoints.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endpoints.local.sin_port = htons(6868);
  endpoints.peer = endpoints.local;
  endpoints.peer.sin_port = htons(40000);
  // ::ffff:127.0.0.1 prints as 0000000000000000FFFF00000100007F here; ::1 as
  // 00000000000000000000000001000000. The near misses: the same ports over ::1, and the
  // mapped address with its words in the wrong byte order.
  const std::string strTable =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1AD4 01 "
      "00000000:00000000 00:00000000 00000000   111        0 1 1 0000000000000000 20 4 0 10 -1\n"
      "   1: 00000000000000000000FFFF0100007F:9C40 00000000000000000000FFFF0100007F:1AD4 01 "
      "00000000:00000000 00:00000000 00000000   222        0 2 1 0000000000000000 20 4 0 10 -1\n"
      "   2: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1AD4 01 "
      "00000000:00000000 00:00000000 00000000  1002        0 3 1 0000000000000000 20 4 0 10 -1\n";
  ASSERT_EQ(static_cast<ssize_t>(strTable.size()), write(fd, strTable.data(), strTable.size()));
  close(fd);
  uid_t uid = 0;
  std::string strHow;
  const bool blnFound = LookUpPeerUidByProcTable(endpoints, szPath, uid, strHow);
  unlink(szPath);
  ASSERT_TRUE(blnFound) << strHow;
  EXPECT_EQ(1002u, uid);
}

}  // namespace
