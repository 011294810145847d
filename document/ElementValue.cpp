// The concrete document value: payload ownership, members in key order, conversions.
#include "document/ElementValue.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <typeinfo>

#include "document/ElementFormat.h"
#include "document/ElementPath.h"

namespace {

// Accepts kind 0 and the single-bit kinds 1 through 128. Reset turns any other kind bits into 0,
// which it marks as Null, so stray bits in a caller's flags never make a kind that no switch here
// handles.
bool IsKnownKind(uint32_t nKind) {
  switch (nKind) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
    case 64:
    case 128:
      return true;
    default:
      return false;
  }
}

bool IsContainerKind(ElementKind eKind) {
  return eKind == ElementKind::Array || eKind == ElementKind::Object;
}

// Equality for AppendUnique: containers by content, everything else by AsText. Uses a work
// list, so deep trees cannot exhaust the stack.
bool SameContent(const IElementValueBase* pLeft, const IElementValueBase* pRight) {
  // Pairs of values still to compare. Each array element or object member pair is pushed here
  // instead of recursing.
  std::vector<std::pair<const IElementValueBase*, const IElementValueBase*>> vecWork;
  vecWork.emplace_back(pLeft, pRight);
  WideText strLeftName, strRightName;
  while (!vecWork.empty()) {
    const auto [a, b] = vecWork.back();
    vecWork.pop_back();
    // The same object on both sides is equal without looking inside, which also skips shared
    // subtrees.
    if (a == b) continue;
    const ElementKind eA = a->GetKind();
    const ElementKind eB = b->GetKind();
    // If either side is a container, both must be the same container kind. Two scalars are
    // compared by AsText alone, so kinds can differ. For two ElementValues, a Null and an empty
    // String both give empty text and count as equal.
    if (IsContainerKind(eA) || IsContainerKind(eB)) {
      if (eA != eB) return false;
      if (eA == ElementKind::Array) {
        const int n = a->GetCount();
        if (n != b->GetCount()) return false;
        for (int i = 0; i < n; ++i) {
          const ElementPtr pA = a->GetAt(i), pB = b->GetAt(i);
          // A slot that yields no value makes the containers unequal rather than being skipped.
          if (!pA || !pB) return false;
          vecWork.emplace_back(pA.get(), pB.get());  // owned by a and b, which outlive this
        }
      } else {
        const int n = a->GetMemberCount();
        if (n != b->GetMemberCount()) return false;
        for (int i = 0; i < n; ++i) {
          const ElementPtr pA = a->GetMemberAt(i, strLeftName);
          const ElementPtr pB = b->GetMemberAt(i, strRightName);
          // Member i is matched with member i by name and value, so both objects must list their
          // members in the same order.
          if (!pA || !pB || strLeftName != strRightName) return false;
          vecWork.emplace_back(pA.get(), pB.get());
        }
      }
    } else if (a->AsText() != b->AsText()) {
      return false;
    }
  }
  return true;
}

// Writes the nBytes low-order bytes, least significant first. For example, 0x01020304 with 4 bytes
// gives 04 03 02 01, and any higher bytes are dropped.
void AppendLittleEndian(std::string& strOut, uint64_t nValue, int nBytes) {
  for (int i = 0; i < nBytes; ++i) strOut.push_back(static_cast<char>((nValue >> (8 * i)) & 0xFF));
}

// A text becomes a 4-byte little-endian byte count of its UTF-8 form, followed by those bytes. For
// example, "ab" gives 02 00 00 00 'a' 'b'.
void AppendBinaryText(std::string& strOut, const WideText& strText) {
  const std::string strUtf8 = strText.ToUtf8String();
  AppendLittleEndian(strOut, strUtf8.size(), 4);
  strOut += strUtf8;
}

}  // namespace

// ---- construction and teardown ----

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUseValueCache = false;  // the sanitizers must see every allocation and free
#else
constexpr bool kUseValueCache = true;
#endif
constexpr int kMaxCachedValues = 256;  // per thread: about 20 KB at most

// A cached free block reuses the first bytes of a dead ElementValue's memory as the link to the
// next free block.
struct FreeBlock {
  FreeBlock* pNext;
};
// Trivially destructible, so it stays usable while the thread's other objects are torn down.
struct ValueCache {
  // Top of this thread's singly linked stack of free blocks, or null when the cache is empty.
  FreeBlock* pHead;
  int nCount;
  bool blnClosed;  // set once the thread is exiting: frees go straight to the heap
};
thread_local ValueCache t_valueCache;  // zero-initialised

// Empties the cache when its thread ends.
struct ValueCacheCloser {
  // Runs at thread exit. It sets blnClosed before emptying the stack, so any ElementValue deleted
  // later during teardown goes straight to the heap instead of into a cache nobody will drain.
  ~ValueCacheCloser() {
    t_valueCache.blnClosed = true;
    while (FreeBlock* p = t_valueCache.pHead) {
      t_valueCache.pHead = p->pNext;
      ::operator delete(p);
    }
    t_valueCache.nCount = 0;
  }
};
// A thread_local with a destructor. Its use in operator delete ties the cleanup to each thread
// that ever caches a block.
thread_local ValueCacheCloser t_valueCacheCloser;

}  // namespace

