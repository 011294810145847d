// The store's retry timer.
#include "service/StoreRetryMgr.h"

CStoreRetryMgr::CStoreRetryMgr(std::function<bool()> fnWanted, std::function<void()> fnTick,
                               std::chrono::milliseconds period)
    : m_fnWanted(std::move(fnWanted)), m_fnTick(std::move(fnTick)), m_period(period) {
  m_hThread = std::thread([this] { Run(); });
}

CStoreRetryMgr::~CStoreRetryMgr() { Stop(); }

void CStoreRetryMgr::Arm() {
  {
    CMutexLock lock(m_mutex);
    if (m_blnStopping) return;
    ++m_nArmSerial;  // an Arm racing a disarm wins
    if (m_blnArmed) return;
    m_blnArmed = true;
  }
  m_cond.SignalAll();
}

bool CStoreRetryMgr::IsArmed() const {
  CMutexLock lock(m_mutex);
  return m_blnArmed;
}

uint64_t CStoreRetryMgr::GetWakeCount() const {
  CMutexLock lock(m_mutex);
  return m_nWakes;
}

void CStoreRetryMgr::Stop() {
  {
    CMutexLock lock(m_mutex);
    m_blnStopping = true;
  }
  m_cond.SignalAll();
  if (m_hThread.joinable() && m_hThread.get_id() != std::this_thread::get_id()) m_hThread.join();
}

void CStoreRetryMgr::Run() {
  CMutexLock lock(m_mutex);
  while (!m_blnStopping) {
    if (!m_blnArmed) {
      // No deadline: nothing is held, so nothing is due until Arm.
      while (!m_blnStopping && !m_blnArmed) m_cond.Wait(m_mutex);
      if (m_blnStopping) break;
      ++m_nWakes;
    }
    const CCondVar::Clock::time_point tDue = CCondVar::Clock::now() + m_period;
    while (!m_blnStopping) {
      if (!m_cond.WaitUntil(m_mutex, tDue)) break;
    }
    if (m_blnStopping) break;
    ++m_nWakes;
    const uint64_t nSerial = m_nArmSerial;
    m_mutex.Unlock();
    const bool blnWanted = m_fnWanted && m_fnWanted();
    if (blnWanted && m_fnTick) m_fnTick();
    m_mutex.Lock();
    // The hold ended: sleep until the next one arms the timer again (unless it already did).
    if (!blnWanted && nSerial == m_nArmSerial) m_blnArmed = false;
  }
}
