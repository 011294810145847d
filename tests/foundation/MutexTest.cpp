// The annotated mutex, its scoped lock and the condition variable: exclusion between
// threads, a scope that gives its mutex back and takes it again, waits that hand the mutex
// over and come back holding it, and timed waits. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/Mutex.h"

namespace {

// Bound of every wait below: a lost signal fails the test instead of hanging it.
constexpr std::chrono::seconds kWaitBound{60};

struct Counter {
  CMutex mutex;
  int nValue GUARDED_BY(mutex) = 0;
  int nInside GUARDED_BY(mutex) = 0;  // threads inside the locked section now
  int nMostInside GUARDED_BY(mutex) = 0;
};

TEST(MutexTest, LockExcludesOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < kRounds; ++i) {
        CMutexLock lock(counter.mutex);
        ++counter.nInside;
        if (counter.nInside > counter.nMostInside) counter.nMostInside = counter.nInside;
        ++counter.nValue;  // a read-modify-write that loses counts without exclusion
        --counter.nInside;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  CMutexLock lock(counter.mutex);
  EXPECT_EQ(kThreads * kRounds, counter.nValue);
  EXPECT_EQ(1, counter.nMostInside) << "two threads were inside the lock at once";
}

TEST(MutexTest, ScopeMayGiveTheMutexBackAndTakeItAgain) {
  Counter counter;
  {
    CMutexLock lock(counter.mutex);
    counter.nValue = 1;
    counter.mutex.Unlock();
    // Another thread gets the mutex while this scope has given it back; it would block
    // for ever (and the join with it) if Unlock had not released it.
    std::thread other([&counter] {
      CMutexLock otherLock(counter.mutex);
      counter.nValue *= 10;
    });
    other.join();
    counter.mutex.Lock();
    EXPECT_EQ(10, counter.nValue);
    ++counter.nValue;
  }  // releases once: the mutex is free again afterwards
  std::thread after([&counter] {
    CMutexLock lock(counter.mutex);
    ++counter.nValue;
  });
  after.join();
  CMutexLock lock(counter.mutex);
  EXPECT_EQ(12, counter.nValue);
}

// Two threads take turns through one mutex and one condition variable: each waits for
// its turn, records it and hands the turn over. A wait that lost a signal would stall the
// exchange (caught by the bound); one that came back without the mutex would race on the
// log (caught by ThreadSanitizer) or break the alternation.
TEST(CondVarTest, WaitersTakeTurnsWithTheMutexHeld) {
  constexpr int kTurns = 2000;
  struct Turns {
    CMutex mutex;
    CCondVar cond;
    int nNext GUARDED_BY(mutex) = 0;  // whose turn: 0 or 1
    std::vector<int> vecLog GUARDED_BY(mutex);
    bool blnStalled GUARDED_BY(mutex) = false;
  } turns;
  auto player = [&turns](int nMe) {
    const CCondVar::Clock::time_point tBound = CCondVar::Clock::now() + kWaitBound;
    CMutexLock lock(turns.mutex);
    for (int i = 0; i < kTurns; ++i) {
      while (turns.nNext != nMe && !turns.blnStalled) {
        if (!turns.cond.WaitUntil(turns.mutex, tBound)) {
          turns.blnStalled = true;
          turns.cond.SignalAll();
        }
      }
      if (turns.blnStalled) return;
      turns.vecLog.push_back(nMe);
      turns.nNext = 1 - nMe;
      turns.cond.SignalAll();
    }
  };
  std::thread first(player, 0);
  std::thread second(player, 1);
  first.join();
  second.join();
  CMutexLock lock(turns.mutex);
  ASSERT_FALSE(turns.blnStalled) << "a signal was lost";
  ASSERT_EQ(static_cast<size_t>(2 * kTurns), turns.vecLog.size());
  for (size_t i = 0; i < turns.vecLog.size(); ++i) {
    ASSERT_EQ(static_cast<int>(i % 2), turns.vecLog[i]) << "turn " << i;
  }
}

TEST(CondVarTest, WaitUntilAnswersWhetherASignalCameBeforeTheDeadline) {
  struct Flag {
    CMutex mutex;
    CCondVar cond;
    bool blnSet GUARDED_BY(mutex) = false;
  } flag;
  {
    // A deadline already past: no signal can come first.
    CMutexLock lock(flag.mutex);
    EXPECT_FALSE(flag.cond.WaitUntil(flag.mutex, CCondVar::Clock::now() - std::chrono::seconds(1)));
    EXPECT_FALSE(flag.blnSet);
  }
  std::thread setter([&flag] {
    {
      CMutexLock lock(flag.mutex);
      flag.blnSet = true;
    }
    flag.cond.Signal();
  });
  bool blnSignalled = true;
  {
    const CCondVar::Clock::time_point tBound = CCondVar::Clock::now() + kWaitBound;
    CMutexLock lock(flag.mutex);
    while (!flag.blnSet && blnSignalled) blnSignalled = flag.cond.WaitUntil(flag.mutex, tBound);
    EXPECT_TRUE(flag.blnSet);
  }
  setter.join();
  EXPECT_TRUE(blnSignalled) << "the wait ran out its bound although the flag was set";
}

}  // namespace
