#pragma once
// The heartbeat watchdog: ends the service when the applications fall silent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "foundation/Mutex.h"
#include "service/KxSimpleEvent.h"

// Credit starts at kMaxCredit. Each check takes one away; at a check that finds it at 0
// or below the watchdog expires: it calls the expiry function once and its thread ends.
// Each Feed adds one, never above kMaxCredit. With the default period of 60 seconds the
// first check happens at once and, without heartbeats, the sixth (300 seconds later)
// expires, so a sender must average one heartbeat a minute.
//
// Threads: the watchdog thread is OWNED and joined by Stop and the destructor; its wait
// between checks is interruptible, so neither ever waits out a period. The credit is
// read and changed only while the event (used as the lock) is taken. Feed from any thread.
class CHeartbeatMgr : public KxSimpleEvent {
 public:
  static constexpr int32_t kMaxCredit = 5;

  // blnStartThread false leaves the checks to the caller (Check), for tests.
  explicit CHeartbeatMgr(std::function<void()> fnExpired,
                         std::chrono::milliseconds period = std::chrono::seconds(60),
                         bool blnStartThread = true);
  ~CHeartbeatMgr() override;  // Stop

  // One heartbeat.
  void Feed();
  // One check: true when the credit had run out (the caller then expires), else the
  // credit drops by one.
  bool Check();
  int32_t GetCredit();
  // Number of checks made so far.
  int32_t GetCheckCount();
  // True once the expiry function has returned.
  bool HasExpired();
  // Ends the thread without expiring and joins it (unless called on it). Idempotent.
  void Stop();

 private:
  void ThreadLoop();

  // Guarded by the event, taken by WaitAndReset and given back by Set: the analysis cannot
  // follow that protocol (the event's Set is also a plain signal), so it stays a comment.
  int32_t m_nCredit = kMaxCredit;
  int32_t m_nChecks = 0;
  std::function<void()> m_fnExpired;
  std::chrono::milliseconds m_period;
  CMutex m_mutexStop;
  CCondVar m_condStop;
  bool m_blnStop GUARDED_BY(m_mutexStop) = false;
  bool m_blnExpired GUARDED_BY(m_mutexStop) = false;
  CMutex m_mutexJoin;
  // Joined by Stop. Started by the constructor without the lock: no other thread knows
  // the object yet.
  std::thread m_thread GUARDED_BY(m_mutexJoin);
};