void* ElementValue::operator new(size_t nSize) {
  // Only a request of exactly sizeof(ElementValue) reuses a cached block, and it takes the most
  // recently freed one. Any other size, such as a larger derived type, comes from the heap.
  if (kUseValueCache && nSize == sizeof(ElementValue) && t_valueCache.pHead) {
    FreeBlock* p = t_valueCache.pHead;
    t_valueCache.pHead = p->pNext;
    --t_valueCache.nCount;
    return p;
  }
  return ::operator new(nSize);
}

// A block freed on this thread goes into this thread's cache, wherever it was allocated. The cache
// takes at most kMaxCachedValues blocks; past that, or after the closer has run, blocks go back to
// the heap.
void ElementValue::operator delete(void* pBlock, size_t nSize) noexcept {
  if (kUseValueCache && nSize == sizeof(ElementValue) && !t_valueCache.blnClosed &&
      t_valueCache.nCount < kMaxCachedValues) {
    static_cast<void>(&t_valueCacheCloser);  // registers the closer for this thread
    FreeBlock* p = static_cast<FreeBlock*>(pBlock);
    p->pNext = t_valueCache.pHead;
    t_valueCache.pHead = p;
    ++t_valueCache.nCount;
    return;
  }
  ::operator delete(pBlock);
}

// The flags and payload are zeroed first so that Reset sees kind 0 and finds no owned payload to
// free before it sets up the requested kind.
ElementValue::ElementValue(uint32_t nFlags) : m_nFlags(0) {
  m_payload.n = 0;
  Reset(nFlags);
}

// Teardown without recursion. This value hands its children to a work list, and DestroyDetached
// frees them one by one, so the stack depth stays the same however deep the tree is.
ElementValue::~ElementValue() {
  std::vector<IElementValueBase*> vecWork;
  TakeDyingChildren(vecWork);
  DestroyDetached(vecWork);
}

ElementPtr ElementValue::Create(ElementKind eKind) {
  // Kind bits that IsKnownKind rejects give a Null value, because the constructor passes them
  // through Reset.
  return ElementPtr::Adopt(new ElementValue(static_cast<uint32_t>(eKind)));
}

ElementPtr ElementValue::CreateWithFlags(uint32_t nFlags) {
  // Only the kind bits and ReadOnly survive Reset. Every other flag bit in nFlags is dropped.
  return ElementPtr::Adopt(new ElementValue(nFlags));
}

ElementPtr ElementValue::CreateText(const WideText& strText) {
  ElementValue* p = new ElementValue(static_cast<uint32_t>(ElementKind::String));
  // The wstring already exists here, because Reset constructed it in the union, so plain
  // assignment is valid.
  p->m_payload.text = strText.str();
  return ElementPtr::Adopt(p);
}

ElementPtr ElementValue::CreateInt64(int64_t nValue) {
  ElementValue* p = new ElementValue(static_cast<uint32_t>(ElementKind::Integer));
  p->m_payload.n = nValue;
  return ElementPtr::Adopt(p);
}

ElementPtr ElementValue::CreateReal(double dValue) {
  ElementValue* p = new ElementValue(static_cast<uint32_t>(ElementKind::Real));
  p->m_payload.d = dValue;
  return ElementPtr::Adopt(p);
}

ElementPtr ElementValue::CreateBool(bool blnValue) {
  ElementValue* p = new ElementValue(static_cast<uint32_t>(ElementKind::Bool));
  p->m_payload.n = blnValue ? 1 : 0;
  return ElementPtr::Adopt(p);
}

void ElementValue::Retain() { IElementValueBase::Retain(); }
void ElementValue::Release() { IElementValueBase::Release(); }

void ElementValue::DropChild(IElementValueBase* pChild, std::vector<IElementValueBase*>& vecWork) {
  // A child is freed here only when DropReference returns true. Otherwise another holder still
  // keeps it alive and nothing else happens.
  if (!pChild || !DropReference(pChild)) return;
  // Our own scalars own no children: freeing them here cannot recurse. Containers, and
  // values of other implementations, go to the work list.
  if (typeid(*pChild) == typeid(ElementValue)) {
    // A scalar ElementValue is freed at once. Containers, and values whose dynamic type is not
    // ElementValue, are queued instead.
    const uint32_t nKind = static_cast<ElementValue*>(pChild)->Kind();
    if (nKind != static_cast<uint32_t>(ElementKind::Array) &&
        nKind != static_cast<uint32_t>(ElementKind::Object)) {
      DestroyValue(pChild);
      return;
    }
  }
  vecWork.push_back(pChild);
}

