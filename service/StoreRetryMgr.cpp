// The store's retry timer.
#include "service/StoreRetryMgr.h"

CStoreRetryMgr::CStoreRetryMgr(std::function<bool()> fnWanted, std::function<void()> fnTick,
                               std::chrono::milliseconds period)
    : m_fnWanted(std::move(fnWanted)), m_fnTick(std::move(fnTick)), m_period(period) {
  m_hThread = std::thread([this] { Run(); });
}

CStoreRetryMgr::~CStoreRetryMgr() { Stop(); }

void CStoreRetryMgr::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blnStopping = true;
  }
  m_cond.notify_all();
  if (m_hThread.joinable() && m_hThread.get_id() != std::this_thread::get_id()) m_hThread.join();
}

void CStoreRetryMgr::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_blnStopping) {
    if (m_cond.wait_for(lock, m_period, [this] { return m_blnStopping; })) break;
    lock.unlock();
    if (m_fnWanted && m_fnWanted() && m_fnTick) m_fnTick();
    lock.lock();
  }
}
