// The worker queue: order, stop, discard, drain, the waits of an exit announcement, and the
// event the watchdog uses as its lock.
#include "service/ThreadMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AfterReply.h"
#include "service/KxSimpleEvent.h"

namespace {

using namespace std::chrono_literals;

// What the worker handled, with a gate that can hold it inside a text.
class Recorder {
 public:
  CThreadMgr::Handler Handler() {
    return [this](const WideText& strText, bool blnMore) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_vecTexts.push_back(strText.ToUtf8String() + (blnMore ? "+" : ""));
      m_cond.notify_all();
      m_cond.wait(lock, [this] { return m_blnOpen; });
    };
  }
  void Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blnOpen = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_blnOpen = true;
    }
    m_cond.notify_all();
  }
  // Waits (bounded) until n texts have been taken.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, 10s, [&] { return m_vecTexts.size() >= n; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecTexts;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_blnOpen = true;
  std::vector<std::string> m_vecTexts;
};

// Polls a condition that has no notification of its own, bounded.
template <typename Fn>
bool Eventually(Fn fn) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fn()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ThreadMgrTest, TextsReachTheHandlerInOrderWithTheQueuedHint) {
  Recorder recorder;
  CThreadMgr threadMgr;
  for (const wchar_t* sz : {L"A", L"B", L"C"}) threadMgr.Push(sz);
  ASSERT_TRUE(threadMgr.Start(recorder.Handler()));
  EXPECT_FALSE(threadMgr.Start(recorder.Handler())) << "a second Start starts nothing";
  ASSERT_TRUE(recorder.WaitFor(3));
  threadMgr.Push(L"D");
  ASSERT_TRUE(recorder.WaitFor(4));
  EXPECT_EQ((std::vector<std::string>{"A+", "B+", "C", "D"}), recorder.Texts());
}

TEST(ThreadMgrTest, StopEndsAWaitingWorkerAndDiscardsTheQueue) {
  Recorder recorder;
  CThreadMgr threadMgr;
  ASSERT_TRUE(threadMgr.Start(recorder.Handler()));
  recorder.Close();
  threadMgr.Push(L"A");
  ASSERT_TRUE(recorder.WaitFor(1));  // the worker is held inside A
  threadMgr.Push(L"B");
  threadMgr.Push(L"C");
  std::thread stopper([&] { threadMgr.Stop(); });  // joins: returns once A is released
  ASSERT_TRUE(Eventually([&] { return !threadMgr.IsRunning() && threadMgr.IsEmpty(); }));
  recorder.Open();
  stopper.join();
  threadMgr.Push(L"late");
  EXPECT_TRUE(threadMgr.IsEmpty()) << "a text pushed after Stop is never taken";
  EXPECT_EQ((std::vector<std::string>{"A"}), recorder.Texts());
  EXPECT_FALSE(threadMgr.Start(recorder.Handler())) << "no restart after Stop";
}

TEST(ThreadMgrTest, StopIfEmptyStopsOnlyOnceTheQueueHasDrained) {
  Recorder recorder;
  CThreadMgr threadMgr;
  ASSERT_TRUE(threadMgr.Start(recorder.Handler()));
  recorder.Close();  // the worker is held inside the first text
  for (int i = 0; i < 4; ++i) threadMgr.Push(L"x");
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(3u, threadMgr.GetQueueLength());
  EXPECT_FALSE(threadMgr.StopIfEmpty());
  EXPECT_TRUE(threadMgr.IsRunning());
  recorder.Open();
  ASSERT_TRUE(Eventually([&] { return threadMgr.IsEmpty(); }));
  EXPECT_TRUE(threadMgr.StopIfEmpty());
  EXPECT_FALSE(threadMgr.IsRunning());
  EXPECT_EQ(4u, recorder.Texts().size());
}

TEST(ThreadMgrTest, WaitHandledCoversEveryEarlierText) {
  std::atomic<int> nHandled{0};
  CThreadMgr threadMgr;
  ASSERT_TRUE(threadMgr.Start([&](const WideText&, bool) {
    std::this_thread::yield();
    ++nHandled;
  }));
  for (int i = 0; i < 500; ++i) threadMgr.Push(L"t");
  threadMgr.WaitHandled();
  EXPECT_EQ(500, nHandled.load());
}

