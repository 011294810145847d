#pragma once
// First-in first-out queue of telemetry texts and the one worker thread that drains it;
// also starts the upload of a rotated database.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>

#include "foundation/Mutex.h"
#include "foundation/WideText.h"

// Threads: Push from any thread (the event-loop thread, and the worker itself for the
// run-end record of a crash). The worker is OWNED: Stop and the destructor join it (except
// from the worker itself, which cannot join itself; the destructor joins it later). The
// handler runs on the worker only; the idle and settled handlers run on the worker, or on
// the thread of a SettleHere.
//
// Handling here (HandleHere, SettleHere): a caller that must not wait for a wake of the
// worker (the event loop, whose host waits for the commit) may handle a text itself while
// the worker is idle and nothing is queued, and settle its texts itself. m_blnBusy makes
// the two exclusive: whoever set it owns the handlers' state until it clears it, so the
// handlers never run on two threads at once, and texts are handled in ticket order.
//
// Idle handler: texts handled since the idle handler last ran are "unsettled" (the store
// keeps their rows in an open transaction). The worker runs the idle handler as soon as
// the queue runs empty with unsettled texts, when a WaitHandled waits for texts handled by
// now, and when it stops: a text the worker has handled is committed before the worker
// sleeps. (Delaying the idle handler to gather more texts per commit was measured and
// gives no clear gain on this load, at the price of handled texts that a kill loses; the
// figures are in bench/README.md.)
class CThreadMgr {
 public:
  // A queue that held at least this many texts, or this many bytes of text, since the last
  // trim gives glibc's freed memory back (malloc_trim) once it has drained: the allocator
  // keeps a burst's chunks otherwise.
  static constexpr size_t kTrimAfterTexts = 10000;
  static constexpr size_t kTrimAfterBytes = 8u << 20;
  // Texts handled and not yet settled after which the worker settles even with more texts
  // queued, so a steady stream still reaches its "ACK"s (bounds the wait of each text).
  static constexpr uint64_t kSettleAfterTexts = 1000;
  // Bytes of queued text (as held in memory) at which IsFull answers true: the intake stops
  // reading until the worker has caught up.
  static constexpr size_t kMaxQueuedBytes = 64u << 20;

  // Called once per text, in queue order. blnMoreQueued: more texts were waiting when this
  // one was taken, so the store may group it with the next ones.
  using Handler = std::function<void(const WideText& strText, bool blnMoreQueued)>;
  // Called when the queue has run empty with texts handled since its last call, and once more when the worker stops with such texts.
  using IdleHandler = std::function<void()>;
  // Called on the worker after every settle, unlocked, with the number of texts settled so
  // far (tickets up to it are handled and committed, held or refused by the store). A
  // settle run by HandleHere's caller (SettleHere) calls it on that caller's thread.
  using SettledHandler = std::function<void(uint64_t nSettled)>;
  // Handles one text on the calling thread instead of the worker (see HandleHere), or
  // refuses it, changing nothing, when the text needs the worker (false).
  using InlineHandler = std::function<bool(const WideText& strText)>;

  CThreadMgr();
  virtual ~CThreadMgr();  // stops the worker, discards what is queued, joins
  CThreadMgr(const CThreadMgr&) = delete;
  CThreadMgr& operator=(const CThreadMgr&) = delete;

  // Starts the worker running fnHandler (and fnIdle, when given, as above);
  // only the first call (before any Stop) starts one. False when no worker was started by
  // this call. Before waiting on a queue that drained after a burst (kTrimAfterTexts /
  // kTrimAfterBytes), the worker gives free memory back once.
  bool Start(Handler fnHandler, IdleHandler fnIdle = nullptr, SettledHandler fnSettled = nullptr,
             InlineHandler fnInline = nullptr);
  // Appends at the back; wakes the worker only when it waits on an empty queue, and inside a
  // reply scope (foundation/AfterReply.h) only when the scope ends. Never blocks for long,
  // the queue grows as needed. Answers the text's ticket: its position among every text
  // pushed or handled here (1 for the first). The text is settled once GetSettledCount()
  // reaches its ticket. After Stop the text is dropped (it would never be taken): 0.
  uint64_t Push(const WideText& strText);
  // Runs the inline handler on the calling thread when the worker is idle and nothing is
  // queued or being handled, and the handler takes the text; otherwise queues it like
  // Push. Either way answers its ticket (0 after Stop). A text handled here is
  // unsettled until SettleHere (or the worker, for a WaitHandled, a drain or when it
  // next runs) settles it; texts keep their order whichever thread handles them. Never
  // waits for the worker: a busy worker means the text is queued.
  uint64_t HandleHere(const WideText& strText);
  // Settles the texts handled so far on the calling thread, unless the worker (or another
  // settle) is busy, in which case the worker settles them when its queue runs empty.
  void SettleHere();
  // Any thread: texts settled so far (see the idle handler above).
  uint64_t GetSettledCount() const { return m_nSettledShown.load(std::memory_order_acquire); }
  // Any thread: the queued texts hold kMaxQueuedBytes or more.
  bool IsFull() const {
    return m_nQueuedBytesShown.load(std::memory_order_relaxed) >= kMaxQueuedBytes;
  }
  bool IsEmpty() const;
  // Texts waiting for the worker (not the one it handles now).
  size_t GetQueueLength() const;
  // Clears the running flag, discards the queue, wakes every waiter and joins the worker
  // (unless called on the worker). Idempotent.
  void Stop();

