// The heartbeat watchdog: credit arithmetic step by step, and its thread with a short period.
#include "service/HeartbeatMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Scripts of checks (C) and heartbeats (F), run without the thread.
TEST(HeartbeatMgrTest, CreditFollowsChecksAndHeartbeats) {
  struct Case {
    const char* szName;
    const char* szScript;
    int32_t nCredit;      // after the script
    int nExpiredAtCheck;  // 1-based check that found the credit spent; 0 when none
  };
  const Case cases[] = {
      {"fresh", "", 5, 0},
      {"first check", "C", 4, 0},
      {"five checks spend it", "CCCCC", 0, 0},
      {"sixth check expires", "CCCCCC", 0, 6},
      {"never above five", "FFFCF", 5, 0},
      {"heartbeat every half period keeps five", "CFFCFFCFFCFFCFFCFF", 5, 0},
      {"one heartbeat per check keeps it", "CFCFCFCFCFCFCFCF", 5, 0},
      {"heartbeat every second period loses one per two", "CCFCCFCCF", 2, 0},
      {"a late heartbeat buys one more check", "CCCCCFCC", 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    int nExpiries = 0;
    CHeartbeatMgr heartbeat([&] { ++nExpiries; }, 60s, false);
    int nChecks = 0;
    int nExpiredAt = 0;
    for (const char* p = c.szScript; *p; ++p) {
      if (*p == 'F') {
        heartbeat.Feed();
      } else {
        ++nChecks;
        if (heartbeat.Check() && nExpiredAt == 0) nExpiredAt = nChecks;
      }
    }
    EXPECT_EQ(c.nCredit, heartbeat.GetCredit());
    EXPECT_EQ(c.nExpiredAtCheck, nExpiredAt);
    EXPECT_EQ(0, nExpiries) << "without the thread nothing expires on its own";
  }
}

TEST(HeartbeatMgrTest, ThreadExpiresOnceAtTheSixthCheck) {
  std::mutex mutex;
  std::condition_variable cond;
  int nExpiries = 0;
  CHeartbeatMgr heartbeat(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++nExpiries;
        cond.notify_all();
      },
      1ms);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cond.wait_for(lock, 10s, [&] { return nExpiries > 0; }));
  }
  heartbeat.Stop();  // joins: the thread has ended
  EXPECT_EQ(1, nExpiries);
  EXPECT_EQ(6, heartbeat.GetCheckCount());
  EXPECT_TRUE(heartbeat.HasExpired());
}

TEST(HeartbeatMgrTest, StopInterruptsTheWaitBetweenChecks) {
  std::atomic<int> nExpiries{0};
  auto pHeartbeat = std::make_unique<CHeartbeatMgr>([&] { ++nExpiries; }, std::chrono::hours(1));
  // The first check happens at once; the thread then waits out its hour unless stopped.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pHeartbeat->GetCheckCount() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(4, pHeartbeat->GetCredit());
  pHeartbeat.reset();  // Stop and join; a sleeping thread would hold this for an hour
  EXPECT_EQ(0, nExpiries.load());
}

}  // namespace
