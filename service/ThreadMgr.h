#pragma once
// First-in first-out queue of telemetry texts and the one worker thread that drains it;
// also starts the upload of a rotated database.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/WideText.h"

class CSqliteUploadMgr;

// Threads: Push from any thread (the event-loop thread, and the worker itself for the
// run-end record of a crash). The worker is OWNED: Stop and the destructor join it (except
// from the worker itself, which cannot join itself; the destructor joins it later). The
// handler and the idle handler run on the worker only.
//
// Idle handler and linger: texts handled since the idle handler last ran are "unsettled"
// (the store keeps their rows in an open transaction). When the queue runs empty with
// unsettled texts, the worker sleeps up to the linger for more before it runs the idle
// handler; texts pushed meanwhile do not wake it, they are taken together when the linger
// ends. The idle handler runs at once, without linger, when kMaxIdleDelay has passed since
// the first unsettled text, when WaitHandled or DrainAndStop waits, and when the worker
// stops.
class CThreadMgr {
 public:
  // A queue that held at least this many texts, or this many bytes of text, since the last
  // trim gives glibc's freed memory back (malloc_trim) once it has drained: the allocator
  // keeps a burst's chunks otherwise.
  static constexpr size_t kTrimAfterTexts = 10000;
  static constexpr size_t kTrimAfterBytes = 8u << 20;
  // Longest time texts stay unsettled while the queue keeps running empty and filling
  // again within the linger.
  static constexpr std::chrono::milliseconds kMaxIdleDelay{50};

  // Called once per text, in queue order. blnMoreQueued: more texts were waiting when this
  // one was taken, so the store may group it with the next ones.
  using Handler = std::function<void(const WideText& strText, bool blnMoreQueued)>;
  // Called when the queue has run empty (after the linger) with texts handled since its
  // last call, and once more when the worker stops with such texts.
  using IdleHandler = std::function<void()>;

  CThreadMgr();
  virtual ~CThreadMgr();  // stops the worker, discards what is queued, joins
  CThreadMgr(const CThreadMgr&) = delete;
  CThreadMgr& operator=(const CThreadMgr&) = delete;

  // Starts the worker running fnHandler (and fnIdle, when given, with the linger above);
  // only the first call (before any Stop) starts one. False when no worker was started by
  // this call. Before waiting on a queue that drained after a burst (kTrimAfterTexts /
  // kTrimAfterBytes), the worker gives free memory back once.
  bool Start(Handler fnHandler, IdleHandler fnIdle = nullptr,
             std::chrono::microseconds linger = std::chrono::microseconds(0));
  // Appends at the back; wakes the worker only when it waits on an empty queue (not during
  // a linger), and inside a reply scope (foundation/AfterReply.h) only when the scope ends.
  // Never blocks for long, the queue grows as needed. After Stop the text is dropped (it
  // would never be taken). Always true.
  bool Push(const WideText& strText);
  bool IsEmpty() const;
  // Texts waiting for the worker (not the one it handles now).
  size_t GetQueueLength() const;
  // Discards every queued text; how many there were.
  size_t Clear();
  // Clears the running flag, discards the queue, wakes every waiter and joins the worker
  // (unless called on the worker). Idempotent.
  void Stop();

  // Waits until every text pushed before this call has been handled and, with an idle
  // handler, settled by it (run early for this wait, without linger). Returns at once on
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

  // With uploading allowed and a manager given, starts that manager's upload thread (the
  // manager owns and joins it); otherwise does nothing. False when nothing was started.
  bool StartUpload(CSqliteUploadMgr* pMgr, bool blnUploadAllowed);

  bool IsRunning() const;
  bool IsWorkerThread() const;
  // How many times the worker gave free memory back after a burst.
  uint64_t GetTrimCount() const;

 private:
  void WorkerLoop();
  static void WakeWorker(void* pMgr);  // a wake Push deferred to the end of a reply scope
  // Worker, m_mutex held on entry and exit: runs the idle handler (unlocked) for the texts
  // handled so far.
  void Settle(std::unique_lock<std::mutex>& lock);
  // Worker, m_mutex held on entry and exit: gives free memory back after a burst.
  void TrimAfterBurst(std::unique_lock<std::mutex>& lock);
  void JoinWorker();  // joins unless on the worker; serialised by m_mutexJoin

  std::deque<WideText> m_queue;  // oldest first; guarded by m_mutex
  bool m_blnRunning = true;      // until Stop; guarded by m_mutex
  bool m_blnStarted = false;     // a worker was started; guarded by m_mutex
  bool m_blnBusy = false;        // the worker holds a text; guarded by m_mutex
  uint64_t m_nPushed = 0;        // texts accepted by Push; guarded by m_mutex
  uint64_t m_nHandled = 0;       // texts the handler returned from; guarded by m_mutex
  uint64_t m_nSettled = 0;       // m_nHandled when the idle handler last ran; m_mutex
  int m_nHurry = 0;              // waiters that want the linger cut short; m_mutex
  int m_nSettleWaiters = 0;      // WaitHandled calls waiting to settle; m_mutex
  uint64_t m_nSettleTarget = 0;  // largest text count they wait for; m_mutex
  bool m_blnLingering = false;   // the worker sleeps the linger; guarded by m_mutex
  size_t m_nQueuedBytes = 0;     // bytes of the queued texts; guarded by m_mutex
  size_t m_nPeakTexts = 0;       // largest queue since the last trim; guarded by m_mutex
  size_t m_nPeakBytes = 0;       // largest m_nQueuedBytes since then; guarded by m_mutex
  uint64_t m_nTrims = 0;         // guarded by m_mutex
  Handler m_fnHandler;           // set before the worker starts, then read by it only
  IdleHandler m_fnIdle;          // likewise
  std::chrono::microseconds m_linger{0};  // likewise
  std::thread::id m_idWorker;    // guarded by m_mutex
  std::thread m_hWorker;         // joined by Stop and the destructor
  std::mutex m_mutexJoin;        // guards m_hWorker
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;      // Push to an idle worker, Stop, hurrying waiters
  std::condition_variable m_condIdle;  // signalled when a text was handled and on Stop
};
