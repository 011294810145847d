// logsys::Client and its C API against a loopback fake of the intake that answers well or
// badly: order, no duplicates, the queue bound, Exit's time-out, heartbeats, many callers.
#include <gtest/gtest.h>
#include <logsys/client.h>
#include <logsys/client_c.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CApiHost.h"
#include "support/LoopbackPort.h"
#include "tools/FakeIntakeServer.h"

using toolstest::Behaviour;
using toolstest::FakeIntakeServer;
using namespace std::chrono_literals;

namespace {

logsys::ClientOptions OptionsFor(int nPort) {
  logsys::ClientOptions o;
  o.port = static_cast<uint16_t>(nPort);
  o.heartbeat = 0ms;  // no heartbeats unless a test asks for them
  o.ackTimeout = 2000ms;
  o.reconnectMin = 10ms;
  o.reconnectMax = 100ms;
  return o;
}

std::string Text(int nSeq) {
  return "{\"MsgType\":3,\"MsgApp\":\"47\",\"Seq\":" + std::to_string(nSeq) + "}";
}

// Waits (bounded) until pred holds, polling; false on time-out.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
  const auto tEnd = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= tEnd) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;  // freed blocks are kept back: RSS says nothing
#else
constexpr bool kUnderSanitizer = false;
#endif

// Resident bytes of this process (/proc/self/statm); 0 when unreadable.
long ResidentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long nSize = 0, nResident = 0;
  const int n = fscanf(f, "%ld %ld", &nSize, &nResident);
  fclose(f);
  return n == 2 ? nResident * sysconf(_SC_PAGESIZE) : 0;
}

std::vector<std::string> Telemetry(const std::vector<std::string>& vecBodies) {
  std::vector<std::string> v;
  for (const std::string& s : vecBodies) {
    if (s.rfind("74;2025;", 0) == 0) v.push_back(s.substr(8));
  }
  return v;
}

}  // namespace

TEST(ClientTest, DeliversInOrderThenAnnouncesTheExitLast) {
  FakeIntakeServer server(Behaviour::kGood);
  ASSERT_NE(0, server.Port());
  logsys::Client client(OptionsFor(server.Port()));
  std::vector<std::string> vecSent;
  for (int i = 0; i < 200; ++i) {
    vecSent.push_back(Text(i));
    ASSERT_TRUE(client.Send(vecSent.back()));
  }
  EXPECT_TRUE(client.SetUploadAllowed(true));
  EXPECT_TRUE(client.Exit("4711", 10s));
  const auto bodies = server.Bodies();
  EXPECT_EQ(vecSent, Telemetry(bodies));
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ("2028;1", bodies[bodies.size() - 2]);
  EXPECT_EQ("2026;4711", bodies.back());
  const auto s = client.Stats();
  EXPECT_EQ(202u, s.sent);  // the texts, the upload switch, the exit
  EXPECT_EQ(0u, s.dropped);
  EXPECT_EQ(0u, s.queued);
  EXPECT_EQ(0u, s.queuedBytes);
  // Closed: nothing more is taken.
  EXPECT_FALSE(client.Send(Text(999)));
  EXPECT_FALSE(client.Exit("4711", 1s));
}

// Four callers at once: every text arrives once, and each caller's texts keep its order.
TEST(ClientTest, ManyCallersNothingLostNothingTwiceEachInOrder) {
  FakeIntakeServer server(Behaviour::kGood);
  logsys::Client client(OptionsFor(server.Port()));
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kThreads; ++t) {
    vecThreads.emplace_back([&client, t] {
      for (int i = 0; i < kEach; ++i) {
        client.Send("{\"MsgType\":3,\"T\":" + std::to_string(t) + ",\"I\":" + std::to_string(i) +
                    "}");
        if (i % 50 == 0) client.Stats();  // readers race with writers too
      }
    });
  }
  for (auto& th : vecThreads) th.join();
  EXPECT_TRUE(client.Exit("1", 20s));
  std::vector<int> vecNext(kThreads, 0);
  const auto texts = Telemetry(server.Bodies());
  ASSERT_EQ(size_t(kThreads * kEach), texts.size());
  for (const std::string& s : texts) {
    const int t = std::stoi(s.substr(s.find("\"T\":") + 4));
    const int i = std::stoi(s.substr(s.find("\"I\":") + 4));
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(vecNext[t], i) << "caller " << t;
    vecNext[t] = i + 1;
  }
}