  // Waits until every text pushed before this call has been handled and, with an idle
  // handler, settled by it (run early for this wait). Returns at once on
  // the worker itself (its texts are in order already), when no worker was started, and as
  // soon as the manager is stopped.
  void WaitHandled();
  // Waits until the queue is empty and the worker idle, then stops in the same step, so no
  // text is started between the end of the drain and the stop; the worker settles what it
  // handled before it ends. On the worker it stops at once. No time limit: as long as the
  // worker finds texts, it waits.
  void DrainAndStop();

  // Stops (as Stop) only when nothing is queued, in one step under the lock; true when it
  // stopped. Lets the worker end its own run without dropping a text queued meanwhile.
  bool StopIfEmpty();

  bool IsRunning() const;
  bool IsWorkerThread() const;
  // Whether the worker, woken by a push, first yields the processor once (default true):
  // that lets a host read an "ACK" written on receipt before the transaction runs. When
  // the "ACK" waits for the commit instead, the yield only delays it. Before Start.
  void SetYieldAfterWake(bool blnYield) { m_blnYieldAfterWake = blnYield; }
  // How many times the worker gave free memory back after a burst.
  uint64_t GetTrimCount() const;

 private:
  void WorkerLoop();
  static void WakeWorker(void* pMgr);  // a wake Push deferred to the end of a reply scope
  // Worker (or SettleHere's caller), m_mutex held on entry and exit: runs the idle handler
  // (unlocked) for the texts handled so far.
  void Settle() REQUIRES(m_mutex);
  // Worker, m_mutex held on entry and exit: gives free memory back after a burst.
  void TrimAfterBurst() REQUIRES(m_mutex);
  void JoinWorker() EXCLUDES(m_mutex, m_mutexJoin);  // joins unless on the worker

  // Lock order: m_mutexJoin, then m_mutex (Start); never the other way round.
  CMutex m_mutexJoin;
  mutable CMutex m_mutex ACQUIRED_AFTER(m_mutexJoin);
  std::deque<WideText> m_queue GUARDED_BY(m_mutex);  // oldest first
  bool m_blnRunning GUARDED_BY(m_mutex) = true;      // until Stop
  bool m_blnStarted GUARDED_BY(m_mutex) = false;     // a worker was started
  // A text or a settle runs (worker or HandleHere's caller).
  bool m_blnBusy GUARDED_BY(m_mutex) = false;
  uint64_t m_nPushed GUARDED_BY(m_mutex) = 0;        // texts accepted by Push
  uint64_t m_nHandled GUARDED_BY(m_mutex) = 0;       // texts the handler returned from
  uint64_t m_nSettled GUARDED_BY(m_mutex) = 0;       // m_nHandled when the idle handler last ran
  int m_nSettleWaiters GUARDED_BY(m_mutex) = 0;      // WaitHandled calls waiting to settle
  uint64_t m_nSettleTarget GUARDED_BY(m_mutex) = 0;  // largest text count they wait for
  size_t m_nQueuedBytes GUARDED_BY(m_mutex) = 0;     // bytes of the queued texts
  size_t m_nPeakTexts GUARDED_BY(m_mutex) = 0;       // largest queue since the last trim
  size_t m_nPeakBytes GUARDED_BY(m_mutex) = 0;       // largest m_nQueuedBytes since then
  uint64_t m_nTrims GUARDED_BY(m_mutex) = 0;
  Handler m_fnHandler;           // set before the worker starts, then read by it only
  IdleHandler m_fnIdle;          // likewise
  SettledHandler m_fnSettled;    // likewise
  InlineHandler m_fnInline;      // set before the worker starts; run under m_blnBusy only
  bool m_blnYieldAfterWake = true;             // set before the worker starts
  std::atomic<uint64_t> m_nSettledShown{0};    // m_nSettled for readers without the lock
  std::atomic<size_t> m_nQueuedBytesShown{0};  // m_nQueuedBytes for readers without it
  std::thread::id m_idWorker GUARDED_BY(m_mutex);
  std::thread m_hWorker GUARDED_BY(m_mutexJoin);  // joined by Stop and the destructor
  CCondVar m_cond;                                // Push to an idle worker, Stop
  CCondVar m_condIdle;                            // signalled when a text was handled and on Stop
};
