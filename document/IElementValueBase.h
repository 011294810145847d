#pragma once
// The reference-counted interface of every document value (a JSON-like tree node), the
// kind codes of its flags word, and the defaults any implementation inherits.
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/WideText.h"

class ElementPtr;  // document/ElementPtr.h

// The low byte of a value's flags word.
enum class ElementKind : uint32_t {
  Null = 0,      // no payload; the flags also carry ElementFlags::NullMarker
  Array = 1,     // growable sequence of children in insertion order
  Object = 2,    // members ordered by key, code point by code point, one per key
  String = 4,    // owned text
  Bool = 8,      // 0 or 1
  Integer = 16,  // signed 64-bit
  Real = 32,     // IEEE double
  Address = 64,  // opaque 64 bits, shown in hexadecimal
  Time = 128,    // signed seconds since 1970-01-01 UTC
};

struct ElementFlags {
  static constexpr uint32_t KindMask = 0xFF;
  static constexpr uint32_t NullMarker = 0x1000;  // a fresh Null value's flags are exactly this
  static constexpr uint32_t ReadOnly = 0x2000;    // mutators refuse; reading is unaffected
};

// Every value lives on the heap and is held through ElementPtr handles; a new value starts
// with one reference, the value is destroyed by the Release that takes the count to 0.
//
// Threads: Retain and Release are atomic (sequentially consistent), so handles to one value
// may be copied and dropped on several threads. Nothing else is synchronised: one tree is
// read or changed by one thread at a time.
//
// Failures are results, never exceptions: an empty handle, false or -1. The defaults here
// make a value that reports kind Null, has no members or elements, converts as a Null and
// refuses every mutation. AsTimeOr, MemberAsTimeOr, PutTextChecked, AssignTextChecked,
// CopyMembers and Clone work for any implementation through the other operations.
//
// Indexes are 0-based; names are exact, case-sensitive keys (no path splitting here).
// A tree must not contain itself (a value is never its own descendant): Put, Append and
// SetAt refuse the direct case, an indirect cycle is the caller's fault and leaks.
class IElementValueBase {
 public:
  IElementValueBase(const IElementValueBase&) = delete;
  IElementValueBase& operator=(const IElementValueBase&) = delete;

  virtual void Retain();   // adds 1 to the count
  virtual void Release();  // subtracts 1; the value is destroyed when the count was 1

  virtual uint32_t GetFlags() const;  // kind byte | NullMarker | ReadOnly
  // Object only: the member stored under exactly this key, retained; else empty.
  virtual ElementPtr GetMember(const WideText& strName) const;
  // Array only and 0 <= nIndex < GetCount(): the element, retained; else empty.
  virtual ElementPtr GetAt(int nIndex) const;
  virtual int GetCount() const;        // Array: number of elements; else 0
  virtual int GetMemberCount() const;  // Object: number of members; else 0
  // Object and 0 <= nIndex < GetMemberCount(): the nIndex-th member in key order, retained,
  // its key copied into strName; else empty and strName unchanged.
  virtual ElementPtr GetMemberAt(int nIndex, WideText& strName) const;
  virtual bool ContainsMember(const WideText& strName) const;
  // The raw 64-bit payload word (for texts and containers: the address of what it owns).
  virtual uint64_t GetPayload() const;

  // Conversions never fail; see ElementValue.h for the table.
  virtual WideText AsText() const;
  virtual int64_t AsInt64() const;
  virtual uint64_t AsUInt64() const;  // as AsInt64, but a Real truncates unsigned (negative: 0)
  virtual bool AsBool() const;
  virtual double AsReal() const;
  virtual uint64_t AsAddress() const;  // payload of an Address; else 0
  virtual int64_t AsTime() const;
  // nDefault when this value carries the null marker; else AsTime().
  virtual int64_t AsTimeOr(int64_t nDefault) const;
  // AsTimeOr(nDefault) of GetMember(strName); nDefault when this value is null or the
  // member is absent.
  virtual int64_t MemberAsTimeOr(const WideText& strName, int64_t nDefault) const;

