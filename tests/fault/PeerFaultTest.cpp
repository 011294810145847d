// Peers that misbehave: a thousand connections opened and dropped in every framing state
// (no descriptor may leak, the service must still answer), and bodies the control-text
// reader must survive.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "fault/FaultSupport.h"
#include "tools/client/HostClient.h"

namespace {

class PeerFaultTest : public fault::RunningServiceTest {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartService("fault;peer;0;peer")); }

  // The service still answers a whole message on a fresh connection.
  static bool Answers() {
    CHostClient client;
    return client.Send(HeartbeatControlText()).Ok();
  }
};

// How a connection is dropped.
enum class Drop { kAtOnce, kMidHeader, kAfterHeader, kMidBody, kAfterMessage, kResetMidBody };

TEST_F(PeerFaultTest, ThousandDroppedConnectionsLeakNoDescriptor) {
  // Counted while no peer is connected; a first whole exchange must give its descriptor back.
  const int nBefore = fault::CountOpenFds(m_pid);
  ASSERT_GT(nBefore, 0);
  ASSERT_TRUE(Answers());
  ASSERT_TRUE(fault::WaitUntil([&] { return fault::CountOpenFds(m_pid) == nBefore; }))
      << fault::CountOpenFds(m_pid) << " descriptors open, " << nBefore << " before";

  const Drop kinds[] = {Drop::kAtOnce,  Drop::kMidHeader,    Drop::kAfterHeader,
                        Drop::kMidBody, Drop::kAfterMessage, Drop::kResetMidBody};
  const std::string strBody = HeartbeatControlText() + std::string(200, ' ');
  constexpr int kConnections = 1000;
  constexpr int kBatch = 100;  // open together before any is dropped
  for (int nStart = 0; nStart < kConnections; nStart += kBatch) {
    std::vector<std::unique_ptr<FramingClient>> vecClients;
    for (int i = nStart; i < nStart + kBatch; ++i) {
      auto pClient = std::make_unique<FramingClient>();
      ASSERT_TRUE(pClient->IsConnected()) << "connection " << i;
      const Drop kind = kinds[i % 6];
      const std::string strHeader = FramingClient::Header(static_cast<uint32_t>(strBody.size()));
      switch (kind) {
        case Drop::kAtOnce:
          break;
        case Drop::kMidHeader:
          ASSERT_TRUE(pClient->SendBytes(strHeader.substr(0, 2)));
          break;
        case Drop::kAfterHeader:
          ASSERT_TRUE(pClient->SendBytes(strHeader));
          ASSERT_EQ("ACK", pClient->Receive(3));
          break;
        case Drop::kMidBody:
        case Drop::kResetMidBody:
          ASSERT_TRUE(pClient->SendBytes(strHeader));
          ASSERT_EQ("ACK", pClient->Receive(3));
          ASSERT_TRUE(pClient->SendBytes(strBody.substr(0, strBody.size() / 2)));
          break;
        case Drop::kAfterMessage:
          ASSERT_TRUE(pClient->SendMessage(strBody));
          break;
      }
      if (kind == Drop::kResetMidBody) pClient->Reset();
      vecClients.push_back(std::move(pClient));
    }
    vecClients.clear();  // the rest close in order
  }

  // The service learns of each close from its loop; once it has, nothing may be left open.
  EXPECT_TRUE(fault::WaitUntil([&] { return fault::CountOpenFds(m_pid) == nBefore; }))
      << fault::CountOpenFds(m_pid) << " descriptors open, " << nBefore << " before";
  EXPECT_TRUE(Answers());
}

// A first piece of blanks is a valid code text ("^\s*...") of any length; reading it must
// cost time in proportion to its length, not stack (the service died with SIGSEGV).
TEST_F(PeerFaultTest, LongBlankCodePieceDoesNotKillTheService) {
  const size_t lengths[] = {1000, 100000, 1000000};
  for (size_t nBlanks : lengths) {
    SCOPED_TRACE(std::to_string(nBlanks) + " blanks");
    FramingClient client;
    ASSERT_TRUE(client.IsConnected());
    EXPECT_TRUE(client.SendMessage(std::string(nBlanks, ' ') + "2027;0"));
    ASSERT_TRUE(Answers()) << "service gone: " << m_pService->Err();
  }
}

}  // namespace
