// The worker queue and its thread.
#include "service/ThreadMgr.h"

#include <malloc.h>

#if __has_include("store/SqliteUploadMgr.h")
#include "store/SqliteUploadMgr.h"
#define LOGSYS_HAS_UPLOAD_MGR 1
#endif

namespace {

size_t TextBytes(const WideText& strText) { return strText.size() * sizeof(wchar_t); }

}  // namespace

CThreadMgr::CThreadMgr() = default;

CThreadMgr::~CThreadMgr() {
  Stop();
  JoinWorker();
}

bool CThreadMgr::Start(Handler fnHandler) {
  std::lock_guard<std::mutex> lockJoin(m_mutexJoin);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_blnStarted || !m_blnRunning) return false;
    m_blnStarted = true;
  }
  m_fnHandler = std::move(fnHandler);
  m_hWorker = std::thread([this] { WorkerLoop(); });
  return true;
}

bool CThreadMgr::Push(const WideText& strText) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_blnRunning) return true;
    m_queue.push_back(strText);
    ++m_nPushed;
    m_nQueuedBytes += TextBytes(strText);
    if (m_queue.size() > m_nPeakTexts) m_nPeakTexts = m_queue.size();
    if (m_nQueuedBytes > m_nPeakBytes) m_nPeakBytes = m_nQueuedBytes;
  }
  m_cond.notify_one();
  return true;
}

std::optional<std::pair<WideText, bool>> CThreadMgr::Pop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_queue.empty() && (m_nPeakTexts >= kTrimAfterTexts || m_nPeakBytes >= kTrimAfterBytes)) {
    // The burst's texts are freed by now (each one when the handler returned); glibc keeps
    // their chunks in its arenas unless asked. Costs milliseconds, once per burst.
    m_nPeakTexts = 0;
    m_nPeakBytes = 0;
    ++m_nTrims;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
  }
  m_cond.wait(lock, [this] { return !m_queue.empty() || !m_blnRunning; });
  if (m_queue.empty() || !m_blnRunning) return std::nullopt;
  WideText strText = std::move(m_queue.front());
  m_queue.pop_front();
  m_nQueuedBytes -= TextBytes(strText);
  m_blnBusy = true;
  return std::make_pair(std::move(strText), !m_queue.empty());
}

void CThreadMgr::WorkerLoop() {
  {
    // Set by the worker itself before its first text, so a handler asking IsWorkerThread
    // can never see the id missing.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idWorker = std::this_thread::get_id();
  }
  for (;;) {
    auto item = Pop();
    if (!item) break;
    if (m_fnHandler) m_fnHandler(item->first, item->second);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_blnBusy = false;
      ++m_nHandled;
    }
    m_condIdle.notify_all();
  }
  {
    // A thread id may be reused by a later thread once this one ends: forget it, so that
    // thread is never taken for the worker.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blnBusy = false;
    m_idWorker = std::thread::id();
  }
  m_condIdle.notify_all();
}

bool CThreadMgr::IsEmpty() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.empty();
}

size_t CThreadMgr::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const size_t nCount = m_queue.size();
  m_queue.clear();
  m_nQueuedBytes = 0;
  return nCount;
}

void CThreadMgr::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blnRunning = false;
    m_queue.clear();
    m_nQueuedBytes = 0;
  }
  m_cond.notify_all();
  m_condIdle.notify_all();
  JoinWorker();
}

bool CThreadMgr::StopIfEmpty() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_queue.empty()) return false;
    m_blnRunning = false;
  }
  m_cond.notify_all();
  m_condIdle.notify_all();
  JoinWorker();
  return true;
}

void CThreadMgr::JoinWorker() {
  std::lock_guard<std::mutex> lockJoin(m_mutexJoin);
  if (!m_hWorker.joinable() || m_hWorker.get_id() == std::this_thread::get_id()) return;
  m_hWorker.join();
}

void CThreadMgr::WaitHandled() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_blnStarted || std::this_thread::get_id() == m_idWorker) return;  // see IsWorkerThread
  const uint64_t nTarget = m_nPushed;
  m_condIdle.wait(lock, [&] { return m_nHandled >= nTarget || !m_blnRunning; });
}

void CThreadMgr::DrainAndStop() {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_blnStarted && std::this_thread::get_id() != m_idWorker) {
      m_condIdle.wait(lock, [this] { return (m_queue.empty() && !m_blnBusy) || !m_blnRunning; });
    }
    // Still under the lock that saw the queue empty: the worker cannot take another text.
    m_blnRunning = false;
    m_queue.clear();
    m_nQueuedBytes = 0;
  }
  m_cond.notify_all();
  m_condIdle.notify_all();
  JoinWorker();
}

bool CThreadMgr::StartUpload(CSqliteUploadMgr* pMgr, bool blnUploadAllowed) {
  if (!pMgr || !blnUploadAllowed) return false;
#ifdef LOGSYS_HAS_UPLOAD_MGR
  return pMgr->StartUploadThread();
#else
  return false;
#endif
}

bool CThreadMgr::IsRunning() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_blnRunning;
}

uint64_t CThreadMgr::GetTrimCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nTrims;
}

bool CThreadMgr::IsWorkerThread() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_blnStarted && std::this_thread::get_id() == m_idWorker;
}
