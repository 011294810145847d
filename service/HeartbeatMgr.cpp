// The heartbeat watchdog.
#include "service/HeartbeatMgr.h"

// Implements a credit-counting watchdog whose credit and check count are guarded by the inherited
// event used as a lock: each accessor takes it with WaitAndReset and gives it back with Set, and
// the event starts set so the lock begins free. The optional thread runs Check once per period,
// calls the expiry function when credit is gone, and waits between checks on a condition that Stop
// signals.
CHeartbeatMgr::CHeartbeatMgr(std::function<void()> fnExpired, std::chrono::milliseconds period,
                             bool blnStartThread)
    : KxSimpleEvent(true), m_fnExpired(std::move(fnExpired)), m_period(period) {
  if (blnStartThread) m_thread = std::thread([this] { ThreadLoop(); });
}

CHeartbeatMgr::~CHeartbeatMgr() { Stop(); }

void CHeartbeatMgr::Feed() {
  WaitAndReset();
  if (m_nCredit < kMaxCredit) ++m_nCredit;
  Set();
}

bool CHeartbeatMgr::Check() {
  WaitAndReset();
  ++m_nChecks;
  const bool blnExpired = m_nCredit <= 0;
  if (!blnExpired) --m_nCredit;
  Set();
  return blnExpired;
}

int32_t CHeartbeatMgr::GetCredit() {
  WaitAndReset();
  const int32_t nCredit = m_nCredit;
  Set();
  return nCredit;
}

int32_t CHeartbeatMgr::GetCheckCount() {
  WaitAndReset();
  const int32_t nChecks = m_nChecks;
  Set();
  return nChecks;
}

bool CHeartbeatMgr::HasExpired() {
  CMutexLock lock(m_mutexStop);
  return m_blnExpired;
}

void CHeartbeatMgr::ThreadLoop() {
  for (;;) {
    if (Check()) {
      if (m_fnExpired) m_fnExpired();
      CMutexLock lock(m_mutexStop);
      m_blnExpired = true;
      return;
    }
    CMutexLock lock(m_mutexStop);
    // The deadline is fixed before the loop, so a spurious wakeup resumes the wait without
    // lengthening the period.
    const CCondVar::Clock::time_point tNext = CCondVar::Clock::now() + m_period;
    while (!m_blnStop) {
      if (!m_condStop.WaitUntil(m_mutexStop, tNext)) break;
    }
    if (m_blnStop) return;
  }
}

void CHeartbeatMgr::Stop() {
  {
    CMutexLock lock(m_mutexStop);
    m_blnStop = true;
  }
  m_condStop.SignalAll();
  CMutexLock lockJoin(m_mutexJoin);
  // A thread cannot join itself, so a Stop reached from the expiry function on the watchdog thread
  // leaves it unjoined.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}