// With nothing listening the queue fills to its bounds: later texts are refused and
// counted, the kept ones stay queued. Every item costs its JSON bytes plus a fixed
// overhead, so empty texts are bounded too, and the item bound holds on its own.
TEST(ClientTest, QueueBoundRefusesAndCountsWithoutLosingTheKeptTexts) {
  const int nPort = testsupport::UnusedLoopbackPort();
  ASSERT_NE(0, nPort);
  constexpr size_t K = logsys::kQueuedItemOverhead;
  struct Case {
    const char* szName;
    size_t nBound, nItems, nText;
    int nOffered, nKept;
  };
  const Case cases[] = {
      {"exact fit", 10 * (100 + K), 1000, 100, 15, 10},
      {"remainder too small", 10 * (100 + K) + 50, 1000, 100, 12, 10},
      {"one byte short of one text", 100 + K - 1, 1000, 100, 3, 0},
      {"text equal to the bound", 100 + K, 1000, 100, 3, 1},
      {"empty texts cost the overhead", 10 * K, 1000, 0, 15, 10},
      {"item bound before the byte bound", 1 << 20, 5, 1, 8, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    auto o = OptionsFor(nPort);
    o.queueBytes = c.nBound;
    o.queueItems = c.nItems;
    logsys::Client client(o);
    int nAccepted = 0;
    for (int i = 0; i < c.nOffered; ++i) {
      nAccepted += client.Send(std::string(c.nText, 'x'));
    }
    EXPECT_EQ(c.nKept, nAccepted);
    const auto s = client.Stats();
    EXPECT_EQ(uint64_t(c.nKept), s.queued);
    EXPECT_EQ(uint64_t(c.nKept) * (c.nText + K), s.queuedBytes);
    EXPECT_EQ(uint64_t(c.nOffered - c.nKept), s.dropped);
    EXPECT_EQ(0u, s.sent);
  }
}

// Texts the service could never take are refused by Send and counted as dropped; the
// longest one that fits its frame is taken. Later texts are not held up by a refused one.
TEST(ClientTest, RefusesTextsTheServiceCouldNeverTake) {
  FakeIntakeServer server(Behaviour::kGood);
  auto o = OptionsFor(server.Port());
  o.queueBytes = 8u << 20;
  logsys::Client client(o);
  const std::string strLongest(logsys::kMaxJsonBytes, 'x');
  struct Case {
    const char* szName;
    std::string strText;
    bool bAccepted;
  };
  const Case cases[] = {
      {"one byte over 1 MiB with its prefix", std::string(logsys::kMaxJsonBytes + 1, 'x'), false},
      {"far over", std::string(3u << 20, 'x'), false},
      {"NUL inside", std::string("{\"a\":1}\0{\"b\":2}", 15), false},
      {"NUL at the end", std::string("{}\0", 3), false},
      {"exactly 1 MiB with its prefix", strLongest, true},
      {"small", Text(1), true},
  };
  uint64_t nRefused = 0;
  std::vector<std::string> vecExpected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.bAccepted, client.Send(c.strText));
    if (c.bAccepted)
      vecExpected.push_back(c.strText);
    else
      ++nRefused;
    EXPECT_EQ(nRefused, client.Stats().dropped);
  }
  EXPECT_TRUE(client.Exit("47", 20s));
  EXPECT_EQ(vecExpected, Telemetry(server.Bodies()));
  EXPECT_EQ(std::size_t(1u << 20), server.Lengths().front()) << "the longest frame";
}

