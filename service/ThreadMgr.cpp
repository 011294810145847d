// The worker queue and its thread.
#include "service/ThreadMgr.h"

#include <malloc.h>

#include "foundation/AfterReply.h"

namespace {

size_t TextBytes(const WideText& strText) { return strText.size() * sizeof(wchar_t); }

}  // namespace

CThreadMgr::CThreadMgr() = default;

CThreadMgr::~CThreadMgr() {
  CAfterReplyScope::Forget(this);  // Stop wakes every waiter itself
  Stop();
  JoinWorker();
}

bool CThreadMgr::Start(Handler fnHandler, IdleHandler fnIdle, SettledHandler fnSettled,
                       InlineHandler fnInline) {
  CMutexLock lockJoin(m_mutexJoin);
  {
    CMutexLock lock(m_mutex);
    if (m_blnStarted || !m_blnRunning) return false;
    m_blnStarted = true;
    // Under the lock: WaitHandled asks for m_fnIdle from other threads.
    m_fnHandler = std::move(fnHandler);
    m_fnIdle = std::move(fnIdle);
    m_fnSettled = std::move(fnSettled);
    m_fnInline = std::move(fnInline);
  }
  m_hWorker = std::thread([this] { WorkerLoop(); });
  return true;
}

uint64_t CThreadMgr::Push(const WideText& strText) {
  bool blnWake = false;
  uint64_t nTicket = 0;
  {
    CMutexLock lock(m_mutex);
    if (!m_blnRunning) return 0;
    // The worker waits only on an empty queue: waking it for every text would only cost a
    // switch per text.
    blnWake = m_queue.empty();
    m_queue.push_back(strText);
    nTicket = ++m_nPushed;
    m_nQueuedBytes += TextBytes(strText);
    m_nQueuedBytesShown.store(m_nQueuedBytes, std::memory_order_relaxed);
    if (m_queue.size() > m_nPeakTexts) m_nPeakTexts = m_queue.size();
    if (m_nQueuedBytes > m_nPeakBytes) m_nPeakBytes = m_nQueuedBytes;
  }
  // Inside the loop's reply scope the wake waits until the "ACK" is on the socket: waking
  // first would let the worker (and its transaction) run before the answer the host waits
  // for. The text is queued already, so nothing is acknowledged that is not queued.
  if (blnWake && !CAfterReplyScope::Defer(&CThreadMgr::WakeWorker, this)) m_cond.Signal();
  return nTicket;
}

void CThreadMgr::WakeWorker(void* pMgr) {
  // Without the lock: the worker tests the queue under it before every wait, so a text
  // pushed before this call is never slept past.
  static_cast<CThreadMgr*>(pMgr)->m_cond.Signal();
}

uint64_t CThreadMgr::HandleHere(const WideText& strText) {
  uint64_t nTicket = 0;
  {
    CMutexLock lock(m_mutex);
    // Only with every earlier text handled (nothing queued, nothing in hand): the text
    // keeps its place. A settle in progress counts as busy: the store is in use.
    if (!m_fnInline || !m_blnRunning || !m_blnStarted || m_blnBusy || !m_queue.empty() ||
        std::this_thread::get_id() == m_idWorker) {
      nTicket = 0;
    } else {
      m_blnBusy = true;  // the worker takes no text and settles nothing meanwhile
      nTicket = ++m_nPushed;
    }
  }
  if (nTicket == 0) return Push(strText);
  const bool blnHandled = m_fnInline(strText);
  bool blnWake = false;
  {
    CMutexLock lock(m_mutex);
    m_blnBusy = false;
    if (blnHandled) {
      ++m_nHandled;
    } else {
      // The worker's text after all: first in line, under the ticket it was given (a text
      // pushed meanwhile by another thread comes after it).
      m_queue.push_front(strText);
      m_nQueuedBytes += TextBytes(strText);
      m_nQueuedBytesShown.store(m_nQueuedBytes, std::memory_order_relaxed);
    }
    // The worker sleeps past anything that arrived while the store was in use here: texts
    // queued meanwhile, or a WaitHandled that needs this text settled.
    blnWake = !m_queue.empty() || m_nSettleWaiters > 0;
  }
  // Waiters (a drain, a stop, the worker itself) may wait for the store to be free.
  m_condIdle.SignalAll();
  if (blnWake) m_cond.Signal();
  return nTicket;
}

