// A flag with a mutex and a condition variable.
#include "service/KxSimpleEvent.h"

// Implements a waitable flag whose mutex, condition variable and state sit in one heap block. Each
// wait loops on the flag, so spurious wakeups are absorbed, and WaitAndReset clears the flag under
// the same lock, letting the event act as a lock that Set releases.
KxSimpleEvent::KxSimpleEvent(bool blnInitialState) : m_pBlock(std::make_unique<Block>()) {
  m_pBlock->blnState = blnInitialState;
}

KxSimpleEvent::~KxSimpleEvent() = default;

void KxSimpleEvent::Wait() {
  CMutexLock lock(m_pBlock->mutex);
  while (!m_pBlock->blnState.load()) m_pBlock->cond.Wait(m_pBlock->mutex);
}

void KxSimpleEvent::WaitAndReset() {
  CMutexLock lock(m_pBlock->mutex);
  while (!m_pBlock->blnState.load()) m_pBlock->cond.Wait(m_pBlock->mutex);
  m_pBlock->blnState = false;
}

void KxSimpleEvent::Set() {
  {
    CMutexLock lock(m_pBlock->mutex);
    m_pBlock->blnState = true;
  }
  m_pBlock->cond.Signal();
}

void KxSimpleEvent::Reset() {
  {
    CMutexLock lock(m_pBlock->mutex);
    m_pBlock->blnState = false;
  }
  m_pBlock->cond.Signal();
}

bool KxSimpleEvent::IsSet() const { return m_pBlock->blnState.load(); }