// Millions of tiny items with nothing listening: the library's own accounting stays
// within both bounds, and so does the process's resident memory (where no sanitizer
// keeps freed blocks around).
TEST(ClientTest, MillionsOfTinyItemsStayWithinTheBounds) {
  const int nPort = testsupport::UnusedLoopbackPort();
  ASSERT_NE(0, nPort);
  enum class Kind { kEmpty, kOneByte, kSwitch };
  struct Case {
    const char* szName;
    Kind kind;
    int nCount;
  };
  const Case cases[] = {
      {"empty texts", Kind::kEmpty, 2000000},
      {"1-byte texts", Kind::kOneByte, 2000000},
      {"upload switches", Kind::kSwitch, 5000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    auto o = OptionsFor(nPort);
    o.reconnectMin = 1000ms;
    const long nRssBefore = ResidentBytes();
    logsys::Client client(o);
    uint64_t nAccepted = 0;
    for (int i = 0; i < c.nCount; ++i) {
      if (c.kind == Kind::kSwitch)
        nAccepted += client.SetUploadAllowed(i % 2 == 0);
      else
        nAccepted += client.Send(c.kind == Kind::kEmpty ? std::string() : std::string("x"));
    }
    const auto s = client.Stats();
    EXPECT_LE(s.queuedBytes, o.queueBytes);
    EXPECT_LE(s.queued, o.queueItems);
    EXPECT_EQ(uint64_t(c.nCount), nAccepted + s.dropped);
    if (c.kind == Kind::kSwitch) {
      EXPECT_LE(s.queued, 2u) << "a run of switches collapses";
    } else {
      EXPECT_EQ(s.queued, nAccepted);
    }
    if (!kUnderSanitizer && nRssBefore > 0) {
      EXPECT_LT(ResidentBytes() - nRssBefore, 64l << 20) << "resident memory grew past the bound";
    }
  }
}

// Switches queued one after another collapse into the last; a text between two runs keeps
// them apart, and the order is kept.
TEST(ClientTest, RunsOfUploadSwitchesCollapseIntoTheLast) {
  const int nPort = testsupport::UnusedLoopbackPort();
  ASSERT_NE(0, nPort);
  auto o = OptionsFor(nPort);
  logsys::Client client(o);
  ASSERT_TRUE(client.Send(Text(1)));
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(client.SetUploadAllowed(i % 2 == 1));
  ASSERT_TRUE(client.Send(Text(2)));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(client.SetUploadAllowed(i % 2 == 1));
  EXPECT_EQ(4u, client.Stats().queued);
  FakeIntakeServer server(Behaviour::kGood, static_cast<uint16_t>(nPort));
  ASSERT_EQ(nPort, server.Port());
  EXPECT_TRUE(client.Exit("47", 20s));
  EXPECT_EQ((std::vector<std::string>{"74;2025;" + Text(1), "2028;0", "74;2025;" + Text(2),
                                      "2028;1", "2026;47"}),
            server.Bodies());
  EXPECT_EQ(5u, client.Stats().sent);
}

// A service that closes a connection right after a header, without its "ACK" (its
// connection cap, its in-flight budget, a restart), costs a reconnect, never the text.
TEST(ClientTest, HeaderClosedWithoutAckIsRetriedOnAFreshConnection) {
  FakeIntakeServer server(Behaviour::kCloseAfterHeaderThriceThenGood);
  logsys::Client client(OptionsFor(server.Port()));
  ASSERT_TRUE(client.Send(Text(1)));
  ASSERT_TRUE(client.Send(Text(2)));
  EXPECT_TRUE(client.Exit("47", 20s));
  EXPECT_EQ((std::vector<std::string>{Text(1), Text(2)}), Telemetry(server.Bodies()));
  const auto s = client.Stats();
  EXPECT_EQ(3u, s.reconnects) << "three connections were closed under it";
  EXPECT_EQ(0u, s.connectFailures);
  EXPECT_EQ(0u, s.dropped);
}

// Failed attempts are counted apart from successful reconnections.
TEST(ClientTest, CountsFailedConnectionAttempts) {
  const int nPort = testsupport::UnusedLoopbackPort();
  ASSERT_NE(0, nPort);
  logsys::Client client(OptionsFor(nPort));
  ASSERT_TRUE(client.Send(Text(1)));
  EXPECT_TRUE(WaitFor([&] { return client.Stats().connectFailures >= 3; }));
  EXPECT_EQ(0u, client.Stats().reconnects);
  FakeIntakeServer server(Behaviour::kGood, static_cast<uint16_t>(nPort));
  EXPECT_TRUE(client.Flush(20s));
  EXPECT_EQ(0u, client.Stats().reconnects) << "the first connection is no reconnection";
  EXPECT_EQ(1u, client.Stats().sent);
}

// Flush waits for what was accepted before it, and the client stays open for more.
TEST(ClientTest, FlushWaitsForTheAcknowledgementsAndKeepsTheClientOpen) {
  FakeIntakeServer server(Behaviour::kGood);
  logsys::Client client(OptionsFor(server.Port()));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.Send(Text(round * 50 + i)));
    ASSERT_TRUE(client.SetUploadAllowed(round % 2 == 0));
    EXPECT_TRUE(client.Flush(20s));
    const auto s = client.Stats();
    EXPECT_EQ(uint64_t(round + 1) * 51, s.sent) << "everything before the call, when it returns";
    EXPECT_EQ(0u, s.queued);
  }
  EXPECT_TRUE(client.Flush(1ms)) << "nothing pending";
  EXPECT_TRUE(client.Exit("47", 10s));
  EXPECT_EQ(150u, Telemetry(server.Bodies()).size());
}

