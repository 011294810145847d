#pragma once
// First-in first-out queue of telemetry texts and the one worker thread that stores them.
// The worker is the only thread that touches the live database after start-up.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/WideText.h"

// One queued text: its journal sequence (its "ticket"; ascending in queue order) and what
// the intake read.
struct QueuedText {
  uint64_t nSeq = 0;
  WideText strText;
  bool blnAwaitsWorker = false;  // its "ACK" waits for the worker (see the settled handler)
};

// Threads: Push from the event-loop thread (and from start-up before Start); the handler
// and the settled handler run on the worker only. Stop, DrainAndStop and the destructor
// join the worker (except on the worker itself, which the destructor joins later).
// Invariant: texts reach the handler in the order they were pushed, each once.
class CThreadMgr {
 public:
  // A queue that held at least this many texts, or this many bytes of text, since the last
  // trim gives glibc's freed memory back (malloc_trim) once it has drained.
  static constexpr size_t kTrimAfterTexts = 10000;
  static constexpr size_t kTrimAfterBytes = 8u << 20;
  // Bytes of queued texts (as held in memory, entries included) at which IsFull answers
  // true: the intake stops reading until the worker has caught up. Below 64 MiB so that
  // the queue, the store's cache and the connections' buffers stay within it together.
  static constexpr size_t kMaxQueuedBytes = 48u << 20;

  // Called on the worker with the next texts in order (at most the batch size given to
  // Start; never empty). When it returns, every one of them counts as handled.
  using Handler = std::function<void(std::vector<QueuedText>& vecBatch)>;
  // Called on the worker, unlocked, after each batch with the sequence of its last text.
  using SettledHandler = std::function<void(uint64_t nSettledSeq)>;

  CThreadMgr();
  virtual ~CThreadMgr();  // stops the worker, discards what is queued, joins
  CThreadMgr(const CThreadMgr&) = delete;
  CThreadMgr& operator=(const CThreadMgr&) = delete;

  // Starts the worker once (false when one ran before or Stop came first). nMaxBatch: the
  // most texts one handler call receives. linger: how long the worker, finding fewer texts
  // than a batch, waits for more before it takes them (0: never). It never lingers over a
  // text that awaits it (QueuedText::blnAwaitsWorker) nor while a WaitHandled or a drain
  // waits, and a push wakes it only for a full batch or such a text: under a stream one
  // wake and one commit serve many texts instead of one each.
  bool Start(Handler fnHandler, SettledHandler fnSettled, size_t nMaxBatch,
             std::chrono::milliseconds linger = std::chrono::milliseconds(0));
  // Appends the texts at the back (their sequences ascending, above every earlier one) and
  // wakes the worker when it waits. After Stop they are dropped: false.
  bool Push(std::vector<QueuedText>&& vecTexts);
  // Any thread: the sequence of the last text handled (0 before the first); it moves before
  // the settled handler runs.
  uint64_t GetSettledSeq() const { return m_nSettledShown.load(std::memory_order_acquire); }
  // Any thread: the sequence of the last text pushed.
  uint64_t GetLastPushedSeq() const;
  // Any thread: the queued texts hold kMaxQueuedBytes or more.
  bool IsFull() const {
    return m_nQueuedBytesShown.load(std::memory_order_relaxed) >= kMaxQueuedBytes;
  }
  // Any thread: true once after the queue was full (IsFull) and has room again; a producer
  // that stopped at the bound is told then.
  bool TakeRoomAfterFull() {
    if (IsFull() || !m_blnWasFull.load(std::memory_order_acquire)) return false;
    return m_blnWasFull.exchange(false, std::memory_order_acq_rel);
  }
  bool IsEmpty() const;
  // Texts waiting for the worker (not those it handles now).
  size_t GetQueueLength() const;
  // Clears the running flag, discards the queue, wakes every waiter and joins the worker
  // (unless called on the worker). Idempotent.
  void Stop();
  // Waits until every text pushed before this call has been handled. Returns at once on the
  // worker, when no worker was started, and as soon as the manager is stopped.
  void WaitHandled();
  // Waits until the worker has handled every text pushed so far, then stops in the same
  // step. On the worker it stops at once.
  void DrainAndStop();
  // Worker: stops (as Stop) once every text up to nLastSeq is handled: true when it
  // stopped. Texts above nLastSeq still queued are dropped (the caller keeps them elsewhere).
  bool StopIfHandled(uint64_t nLastSeq);

  bool IsRunning() const;
  bool IsWorkerThread() const;
  // How many times the worker gave free memory back after a burst.
  uint64_t GetTrimCount() const;

 private:
  void WorkerLoop();
  // Worker, m_mutex held on entry and exit: gives free memory back after a burst.
  void TrimAfterBurst() REQUIRES(m_mutex);
  void JoinWorker() EXCLUDES(m_mutex, m_mutexJoin);  // joins unless on the worker

  // Lock order: m_mutexJoin, then m_mutex (Start); never the other way round.
  CMutex m_mutexJoin;
  mutable CMutex m_mutex ACQUIRED_AFTER(m_mutexJoin);
  std::deque<QueuedText> m_queue GUARDED_BY(m_mutex);  // oldest first
  bool m_blnRunning GUARDED_BY(m_mutex) = true;        // until Stop
  bool m_blnStarted GUARDED_BY(m_mutex) = false;       // a worker was started
  bool m_blnInHand GUARDED_BY(m_mutex) = false;        // the worker runs the handler
  uint64_t m_nLastPushed GUARDED_BY(m_mutex) = 0;      // sequence of the last text pushed
  uint64_t m_nSettled GUARDED_BY(m_mutex) = 0;         // sequence of the last text handled
  size_t m_nQueuedBytes GUARDED_BY(m_mutex) = 0;       // bytes of the queued texts
  size_t m_nPeakTexts GUARDED_BY(m_mutex) = 0;         // largest queue since the last trim
  size_t m_nPeakBytes GUARDED_BY(m_mutex) = 0;         // largest m_nQueuedBytes since then
  uint64_t m_nTrims GUARDED_BY(m_mutex) = 0;
  size_t m_nMaxBatch GUARDED_BY(m_mutex) = 1;
  std::chrono::milliseconds m_linger GUARDED_BY(m_mutex){0};
  bool m_blnLingering GUARDED_BY(m_mutex) = false;  // the worker waits for a fuller batch
  size_t m_nAwaiting GUARDED_BY(m_mutex) = 0;       // queued texts that await the worker
  int m_nWaiters GUARDED_BY(m_mutex) = 0;           // WaitHandled and drains waiting
  Handler m_fnHandler;         // set by Start before the worker runs, then the worker's
  SettledHandler m_fnSettled;  // likewise
  std::atomic<uint64_t> m_nSettledShown{0};    // m_nSettled for readers without the lock
  std::atomic<size_t> m_nQueuedBytesShown{0};  // m_nQueuedBytes for readers without it
  std::atomic<bool> m_blnWasFull{false};       // see TakeRoomAfterFull
  std::thread::id m_idWorker GUARDED_BY(m_mutex);
  std::thread m_hWorker GUARDED_BY(m_mutexJoin);  // joined by Stop and the destructor
  CCondVar m_cond;                                // Push to an idle worker, Stop
  CCondVar m_condIdle;  // signalled when a batch was handled and on Stop
};