void CThreadMgr::SettleHere() {
  CMutexLock lock(m_mutex);
  if (m_blnBusy || m_nSettled == m_nHandled || std::this_thread::get_id() == m_idWorker) return;
  Settle();
  // Texts pushed while the store was in use here find the worker asleep.
  if (!m_queue.empty()) m_cond.Signal();
}

void CThreadMgr::TrimAfterBurst() {
  if (m_nPeakTexts < kTrimAfterTexts && m_nPeakBytes < kTrimAfterBytes) return;
  // The burst's texts are freed by now (each one when the handler returned); glibc keeps
  // their chunks in its arenas unless asked. Costs milliseconds, once per burst.
  m_nPeakTexts = 0;
  m_nPeakBytes = 0;
  ++m_nTrims;
  m_mutex.Unlock();
  malloc_trim(0);
  m_mutex.Lock();
}

void CThreadMgr::Settle() {
  const uint64_t nHandled = m_nHandled;  // only the worker moves it
  if (m_fnIdle) {
    m_blnBusy = true;  // a drain waits for the idle handler as for a text
    m_mutex.Unlock();
    m_fnIdle();
    m_mutex.Lock();
    m_blnBusy = false;
  }
  m_nSettled = nHandled;
  m_nSettledShown.store(nHandled, std::memory_order_release);
  m_condIdle.SignalAll();
  if (m_fnSettled) {
    // Unlocked: the listener wakes another thread, which may ask this manager again.
    m_blnBusy = true;
    m_mutex.Unlock();
    m_fnSettled(nHandled);
    m_mutex.Lock();
    m_blnBusy = false;
    m_condIdle.SignalAll();
  }
}

void CThreadMgr::WorkerLoop() {
  // Held throughout except around the handlers and the yield; given back at the end
  // before the last signal.
  m_mutex.Lock();
  // Set by the worker itself before its first text, so a handler asking IsWorkerThread can
  // never see the id missing.
  m_idWorker = std::this_thread::get_id();
  while (m_blnRunning) {
    if (m_blnBusy) {
      // HandleHere's caller has the store: wait until it is done with it.
      while (m_blnBusy && m_blnRunning) m_condIdle.Wait(m_mutex);
      continue;
    }
    const bool blnUnsettled = m_nSettled != m_nHandled;
    if (m_queue.empty()) {
      if (!blnUnsettled) {
        TrimAfterBurst();
        // Texts handled by HandleHere's caller are settled here too when somebody waits
        // for them (WaitHandled); the caller settles them itself otherwise.
        while (!((!m_queue.empty() && !m_blnBusy) || !m_blnRunning ||
                 (m_nSettleWaiters > 0 && m_nSettled != m_nHandled && !m_blnBusy))) {
          m_cond.Wait(m_mutex);
        }
        // Woken by a push: the pusher has just answered its peer, and that peer (a host
        // reading its "ACK") may wait on this very processor. Let it run first; without
        // anybody waiting the yield returns at once. The commit comes microseconds later.
        if (m_blnYieldAfterWake) {
          m_mutex.Unlock();
          std::this_thread::yield();
          m_mutex.Lock();
        }
        continue;
      }
      Settle();
      continue;
    }
    WideText strText = std::move(m_queue.front());
    m_queue.pop_front();
    m_nQueuedBytes -= TextBytes(strText);
    m_nQueuedBytesShown.store(m_nQueuedBytes, std::memory_order_relaxed);
    const bool blnMoreQueued = !m_queue.empty();
    m_blnBusy = true;
    m_mutex.Unlock();
    if (m_fnHandler) m_fnHandler(strText, blnMoreQueued);
    strText = WideText();  // freed before the queue is seen empty (and trimmed)
    m_mutex.Lock();
    m_blnBusy = false;
    ++m_nHandled;
    m_condIdle.SignalAll();
    // A WaitHandled for texts handled by now need not wait for the queue to run empty.
    if (m_nSettleWaiters > 0 && m_nHandled >= m_nSettleTarget) {
      Settle();
    } else if (m_nHandled - m_nSettled >= kSettleAfterTexts) {
      // A steady stream never lets the queue run empty: its texts are settled (committed
      // and acknowledged) in groups of this size instead.
      Settle();
    }
  }
  // Stopping: what was handled is settled before the worker ends, so a stop between a
  // text and its settle loses nothing that one-by-one handling would have kept. A text
  // HandleHere's caller is handling now is finished first.
  while (m_blnBusy) m_condIdle.Wait(m_mutex);
  if (m_nSettled != m_nHandled) Settle();
  TrimAfterBurst();
  // A thread id may be reused by a later thread once this one ends: forget it, so that
  // thread is never taken for the worker.
  m_blnBusy = false;
  m_idWorker = std::thread::id();
  m_mutex.Unlock();
  m_condIdle.SignalAll();
}