// Flush ends at its time-out when nothing is acknowledged, and early with false when a
// text it waits for is settled unacknowledged.
TEST(ClientTest, FlushFailsOnItsTimeoutOrOnALostText) {
  FakeIntakeServer silent(Behaviour::kSilent);
  FakeIntakeServer cut(Behaviour::kCloseAfterBody);
  const int nRefused = testsupport::UnusedLoopbackPort();
  struct Case {
    const char* szName;
    int nPort;
  };
  const Case cases[] = {
      {"accepts, never answers", silent.Port()},
      {"nothing listens", nRefused},
      {"cuts off the body's \"ACK\"", cut.Port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    logsys::Client client(OptionsFor(c.nPort));
    ASSERT_TRUE(client.Send(Text(1)));
    EXPECT_FALSE(client.Flush(300ms));
    EXPECT_TRUE(client.Send(Text(2))) << "still open";
  }
}

// A body whose "ACK" was cut off: sent again first, in order, with resendUnconfirmed;
// counted as unconfirmed and never sent twice without it.
TEST(ClientTest, ResendsAnUnconfirmedTextOnlyWhenAskedTo) {
  struct Case {
    bool bResend;
    std::vector<int> vecBodies;
    uint64_t nResent, nUnconfirmed;
    bool bExitOk;
  };
  const Case cases[] = {
      {false, {1, 2, 3}, 0, 1, false},
      {true, {1, 1, 2, 3}, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bResend ? "resendUnconfirmed" : "at most once");
    FakeIntakeServer server(Behaviour::kCloseAfterFirstBodyThenGood);
    auto o = OptionsFor(server.Port());
    o.resendUnconfirmed = c.bResend;
    logsys::Client client(o);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(client.Send(Text(i)));
    EXPECT_EQ(c.bExitOk, client.Exit("47", 20s));
    std::vector<std::string> vecExpected;
    for (int n : c.vecBodies) vecExpected.push_back(Text(n));
    EXPECT_EQ(vecExpected, Telemetry(server.Bodies()));
    const auto s = client.Stats();
    EXPECT_EQ(c.nResent, s.resent);
    EXPECT_EQ(c.nUnconfirmed, s.unconfirmed);
    EXPECT_EQ(3u - c.nUnconfirmed + 1u, s.sent);
  }
}

// The C API from a C host: the upload switch, the operation builder, flush, and structs
// of an older size.
TEST(ClientTest, CHostUsesTheWholeApi) {
  FakeIntakeServer server(Behaviour::kGood);
  EXPECT_EQ(0, c_host_deliver(server.Port())) << "first failed check of c_host_deliver";
  logsys::CommandFields f;
  f.strName = "LINE";
  f.strFileName = "plan.dwg";
  f.nSTime = 1;
  f.nETime = 2;
  f.nCpuRatio = 3;
  f.nRamRatio = 4;
  f.nDiskRatio = 5;
  EXPECT_EQ((std::vector<std::string>{"74;2025;" + logsys::BuildOperation("47", f, true), "2028;1",
                                      "74;2025;" + logsys::BuildRunEnd("47"),
                                      "74;2025;" + logsys::BuildRunEnd("47"), "2026;47"}),
            server.Bodies());
  const int nRefused = testsupport::UnusedLoopbackPort();
  ASSERT_NE(0, nRefused);
  EXPECT_EQ(0, c_host_older_sizes(static_cast<uint16_t>(nRefused)))
      << "first failed check of c_host_older_sizes";
}

// Exit returns near its time-out when the service cannot answer, and says it failed.
TEST(ClientTest, ExitKeepsItsTimeoutWhenNoAckComes) {
  FakeIntakeServer silent(Behaviour::kSilent);
  FakeIntakeServer headerOnly(Behaviour::kHeaderAckOnly);
  const int nRefused = testsupport::UnusedLoopbackPort();
  struct Case {
    const char* szName;
    int nPort;
  };
  const Case cases[] = {
      {"accepts, never answers", silent.Port()},
      {"answers only headers", headerOnly.Port()},
      {"nothing listens", nRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    auto o = OptionsFor(c.nPort);
    o.ackTimeout = 60s;  // longer than Exit's: Exit must not wait for it
    logsys::Client client(o);
    ASSERT_TRUE(client.Send(Text(1)));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Exit("47", 300ms));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 10s) << "Exit must not outlive its time-out by much";
    EXPECT_EQ(0u, client.Stats().sent);
    const auto s = client.Stats();
    EXPECT_EQ(1u, s.dropped + s.unconfirmed) << "the undelivered text is counted";
  }
}