// Gives up everything this value owns. The union's string is destroyed by hand. Array elements and
// object members are detached last-first, and each is freed or queued through DropChild before its
// list is deleted.
void ElementValue::TakeDyingChildren(std::vector<IElementValueBase*>& vecWork) {
  switch (Kind()) {
    case static_cast<uint32_t>(ElementKind::String):
      m_payload.text.~basic_string();
      break;
    case static_cast<uint32_t>(ElementKind::Array):
      if (ElementList* pList = m_payload.pArray) {
        for (auto it = pList->rbegin(); it != pList->rend(); ++it) DropChild(it->Detach(), vecWork);
        delete pList;
      }
      break;
    case static_cast<uint32_t>(ElementKind::Object):
      if (MemberList* pList = m_payload.pObject) {
        for (auto it = pList->rbegin(); it != pList->rend(); ++it)
          DropChild(it->second.Detach(), vecWork);
        delete pList;
      }
      break;
    default:
      break;
  }
  // Nothing owned any more: a later destructor or Reset finds nothing to free.
  m_nFlags = ElementFlags::NullMarker | (m_nFlags & ElementFlags::ReadOnly);
  // Together with the flags above, this leaves a Null that keeps its read-only bit.
  m_payload.n = 0;
}

// Last-in, first-out. An ElementValue empties itself into vecWork before DestroyValue, so its
// destructor sees a Null and does nothing. Values of other types tear themselves down in their own
// destructors.
void ElementValue::DestroyDetached(std::vector<IElementValueBase*>& vecWork) {
  while (!vecWork.empty()) {
    IElementValueBase* p = vecWork.back();
    vecWork.pop_back();
    // Our own values hand their children to the work list first, so their destructor
    // frees no tree; another implementation's destructor does its own teardown.
    if (typeid(*p) == typeid(ElementValue))
      static_cast<ElementValue*>(p)->TakeDyingChildren(vecWork);
    DestroyValue(p);
  }
}

// Only String, Array and Object own memory, so only those kinds free their old payload before the
// new kind is set up.
void ElementValue::Reset(uint32_t nFlags) {
  if (Kind() == static_cast<uint32_t>(ElementKind::String) ||
      Kind() == static_cast<uint32_t>(ElementKind::Array) ||
      Kind() == static_cast<uint32_t>(ElementKind::Object)) {
    std::vector<IElementValueBase*> vecWork;
    TakeDyingChildren(vecWork);
    DestroyDetached(vecWork);
  }
  uint32_t nKind = nFlags & ElementFlags::KindMask;
  if (!IsKnownKind(nKind)) nKind = 0;
  // Of the incoming flags, only the kind and ReadOnly are kept, and NullMarker is set only for
  // kind 0. For example, Reset(Object | ReadOnly) gives an empty read-only Object.
  m_nFlags =
      nKind | (nFlags & ElementFlags::ReadOnly) | (nKind == 0 ? ElementFlags::NullMarker : 0);
  // The payload is zeroed before the string or list is constructed, so scalar kinds start at 0,
  // false or 0.0.
  m_payload.n = 0;
  switch (static_cast<ElementKind>(nKind)) {
    case ElementKind::String:
      // The string lives in a union, so it must be constructed in place. TakeDyingChildren
      // destroys it by hand later.
      new (&m_payload.text) std::wstring();
      break;
    case ElementKind::Array:
      m_payload.pArray = new ElementList();
      break;
    case ElementKind::Object:
      m_payload.pObject = new MemberList();
      break;
    default:
      break;
  }
}

// ---- reading ----

void ElementValue::DropDuplicateKeys(MemberList& list) {
  // Precondition: the list is already sorted, with equal keys adjacent. Each run of equal keys
  // shrinks to one member, and later runs move down over the dropped ones.
  const size_t n = list.size();
  // Equal keys are now adjacent in document order. Invariant: nWrite <= nRead, and every
  // slot below nRead but at or above nWrite holds a member already dropped.
  size_t nWrite = 0;
  // nEnd ends up one past the last member of the run that starts at nRead.
  for (size_t nRead = 0; nRead < n;) {
    size_t nEnd = nRead + 1;
    while (nEnd < n && list[nEnd].first == list[nRead].first) ++nEnd;
    // The winner moves forward until it lands on a read-only member. So the first read-only member
    // of a run wins, or the last member if none is read-only. For example, in [w1, r1, w2] r1
    // wins, and in [w1, w2, w3] w3 wins.
    size_t nWinner = nRead;
    for (size_t k = nRead + 1; k < nEnd; ++k)
      if (!list[nWinner].second->IsReadOnly()) nWinner = k;
    // The move is skipped when the winner is already in place, so a member is never moved onto
    // itself.
    if (nWrite != nWinner) list[nWrite] = std::move(list[nWinner]);
    ++nWrite;
    nRead = nEnd;
  }
  // Drops the tail slots that held only dropped or moved-from members.
  list.resize(nWrite);
}

