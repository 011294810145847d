#pragma once
// The handle through which all code holds a document value.
#include <cstddef>
#include <utility>

#include "document/IElementValueBase.h"

// One counted reference to a value, or empty. Copying retains, dropping or overwriting
// releases; assigning the value a handle already holds changes no count.
class ElementPtr {
 public:
  ElementPtr() noexcept = default;
  ElementPtr(std::nullptr_t) noexcept {}
  // Shares pValue: takes one more reference (nothing when null).
  explicit ElementPtr(IElementValueBase* pValue) noexcept : m_p(pValue) {
    if (m_p) m_p->Retain();
  }
  // Takes over a reference the caller already owns (a new value starts with one).
  static ElementPtr Adopt(IElementValueBase* pValue) noexcept {
    ElementPtr p;
    p.m_p = pValue;
    return p;
  }
  ElementPtr(const ElementPtr& other) noexcept : m_p(other.m_p) {
    if (m_p) m_p->Retain();
  }
  ElementPtr(ElementPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~ElementPtr() {
    if (m_p) m_p->Release();
  }
  ElementPtr& operator=(const ElementPtr& other) noexcept {
    if (m_p != other.m_p) {
      IElementValueBase* pOld = m_p;
      m_p = other.m_p;
      if (m_p) m_p->Retain();
      if (pOld) pOld->Release();
    }
    return *this;
  }
  ElementPtr& operator=(ElementPtr&& other) noexcept {
    if (m_p != other.m_p) {
      IElementValueBase* pOld = m_p;
      m_p = other.m_p;
      other.m_p = nullptr;
      if (pOld) pOld->Release();
    } else if (this != &other && other.m_p) {
      // Same value on both sides: the moved-from handle's reference is surplus.
      other.m_p = nullptr;
      m_p->Release();
    }
    return *this;
  }
  ElementPtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  void reset() noexcept {
    IElementValueBase* pOld = m_p;
    m_p = nullptr;
    if (pOld) pOld->Release();
  }
  // Gives up the reference without releasing it; the caller now owns it.
  IElementValueBase* Detach() noexcept {
    IElementValueBase* p = m_p;
    m_p = nullptr;
    return p;
  }

  IElementValueBase* get() const noexcept { return m_p; }
  IElementValueBase* operator->() const noexcept { return m_p; }
  IElementValueBase& operator*() const noexcept { return *m_p; }
  explicit operator bool() const noexcept { return m_p != nullptr; }

  friend bool operator==(const ElementPtr& a, const ElementPtr& b) { return a.m_p == b.m_p; }
  friend bool operator!=(const ElementPtr& a, const ElementPtr& b) { return a.m_p != b.m_p; }
  void swap(ElementPtr& other) noexcept { std::swap(m_p, other.m_p); }

 private:
  IElementValueBase* m_p = nullptr;
};

// The handle holds no value.
inline bool IsEmpty(const ElementPtr& p) { return !p; }
// Kind byte 2 / kind byte 1 (read-only values included); false for an empty handle.
inline bool IsObject(const ElementPtr& p) { return p && p->GetKind() == ElementKind::Object; }
inline bool IsArray(const ElementPtr& p) { return p && p->GetKind() == ElementKind::Array; }