// A connection that closes after each body: the service may have handled the text, so it
// is never sent again (it would arrive twice); it is counted as unconfirmed instead.
TEST(ClientTest, TextWhoseAckWasCutOffIsNeverSentTwice) {
  FakeIntakeServer server(Behaviour::kCloseAfterBody);
  logsys::Client client(OptionsFor(server.Port()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Send(Text(i)));
  EXPECT_FALSE(client.Exit("47", 10s)) << "nothing was acknowledged";
  std::vector<std::string> vecExpected;
  for (int i = 0; i < 5; ++i) vecExpected.push_back(Text(i));
  EXPECT_EQ(vecExpected, Telemetry(server.Bodies()));
  EXPECT_EQ(5u, client.Stats().unconfirmed);
  EXPECT_EQ(0u + 1u, client.Stats().sent) << "only the exit, which ends a service this way";
  EXPECT_GE(client.Stats().reconnects, 5u);
}

// A connection dropped before the body: the text goes again on a new connection.
TEST(ClientTest, ReconnectsAfterADroppedConnectionAndResendsTheCutText) {
  FakeIntakeServer server(Behaviour::kCloseFirstThenGood);
  logsys::Client client(OptionsFor(server.Port()));
  ASSERT_TRUE(client.Send(Text(1)));
  ASSERT_TRUE(client.Send(Text(2)));
  EXPECT_TRUE(client.Exit("47", 10s));
  EXPECT_EQ((std::vector<std::string>{Text(1), Text(2)}), Telemetry(server.Bodies()));
  EXPECT_GE(client.Stats().reconnects, 1u);
}

TEST(ClientTest, HeartbeatsAtThePeriodWhileIdle) {
  FakeIntakeServer server(Behaviour::kGood);
  auto o = OptionsFor(server.Port());
  o.heartbeat = 30ms;
  logsys::Client client(o);
  auto heartbeats = [&] {
    const auto b = server.Bodies();
    return std::count(b.begin(), b.end(), std::string("2027;0"));
  };
  EXPECT_TRUE(WaitFor([&] { return heartbeats() >= 3; })) << heartbeats();
  // The client counts a heartbeat once its "ACK" is read, a moment after the server has
  // the body.
  EXPECT_TRUE(WaitFor([&] { return client.Stats().heartbeats >= 3u; }))
      << client.Stats().heartbeats;
}

// The C API drives the same object.
TEST(ClientTest, CApiSendsBuiltMessagesAndExits) {
  FakeIntakeServer server(Behaviour::kGood);
  logsys_client_options o;
  logsys_client_options_init(&o);
  o.port = server.Port();
  o.heartbeat_ms = -1;
  logsys_client* c = logsys_client_new(&o);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1, logsys_client_send_run_start(c, "47", "KxCAD", "1.0", "zh-cn"));
  EXPECT_EQ(1, logsys_client_send_user(c, "47", 9, "Wang", nullptr));
  EXPECT_EQ(1, logsys_client_send_command(c, "47", "LINE", "plan.dwg", 1, 2, 3, 4, 5));
  EXPECT_EQ(1, logsys_client_send_crash(c, "47", "plan.dwg", "a.dmp"));
  EXPECT_EQ(1, logsys_client_send_run_end(c, "47"));
  const char kRaw[] = "{\"MsgType\":2}";
  EXPECT_EQ(1, logsys_client_send(c, kRaw, sizeof(kRaw) - 1));
  EXPECT_EQ(1, logsys_client_exit(c, "47", 10000));
  EXPECT_EQ(0, logsys_client_send(c, kRaw, sizeof(kRaw) - 1)) << "closed after exit";
  logsys_client_stats s;
  s.size = sizeof(s);
  EXPECT_EQ(1, logsys_client_get_stats(c, &s));
  EXPECT_EQ(7u, s.sent);
  logsys_client_free(c);

  logsys::CommandFields f;
  f.strName = "LINE";
  f.strFileName = "plan.dwg";
  f.nSTime = 1;
  f.nETime = 2;
  f.nCpuRatio = 3;
  f.nRamRatio = 4;
  f.nDiskRatio = 5;
  logsys::ProductFields p;
  p.strProductName = "KxCAD";
  p.strProductVer = "1.0";
  p.strProductLan = "zh-cn";
  const std::vector<std::string> vecExpected = {
      logsys::BuildRunStart("47", p), logsys::BuildUser("47", 9, "Wang", ""),
      logsys::BuildCommand("47", f),  logsys::BuildCrash("47", "plan.dwg", "a.dmp"),
      logsys::BuildRunEnd("47"),      kRaw};
  EXPECT_EQ(vecExpected, Telemetry(server.Bodies()));
  EXPECT_EQ("2026;47", server.Bodies().back());
}

// Destroying a client that cannot deliver ends promptly (the transport's waits are
// cancelled) and drops what it held.
TEST(ClientTest, DestructorStopsAStuckTransport) {
  FakeIntakeServer silent(Behaviour::kSilent);
  auto o = OptionsFor(silent.Port());
  o.ackTimeout = 60s;
  const auto t0 = std::chrono::steady_clock::now();
  {
    logsys::Client client(o);
    ASSERT_TRUE(client.Send(Text(1)));
    ASSERT_TRUE(WaitFor([&] { return !silent.Lengths().empty(); }));  // it is waiting now
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}