// Binary search using ElementKey::Less. It returns the first member whose key is not less than
// strKey, so the caller must still test for equality. Precondition: this value is an Object, since
// the list pointer is dereferenced without a check.
ElementValue::MemberList::iterator ElementValue::FindSlot(const std::wstring& strKey) const {
  MemberList& list = *m_payload.pObject;
  return std::lower_bound(
      list.begin(), list.end(), strKey, [](const Member& m, const std::wstring& k) {
        return ElementKey::Less(m.first.data(), m.first.size(), k.data(), k.size());
      });
}

const ElementValue::Member* ElementValue::FindMemberEntry(const std::wstring& strKey) const {
  // Null for anything but an Object, so callers may ask any kind.
  if (Kind() != static_cast<uint32_t>(ElementKind::Object)) return nullptr;
  const auto it = FindSlot(strKey);
  if (it == m_payload.pObject->end() ||
      !ElementKey::Equal(it->first.data(), it->first.size(), strKey.data(), strKey.size()))
    return nullptr;
  return &*it;
}

// An empty handle when this is not an Object or the key is absent.
ElementPtr ElementValue::GetMember(const WideText& strName) const {
  const Member* pEntry = FindMemberEntry(strName.str());
  return pEntry ? pEntry->second : ElementPtr();
}

ElementPtr ElementValue::GetAt(int nIndex) const {
  // A negative or past-the-end index, or a value that is not an Array, gives an empty handle.
  if (Kind() != static_cast<uint32_t>(ElementKind::Array) || nIndex < 0 ||
      static_cast<size_t>(nIndex) >= m_payload.pArray->size())
    return ElementPtr();
  return (*m_payload.pArray)[static_cast<size_t>(nIndex)];
}

int ElementValue::GetCount() const {
  if (Kind() != static_cast<uint32_t>(ElementKind::Array)) return 0;
  return static_cast<int>(m_payload.pArray->size());
}

int ElementValue::GetMemberCount() const {
  if (Kind() != static_cast<uint32_t>(ElementKind::Object)) return 0;
  return static_cast<int>(m_payload.pObject->size());
}

// strName is written only when a member is returned. On failure it keeps whatever it held before.
ElementPtr ElementValue::GetMemberAt(int nIndex, WideText& strName) const {
  if (Kind() != static_cast<uint32_t>(ElementKind::Object) || nIndex < 0 ||
      static_cast<size_t>(nIndex) >= m_payload.pObject->size())
    return ElementPtr();
  const Member& member = (*m_payload.pObject)[static_cast<size_t>(nIndex)];
  strName = WideText(member.first.str());
  return member.second;
}

bool ElementValue::ContainsMember(const WideText& strName) const {
  return FindMemberEntry(strName.str()) != nullptr;
}

// Returns the payload word's bytes unconverted; for example, a Real gives its IEEE bit pattern.
uint64_t ElementValue::GetPayload() const {
  uint64_t nWord = 0;
  std::memcpy(&nWord, &m_payload.n, sizeof(nWord));
  return nWord;
}

// Null, Array and Object fall through to the default case and give empty text.
WideText ElementValue::AsText() const {
  std::wstring str;
  switch (static_cast<ElementKind>(Kind())) {
    case ElementKind::String:
      return WideText(m_payload.text);
    case ElementKind::Bool:
      return WideText(m_payload.n ? L"true" : L"false");
    case ElementKind::Integer:
      AppendInt32Text(str, m_payload.n);
      break;
    case ElementKind::Real:
      AppendRealText(str, m_payload.d);
      break;
    case ElementKind::Address:
      AppendAddressText(str, static_cast<uint64_t>(m_payload.n));
      break;
    case ElementKind::Time:
      AppendTimeText(str, m_payload.n);
      break;
    default:
      break;
  }
  return WideText(std::move(str));
}

// Bool gives 0 or 1, a Real is passed through TruncateReal, and Null and containers give 0.
int64_t ElementValue::AsInt64() const {
  switch (static_cast<ElementKind>(Kind())) {
    case ElementKind::String:
      return ParseIntegerPrefix(m_payload.text);
    case ElementKind::Bool:
    case ElementKind::Integer:
    case ElementKind::Address:
    case ElementKind::Time:
      return m_payload.n;
    case ElementKind::Real:
      return TruncateReal(m_payload.d);
    default:
      return 0;
  }
}

// A Real goes through its own unsigned truncation. Every other kind reinterprets the signed
// result, so an Integer -1 gives 2^64-1.
uint64_t ElementValue::AsUInt64() const {
  if (Kind() == static_cast<uint32_t>(ElementKind::Real)) return TruncateRealUnsigned(m_payload.d);
  return static_cast<uint64_t>(AsInt64());
}

