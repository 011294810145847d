#pragma once
// A mutex, its scoped lock and a condition variable that Clang's thread-safety analysis
// understands (foundation/ThreadAnnotations.h): members GUARDED_BY a CMutex are checked
// at every access. Thin wrappers around std::mutex and std::condition_variable; they add
// no state and no cost.
//
// Thread rules: a CMutex is not recursive; Lock from a thread that holds it deadlocks.
// Unlock only from the thread that locked it. A CCondVar may be used with different
// mutexes over its life, but all waiters at one time must pass the same one.
//
// Waiting: write the condition as an explicit loop,
//   CMutexLock lock(m_mutex);
//   while (m_queue.empty() && m_blnRunning) m_cond.Wait(m_mutex);
// rather than a predicate lambda: the analysis checks the loop's reads under the lock,
// but cannot see that a lambda runs with the lock held.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/ThreadAnnotations.h"

class CAPABILITY("mutex") CMutex {
 public:
  CMutex() = default;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  void Lock() ACQUIRE() { m_mutex.lock(); }
  void Unlock() RELEASE() { m_mutex.unlock(); }
  // Tells the analysis that the calling thread holds this mutex, where it cannot follow
  // (a callback run under the lock). Checks nothing at run time: std::mutex cannot tell.
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CCondVar;
  std::mutex m_mutex;
};

// Holds a CMutex from construction to the end of the scope. Inside the scope the owner
// may give the mutex back and take it again (mutex.Unlock(); ...; mutex.Lock();): the
// destructor releases it once, as it must be held again by then.
class SCOPED_CAPABILITY CMutexLock {
 public:
  explicit CMutexLock(CMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~CMutexLock() RELEASE() { m_mutex.Unlock(); }
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

 private:
  CMutex& m_mutex;
};

// A condition variable waited on with a held CMutex. Every wait gives the mutex up while
// it sleeps and holds it again when it returns; it may return without a signal (a
// spurious wake-up), so callers wait in a loop on their condition.
class CCondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CCondVar() = default;
  CCondVar(const CCondVar&) = delete;
  CCondVar& operator=(const CCondVar&) = delete;

  void Wait(CMutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    m_cond.wait(lock);
    lock.release();  // still held: the caller's lock owns it
  }
  // False when tDeadline passed before a signal came (the caller then tests its condition
  // once more: a signal and the deadline may cross). Taken by reference, as the standard
  // wait takes it: a deadline the caller keeps under the same mutex is read afresh.
  bool WaitUntil(CMutex& mutex, const Clock::time_point& tDeadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    const std::cv_status status = m_cond.wait_until(lock, tDeadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  void Signal() { m_cond.notify_one(); }
  void SignalAll() { m_cond.notify_all(); }

 private:
  std::condition_variable m_cond;
};