// Inside a reply scope Push owes the worker's wake to the scope's end; a wait on the same
// thread must not sleep on that owed wake, with or without an idle handler.
TEST(ThreadMgrTest, AWakeOwedToAReplyScopeIsNeverLost) {
  for (const bool blnIdle : {false, true}) {
    SCOPED_TRACE(blnIdle ? "with an idle handler" : "without an idle handler");
    Recorder recorder;
    std::atomic<int> nIdle{0};
    CThreadMgr threadMgr;
    ASSERT_TRUE(threadMgr.Start(recorder.Handler(),
                                blnIdle ? CThreadMgr::IdleHandler([&] { ++nIdle; }) : nullptr));
    threadMgr.Push(L"A");
    ASSERT_TRUE(recorder.WaitFor(1));
    threadMgr.WaitHandled();  // the worker goes back to waiting on an empty queue
    {
      CAfterReplyScope scope;
      threadMgr.Push(L"B");
      threadMgr.Push(L"C");
      threadMgr.WaitHandled();  // would wait forever for a wake owed to this very scope
      // Whether B was taken with C already queued ("+") depends on when the worker woke.
      std::vector<std::string> vecTexts = recorder.Texts();
      for (std::string& strText : vecTexts) {
        if (!strText.empty() && strText.back() == '+') strText.pop_back();
      }
      EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), vecTexts);
      threadMgr.Push(L"D");
    }
    ASSERT_TRUE(recorder.WaitFor(4)) << "the scope's end wakes the worker";
    threadMgr.Stop();
    if (blnIdle) {
      EXPECT_GE(nIdle.load(), 2);
    }
  }
}

TEST(ThreadMgrTest, WaitsNeverWaitOnTheWorkerItselfNorOnAStoppedOne) {
  Recorder recorder;
  CThreadMgr threadMgr;
  std::atomic<bool> blnReturned{false};
  ASSERT_TRUE(threadMgr.Start([&](const WideText& strText, bool) {
    if (strText == WideText(L"crash")) {
      threadMgr.Push(L"run end");
      threadMgr.WaitHandled();   // would wait for itself
      threadMgr.DrainAndStop();  // stops at once on the worker
      blnReturned = true;
    }
  }));
  threadMgr.Push(L"crash");
  ASSERT_TRUE(Eventually([&] { return blnReturned.load(); }));
  EXPECT_FALSE(threadMgr.IsRunning());
  threadMgr.WaitHandled();  // a stopped worker: returns at once
  CThreadMgr neverStarted;
  neverStarted.Push(L"x");
  neverStarted.WaitHandled();  // no worker: returns at once
}

TEST(ThreadMgrTest, DrainAndStopHandlesEverythingQueuedThenTakesNoMore) {
  std::atomic<int> nHandled{0};
  CThreadMgr threadMgr;
  for (int i = 0; i < 200; ++i) threadMgr.Push(L"t");
  ASSERT_TRUE(threadMgr.Start([&](const WideText&, bool) { ++nHandled; }));
  threadMgr.DrainAndStop();
  EXPECT_EQ(200, nHandled.load());
  EXPECT_FALSE(threadMgr.IsRunning());
  threadMgr.Push(L"late");
  threadMgr.DrainAndStop();  // idempotent
  EXPECT_EQ(200, nHandled.load());
}

