// The host client against a loopback fake of the service's framing.
#include <gtest/gtest.h>

#include <string>

#include "support/LoopbackPort.h"
#include "tools/FakeIntakeServer.h"
#include "tools/client/HostClient.h"

using toolstest::Behaviour;
using toolstest::FakeIntakeServer;

namespace {

// Builds client options for a loopback fake: the connect timeout stays at 2000 ms, while the
// failure tests pass a 300 ms ack timeout so that waiting for a reply that never comes ends
// quickly.
CHostClient::Options OptionsFor(uint16_t nPort, int nAckTimeoutMs = 2000) {
  CHostClient::Options o;
  o.nPort = nPort;
  o.nAckTimeoutMs = nAckTimeoutMs;
  o.nConnectTimeoutMs = 2000;
  return o;
}

}  // namespace

TEST(HostClientTest, FramesEachBodyWithItsBigEndianLength) {
  struct Case {
    const char* szName;
    std::string strBody;
  };
  // 70000 is larger than 65535, so a 16-bit length field could not hold it. 256*256+5 = 65541 =
  // 0x00010005 is written big-endian as 00 01 00 05, a header with zero bytes that would cut short
  // any code treating it as a C string.
  const Case cases[] = {
      {"empty body", ""},
      {"heartbeat", "2027;0"},
      {"telemetry", "74;2025;{\"MsgType\":3,\"MsgApp\":\"47\",\"MsgData\":{\"CommandName\":\"LINE\"}}"},
      {"utf-8", "74;2025;{\"MsgType\":2,\"MsgApp\":\"47\",\"MsgData\":{\"UserName\":\"Léa 张伟\"}}"},
      {"length above 16 bits", std::string(70000, 'x')},
      {"length whose header holds zero bytes", std::string(256 * 256 + 5, 'y')},
  };
  FakeIntakeServer server(Behaviour::kGood);
  ASSERT_NE(0, server.Port());
  // A single client sends every case in turn, which is why exactly one connect is expected
  // afterwards.
  CHostClient client(OptionsFor(server.Port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    SendResult r = client.Send(c.strBody);
    EXPECT_TRUE(r.Ok()) << r.strMessage;
  }
  // One connection carried everything, each message framed once.
  EXPECT_EQ(1, client.ConnectCount());
  // Bodies and lengths are kept in arrival order and compared by index with the cases. Each length
  // is the body's size in bytes, so the UTF-8 case counts bytes, not characters.
  const std::vector<std::string> bodies = server.Bodies();
  const std::vector<uint32_t> lengths = server.Lengths();
  ASSERT_EQ(std::size(cases), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(cases[i].szName);
    EXPECT_EQ(cases[i].strBody, bodies[i]);
    EXPECT_EQ(cases[i].strBody.size(), lengths[i]);
  }
}

TEST(HostClientTest, FailuresNameWhatFailedAndMapToExitCodes) {
  struct Case {
    const char* szName;
    Behaviour behaviour;
    SendStatus status;
    const char* szInMessage;
    int nExitCode;
    int nConnections;  // connects the client made: a resend only where it is safe
  };
  // The exit codes are grouped: 4 for a missing "ACK", 5 for a wrong reply or a dropped
  // connection.
  const Case cases[] = {
      {"never answers", Behaviour::kSilent, SendStatus::kAckTimeout, "first \"ACK\"", 4, 1},
      {"answers only the header", Behaviour::kHeaderAckOnly, SendStatus::kAckTimeout,
       "second \"ACK\"", 4, 1},
      {"answers something else", Behaviour::kWrongReply, SendStatus::kBadReply,
       "other than \"ACK\"", 5, 1},
      {"always hangs up: one reconnect, then gives up", Behaviour::kCloseOnAccept,
       SendStatus::kBroken, "after one reconnect", 5, 2},
      {"hangs up after the body: no resend", Behaviour::kCloseAfterBody,
       SendStatus::kClosedAfterBody, "second \"ACK\"", 5, 1},
  };
  // Each case gets its own fake server, so no connection or recorded body carries over from one
  // case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    FakeIntakeServer server(c.behaviour);
    ASSERT_NE(0, server.Port());
    CHostClient client(OptionsFor(server.Port(), 300));
    SendResult r = client.Send("2027;0");
    EXPECT_EQ(c.status, r.status) << r.strMessage;
    EXPECT_NE(std::string::npos, r.strMessage.find(c.szInMessage)) << r.strMessage;
    EXPECT_NE(std::string::npos, r.strMessage.find(std::to_string(server.Port())))
        << "names the peer: " << r.strMessage;
    EXPECT_EQ(c.nExitCode, SendStatusExitCode(r.status));
    // Only the hang-up on accept is reconnected, because no body has gone out yet. After the body
    // has been sent, a resend could deliver it twice.
    EXPECT_EQ(c.nConnections, client.ConnectCount());
    // Every failure leaves the client without a connection.
    EXPECT_FALSE(client.IsConnected());
  }
}

