// The worker queue and its thread.
#include "service/ThreadMgr.h"

#include <malloc.h>

#include <algorithm>

namespace {

// What a queued text costs in memory: its characters, and the queue entry and allocation
// around them, so the bound holds for short texts as for long ones.
size_t TextBytes(const WideText& strText) {
  return strText.size() * sizeof(wchar_t) + sizeof(QueuedText) + 32;
}

}  // namespace

CThreadMgr::CThreadMgr() = default;

CThreadMgr::~CThreadMgr() {
  Stop();
  JoinWorker();
}

bool CThreadMgr::Start(Handler fnHandler, SettledHandler fnSettled, size_t nMaxBatch,
                       std::chrono::milliseconds linger) {
  CMutexLock lockJoin(m_mutexJoin);
  {
    CMutexLock lock(m_mutex);
    if (m_blnStarted || !m_blnRunning) return false;
    m_blnStarted = true;
    m_nMaxBatch = std::max<size_t>(nMaxBatch, 1);
    m_linger = linger;
    m_fnHandler = std::move(fnHandler);
    m_fnSettled = std::move(fnSettled);
  }
  m_hWorker = std::thread([this] { WorkerLoop(); });
  return true;
}

bool CThreadMgr::Push(std::vector<QueuedText>&& vecTexts) {
  if (vecTexts.empty()) return true;
  bool blnWake = false;
  {
    CMutexLock lock(m_mutex);
    if (!m_blnRunning) return false;
    // The worker waits only on an empty queue: waking it for every turn would only cost a
    // switch per turn.
    blnWake = m_queue.empty() && !m_blnInHand && !m_blnLingering;
    for (QueuedText& text : vecTexts) {
      m_nQueuedBytes += TextBytes(text.strText);
      if (text.blnAwaitsWorker) {
        ++m_nAwaiting;
        blnWake = true;
      }
      m_nLastPushed = std::max(m_nLastPushed, text.nSeq);
      m_queue.push_back(std::move(text));
    }
    m_nQueuedBytesShown.store(m_nQueuedBytes, std::memory_order_relaxed);
    if (m_nQueuedBytes >= kMaxQueuedBytes) m_blnWasFull.store(true, std::memory_order_release);
    if (m_blnLingering && m_queue.size() >= m_nMaxBatch) blnWake = true;
    m_nPeakTexts = std::max(m_nPeakTexts, m_queue.size());
    m_nPeakBytes = std::max(m_nPeakBytes, m_nQueuedBytes);
  }
  if (blnWake) m_cond.Signal();
  return true;
}

void CThreadMgr::TrimAfterBurst() {
  if (m_nPeakTexts < kTrimAfterTexts && m_nPeakBytes < kTrimAfterBytes) return;
  // The burst's texts are freed by now; glibc keeps their chunks in its arenas unless
  // asked. Costs milliseconds, once per burst.
  m_nPeakTexts = 0;
  m_nPeakBytes = 0;
  ++m_nTrims;
  m_mutex.Unlock();
  malloc_trim(0);
  m_mutex.Lock();
}