TEST(ThreadMgrTest, QueueDrainedAfterABurstGivesMemoryBackOnce) {
  struct Case {
    const char* szName;
    size_t nTexts;
    size_t nChars;       // per text; 4 bytes each
    bool blnSecondText;  // one more text after the drain: no second trim for it
    uint64_t nTrims;
  };
  const Case cases[] = {
      {"small burst", 100, 10, false, 0},
      {"just below both bounds", CThreadMgr::kTrimAfterTexts - 1, 200, false, 0},
      {"as many texts as the bound", CThreadMgr::kTrimAfterTexts, 1, false, 1},
      {"few texts, as many bytes as the bound", 32, CThreadMgr::kTrimAfterBytes / 4 / 32, false, 1},
      {"a burst, then a text alone", CThreadMgr::kTrimAfterTexts, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CThreadMgr threadMgr;
    const WideText strText(std::wstring(c.nChars, L'x'));
    for (size_t i = 0; i < c.nTexts; ++i) threadMgr.Push(strText);
    std::atomic<size_t> nHandled{0};
    ASSERT_TRUE(threadMgr.Start([&](const WideText&, bool) { ++nHandled; }));
    if (c.blnSecondText) {
      threadMgr.WaitHandled();
      threadMgr.Push(L"alone");
    }
    threadMgr.DrainAndStop();  // joins: every decision of the worker is made
    EXPECT_EQ(c.nTexts + (c.blnSecondText ? 1 : 0), nHandled.load());
    EXPECT_EQ(c.nTrims, threadMgr.GetTrimCount());
  }
}

// The idle handler (the store's commit) runs once the texts handled back to back are done,
// and before every wait for them returns: an exit announcement must see the rows.
TEST(ThreadMgrTest, IdleHandlerSettlesHandledTextsBeforeEveryWaitReturns) {
  enum class End { kWaitHandled, kDrainAndStop, kStop, kNothingPushed };
  struct Case {
    const char* szName;
    End end;
    std::vector<std::string> vecEvents;
  };
  const Case cases[] = {
      {"exit wait", End::kWaitHandled, {"A+", "B+", "C", "idle"}},
      {"drain", End::kDrainAndStop, {"A+", "B+", "C", "idle"}},
      {"stop discards B and C but settles A", End::kStop, {"A+", "idle"}},
      {"nothing handled, nothing settled", End::kNothingPushed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Recorder recorder;
    CThreadMgr threadMgr;
    std::mutex mutexIdle;
    int nIdle = 0;
    auto Events = [&] {
      std::vector<std::string> vec = recorder.Texts();
      std::lock_guard<std::mutex> lock(mutexIdle);
      for (int i = 0; i < nIdle; ++i) vec.push_back("idle");
      return vec;
    };
    auto fnHandler = recorder.Handler();
    recorder.Close();
    if (c.end != End::kNothingPushed) {
      // Queued before the start: B and C wait behind A whatever the scheduling.
      for (const wchar_t* sz : {L"A", L"B", L"C"}) threadMgr.Push(sz);
    }
    // The idle handler must follow every text: it sees the texts handled so far.
    std::vector<size_t> vecSeenAtIdle;
    ASSERT_TRUE(threadMgr.Start(fnHandler, [&] {
      const size_t nTexts = recorder.Texts().size();
      std::lock_guard<std::mutex> lock(mutexIdle);
      ++nIdle;
      vecSeenAtIdle.push_back(nTexts);
    }));
    if (c.end == End::kNothingPushed) {
      threadMgr.DrainAndStop();
      EXPECT_EQ(c.vecEvents, Events());
      continue;
    }
    ASSERT_TRUE(recorder.WaitFor(1));  // held inside A: B and C wait in the queue
    switch (c.end) {
      case End::kWaitHandled:
        recorder.Open();
        threadMgr.WaitHandled();
        EXPECT_EQ(c.vecEvents, Events()) << "settled before the wait returned";
        threadMgr.Stop();
        break;
      case End::kDrainAndStop:
        recorder.Open();
        threadMgr.DrainAndStop();
        break;
      case End::kStop: {
        std::thread stopper([&] { threadMgr.Stop(); });
        ASSERT_TRUE(Eventually([&] { return !threadMgr.IsRunning(); }));
        recorder.Open();
        stopper.join();
        break;
      }
      case End::kNothingPushed:
        break;
    }
    EXPECT_EQ(c.vecEvents, Events());
    std::lock_guard<std::mutex> lock(mutexIdle);
    ASSERT_EQ(1u, vecSeenAtIdle.size());
    EXPECT_EQ(c.vecEvents.size() - 1, vecSeenAtIdle[0]) << "ran after the last text";
  }
}

TEST(ThreadMgrTest, TicketsAreSettledInOrderAndTheListenerHearsEachSettle) {
  Recorder recorder;
  CThreadMgr mgr;
  std::atomic<int> nIdle{0};
  std::mutex mutex;
  std::vector<uint64_t> vecHeard;
  ASSERT_TRUE(mgr.Start(
      recorder.Handler(), [&] { ++nIdle; },
      [&](uint64_t nSettled) {
        std::lock_guard<std::mutex> lock(mutex);
        vecHeard.push_back(nSettled);
      }));
  // The worker is held inside the first text: nothing is settled yet.
  recorder.Close();
  EXPECT_EQ(1u, mgr.Push(L"a"));
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(2u, mgr.Push(L"b"));
  EXPECT_EQ(3u, mgr.Push(L"c"));
  EXPECT_EQ(0u, mgr.GetSettledCount());
  recorder.Open();
  // The queue runs empty: the idle handler commits, then the listener hears ticket 3.
  ASSERT_TRUE(Eventually([&] { return mgr.GetSettledCount() == 3; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !vecHeard.empty() && vecHeard.back() == 3;
  }));
  EXPECT_GE(nIdle.load(), 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 1; i < vecHeard.size(); ++i) EXPECT_LT(vecHeard[i - 1], vecHeard[i]);
  }
  mgr.Stop();
  EXPECT_EQ(0u, mgr.Push(L"late")) << "a text dropped after the stop has no ticket";
}

TEST(ThreadMgrTest, SteadyStreamIsSettledInGroupsAndTheQueueReportsFull) {
  // A stream that never lets the queue run empty still settles every kSettleAfterTexts.
  Recorder recorder;
  CThreadMgr mgr;
  std::atomic<uint64_t> nFirstHeard{0};
  ASSERT_TRUE(mgr.Start(
      recorder.Handler(), [] {},
      [&](uint64_t n) {
        uint64_t nZero = 0;
        nFirstHeard.compare_exchange_strong(nZero, n);
      }));
  recorder.Close();
  const uint64_t nTexts = CThreadMgr::kSettleAfterTexts + 10;
  for (uint64_t i = 0; i < nTexts; ++i) mgr.Push(L"t");
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_FALSE(mgr.IsFull());
  // 64 MiB of wide text (4 bytes a character) reports full until it drains.
  const WideText strBig(std::wstring(CThreadMgr::kMaxQueuedBytes / sizeof(wchar_t) / 2, L'x'));
  mgr.Push(strBig);
  mgr.Push(strBig);
  EXPECT_TRUE(mgr.IsFull());
  recorder.Open();
  ASSERT_TRUE(Eventually([&] { return mgr.GetSettledCount() == nTexts + 2; }));
  EXPECT_FALSE(mgr.IsFull());
  // The first settle came after the group, before the queue ran empty.
  EXPECT_EQ(CThreadMgr::kSettleAfterTexts, nFirstHeard.load());
}

// Handling on the caller's thread: the store's state is only ever in one thread's hands
// (the worker's or the caller's), texts keep their ticket order whoever handles them, and
// texts handled here are settled by SettleHere or, for a waiter, by the worker.
class StoreOwnership {
 public:
  // Records a text; fails the test when two threads are inside the store at once.
  void Enter(const WideText& strText, const char* szWho) {
    EXPECT_FALSE(m_blnInside.exchange(true)) << "two threads inside the store at once";
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecTexts.push_back(strText.ToUtf8String());
      m_vecWho.push_back(szWho);
    }
    m_blnInside = false;
  }
  void Settle(const char* szWho) {
    EXPECT_FALSE(m_blnInside.exchange(true)) << "a settle beside a text";
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecSettledBy.push_back(szWho);
    }
    m_blnInside = false;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecTexts;
  }
  std::vector<std::string> Who() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecWho;
  }
  std::vector<std::string> SettledBy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecSettledBy;
  }

 private:
  std::atomic<bool> m_blnInside{false};
  std::mutex m_mutex;
  std::vector<std::string> m_vecTexts;
  std::vector<std::string> m_vecWho;
  std::vector<std::string> m_vecSettledBy;
};

