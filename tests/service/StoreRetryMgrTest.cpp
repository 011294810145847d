// The store's retry timer: it ticks only while wanted, and nothing runs after Stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/StoreRetryMgr.h"

namespace {

// Counts ticks from the timer's callback and lets the test block until a count is reached; the
// count and the notify share one mutex, so a tick cannot slip in between the check and the wait.
struct TickLog {
  std::mutex mutex;
  std::condition_variable cond;
  int nTicks = 0;  // guarded by mutex
  bool WaitFor(int nAtLeast) {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false only when 10 seconds pass below nAtLeast, so a timer that never ticks fails
    // the check instead of hanging the test.
    return cond.wait_for(lock, std::chrono::seconds(10), [&] { return nTicks >= nAtLeast; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return nTicks;
  }
};

}  // namespace

TEST(StoreRetryMgrTest, TicksOnlyWhileArmedAndWantedAndNeverAfterStop) {
  struct Case {
    const char* szName;
    bool blnArm;
    bool blnWanted;
  };
  // The three cases take the three branches below; the same Stop checks then run after each one.
  for (const Case& c : {Case{"armed and wanted: ticks every period", true, true},
                        Case{"armed, not wanted: asked once, then disarmed", true, false},
                        Case{"never armed: never wakes", false, true}}) {
    SCOPED_TRACE(c.szName);
    TickLog log;
    std::atomic<bool> blnWanted{c.blnWanted};
    std::atomic<int> nAsked{0};
    // The first callback counts how often the timer asks whether ticking is wanted and the second
    // counts ticks; the test thread reads both while the timer may be calling them, hence the
    // atomics and the lock.
    CStoreRetryMgr retry(
        [&] {
          ++nAsked;
          return blnWanted.load();
        },
        [&] {
          std::lock_guard<std::mutex> lock(log.mutex);
          ++log.nTicks;
          log.cond.notify_all();
        },
        std::chrono::milliseconds(5));
    if (c.blnArm) retry.Arm();
    if (c.blnArm && c.blnWanted) {
      EXPECT_TRUE(log.WaitFor(3));
      EXPECT_TRUE(retry.IsArmed());
    } else if (c.blnArm) {
      // Not wanted: after one question and no tick the timer should disarm itself, and this spins
      // up to 10 s waiting for that.
      const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (retry.IsArmed() && std::chrono::steady_clock::now() < tEnd) std::this_thread::yield();
      EXPECT_FALSE(retry.IsArmed());
      EXPECT_EQ(1, nAsked.load());
      EXPECT_EQ(0, log.Count());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // six periods
      EXPECT_EQ(0u, retry.GetWakeCount());
      EXPECT_EQ(0, nAsked.load());
    }
    retry.Stop();
    // Counts are taken after the first Stop; the second Stop and six more periods must leave them
    // unchanged in every case.
    const int nAtStop = log.Count();
    const int nAskedAtStop = nAsked.load();
    retry.Stop();  // idempotent
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // six periods
    EXPECT_EQ(nAtStop, log.Count());
    EXPECT_EQ(nAskedAtStop, nAsked.load());
  }
}

TEST(StoreRetryMgrTest, ArmAfterADisarmTicksAgain) {
  TickLog log;
  std::atomic<bool> blnWanted{false};
  CStoreRetryMgr retry([&] { return blnWanted.load(); },
                       [&] {
                         std::lock_guard<std::mutex> lock(log.mutex);
                         ++log.nTicks;
                         log.cond.notify_all();
                       },
                       std::chrono::milliseconds(5));
  retry.Arm();
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (retry.IsArmed() && std::chrono::steady_clock::now() < tEnd) std::this_thread::yield();
  ASSERT_FALSE(retry.IsArmed());
  // The callback now answers true, and arming again after the self-disarm must restart ticking;
  // two ticks show it repeats.
  blnWanted = true;
  retry.Arm();
  EXPECT_TRUE(log.WaitFor(2));
}