void CThreadMgr::WorkerLoop() {
  // Held throughout except around the handlers and the trim.
  m_mutex.Lock();
  // Set by the worker itself before its first text, so a handler asking IsWorkerThread can
  // never see the id missing.
  m_idWorker = std::this_thread::get_id();
  std::vector<QueuedText> vecBatch;
  while (m_blnRunning) {
    if (m_queue.empty()) {
      TrimAfterBurst();
      while (m_queue.empty() && m_blnRunning) m_cond.Wait(m_mutex);
      continue;
    }
    if (m_linger.count() > 0 && m_queue.size() < m_nMaxBatch && m_nAwaiting == 0 &&
        m_nWaiters == 0) {
      // A fuller batch costs one commit for many texts; each text is in the journal already.
      const auto tDeadline = std::chrono::steady_clock::now() + m_linger;
      m_blnLingering = true;
      while (m_blnRunning && m_queue.size() < m_nMaxBatch && m_nAwaiting == 0 &&
             m_nWaiters == 0 && m_cond.WaitUntil(m_mutex, tDeadline)) {
      }
      m_blnLingering = false;
      if (!m_blnRunning) break;
    }
    const size_t nTake = std::min(m_queue.size(), m_nMaxBatch);
    vecBatch.clear();
    vecBatch.reserve(nTake);
    for (size_t i = 0; i < nTake; ++i) {
      m_nQueuedBytes -= TextBytes(m_queue.front().strText);
      if (m_queue.front().blnAwaitsWorker) --m_nAwaiting;
      vecBatch.push_back(std::move(m_queue.front()));
      m_queue.pop_front();
    }
    m_nQueuedBytesShown.store(m_nQueuedBytes, std::memory_order_relaxed);
    const uint64_t nLast = vecBatch.back().nSeq;
    m_blnInHand = true;
    m_mutex.Unlock();
    if (m_fnHandler) m_fnHandler(vecBatch);
    vecBatch.clear();  // freed before the queue is seen empty (and trimmed)
    m_mutex.Lock();
    m_blnInHand = false;
    m_nSettled = std::max(m_nSettled, nLast);
    m_nSettledShown.store(m_nSettled, std::memory_order_release);
    m_condIdle.SignalAll();
    if (m_fnSettled) {
      // Unlocked: the listener wakes another thread, which may ask this manager again.
      m_mutex.Unlock();
      m_fnSettled(nLast);
      m_mutex.Lock();
    }
  }
  TrimAfterBurst();
  // A thread id may be reused by a later thread once this one ends: forget it, so that
  // thread is never taken for the worker.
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
    m_nAwaiting = 0;
    m_nQueuedBytes = 0;
    m_nQueuedBytesShown.store(0, std::memory_order_relaxed);
  }
  m_cond.SignalAll();
  m_condIdle.SignalAll();
  JoinWorker();
}

bool CThreadMgr::StopIfHandled(uint64_t nLastSeq) {
  {
    CMutexLock lock(m_mutex);
    if (m_nSettled < nLastSeq && !m_queue.empty() && m_queue.front().nSeq <= nLastSeq) {
      return false;
    }
    m_blnRunning = false;
    m_queue.clear();
    m_nAwaiting = 0;
    m_nQueuedBytes = 0;
    m_nQueuedBytesShown.store(0, std::memory_order_relaxed);
  }
  m_cond.SignalAll();
  m_condIdle.SignalAll();
  JoinWorker();
  return true;
}

void CThreadMgr::JoinWorker() {
  // The worker must not even wait for m_mutexJoin: another thread may hold it while it
  // joins this very worker (a destructor's Stop during the worker's own StopIfHandled).
  if (IsWorkerThread()) return;
  CMutexLock lockJoin(m_mutexJoin);
  if (!m_hWorker.joinable() || m_hWorker.get_id() == std::this_thread::get_id()) return;
  m_hWorker.join();
}

void CThreadMgr::WaitHandled() {
  CMutexLock lock(m_mutex);
  if (!m_blnStarted || std::this_thread::get_id() == m_idWorker) return;  // see IsWorkerThread
  const uint64_t nTarget = m_nLastPushed;
  ++m_nWaiters;
  m_cond.SignalAll();  // a lingering worker takes what is queued now
  while (m_nSettled < nTarget && m_blnRunning) m_condIdle.Wait(m_mutex);
  --m_nWaiters;
}

void CThreadMgr::DrainAndStop() {
  {
    CMutexLock lock(m_mutex);
    if (m_blnStarted && std::this_thread::get_id() != m_idWorker) {
      ++m_nWaiters;
      m_cond.SignalAll();  // a lingering worker takes what is queued now
      while (!((m_queue.empty() && !m_blnInHand) || !m_blnRunning)) m_condIdle.Wait(m_mutex);
      --m_nWaiters;
    }
    // Still under the lock that saw the queue empty: the worker cannot take another text.
    m_blnRunning = false;
    m_queue.clear();
    m_nAwaiting = 0;
    m_nQueuedBytes = 0;
    m_nQueuedBytesShown.store(0, std::memory_order_relaxed);
  }
  m_cond.SignalAll();
  m_condIdle.SignalAll();
  JoinWorker();
}

uint64_t CThreadMgr::GetLastPushedSeq() const {
  CMutexLock lock(m_mutex);
  return m_nLastPushed;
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