// A String is false whatever its text says. Null, Array and Object count as true.
bool ElementValue::AsBool() const {
  switch (static_cast<ElementKind>(Kind())) {
    case ElementKind::String:
      return false;
    case ElementKind::Bool:
    case ElementKind::Integer:
    case ElementKind::Address:
    case ElementKind::Time:
      return m_payload.n != 0;
    case ElementKind::Real:
      return m_payload.d != 0.0;  // NaN compares unequal: true
    default:
      return true;
  }
}

// An Address is not converted and gives 0.0, the same as Null and containers.
double ElementValue::AsReal() const {
  switch (static_cast<ElementKind>(Kind())) {
    case ElementKind::String:
      return ParseRealPrefix(m_payload.text);
    case ElementKind::Bool:
    case ElementKind::Integer:
    case ElementKind::Time:
      return static_cast<double>(m_payload.n);
    case ElementKind::Real:
      return m_payload.d;
    default:
      return 0.0;
  }
}

// Only an Address yields its value. An Integer holding the same number gives 0.
uint64_t ElementValue::AsAddress() const {
  return Kind() == static_cast<uint32_t>(ElementKind::Address) ? static_cast<uint64_t>(m_payload.n)
                                                               : 0;
}

// A String or an Address gives 0. A Real is scaled before truncation, so 0.5 becomes 0.5 * 864000
// = 432000.
int64_t ElementValue::AsTime() const {
  switch (static_cast<ElementKind>(Kind())) {
    case ElementKind::Bool:
    case ElementKind::Integer:
    case ElementKind::Time:
      return m_payload.n;
    case ElementKind::Real:
      // Scaled by 864000 (not 86400): stored readers depend on this factor.
      return TruncateReal(m_payload.d * 864000.0);
    default:
      return 0;
  }
}

// ---- members ----

ElementPtr ElementValue::Put(const WideText& strName, const ElementPtr& pValue) {
  // Refused when this is not a writable Object, when the value is empty, or when the value is this
  // object itself. Only that direct self-reference is checked here.
  if (Kind() != static_cast<uint32_t>(ElementKind::Object) || !IsWritable() || !pValue ||
      pValue.get() == this)
    return ElementPtr();
  MemberList& list = *m_payload.pObject;
  const std::wstring& strKey = strName.str();
  // If the key exists, its slot is replaced unless that member is read-only. If not, the new
  // member goes in at the lower_bound slot, which keeps the list in key order for later binary
  // searches.
  const auto it = FindSlot(strKey);
  if (it != list.end() &&
      ElementKey::Equal(it->first.data(), it->first.size(), strKey.data(), strKey.size())) {
    if (it->second->IsReadOnly()) return ElementPtr();  // a read-only member stays
    it->second = pValue;
  } else {
    // Caps the member count at INT_MAX so that GetMemberCount and the int indexes stay in range.
    if (list.size() >= static_cast<size_t>(INT_MAX)) return ElementPtr();
    list.emplace(it, ElementKey(strKey), pValue);
  }
  // Returns the stored value on success and an empty handle on every refusal, so callers can test
  // the result to see whether the put happened.
  return pValue;
}

namespace {
// Flags for a new scalar member: its kind plus, if asked, the ReadOnly bit.
uint32_t ScalarFlags(ElementKind eKind, bool blnReadOnly) {
  return static_cast<uint32_t>(eKind) | (blnReadOnly ? ElementFlags::ReadOnly : 0);
}
}  // namespace

ElementPtr ElementValue::PutText(const WideText& strName, const WideText& strText,
                                 bool blnReadOnly) {
  // Checked before allocating. Put can still refuse, for example over an existing read-only
  // member, and the new value is then released with its handle.
  if (Kind() != static_cast<uint32_t>(ElementKind::Object) || !IsWritable()) return ElementPtr();
  ElementValue* p = new ElementValue(ScalarFlags(ElementKind::String, blnReadOnly));
  p->m_payload.text = strText.str();
  return Put(strName, ElementPtr::Adopt(p));
}

ElementPtr ElementValue::PutInt32(const WideText& strName, int32_t nValue, bool blnReadOnly) {
  // The int32 is widened by sign extension, so -1 is stored as Integer -1.
  return PutInt64(strName, nValue, blnReadOnly);  // sign-extended
}

ElementPtr ElementValue::PutInt64(const WideText& strName, int64_t nValue, bool blnReadOnly) {
  if (Kind() != static_cast<uint32_t>(ElementKind::Object) || !IsWritable()) return ElementPtr();
  ElementValue* p = new ElementValue(ScalarFlags(ElementKind::Integer, blnReadOnly));
  p->m_payload.n = nValue;
  return Put(strName, ElementPtr::Adopt(p));
}

ElementPtr ElementValue::PutUInt64(const WideText& strName, uint64_t nValue, bool blnReadOnly) {
  // The bits are reinterpreted, so 2^64-1 is stored as Integer -1.
  return PutInt64(strName, static_cast<int64_t>(nValue), blnReadOnly);  // the same 64 bits
}