bool CThreadMgr::IsEmpty() const {
  CMutexLock lock(m_mutex);
  return m_queue.empty();
}

size_t CThreadMgr::GetQueueLength() const {
  CMutexLock lock(m_mutex);
  return m_queue.size();
}

void CThreadMgr::Stop() {
  {
    CMutexLock lock(m_mutex);
    m_blnRunning = false;
    m_queue.clear();
    m_nQueuedBytes = 0;
    m_nQueuedBytesShown.store(0, std::memory_order_relaxed);
  }
  m_cond.SignalAll();
  m_condIdle.SignalAll();
  JoinWorker();
}

bool CThreadMgr::StopIfEmpty() {
  {
    CMutexLock lock(m_mutex);
    if (!m_queue.empty()) return false;
    m_blnRunning = false;
  }
  m_cond.SignalAll();
  m_condIdle.SignalAll();
  JoinWorker();
  return true;
}

void CThreadMgr::JoinWorker() {
  // The worker must not even wait for m_mutexJoin: another thread may hold it while it
  // joins this very worker (a destructor's Stop during the worker's own StopIfEmpty).
  if (IsWorkerThread()) return;
  CMutexLock lockJoin(m_mutexJoin);
  if (!m_hWorker.joinable() || m_hWorker.get_id() == std::this_thread::get_id()) return;
  m_hWorker.join();
}

void CThreadMgr::WaitHandled() {
  CMutexLock lock(m_mutex);
  if (!m_blnStarted || std::this_thread::get_id() == m_idWorker) return;  // see IsWorkerThread
  const uint64_t nTarget = m_nPushed;
  if (!m_fnIdle) {
    m_cond.SignalAll();  // a wake this thread still owes (its reply scope) comes now
    while (m_nHandled < nTarget && m_blnRunning) m_condIdle.Wait(m_mutex);
    return;
  }
  if (m_nSettled >= nTarget) return;
  ++m_nSettleWaiters;
  if (nTarget > m_nSettleTarget) m_nSettleTarget = nTarget;
  m_cond.SignalAll();  // a wake this thread still owes (its reply scope) comes now
  while (m_nSettled < nTarget && m_blnRunning) m_condIdle.Wait(m_mutex);
  if (--m_nSettleWaiters == 0) m_nSettleTarget = 0;
}

void CThreadMgr::DrainAndStop() {
  {
    CMutexLock lock(m_mutex);
    if (m_blnStarted && std::this_thread::get_id() != m_idWorker) {
      m_cond.SignalAll();  // a wake this thread still owes (its reply scope) comes now
      while (!((m_queue.empty() && !m_blnBusy) || !m_blnRunning)) m_condIdle.Wait(m_mutex);
    }
    // Still under the lock that saw the queue empty: the worker cannot take another text.
    m_blnRunning = false;
    m_queue.clear();
    m_nQueuedBytes = 0;
    m_nQueuedBytesShown.store(0, std::memory_order_relaxed);
  }
  m_cond.SignalAll();
  m_condIdle.SignalAll();
  JoinWorker();
}

bool CThreadMgr::IsRunning() const {
  CMutexLock lock(m_mutex);
  return m_blnRunning;
}

uint64_t CThreadMgr::GetTrimCount() const {
  CMutexLock lock(m_mutex);
  return m_nTrims;
}

bool CThreadMgr::IsWorkerThread() const {
  CMutexLock lock(m_mutex);
  return m_blnStarted && std::this_thread::get_id() == m_idWorker;
}