const char* WhoAmI(std::thread::id idCaller) {
  return std::this_thread::get_id() == idCaller ? "caller" : "worker";
}

TEST(ThreadMgrTest, HandleHereRunsOnTheCallerWhileTheWorkerIsIdleAndSettlesThere) {
  StoreOwnership store;
  const std::thread::id idCaller = std::this_thread::get_id();
  CThreadMgr mgr;
  std::atomic<uint64_t> nHeard{0};
  ASSERT_TRUE(mgr.Start([&](const WideText& s, bool) { store.Enter(s, WhoAmI(idCaller)); },
                        [&] { store.Settle(WhoAmI(idCaller)); },
                        [&](uint64_t nSettled) { nHeard = nSettled; },
                        [&](const WideText& s) {
                          if (s == WideText(L"worker's")) return false;  // refused: no trace
                          store.Enter(s, "caller");
                          return true;
                        }));
  EXPECT_EQ(1u, mgr.HandleHere(L"a"));
  EXPECT_EQ(2u, mgr.HandleHere(L"b"));
  EXPECT_EQ(0u, mgr.GetSettledCount()) << "handled here, not yet committed";
  mgr.SettleHere();
  EXPECT_EQ(2u, mgr.GetSettledCount());
  EXPECT_EQ(2u, nHeard.load()) << "the listener hears the settle on the caller's thread";
  mgr.SettleHere();  // nothing left: no second settle
  EXPECT_EQ((std::vector<std::string>{"caller"}), store.SettledBy());

  // A refused text goes to the worker under its ticket; the next text waits behind it.
  EXPECT_EQ(3u, mgr.HandleHere(L"worker's"));
  EXPECT_EQ(4u, mgr.HandleHere(L"c"));
  // "c" is the worker's too while it is busy; handled here otherwise, and then settled here.
  ASSERT_TRUE(Eventually([&] {
    mgr.SettleHere();
    return mgr.GetSettledCount() == 4;
  }));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "worker's", "c"}), store.Texts());
  EXPECT_EQ("worker", store.Who()[2]);

  // A waiter on another thread does not wait for the caller's SettleHere: the worker
  // settles the caller's texts for it.
  const uint64_t nBefore = mgr.GetSettledCount();
  mgr.HandleHere(L"d");
  std::thread waiter([&] { mgr.WaitHandled(); });
  waiter.join();
  EXPECT_EQ(nBefore + 1, mgr.GetSettledCount());
  mgr.Stop();
  EXPECT_EQ(0u, mgr.HandleHere(L"late")) << "dropped after the stop, like a push";
}