ElementPtr ElementValue::PutUInt64Value(const WideText& strName, uint64_t nValue,
                                        bool blnReadOnly) {
  // Makes no kind or writability check of its own and returns the new value whether or not Put
  // stored it.
  ElementValue* p = new ElementValue(ScalarFlags(ElementKind::Integer, blnReadOnly));
  p->m_payload.n = static_cast<int64_t>(nValue);
  ElementPtr pNew = ElementPtr::Adopt(p);
  Put(strName, pNew);
  return pNew;
}

ElementPtr ElementValue::PutReal(const WideText& strName, double dValue, bool blnReadOnly) {
  if (Kind() != static_cast<uint32_t>(ElementKind::Object) || !IsWritable()) return ElementPtr();
  ElementValue* p = new ElementValue(ScalarFlags(ElementKind::Real, blnReadOnly));
  p->m_payload.d = dValue;
  return Put(strName, ElementPtr::Adopt(p));
}

ElementPtr ElementValue::PutBool(const WideText& strName, bool blnValue, bool blnReadOnly) {
  if (Kind() != static_cast<uint32_t>(ElementKind::Object) || !IsWritable()) return ElementPtr();
  ElementValue* p = new ElementValue(ScalarFlags(ElementKind::Bool, blnReadOnly));
  p->m_payload.n = blnValue ? 1 : 0;
  return Put(strName, ElementPtr::Adopt(p));
}

ElementPtr ElementValue::PutAddress(const WideText& strName, uint64_t nValue, bool blnReadOnly) {
  if (Kind() != static_cast<uint32_t>(ElementKind::Object) || !IsWritable()) return ElementPtr();
  ElementValue* p = new ElementValue(ScalarFlags(ElementKind::Address, blnReadOnly));
  p->m_payload.n = static_cast<int64_t>(nValue);
  return Put(strName, ElementPtr::Adopt(p));
}

// ---- assignment ----

ElementPtr ElementValue::AssignInt32(int32_t nValue) { return AssignInt64(nValue); }

// Refused on a value that is not writable. Reset runs only when the kind changes: it frees any
// string, elements or members, and it drops ReadOnly. A same-kind assignment only overwrites the
// payload and leaves the flags alone.
ElementPtr ElementValue::AssignInt64(int64_t nValue) {
  if (!IsWritable()) return ElementPtr();
  if (Kind() != static_cast<uint32_t>(ElementKind::Integer))
    Reset(static_cast<uint32_t>(ElementKind::Integer));
  m_payload.n = nValue;
  return Self();
}

ElementPtr ElementValue::AssignUInt64(uint64_t nValue) {
  return AssignInt64(static_cast<int64_t>(nValue));
}

ElementPtr ElementValue::AssignTime(int64_t nSeconds) {
  if (!IsWritable()) return ElementPtr();
  if (Kind() != static_cast<uint32_t>(ElementKind::Time))
    Reset(static_cast<uint32_t>(ElementKind::Time));
  m_payload.n = nSeconds;
  return Self();
}

// Same pattern as AssignInt64. Switching an Array or Object to a String first frees its whole
// subtree through Reset.
ElementPtr ElementValue::AssignText(const WideText& strText) {
  if (!IsWritable()) return ElementPtr();
  // Copy first: strText may be this value's own text.
  std::wstring strCopy = strText.str();
  if (Kind() != static_cast<uint32_t>(ElementKind::String))
    Reset(static_cast<uint32_t>(ElementKind::String));
  m_payload.text = std::move(strCopy);
  return Self();
}

ElementPtr ElementValue::AssignReal(double dValue) {
  if (!IsWritable()) return ElementPtr();
  if (Kind() != static_cast<uint32_t>(ElementKind::Real))
    Reset(static_cast<uint32_t>(ElementKind::Real));
  m_payload.d = dValue;
  return Self();
}

ElementPtr ElementValue::AssignBool(bool blnValue) {
  if (!IsWritable()) return ElementPtr();
  if (Kind() != static_cast<uint32_t>(ElementKind::Bool))
    Reset(static_cast<uint32_t>(ElementKind::Bool));
  m_payload.n = blnValue ? 1 : 0;
  return Self();
}

// Stores a raw payload word for the scalar kinds only. Bool keeps just its low byte, made 0 or 1,
// so 0x100 gives false. Null only resets the value. A Null that is already Null is left unchanged.
bool ElementValue::AssignRaw(uint64_t nPayload, ElementKind eKind) {
  if (!IsWritable()) return false;
  switch (eKind) {
    case ElementKind::Null:
    case ElementKind::Integer:
    case ElementKind::Real:
    case ElementKind::Address:
    case ElementKind::Time:
      break;
    case ElementKind::Bool:
      nPayload = (nPayload & 0xFF) != 0 ? 1 : 0;  // one byte, 0 or 1
      break;
    default:
      return false;  // String, Array, Object own memory: a raw word cannot become one
  }
  if (Kind() != static_cast<uint32_t>(eKind)) Reset(static_cast<uint32_t>(eKind));
  if (eKind != ElementKind::Null) std::memcpy(&m_payload.n, &nPayload, sizeof(nPayload));
  return true;
}

