#pragma once
// The timer that keeps a store retrying while it holds messages it could not write: with
// no message arriving (a host that is idle sends a heartbeat a minute), nothing else would
// give the worker a turn.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Threads: owns one timer thread, started by the constructor and stopped and joined by
// Stop and the destructor. Every period it asks fnWanted and, when that says yes, calls
// fnTick, both on the timer thread; they must be callable until Stop returns.
class CStoreRetryMgr {
 public:
  static constexpr std::chrono::milliseconds kDefaultPeriod{500};

  CStoreRetryMgr(std::function<bool()> fnWanted, std::function<void()> fnTick,
                 std::chrono::milliseconds period = kDefaultPeriod);
  ~CStoreRetryMgr();  // Stop
  CStoreRetryMgr(const CStoreRetryMgr&) = delete;
  CStoreRetryMgr& operator=(const CStoreRetryMgr&) = delete;

  // Ends the timer thread and joins it; idempotent.
  void Stop();

 private:
  void Run();

  std::function<bool()> m_fnWanted;
  std::function<void()> m_fnTick;
  std::chrono::milliseconds m_period;
  bool m_blnStopping = false;  // guarded by m_mutex
  std::mutex m_mutex;
  std::condition_variable m_cond;  // signalled by Stop
  std::thread m_hThread;           // joined by Stop
};