TEST(HostClientTest, HangUpAfterTheBodyIsNotResent) {
  FakeIntakeServer server(Behaviour::kCloseAfterBody);
  CHostClient client(OptionsFor(server.Port(), 300));
  EXPECT_EQ(SendStatus::kClosedAfterBody, client.Send("2026;4711").status);
  // The server saw the body exactly once, so the client did not resend it.
  EXPECT_EQ(1u, server.Bodies().size());
}

TEST(HostClientTest, RefusedConnectionIsReported) {
  const uint16_t nPort = static_cast<uint16_t>(testsupport::UnusedLoopbackPort());
  ASSERT_NE(0, nPort);
  CHostClient client(OptionsFor(nPort));
  SendResult r = client.Send("2027;0");
  EXPECT_EQ(SendStatus::kRefused, r.status);
  EXPECT_NE(std::string::npos, r.strMessage.find("connection refused")) << r.strMessage;
  EXPECT_EQ(3, SendStatusExitCode(r.status));
  // A refused connect is not counted as a connection.
  EXPECT_EQ(0, client.ConnectCount());
}

TEST(HostClientTest, ReconnectsOnceWhenTheFirstConnectionIsDropped) {
  FakeIntakeServer server(Behaviour::kCloseFirstThenGood);
  CHostClient client(OptionsFor(server.Port()));
  SendResult r = client.Send("2027;0");
  ASSERT_TRUE(r.Ok()) << r.strMessage;
  EXPECT_EQ(2, client.ConnectCount());
  // Two connects but one recorded body: the first connection was dropped before the body was
  // taken.
  EXPECT_EQ(std::vector<std::string>{"2027;0"}, server.Bodies());
}

TEST(HostClientTest, StaleConnectionIsReplacedWithoutDuplicates) {
  FakeIntakeServer server(Behaviour::kGood);
  CHostClient client(OptionsFor(server.Port()));
  ASSERT_TRUE(client.Send("74;2025;{\"MsgType\":2}").Ok());
  server.DropCurrent();
  // The test waits until the drop has happened, so the next send meets a dead connection rather
  // than racing the server.
  ASSERT_TRUE(server.WaitDropped(1, 5000));
  SendResult r = client.Send("2027;0");
  ASSERT_TRUE(r.Ok()) << r.strMessage;
  EXPECT_EQ(2, client.ConnectCount());
  EXPECT_EQ((std::vector<std::string>{"74;2025;{\"MsgType\":2}", "2027;0"}), server.Bodies());
}

TEST(HostClientTest, UnresolvableHostIsABadArgument) {
  CHostClient::Options o;
  // A name under the .invalid top-level domain never resolves, so this fails before any connect is
  // attempted and is reported as a bad argument rather than a refusal.
  o.strHost = "no-such-host.invalid";
  CHostClient client(o);
  EXPECT_EQ(SendStatus::kBadArgument, client.Send("2027;0").status);
}
