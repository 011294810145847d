// The worker queue: order and batches, stop, discard, drain, the waits of an exit
// announcement, the settled listener, and the event the watchdog uses as its lock.
#include "service/ThreadMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/KxSimpleEvent.h"

namespace {

using namespace std::chrono_literals;

// What the worker handled (sequence:text), with a gate that can hold it inside a batch.
class Recorder {
 public:
  CThreadMgr::Handler Handler() {
    return [this](std::vector<QueuedText>& vecBatch) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_vecBatchSizes.push_back(vecBatch.size());
      for (const QueuedText& text : vecBatch) {
        m_vecTexts.push_back(std::to_string(text.nSeq) + ":" + text.strText.ToUtf8String());
      }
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
  std::vector<size_t> BatchSizes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecBatchSizes;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_blnOpen = true;
  std::vector<std::string> m_vecTexts;
  std::vector<size_t> m_vecBatchSizes;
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

std::vector<QueuedText> Texts(uint64_t nFirst, std::vector<std::wstring> vecTexts) {
  std::vector<QueuedText> vec;
  for (size_t i = 0; i < vecTexts.size(); ++i) {
    QueuedText text;
    text.nSeq = nFirst + i;
    text.strText = WideText(vecTexts[i]);
    vec.push_back(std::move(text));
  }
  return vec;
}

TEST(ThreadMgrTest, TextsReachTheHandlerInOrderInBatchesOfAtMostTheBound) {
  CThreadMgr threadMgr;
  Recorder recorder;
  // Queued before the start: one batch is at most 2 texts.
  ASSERT_TRUE(threadMgr.Push(Texts(1, {L"a", L"b", L"c", L"d", L"e"})));
  std::atomic<uint64_t> nSettledSeen{0};
  std::atomic<bool> blnSettledFirst{true};
  ASSERT_TRUE(threadMgr.Start(recorder.Handler(),
                              [&](uint64_t nSeq) {
                                // The answer moves before the listener hears of it.
                                if (threadMgr.GetSettledSeq() < nSeq) blnSettledFirst = false;
                                nSettledSeen = nSeq;
                              },
                              2));
  EXPECT_FALSE(threadMgr.Start(recorder.Handler(), nullptr, 2)) << "one worker only";
  threadMgr.WaitHandled();
  EXPECT_EQ((std::vector<std::string>{"1:a", "2:b", "3:c", "4:d", "5:e"}), recorder.Texts());
  EXPECT_EQ((std::vector<size_t>{2, 2, 1}), recorder.BatchSizes());
  EXPECT_EQ(5u, threadMgr.GetSettledSeq());
  threadMgr.DrainAndStop();
  EXPECT_EQ(5u, nSettledSeen.load());
  EXPECT_TRUE(blnSettledFirst.load());
}

TEST(ThreadMgrTest, StopEndsAWaitingWorkerAndDiscardsTheQueue) {
  CThreadMgr threadMgr;
  Recorder recorder;
  ASSERT_TRUE(threadMgr.Start(recorder.Handler(), nullptr, 10));
  recorder.Close();
  ASSERT_TRUE(threadMgr.Push(Texts(1, {L"held"})));
  ASSERT_TRUE(recorder.WaitFor(1));
  ASSERT_TRUE(threadMgr.Push(Texts(2, {L"dropped"})));
  std::thread stopper([&] { threadMgr.Stop(); });
  // The stop discards the queue at once; the batch in hand ends when the gate opens.
  EXPECT_TRUE(Eventually([&] { return threadMgr.GetQueueLength() == 0; }));
  recorder.Open();
  stopper.join();
  EXPECT_EQ((std::vector<std::string>{"1:held"}), recorder.Texts());
  EXPECT_FALSE(threadMgr.Push(Texts(3, {L"after"}))) << "nothing is taken after the stop";
  EXPECT_FALSE(threadMgr.IsRunning());
}

TEST(ThreadMgrTest, WaitsCoverEveryEarlierTextAndNeverWaitOnTheWorkerItself) {
  CThreadMgr threadMgr;
  std::vector<std::string> vecSeen;
  std::mutex mutex;
  // The handler asks for a wait itself, as an exit on the worker (a crash) does.
  ASSERT_TRUE(threadMgr.Start(
      [&](std::vector<QueuedText>& vecBatch) {
        threadMgr.WaitHandled();
        threadMgr.DrainAndStop();  // on the worker: stops without waiting for itself?
        std::lock_guard<std::mutex> lock(mutex);
        for (const QueuedText& text : vecBatch) vecSeen.push_back(text.strText.ToUtf8String());
      },
      nullptr, 100));
  ASSERT_TRUE(threadMgr.Push(Texts(1, {L"x"})));
  threadMgr.WaitHandled();  // returns: the worker stopped itself after its batch
  threadMgr.Stop();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ((std::vector<std::string>{"x"}), vecSeen);
  CThreadMgr neverStarted;
  neverStarted.WaitHandled();  // returns at once: no worker
  neverStarted.DrainAndStop();
}

TEST(ThreadMgrTest, DrainAndStopHandlesEverythingQueuedThenTakesNoMore) {
  CThreadMgr threadMgr;
  Recorder recorder;
  recorder.Close();
  ASSERT_TRUE(threadMgr.Start(recorder.Handler(), nullptr, 1));
  ASSERT_TRUE(threadMgr.Push(Texts(1, {L"a", L"b", L"c"})));
  std::thread drainer([&] { threadMgr.DrainAndStop(); });
  ASSERT_TRUE(recorder.WaitFor(1));
  recorder.Open();
  drainer.join();
  EXPECT_EQ((std::vector<std::string>{"1:a", "2:b", "3:c"}), recorder.Texts());
  EXPECT_FALSE(threadMgr.Push(Texts(4, {L"d"})));
}

// A shutdown decided on the worker ends once the texts handed on before it are handled;
// texts pushed later are left (they wait in the journal for the next start).
TEST(ThreadMgrTest, StopIfHandledEndsAfterTheTextsUpToTheMark) {
  CThreadMgr threadMgr;
  Recorder recorder;
  std::atomic<bool> blnStopped{false};
  std::atomic<uint64_t> nMark{0};
  ASSERT_TRUE(threadMgr.Start(
      [&](std::vector<QueuedText>& vecBatch) {
        recorder.Handler()(vecBatch);
        if (nMark.load() != 0 && threadMgr.StopIfHandled(nMark.load())) blnStopped = true;
      },
      nullptr, 1));
  recorder.Close();
  ASSERT_TRUE(threadMgr.Push(Texts(1, {L"a"})));
  ASSERT_TRUE(recorder.WaitFor(1));
  ASSERT_TRUE(threadMgr.Push(Texts(2, {L"b", L"c"})));
  nMark = 2;  // decided while "a" is in hand: "b" is stored, "c" is not
  recorder.Open();
  ASSERT_TRUE(Eventually([&] { return blnStopped.load(); }));
  threadMgr.Stop();
  EXPECT_EQ((std::vector<std::string>{"1:a", "2:b"}), recorder.Texts());
}

TEST(ThreadMgrTest, QueueDrainedAfterABurstGivesMemoryBackOnce) {
  struct Case {
    const char* szName;
    size_t nTexts;
    size_t nChars;  // per text; 4 bytes each
    uint64_t nTrims;
  };
  const Case cases[] = {
      {"small burst", 100, 10, 0},
      {"just below both bounds", CThreadMgr::kTrimAfterTexts - 1, 150, 0},
      {"as many texts as the bound", CThreadMgr::kTrimAfterTexts, 1, 1},
      {"few texts, as many bytes as the bound", 32, CThreadMgr::kTrimAfterBytes / 4 / 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CThreadMgr threadMgr;
    std::vector<QueuedText> vecBurst;
    for (size_t i = 0; i < c.nTexts; ++i) {
      QueuedText text;
      text.nSeq = i + 1;
      text.strText = WideText(std::wstring(c.nChars, L'x'));
      vecBurst.push_back(std::move(text));
    }
    ASSERT_TRUE(threadMgr.Push(std::move(vecBurst)));
    EXPECT_FALSE(threadMgr.IsFull()) << "far below the queue's bound";
    std::atomic<size_t> nHandled{0};
    ASSERT_TRUE(threadMgr.Start(
        [&](std::vector<QueuedText>& vecBatch) { nHandled += vecBatch.size(); }, nullptr, 1000));
    threadMgr.DrainAndStop();  // joins: every decision of the worker is made
    EXPECT_EQ(c.nTexts, nHandled.load());
    EXPECT_EQ(c.nTrims, threadMgr.GetTrimCount());
  }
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
