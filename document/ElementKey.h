#pragma once
// The key of an object member: code points with room for short keys inside the member
// itself, so that typical keys ("MsgType", "BeginTime") cost no allocation of their own.
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

class ElementKey {
 public:
  ElementKey() noexcept : m_nLen(0) {}
  ElementKey(const wchar_t* pText, size_t nLen) { Init(pText, nLen); }
  explicit ElementKey(const std::wstring& str) { Init(str.data(), str.size()); }
  ElementKey(const ElementKey& other) { Init(other.data(), other.m_nLen); }
  ElementKey(ElementKey&& other) noexcept : m_nLen(other.m_nLen) {
    std::memcpy(&m_storage, &other.m_storage, sizeof(m_storage));  // steals a heap buffer too
    other.m_nLen = 0;
  }
  ElementKey& operator=(const ElementKey& other) {
    if (this != &other) {
      ElementKey copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ElementKey& operator=(ElementKey&& other) noexcept {
    if (this != &other) {
      Free();
      m_nLen = other.m_nLen;
      std::memcpy(&m_storage, &other.m_storage, sizeof(m_storage));
      other.m_nLen = 0;
    }
    return *this;
  }
  ~ElementKey() { Free(); }

  const wchar_t* data() const { return m_nLen <= kInline ? m_storage.chInline : m_storage.pHeap; }
  size_t size() const { return m_nLen; }
  std::wstring str() const { return std::wstring(data(), m_nLen); }

  // Code point order (compared unsigned), shorter prefix first.
  static bool Less(const wchar_t* a, size_t na, const wchar_t* b, size_t nb) {
    const size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t ca = static_cast<uint32_t>(a[i]);
      const uint32_t cb = static_cast<uint32_t>(b[i]);
      if (ca != cb) return ca < cb;
    }
    return na < nb;
  }
  static bool Equal(const wchar_t* a, size_t na, const wchar_t* b, size_t nb) {
    return na == nb && std::wmemcmp(a, b, na) == 0;
  }
  friend bool operator==(const ElementKey& a, const ElementKey& b) {
    return Equal(a.data(), a.m_nLen, b.data(), b.m_nLen);
  }

 private:
  static constexpr size_t kInline = 12;  // code points kept without an allocation

  void Init(const wchar_t* pText, size_t nLen) {
    wchar_t* pTarget = m_storage.chInline;
    if (nLen > kInline) pTarget = m_storage.pHeap = new wchar_t[nLen];
    m_nLen = nLen;
    if (nLen) std::wmemcpy(pTarget, pText, nLen);
  }
  void Free() {
    if (m_nLen > kInline) delete[] m_storage.pHeap;
    m_nLen = 0;
  }

  size_t m_nLen;  // the buffer is m_storage.pHeap exactly when m_nLen > kInline
  union Storage {
    wchar_t chInline[kInline];
    wchar_t* pHeap;
  } m_storage;
};
