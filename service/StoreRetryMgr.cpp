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
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_blnStopping) return;
    ++m_nArmSerial;  // an Arm racing a disarm wins
    if (m_blnArmed) return;
    m_blnArmed = true;
  }
  m_cond.notify_all();
}

bool CStoreRetryMgr::IsArmed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_blnArmed;
}

uint64_t CStoreRetryMgr::GetWakeCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nWakes;
}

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
    if (!m_blnArmed) {
      // No deadline: nothing is held, so nothing is due until Arm.
      m_cond.wait(lock, [this] { return m_blnStopping || m_blnArmed; });
      if (m_blnStopping) break;
      ++m_nWakes;
    }
    if (m_cond.wait_for(lock, m_period, [this] { return m_blnStopping; })) break;
    ++m_nWakes;
    const uint64_t nSerial = m_nArmSerial;
    lock.unlock();
    const bool blnWanted = m_fnWanted && m_fnWanted();
    if (blnWanted && m_fnTick) m_fnTick();
    lock.lock();
    // The hold ended: sleep until the next one arms the timer again (unless it already did).
    if (!blnWanted && nSerial == m_nArmSerial) m_blnArmed = false;
  }
}