// ---- containers ----

ElementPtr ElementValue::MakePath(const WideText& strPath) {
  // Walks the non-empty path segments, creating each missing one as an empty Object. An existing
  // non-Object segment, or a refused Put, gives an empty handle, and any Objects created before
  // that point stay in place. An empty path returns this object.
  if (Kind() != static_cast<uint32_t>(ElementKind::Object)) return ElementPtr();
  ElementPtr pCurrent = Self();
  for (const WideText& strSegment : SplitElementPath(strPath)) {
    if (strSegment.empty()) continue;
    ElementPtr pNext = pCurrent->GetMember(strSegment);
    if (!pNext) pNext = pCurrent->Put(strSegment, Create(ElementKind::Object));
    if (!pNext || pNext->GetKind() != ElementKind::Object) return ElementPtr();
    pCurrent = std::move(pNext);
  }
  return pCurrent;
}

// Refused only when this is not a writable Object or the key is absent. The member's own read-only
// flag is not consulted.
bool ElementValue::RemoveMember(const WideText& strName) {
  if (Kind() != static_cast<uint32_t>(ElementKind::Object) || !IsWritable()) return false;
  MemberList& list = *m_payload.pObject;
  const std::wstring& strKey = strName.str();
  const auto it = FindSlot(strKey);
  if (it == list.end() ||
      !ElementKey::Equal(it->first.data(), it->first.size(), strKey.data(), strKey.size()))
    return false;
  ElementPtr pGone = std::move(it->second);  // released after the list is consistent
  list.erase(it);
  return true;
}

// Refused for an empty value, for the array itself, or once the array holds INT_MAX elements, so
// that GetCount stays in range.
bool ElementValue::Append(const ElementPtr& pValue) {
  if (Kind() != static_cast<uint32_t>(ElementKind::Array) || !IsWritable() || !pValue ||
      pValue.get() == this || m_payload.pArray->size() >= static_cast<size_t>(INT_MAX))
    return false;
  m_payload.pArray->push_back(pValue);
  return true;
}

// Replaces an existing slot only. It never grows the array, so an index equal to the count fails.
bool ElementValue::SetAt(int nIndex, const ElementPtr& pValue) {
  if (Kind() != static_cast<uint32_t>(ElementKind::Array) || !IsWritable() || !pValue ||
      pValue.get() == this || nIndex < 0 || static_cast<size_t>(nIndex) >= m_payload.pArray->size())
    return false;
  (*m_payload.pArray)[static_cast<size_t>(nIndex)] = pValue;
  return true;
}

int ElementValue::RemoveAt(int nIndex) {
  if (Kind() != static_cast<uint32_t>(ElementKind::Array) || !IsWritable() || nIndex < 0 ||
      static_cast<size_t>(nIndex) >= m_payload.pArray->size())
    return -1;
  ElementList& list = *m_payload.pArray;
  // The element is moved out first, so it is released only after erase has left the list
  // consistent.
  ElementPtr pGone = std::move(list[static_cast<size_t>(nIndex)]);
  list.erase(list.begin() + nIndex);
  return nIndex;
}

// Matches the handle with ==, not by content as AppendUnique does. It returns the first matching
// index, or -1.
int ElementValue::IndexOf(const ElementPtr& pValue) const {
  if (Kind() != static_cast<uint32_t>(ElementKind::Array) || !pValue) return -1;
  const ElementList& list = *m_payload.pArray;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == pValue) return static_cast<int>(i);
  return -1;
}

