#pragma once
// A flag with a mutex and a condition variable: waiters block until it is set.
#include <atomic>
#include <memory>

#include "foundation/Mutex.h"

// Any thread. Set and Reset change the flag under the mutex before signalling, so no
// waiter misses a change.
class KxSimpleEvent {
 public:
  explicit KxSimpleEvent(bool blnInitialState);
  virtual ~KxSimpleEvent();
  KxSimpleEvent(const KxSimpleEvent&) = delete;
  KxSimpleEvent& operator=(const KxSimpleEvent&) = delete;

  // Blocks until the flag is set; the flag keeps its value.
  void Wait();
  // Blocks until the flag is set and clears it in the same step: taking the event as a
  // lock. Set releases it.
  void WaitAndReset();
  void Set();    // sets the flag, wakes one waiter
  void Reset();  // clears the flag, wakes one waiter
  bool IsSet() const;

 private:
  struct Block {
    CMutex mutex;
    CCondVar cond;
    // Changed only under mutex (so a waiter that saw it clear is waiting before the
    // change signals); read without it by IsSet.
    std::atomic<bool> blnState{false};
  };
  std::unique_ptr<Block> m_pBlock;
};
