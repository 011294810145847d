#pragma once
// The timer that keeps a store retrying while it holds messages it could not write: with
// no message arriving (a host that is idle sends a heartbeat a minute), nothing else would
// give the worker a turn. It runs only while armed: an idle service does not wake up.
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "foundation/Mutex.h"

// Threads: owns one timer thread, started by the constructor and stopped and joined by
// Stop and the destructor. Disarmed, the thread sleeps without a deadline. Arm (any
// thread) starts the period; every period it asks fnWanted and, when that says yes, calls
// fnTick, both on the timer thread; when fnWanted says no the timer disarms itself until
// the next Arm. They must be callable until Stop returns.
class CStoreRetryMgr {
 public:
  static constexpr std::chrono::milliseconds kDefaultPeriod{500};

  CStoreRetryMgr(std::function<bool()> fnWanted, std::function<void()> fnTick,
                 std::chrono::milliseconds period = kDefaultPeriod);
  ~CStoreRetryMgr();  // Stop
  CStoreRetryMgr(const CStoreRetryMgr&) = delete;
  CStoreRetryMgr& operator=(const CStoreRetryMgr&) = delete;

  // A hold began (or may have): tick every period until fnWanted says no. Cheap when armed
  // already. Any thread.
  void Arm();
  bool IsArmed() const;
  // Times the timer thread woke up (periods and arms), for tests and benchmarks.
  uint64_t GetWakeCount() const;

  // Ends the timer thread and joins it; idempotent.
  void Stop();

 private:
  void Run();

  std::function<bool()> m_fnWanted;
  std::function<void()> m_fnTick;
  std::chrono::milliseconds m_period;
  mutable CMutex m_mutex;
  bool m_blnStopping GUARDED_BY(m_mutex) = false;
  bool m_blnArmed GUARDED_BY(m_mutex) = false;
  uint64_t m_nWakes GUARDED_BY(m_mutex) = 0;
  uint64_t m_nArmSerial GUARDED_BY(m_mutex) = 0;  // Arm calls so far
  CCondVar m_cond;                                // signalled by Arm and Stop
  std::thread m_hThread;                          // joined by Stop
};