TEST(ThreadMgrTest, HandleHereQueuesBehindABusyWorkerAndStopSettlesWhatWasHandledHere) {
  Recorder recorder;
  CThreadMgr mgr;
  std::atomic<int> nInline{0};
  std::atomic<int> nIdle{0};
  CThreadMgr::Handler fnRecord = recorder.Handler();
  ASSERT_TRUE(mgr.Start(
      fnRecord, [&] { ++nIdle; }, nullptr,
      [&](const WideText& s) {
        ++nInline;
        fnRecord(s, false);
        return true;
      }));
  recorder.Close();
  EXPECT_EQ(1u, mgr.Push(L"held"));
  ASSERT_TRUE(recorder.WaitFor(1));
  // The worker is inside "held": the caller never waits for it, the text is queued.
  EXPECT_EQ(2u, mgr.HandleHere(L"next"));
  EXPECT_EQ(0, nInline.load());
  recorder.Open();
  ASSERT_TRUE(Eventually([&] { return mgr.GetSettledCount() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"held", "next"}), recorder.Texts());
  // Idle again: handled here, and never settled by the caller. The stop commits it before
  // the worker ends.
  const int nIdleBefore = nIdle.load();
  EXPECT_EQ(3u, mgr.HandleHere(L"last"));
  EXPECT_EQ(1, nInline.load());
  EXPECT_EQ(2u, mgr.GetSettledCount());
  mgr.Stop();
  EXPECT_EQ(3u, mgr.GetSettledCount());
  EXPECT_EQ(nIdleBefore + 1, nIdle.load());
}

