#pragma once
// The one concrete document value: kind, flags and a 64-bit payload that owns a text,
// a sequence of children or an ordered member list.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "document/ElementKey.h"
#include "document/ElementPtr.h"
#include "document/IElementValueBase.h"
#include "foundation/WideText.h"

// Conversions, by kind (AsInt64 / AsBool / AsReal / AsTime):
//   Null, Array, Object: AsText empty, 0, true, 0.0, 0
//   String:  the text; decimal integer prefix of the text (white space and one sign allowed,
//            saturating, 0 without digits); false; decimal floating prefix (0.0 without a
//            number); 0
//   Bool:    "true"/"false"; 0/1; the value; 0.0/1.0; 0/1
//   Integer: low 32 bits as signed decimal ("%ld"); the value; != 0; the value; the value
//   Real:    fixed with 15 decimals ("%.15lf"); truncated toward zero, saturating (NaN: 0);
//            != 0 (NaN: true); the value; value x 864000 truncated, saturating
//   Address: "0x" and the low 32 bits in lower-case hex; the payload; != 0; 0.0; 0
//   Time:    UTC "YYYY-MM-DD HH:MM:SS"; the payload; != 0; the payload; the payload
//
// Invariants: the member list of an Object is sorted by key (code point order, shorter
// prefix first) with unique keys; every child handle is non-empty; a value that carries
// the null marker has kind Null.
class ElementValue final : public IElementValueBase {
 public:
  // A new value with one reference: Array/Object empty, String empty, Bool false, numbers
  // 0; ElementKind::Null carries the null marker (flags 4096).
  static ElementPtr Create(ElementKind eKind);
  // As above from a flags word: kind byte, optionally ReadOnly; kind 0 gets the null marker.
  static ElementPtr CreateWithFlags(uint32_t nFlags);
  // Convenience constructors for callers building trees.
  static ElementPtr CreateText(const WideText& strText);
  static ElementPtr CreateInt64(int64_t nValue);
  static ElementPtr CreateReal(double dValue);
  static ElementPtr CreateBool(bool blnValue);

  // Values are made and dropped per message: each thread keeps a small cache of freed
  // value blocks (not under the sanitizers, which must see every free).
  static void* operator new(size_t nSize);
  static void operator delete(void* pBlock, size_t nSize) noexcept;

  void Retain() override;
  void Release() override;
  uint32_t GetFlags() const override { return m_nFlags; }
  ElementPtr GetMember(const WideText& strName) const override;
  ElementPtr GetAt(int nIndex) const override;
  int GetCount() const override;
  int GetMemberCount() const override;
  ElementPtr GetMemberAt(int nIndex, WideText& strName) const override;
  bool ContainsMember(const WideText& strName) const override;
  uint64_t GetPayload() const override;

  WideText AsText() const override;
  int64_t AsInt64() const override;
  uint64_t AsUInt64() const override;
  bool AsBool() const override;
  double AsReal() const override;
  uint64_t AsAddress() const override;
  int64_t AsTime() const override;

  ElementPtr PutText(const WideText& strName, const WideText& strText, bool blnReadOnly) override;
  ElementPtr Put(const WideText& strName, const ElementPtr& pValue) override;
  ElementPtr PutInt32(const WideText& strName, int32_t nValue, bool blnReadOnly) override;
  ElementPtr PutInt64(const WideText& strName, int64_t nValue, bool blnReadOnly) override;
  ElementPtr PutUInt64(const WideText& strName, uint64_t nValue, bool blnReadOnly) override;
  ElementPtr PutUInt64Value(const WideText& strName, uint64_t nValue, bool blnReadOnly) override;
  ElementPtr PutReal(const WideText& strName, double dValue, bool blnReadOnly) override;
  ElementPtr PutBool(const WideText& strName, bool blnValue, bool blnReadOnly) override;
  ElementPtr PutAddress(const WideText& strName, uint64_t nValue, bool blnReadOnly) override;

  ElementPtr AssignInt32(int32_t nValue) override;
  ElementPtr AssignInt64(int64_t nValue) override;
  ElementPtr AssignUInt64(uint64_t nValue) override;
  ElementPtr AssignTime(int64_t nSeconds) override;
  ElementPtr AssignText(const WideText& strText) override;
  ElementPtr AssignReal(double dValue) override;
  ElementPtr AssignBool(bool blnValue) override;
  bool AssignRaw(uint64_t nPayload, ElementKind eKind) override;

  ElementPtr MakePath(const WideText& strPath) override;
  bool RemoveMember(const WideText& strName) override;
  bool Append(const ElementPtr& pValue) override;
  bool SetAt(int nIndex, const ElementPtr& pValue) override;
  int RemoveAt(int nIndex) override;
  int IndexOf(const ElementPtr& pValue) const override;
  void WriteBinary(std::string& strOut) const override;
  bool MergeMember(const WideText& strName, const ElementPtr& pValue) override;
  bool AppendUnique(const ElementPtr& pValue) override;
  bool Clear() override;

 private:
  friend class ElementBuilder;  // the text reader fills containers directly
  friend class ElementWriter;   // the text writer reads payloads directly

  using Member = std::pair<ElementKey, ElementPtr>;
  using MemberList = std::vector<Member>;  // sorted by key, unique keys
  using ElementList = std::vector<ElementPtr>;

  explicit ElementValue(uint32_t nFlags);
  ~ElementValue() override;  // releases children without recursion (work list)

  bool IsWritable() const { return (m_nFlags & ElementFlags::ReadOnly) == 0; }
  uint32_t Kind() const { return m_nFlags & ElementFlags::KindMask; }
  // Frees the payload (children released without recursion) and sets the new flags with a
  // fresh payload for that kind.
  void Reset(uint32_t nFlags);
  // Moves every child out of the payload onto vecWork when its count dropped to 0 there.
  void TakeDyingChildren(std::vector<IElementValueBase*>& vecWork);
  // Takes one reference from pChild; when it was the last, frees a scalar of ours at once
  // and puts anything else on vecWork.
  static void DropChild(IElementValueBase* pChild, std::vector<IElementValueBase*>& vecWork);
  // Destroys every value on vecWork (each already at count 0), and their dying children.
  static void DestroyDetached(std::vector<IElementValueBase*>& vecWork);
  ElementPtr Self() const { return ElementPtr(const_cast<ElementValue*>(this)); }
  MemberList::iterator FindSlot(const std::wstring& strKey) const;
  // The member stored under exactly strKey, or null.
  const Member* FindMemberEntry(const std::wstring& strKey) const;
  // Key order: code point by code point (unsigned), shorter prefix first.
  static bool KeyLess(const ElementKey& a, const ElementKey& b) {
    return ElementKey::Less(a.data(), a.size(), b.data(), b.size());
  }
  // list is sorted by key with equal keys in document order: keeps one member per key as
  // successive Puts would (a later member replaces an earlier one unless that one is
  // read-only).
  static void DropDuplicateKeys(MemberList& list);

  uint32_t m_nFlags;
  // The text of a String lives in the payload itself (constructed and destroyed by Reset
  // and TakeDyingChildren), saving one allocation per string; containers are owned
  // pointers. GetPayload reports the first word.
  union Payload {
    Payload() : n(0) {}
    ~Payload() {}
    int64_t n;            // Bool (0/1), Integer, Address, Time
    double d;             // Real
    std::wstring text;    // String
    ElementList* pArray;  // Array: owned
    MemberList* pObject;  // Object: owned
  } m_payload;
};
