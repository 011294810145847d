// Defaults of the value interface: a value that reads as Null and refuses every change,
// plus the operations that work for any implementation through the others.
#include "document/IElementValueBase.h"

#include <utility>
#include <vector>

#include "document/ElementPtr.h"
#include "document/ElementValue.h"

// Supplies the base behaviour of every document value: an atomic reference count whose last
// Release deletes the value, and defaults under which an implementation that overrides nothing
// reads as a Null with no children and refuses every change by returning an empty handle, false or
// -1. The null-checked helpers and CopyMembers call only other virtuals, so they follow whatever a
// subclass overrides. Clone pairs CopyShallow, which copies one node without its children, with an
// explicit work list of (source, copy) container pairs, filling each copy through Put or Append so
// a deep tree never recurses.
IElementValueBase::~IElementValueBase() = default;

void IElementValueBase::Retain() { m_nRefCount.fetch_add(1, std::memory_order_seq_cst); }

void IElementValueBase::Release() {
  // fetch_sub returns the count before the decrement, so only the one call that moves it from 1 to
  // 0 deletes; nothing may touch the value after this line.
  if (m_nRefCount.fetch_sub(1, std::memory_order_seq_cst) == 1) delete this;
}

// Kind byte 0 with the marker set and ReadOnly clear, so GetKind gives Null and IsNullValue is
// true.
uint32_t IElementValueBase::GetFlags() const { return ElementFlags::NullMarker; }
ElementPtr IElementValueBase::GetMember(const WideText&) const { return ElementPtr(); }
ElementPtr IElementValueBase::GetAt(int) const { return ElementPtr(); }
int IElementValueBase::GetCount() const { return 0; }
int IElementValueBase::GetMemberCount() const { return 0; }
ElementPtr IElementValueBase::GetMemberAt(int, WideText&) const { return ElementPtr(); }
bool IElementValueBase::ContainsMember(const WideText&) const { return false; }
uint64_t IElementValueBase::GetPayload() const { return 0; }

WideText IElementValueBase::AsText() const { return WideText(); }
int64_t IElementValueBase::AsInt64() const { return 0; }
uint64_t IElementValueBase::AsUInt64() const { return 0; }
bool IElementValueBase::AsBool() const { return true; }  // a Null converts to true
double IElementValueBase::AsReal() const { return 0.0; }
uint64_t IElementValueBase::AsAddress() const { return 0; }
int64_t IElementValueBase::AsTime() const { return 0; }

int64_t IElementValueBase::AsTimeOr(int64_t nDefault) const {
  return IsNullValue() ? nDefault : AsTime();
}

int64_t IElementValueBase::MemberAsTimeOr(const WideText& strName, int64_t nDefault) const {
  // A Null member also yields nDefault, because AsTimeOr repeats the null-marker test on the
  // member itself.
  if (IsNullValue()) return nDefault;
  const ElementPtr pMember = GetMember(strName);
  return pMember ? pMember->AsTimeOr(nDefault) : nDefault;
}

ElementPtr IElementValueBase::PutText(const WideText&, const WideText&, bool) {
  return ElementPtr();
}

ElementPtr IElementValueBase::PutTextChecked(const WideText& strName, const WideText& strText,
                                             bool blnReadOnly) {
  // Only the null marker is tested here; a read-only or non-Object target is left for PutText to
  // refuse.
  if (IsNullValue()) return ElementPtr();
  return PutText(strName, strText, blnReadOnly);
}

ElementPtr IElementValueBase::Put(const WideText&, const ElementPtr&) { return ElementPtr(); }
ElementPtr IElementValueBase::PutInt32(const WideText&, int32_t, bool) { return ElementPtr(); }
ElementPtr IElementValueBase::PutInt64(const WideText&, int64_t, bool) { return ElementPtr(); }
ElementPtr IElementValueBase::PutUInt64(const WideText&, uint64_t, bool) { return ElementPtr(); }
ElementPtr IElementValueBase::PutUInt64Value(const WideText&, uint64_t, bool) {
  return ElementPtr();
}
ElementPtr IElementValueBase::PutReal(const WideText&, double, bool) { return ElementPtr(); }
ElementPtr IElementValueBase::PutBool(const WideText&, bool, bool) { return ElementPtr(); }
ElementPtr IElementValueBase::PutAddress(const WideText&, uint64_t, bool) { return ElementPtr(); }

ElementPtr IElementValueBase::AssignInt32(int32_t) { return ElementPtr(); }
ElementPtr IElementValueBase::AssignInt64(int64_t) { return ElementPtr(); }
ElementPtr IElementValueBase::AssignUInt64(uint64_t) { return ElementPtr(); }
ElementPtr IElementValueBase::AssignTime(int64_t) { return ElementPtr(); }
ElementPtr IElementValueBase::AssignText(const WideText&) { return ElementPtr(); }
ElementPtr IElementValueBase::AssignTextChecked(const WideText& strText) {
  if (IsNullValue()) return ElementPtr();
  return AssignText(strText);
}
ElementPtr IElementValueBase::AssignReal(double) { return ElementPtr(); }
ElementPtr IElementValueBase::AssignBool(bool) { return ElementPtr(); }
bool IElementValueBase::AssignRaw(uint64_t, ElementKind) { return false; }