TEST(ThreadMgrTest, CallerAndOtherPushersNeverShareTheStoreAndKeepTheirOrder) {
  // One thread stands for the event loop (HandleHere, then SettleHere after every few
  // texts), another pushes like the retry timer; the worker takes what is queued.
  StoreOwnership store;
  CThreadMgr mgr;
  std::thread::id idLoop;
  ASSERT_TRUE(mgr.Start([&](const WideText& s, bool) { store.Enter(s, "worker"); },
                        [&] { store.Settle("any"); }, nullptr,
                        [&](const WideText& s) {
                          store.Enter(s, "caller");
                          return s.ToUtf8String().back() != '7';  // some go to the worker
                        }));
  constexpr int kTexts = 2000;
  // Made before the threads start: the text conversion's first use sets up a codec.
  std::vector<WideText> vecLoopTexts;
  std::vector<WideText> vecPushedTexts;
  for (int i = 0; i < kTexts; ++i) {
    vecLoopTexts.push_back(WideText::FromUtf8("L" + std::to_string(i)));
    vecPushedTexts.push_back(WideText::FromUtf8("P" + std::to_string(i)));
  }
  std::thread loop([&] {
    for (int i = 0; i < kTexts; ++i) {
      mgr.HandleHere(vecLoopTexts[i]);
      if (i % 5 == 4) mgr.SettleHere();
    }
    mgr.SettleHere();
  });
  std::thread pusher([&] {
    for (const WideText& strText : vecPushedTexts) mgr.Push(strText);
  });
  loop.join();
  pusher.join();
  mgr.WaitHandled();
  EXPECT_EQ(uint64_t{2 * kTexts}, mgr.GetSettledCount());
  mgr.Stop();
  // Every text exactly once, each thread's texts in its own order; a text refused here is
  // tried once by the caller and is then the very next the worker takes.
  const std::vector<std::string> vecTexts = store.Texts();
  const std::vector<std::string> vecWho = store.Who();
  int nNextL = 0;
  int nNextP = 0;
  std::string strRefused;
  for (size_t i = 0; i < vecTexts.size(); ++i) {
    const std::string& strText = vecTexts[i];
    if (!strRefused.empty()) {
      EXPECT_EQ(strRefused, strText);
      EXPECT_EQ("worker", vecWho[i]);
      strRefused.clear();
      continue;
    }
    const int n = std::stoi(strText.substr(1));
    if (strText[0] == 'P') {
      EXPECT_EQ(nNextP, n);
      EXPECT_EQ("worker", vecWho[i]);
      nNextP = n + 1;
      continue;
    }
    EXPECT_EQ(nNextL, n) << strText;
    nNextL = n + 1;
    if (vecWho[i] == "caller" && strText.back() == '7') strRefused = strText;
  }
  EXPECT_TRUE(strRefused.empty());
  EXPECT_EQ(kTexts, nNextL);
  EXPECT_EQ(kTexts, nNextP);
}

TEST(KxSimpleEventTest, WaitPassesOnlyWhenSet) {
  KxSimpleEvent setEvent(true);
  setEvent.Wait();  // created set: passes at once and stays set
  EXPECT_TRUE(setEvent.IsSet());
  setEvent.WaitAndReset();
  EXPECT_FALSE(setEvent.IsSet());

  KxSimpleEvent clearEvent(false);
  std::atomic<bool> blnPassed{false};
  std::thread waiter([&] {
    clearEvent.Wait();
    blnPassed = true;
  });
  EXPECT_FALSE(blnPassed.load());
  clearEvent.Set();
  waiter.join();
  EXPECT_TRUE(blnPassed.load());
  clearEvent.Reset();
  EXPECT_FALSE(clearEvent.IsSet());
}

}  // namespace
