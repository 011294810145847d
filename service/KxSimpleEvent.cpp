// A flag with a mutex and a condition variable.
#include "service/KxSimpleEvent.h"

KxSimpleEvent::KxSimpleEvent(bool blnInitialState) : m_pBlock(std::make_unique<Block>()) {
  m_pBlock->blnState = blnInitialState;
}

KxSimpleEvent::~KxSimpleEvent() = default;

void KxSimpleEvent::Wait() {
  std::unique_lock<std::mutex> lock(m_pBlock->mutex);
  m_pBlock->cond.wait(lock, [this] { return m_pBlock->blnState.load(); });
}

void KxSimpleEvent::WaitAndReset() {
  std::unique_lock<std::mutex> lock(m_pBlock->mutex);
  m_pBlock->cond.wait(lock, [this] { return m_pBlock->blnState.load(); });
  m_pBlock->blnState = false;
}

void KxSimpleEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(m_pBlock->mutex);
    m_pBlock->blnState = true;
  }
  m_pBlock->cond.notify_one();
}

void KxSimpleEvent::Reset() {
  {
    std::lock_guard<std::mutex> lock(m_pBlock->mutex);
    m_pBlock->blnState = false;
  }
  m_pBlock->cond.notify_one();
}

bool KxSimpleEvent::IsSet() const { return m_pBlock->blnState.load(); }