// Each value is written as its low 16 flag bits in 2 bytes, then its payload. A String is a
// length-prefixed UTF-8 text, a Bool is one byte, an Integer, Address or Time is 8 bytes, and a
// Real is its 8-byte bit pattern. An Array or Object is a 4-byte count followed by its children,
// depth first, with each object child preceded by its name. A Null writes only its flags.
void ElementValue::WriteBinary(std::string& strOut) const {
  // (value, next child) frames instead of recursion; the tree is not changed meanwhile.
  struct Frame {
    const IElementValueBase* pValue;
    int nNext;
  };
  std::vector<Frame> vecStack;
  WideText strName;
  auto writeOne = [&](const IElementValueBase* p) {
    const uint32_t nFlags = p->GetFlags();
    // Flag bits above the low 16 are not written.
    AppendLittleEndian(strOut, nFlags & 0xFFFF, 2);
    switch (p->GetKind()) {
      case ElementKind::String:
        AppendBinaryText(strOut, p->AsText());
        break;
      case ElementKind::Bool:
        strOut.push_back(p->AsBool() ? 1 : 0);
        break;
      case ElementKind::Integer:
      case ElementKind::Address:
      case ElementKind::Time:
        AppendLittleEndian(strOut, static_cast<uint64_t>(p->AsInt64()), 8);
        break;
      case ElementKind::Real: {
        const double d = p->AsReal();
        uint64_t nBits = 0;
        std::memcpy(&nBits, &d, sizeof(nBits));
        AppendLittleEndian(strOut, nBits, 8);
        break;
      }
      case ElementKind::Array:
        AppendLittleEndian(strOut, static_cast<uint64_t>(p->GetCount()), 4);
        // The count is written up front. The children come out later, as the loop below takes them
        // from this frame.
        vecStack.push_back({p, 0});
        break;
      case ElementKind::Object:
        AppendLittleEndian(strOut, static_cast<uint64_t>(p->GetMemberCount()), 4);
        vecStack.push_back({p, 0});
        break;
      default:
        break;
    }
  };
  writeOne(this);
  while (!vecStack.empty()) {
    Frame& frame = vecStack.back();
    const IElementValueBase* p = frame.pValue;
    const bool blnObject = p->GetKind() == ElementKind::Object;
    const int nCount = blnObject ? p->GetMemberCount() : p->GetCount();
    // Once all of its children are written, the container's frame is finished and popped.
    if (frame.nNext >= nCount) {
      vecStack.pop_back();
      continue;
    }
    const int i = frame.nNext++;
    ElementPtr pChild;
    if (blnObject) {
      pChild = p->GetMemberAt(i, strName);
      // The member name is written before the child's own flags, which gives the name, then value,
      // layout for objects.
      AppendBinaryText(strOut, strName);
    } else {
      pChild = p->GetAt(i);
    }
    if (pChild) writeOne(pChild.get());  // frame may move: not used after this
  }
}

// Merges pValue in under strName, using a work list instead of recursion. A missing member is
// added. A member that is read-only, or whose flags differ from the source's, is left as it is.
// Objects merge member by member, Arrays gain each source element they lack (by content), and
// other scalars are replaced. Returns whether anything changed.
bool ElementValue::MergeMember(const WideText& strName, const ElementPtr& pValue) {
  if (Kind() != static_cast<uint32_t>(ElementKind::Object) || !IsWritable() || !pValue)
    return false;
  struct Step {
    ElementPtr pTarget;  // an Object that receives the member
    WideText strName;
    ElementPtr pSource;
  };
  std::vector<Step> vecWork;
  vecWork.push_back({Self(), strName, pValue});
  bool blnChanged = false;
  WideText strMemberName;
  while (!vecWork.empty()) {
    Step step = std::move(vecWork.back());
    vecWork.pop_back();
    // A target that stopped being an Object, or that is read-only, is skipped without failing the
    // whole merge.
    if (step.pTarget->GetKind() != ElementKind::Object || step.pTarget->IsReadOnly()) continue;
    const ElementPtr pExisting = step.pTarget->GetMember(step.strName);
    if (!pExisting) {
      blnChanged |= !IsEmpty(step.pTarget->Put(step.strName, step.pSource));
      continue;
    }
    // The whole flag word is compared, so the kinds and read-only bits must match. For example, an
    // existing Integer never takes a Real from the source.
    if (pExisting->IsReadOnly() || pExisting->GetFlags() != step.pSource->GetFlags()) continue;
    switch (pExisting->GetKind()) {
      case ElementKind::Object: {
        const int n = step.pSource->GetMemberCount();
        for (int i = 0; i < n; ++i) {
          ElementPtr pMember = step.pSource->GetMemberAt(i, strMemberName);
          // Each source member becomes a new step that merges into the existing Object, reaching
          // any depth without recursion.
          if (pMember) vecWork.push_back({pExisting, strMemberName, std::move(pMember)});
        }
        break;
      }
      case ElementKind::Array: {
        const int n = step.pSource->GetCount();
        for (int i = 0; i < n; ++i) {
          const ElementPtr pElement = step.pSource->GetAt(i);
          if (pElement) blnChanged |= pExisting->AppendUnique(pElement);
        }
        break;
      }
      default:
        blnChanged |= !IsEmpty(step.pTarget->Put(step.strName, step.pSource));
        break;
    }
  }
  return blnChanged;
}

// A linear scan with SameContent over every element, so each call costs time in proportion to the
// array's size and its contents. An element equal by content is refused and gives false.
bool ElementValue::AppendUnique(const ElementPtr& pValue) {
  if (Kind() != static_cast<uint32_t>(ElementKind::Array) || !IsWritable() || !pValue) return false;
  for (const ElementPtr& pElement : *m_payload.pArray)
    if (SameContent(pElement.get(), pValue.get())) return false;
  return Append(pValue);
}

// Only writable Arrays and Objects can be cleared. Reset with the current flags frees the contents
// and leaves an empty container of the same kind, with the same read-only bit.
bool ElementValue::Clear() {
  if (!IsWritable()) return false;
  if (Kind() != static_cast<uint32_t>(ElementKind::Array) &&
      Kind() != static_cast<uint32_t>(ElementKind::Object))
    return false;
  Reset(m_nFlags);
  return true;
}
