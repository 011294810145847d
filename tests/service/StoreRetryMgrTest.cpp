// The store's retry timer: it ticks only while wanted, and nothing runs after Stop.
#include "service/StoreRetryMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct TickLog {
  std::mutex mutex;
  std::condition_variable cond;
  int nTicks = 0;  // guarded by mutex
  bool WaitFor(int nAtLeast) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(10), [&] { return nTicks >= nAtLeast; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return nTicks;
  }
};

}  // namespace

TEST(StoreRetryMgrTest, TicksOnlyWhileWantedAndNeverAfterStop) {
  struct Case {
    const char* szName;
    bool blnWanted;
  };
  for (const Case& c : {Case{"wanted: ticks every period", true}, Case{"not wanted: silent", false}}) {
    SCOPED_TRACE(c.szName);
    TickLog log;
    std::atomic<bool> blnWanted{c.blnWanted};
    std::atomic<int> nAsked{0};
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
    if (c.blnWanted) {
      EXPECT_TRUE(log.WaitFor(3));
    } else {
      // Asked several times, never ticked.
      const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (nAsked.load() < 3 && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::yield();
      EXPECT_GE(nAsked.load(), 3);
      EXPECT_EQ(0, log.Count());
    }
    retry.Stop();
    const int nAtStop = log.Count();
    const int nAskedAtStop = nAsked.load();
    retry.Stop();  // idempotent
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // six periods
    EXPECT_EQ(nAtStop, log.Count());
    EXPECT_EQ(nAskedAtStop, nAsked.load());
  }
}