  // Object, not read-only: stores a new value under strName (inserting the key, or
  // replacing the existing member unless that member is read-only). Return the stored value
  // retained, or empty when refused. blnReadOnly makes the new value read-only.
  virtual ElementPtr PutText(const WideText& strName, const WideText& strText, bool blnReadOnly);
  // Fails when this value carries the null marker; else PutText.
  virtual ElementPtr PutTextChecked(const WideText& strName, const WideText& strText,
                                    bool blnReadOnly);
  // Stores the handle itself (one more reference). Refuses an empty handle and this value.
  virtual ElementPtr Put(const WideText& strName, const ElementPtr& pValue);
  virtual ElementPtr PutInt32(const WideText& strName, int32_t nValue, bool blnReadOnly);
  virtual ElementPtr PutInt64(const WideText& strName, int64_t nValue, bool blnReadOnly);
  virtual ElementPtr PutUInt64(const WideText& strName, uint64_t nValue, bool blnReadOnly);
  // As PutUInt64, but returns the new value even when the put was refused.
  virtual ElementPtr PutUInt64Value(const WideText& strName, uint64_t nValue, bool blnReadOnly);
  virtual ElementPtr PutReal(const WideText& strName, double dValue, bool blnReadOnly);
  virtual ElementPtr PutBool(const WideText& strName, bool blnValue, bool blnReadOnly);
  virtual ElementPtr PutAddress(const WideText& strName, uint64_t nValue, bool blnReadOnly);

  // Unless read-only: turn this value into the named kind with the given content (the old
  // payload is freed first) and return it retained; read-only: empty.
  virtual ElementPtr AssignInt32(int32_t nValue);
  virtual ElementPtr AssignInt64(int64_t nValue);
  virtual ElementPtr AssignUInt64(uint64_t nValue);
  virtual ElementPtr AssignTime(int64_t nSeconds);
  virtual ElementPtr AssignText(const WideText& strText);
  virtual ElementPtr AssignTextChecked(const WideText& strText);  // fails on a null value
  virtual ElementPtr AssignReal(double dValue);
  virtual ElementPtr AssignBool(bool blnValue);
  // Unless read-only: the kind becomes eKind with nPayload as its raw word. Only the kinds
  // whose payload is a plain number (Null, Bool, Integer, Real, Address, Time) are
  // accepted: a raw word cannot safely become an owned text or container.
  virtual bool AssignRaw(uint64_t nPayload, ElementKind eKind);

  // Object only: walks the segments of strPath ('/' or '\' separated, empty segments
  // skipped), creating an empty Object for every missing member; returns the last object
  // reached, or empty when a segment names a member that is not an Object.
  virtual ElementPtr MakePath(const WideText& strPath);
  virtual bool RemoveMember(const WideText& strName);  // Object, not read-only; true if erased

  virtual bool Append(const ElementPtr& pValue);             // Array, not read-only
  virtual bool SetAt(int nIndex, const ElementPtr& pValue);  // Array, not read-only, in range
  virtual int RemoveAt(int nIndex);                          // returns nIndex, or -1
  virtual int IndexOf(const ElementPtr& pValue) const;       // identity, not equality; or -1

  // Appends the flags (2 bytes, little-endian) and then the content: String as a 4-byte
  // length and UTF-8 bytes, Bool one byte, numbers 8 bytes, Array a 4-byte count and the
  // elements, Object a 4-byte count and each key (as a String) and value. Little-endian.
  virtual void WriteBinary(std::string& strOut) const;

  // Object, not read-only: adds the member if absent; if present, not read-only and of the
  // same flags, objects merge member by member, arrays gain the elements they lack (by
  // content), scalars are replaced. Returns whether anything was stored or merged.
  virtual bool MergeMember(const WideText& strName, const ElementPtr& pValue);
  // Array, not read-only: appends unless an equal element is present (scalars compare by
  // AsText, containers by content). Returns whether it was appended.
  virtual bool AppendUnique(const ElementPtr& pValue);
  // Object only: Puts every member of pObject, each as a Clone when blnDeep. Returns false
  // when this value or pObject is not an Object.
  virtual bool CopyMembers(const ElementPtr& pObject, bool blnDeep);
  // Deep copy; a read-only value (at any depth) is shared, not copied. Never empty.
  virtual ElementPtr Clone() const;
  virtual bool Clear();  // not read-only: removes all members or elements

  // Convenience readings of GetFlags().
  ElementKind GetKind() const {
    return static_cast<ElementKind>(GetFlags() & ElementFlags::KindMask);
  }
  bool IsNullValue() const { return (GetFlags() & ElementFlags::NullMarker) != 0; }
  bool IsReadOnly() const { return (GetFlags() & ElementFlags::ReadOnly) != 0; }

 protected:
  IElementValueBase() = default;
  virtual ~IElementValueBase();  // only Release destroys a value

  // Takes one reference from pValue without destroying it; true when that was the last one
  // (the caller then owns the value and must delete it). Lets a container tear down a deep
  // tree with a work list instead of recursion.
  static bool DropReference(IElementValueBase* pValue) {
    return pValue->m_nRefCount.fetch_sub(1, std::memory_order_seq_cst) == 1;
  }
  static void DestroyValue(IElementValueBase* pValue) { delete pValue; }

 private:
  std::atomic<int32_t> m_nRefCount{1};
};