ElementPtr IElementValueBase::MakePath(const WideText&) { return ElementPtr(); }
bool IElementValueBase::RemoveMember(const WideText&) { return false; }
bool IElementValueBase::Append(const ElementPtr&) { return false; }
bool IElementValueBase::SetAt(int, const ElementPtr&) { return false; }
int IElementValueBase::RemoveAt(int) { return -1; }
int IElementValueBase::IndexOf(const ElementPtr&) const { return -1; }
void IElementValueBase::WriteBinary(std::string& strOut) const {
  const uint32_t nFlags = GetFlags();
  // Only the low 16 bits of the flags are written, low byte first: a fresh Null (0x1000) gives the
  // bytes 0x00 and 0x10 and no content follows.
  strOut.push_back(static_cast<char>(nFlags & 0xFF));
  strOut.push_back(static_cast<char>((nFlags >> 8) & 0xFF));
}
bool IElementValueBase::MergeMember(const WideText&, const ElementPtr&) { return false; }
bool IElementValueBase::AppendUnique(const ElementPtr&) { return false; }
bool IElementValueBase::Clear() { return false; }

bool IElementValueBase::CopyMembers(const ElementPtr& pObject, bool blnDeep) {
  if (GetKind() != ElementKind::Object || !pObject || pObject->GetKind() != ElementKind::Object)
    return false;
  // The count is read once, before any Put; a source that is this same object is not excluded.
  const int nCount = pObject->GetMemberCount();
  WideText strName;
  for (int i = 0; i < nCount; ++i) {
    const ElementPtr pMember = pObject->GetMemberAt(i, strName);
    // strName holds the key GetMemberAt just copied; a refused Put is ignored, so the true result
    // does not mean every member was stored.
    if (pMember) Put(strName, blnDeep ? pMember->Clone() : pMember);
  }
  return true;
}

namespace {

// A copy of one value without its children: read-only values are shared, containers start
// empty, scalars carry the same content. Works through the interface only.
ElementPtr CopyShallow(const IElementValueBase& source) {
  // A read-only source comes back as itself, which is how Clone recognises a shared node by
  // pointer identity.
  if (source.IsReadOnly()) return ElementPtr(const_cast<IElementValueBase*>(&source));
  switch (source.GetKind()) {
    case ElementKind::Array:
    case ElementKind::Object:
      // Containers come back empty; Clone fills them from its work list.
      return ElementValue::Create(source.GetKind());
    case ElementKind::String:
      return ElementValue::CreateText(source.AsText());
    case ElementKind::Bool:
      return ElementValue::CreateBool(source.AsBool());
    case ElementKind::Integer:
      return ElementValue::CreateInt64(source.AsInt64());
    case ElementKind::Real:
      return ElementValue::CreateReal(source.AsReal());
    case ElementKind::Address: {
      // A fresh value of the kind is created and then set; AssignRaw accepts Address because its
      // payload is a plain number.
      ElementPtr p = ElementValue::Create(ElementKind::Address);
      p->AssignRaw(source.AsAddress(), ElementKind::Address);
      return p;
    }
    case ElementKind::Time: {
      ElementPtr p = ElementValue::Create(ElementKind::Time);
      p->AssignTime(source.AsTime());
      return p;
    }
    case ElementKind::Null:
    default:
      // Any kind byte outside the listed ones also becomes a fresh Null.
      return ElementValue::Create(ElementKind::Null);
  }
}

}  // namespace

ElementPtr IElementValueBase::Clone() const {
  ElementPtr pRoot = CopyShallow(*this);
  if (pRoot.get() == this) return pRoot;  // read-only: shared
  // Work list of (source container, its fresh copy): no recursion however deep the tree.
  std::vector<std::pair<const IElementValueBase*, IElementValueBase*>> vecWork;
  const ElementKind eKind = GetKind();
  // A scalar root needs no walk: CopyShallow already copied its content.
  if (eKind == ElementKind::Array || eKind == ElementKind::Object)
    vecWork.emplace_back(this, pRoot.get());
  WideText strName;
  while (!vecWork.empty()) {
    // The pair is copied out before pop_back, which would otherwise invalidate a reference into
    // the vector.
    const auto [pSource, pCopy] = vecWork.back();
    vecWork.pop_back();
    const bool blnObject = pSource->GetKind() == ElementKind::Object;
    // The source's kind picks the walk; the copy has the same kind because CopyShallow created it
    // from that kind.
    const int nCount = blnObject ? pSource->GetMemberCount() : pSource->GetCount();
    for (int i = 0; i < nCount; ++i) {
      const ElementPtr pChild = blnObject ? pSource->GetMemberAt(i, strName) : pSource->GetAt(i);
      if (!pChild) continue;
      ElementPtr pChildCopy = CopyShallow(*pChild);
      const ElementKind eChild = pChild->GetKind();
      // A shared read-only child is not pushed, so its subtree stays shared and is never walked.
      // The list is last in, first out, so copying runs depth first, yet each container's children
      // are still added in index order.
      if (pChildCopy != pChild && (eChild == ElementKind::Array || eChild == ElementKind::Object))
        vecWork.emplace_back(pChild.get(), pChildCopy.get());  // kept alive by its new parent
      if (blnObject)
        pCopy->Put(strName, pChildCopy);
      else
        pCopy->Append(pChildCopy);
    }
  }
  // Never empty: CopyShallow always returns a handle, either the source itself or a new value.
  return pRoot;
}
