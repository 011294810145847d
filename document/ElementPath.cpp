// Path accessors: members reached through '/'- or '\'-separated names.
#include "document/ElementPath.h"

#include <climits>

#include "document/ElementFormat.h"
#include "document/ElementValue.h"

namespace {

// Both slash kinds separate segments everywhere in a path; no escape lets a name contain either
// one.
bool IsSeparator(wchar_t ch) { return ch == L'/' || ch == L'\\'; }

// Callers must pass a non-empty handle.
bool IsContainer(const ElementPtr& p) {
  const ElementKind eKind = p->GetKind();
  return eKind == ElementKind::Array || eKind == ElementKind::Object;
}

// An empty segment is not a number, so it never selects or creates an Array.
bool AllDigits(const WideText& strText) {
  if (strText.empty()) return false;
  for (wchar_t ch : strText.str())
    if (ch < L'0' || ch > L'9') return false;
  return true;
}

// An array index read as a decimal prefix ("2x" is 2, "x" is 0), clamped into int.
int ReadIndex(const WideText& strSegment) {
  // ParseIntegerPrefix saturates at the int64 limits and the clamp below narrows to int:
  // "99999999999" gives INT_MAX. A text such as "-1" reaches GetAt as -1.
  const int64_t n = ParseIntegerPrefix(strSegment.str());
  if (n < INT_MIN) return INT_MIN;
  if (n > INT_MAX) return INT_MAX;
  return static_cast<int>(n);
}

// The non-empty segments of strPath, in order.
TextList NonEmptySegments(const WideText& strPath) {
  TextList vecSegments = SplitElementPath(strPath);
  TextList vecOut;
  vecOut.reserve(vecSegments.size());
  for (WideText& str : vecSegments)
    if (!str.empty()) vecOut.push_back(std::move(str));
  return vecOut;
}

ElementPtr StepInto(const ElementPtr& pCurrent, const WideText& strSegment) {
  switch (pCurrent->GetKind()) {
    case ElementKind::Object:
      return pCurrent->GetMember(strSegment);
    case ElementKind::Array:
      return pCurrent->GetAt(ReadIndex(strSegment));
    default:
      // Any other kind ends the walk with an empty handle.
      return ElementPtr();
  }
}

// Splits a setter path into parent path and last name; false for an empty path.
bool SplitSetterPath(const WideText& strPath, WideText& strParent, WideText& strName) {
  TextList vecSegments = SplitElementPath(strPath);
  if (vecSegments.empty()) return false;
  // The last segment is the name even when it is empty: "a//" names "" under "a", while "a/" names
  // "a" with an empty parent, because no trailing empty segment is produced.
  strName = std::move(vecSegments.back());
  vecSegments.pop_back();
  strParent = WideText();
  // The parent is rebuilt with '/' only, so "a\\b\\c" gives the parent "a/b". Empty inner segments
  // survive as "//" and are skipped later by FindOrCreate.
  for (size_t i = 0; i < vecSegments.size(); ++i) {
    if (i) strParent += L'/';
    strParent += vecSegments[i];
  }
  return true;
}

// The Object or Array that receives a setter's value, created along the way; or empty.
ElementPtr SetterParent(const ElementPtr& pValue, const WideText& strPath, WideText& strName) {
  if (!pValue) return ElementPtr();
  WideText strParent;
  if (!SplitSetterPath(strPath, strParent, strName)) return ElementPtr();
  // An empty parent path returns pValue itself, whatever its kind; each setter then checks the
  // kind.
  return FindOrCreate(pValue, strParent, true);
}

}  // namespace

TextList SplitElementPath(const WideText& strPath) {
  TextList vecSegments;
  const std::wstring& str = strPath.str();
  size_t nStart = 0;
  for (size_t i = 0; i < str.size(); ++i) {
    if (IsSeparator(str[i])) {
      vecSegments.emplace_back(str.substr(nStart, i - nStart));
      nStart = i + 1;
    }
  }
  // A trailing separator therefore adds no empty final segment.
  if (nStart < str.size()) vecSegments.emplace_back(str.substr(nStart));
  return vecSegments;
}

ElementPtr FindMember(const ElementPtr& pValue, const WideText& strPath) {
  // This check runs before the empty-path case, so an empty path on a Bool gives an empty handle
  // here, while FindOrCreate returns the Bool.
  if (!pValue || !IsContainer(pValue)) return ElementPtr();
  // The common case, one plain name, without building a segment list.
  if (strPath.FindFirstOf(L"/\\") < 0) {
    if (strPath.empty()) return pValue;
    return StepInto(pValue, strPath);
  }
  ElementPtr pCurrent = pValue;
  for (const WideText& strSegment : SplitElementPath(strPath)) {
    if (strSegment.empty()) continue;
    pCurrent = StepInto(pCurrent, strSegment);
    if (!pCurrent) return ElementPtr();
  }
  return pCurrent;
}

ElementPtr FindOrCreate(const ElementPtr& pValue, const WideText& strPath, bool blnCreate) {
  if (!pValue) return ElementPtr();
  if (strPath.empty()) return pValue;
  ElementPtr pFound = FindMember(pValue, strPath);
  // A found value is returned whatever its kind. Creation runs only when the lookup failed from a
  // container root.
  if (pFound || !blnCreate || !IsContainer(pValue)) return pFound;

  const TextList vecSegments = NonEmptySegments(strPath);
  ElementPtr pCurrent = pValue;
  for (size_t i = 0; i < vecSegments.size(); ++i) {
    const WideText& strSegment = vecSegments[i];
    const bool blnLast = i + 1 == vecSegments.size();
    ElementPtr pNext;
    switch (pCurrent->GetKind()) {
      case ElementKind::Object:
        pNext = pCurrent->GetMember(strSegment);
        if (!pNext) {
          // The kind of a new container depends on the segment after it: for "a/0/b" a missing "a"
          // becomes an Array. A missing last segment always becomes an Object. If Put hands back
          // an empty handle, the check after the switch ends the walk with an empty result.
          const bool blnArray = !blnLast && AllDigits(vecSegments[i + 1]);
          pNext = pCurrent->Put(strSegment, ElementValue::Create(blnArray ? ElementKind::Array
                                                                          : ElementKind::Object));
        }
        break;
      case ElementKind::Array:
        // Creation is stricter than lookup: FindMember reads "2x" as index 2, but here a segment
        // that is not all digits fails under an Array.
        if (!AllDigits(strSegment)) return ElementPtr();
        pNext = pCurrent->GetAt(ReadIndex(strSegment));
        // Elements are never padded in. For the setter path "items/3/name", when GetAt finds no
        // element 3, the parent "items/3" resolves to the Array, and the String and Value setters
        // append to it. A missing index before the last segment fails.
        if (!pNext && blnLast) return pCurrent;  // the array itself receives the value
        break;
      default:
        return ElementPtr();
    }
    if (!pNext) return ElementPtr();
    pCurrent = std::move(pNext);
  }
  return pCurrent;
}

bool HasMember(const ElementPtr& pValue, const WideText& strPath) {
  // Uses FindMember rather than FindOrCreate, so an empty path under a non-container gives false.
  return !IsEmpty(FindMember(pValue, strPath));
}

bool GetMemberInt(const ElementPtr& pValue, const WideText& strPath, int32_t& nOut) {
  const ElementPtr pFound = FindOrCreate(pValue, strPath, false);
  if (!pFound) return false;
  // Only the low 32 bits of AsInt64 are kept, read as signed: 4294967295 gives -1.
  if (!pFound->IsNullValue())
    nOut = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(pFound->AsInt64())));
  return true;
}

bool GetMemberInt64(const ElementPtr& pValue, const WideText& strPath, int64_t& nOut) {
  const ElementPtr pFound = FindOrCreate(pValue, strPath, false);
  if (!pFound) return false;
  // There is no Null check here: the current nOut is passed to AsTimeOr as its fallback, and the
  // result is stored as it comes.
  nOut = pFound->AsTimeOr(nOut);
  return true;
}

bool GetMemberBool(const ElementPtr& pValue, const WideText& strPath, bool& blnOut) {
  const ElementPtr pFound = FindOrCreate(pValue, strPath, false);
  if (!pFound) return false;
  if (!pFound->IsNullValue()) blnOut = pFound->AsBool();
  return true;
}

bool GetMemberReal(const ElementPtr& pValue, const WideText& strPath, double& dOut) {
  const ElementPtr pFound = FindOrCreate(pValue, strPath, false);
  if (!pFound) return false;
  if (!pFound->IsNullValue()) dOut = pFound->AsReal();
  return true;
}

bool GetMemberString(const ElementPtr& pValue, const WideText& strPath, WideText& strOut) {
  const ElementPtr pFound = FindOrCreate(pValue, strPath, false);
  if (!pFound) return false;
  if (!pFound->IsNullValue()) strOut = pFound->AsText();
  return true;
}

bool GetMemberObject(const ElementPtr& pValue, const WideText& strPath, ElementPtr& pOut) {
  ElementPtr pFound = FindOrCreate(pValue, strPath, false);
  if (!pFound) return false;
  // Moving the found value into pOut releases the reference pOut held before.
  pOut = std::move(pFound);
  return true;
}

ElementPtr GetMemberValue(const ElementPtr& pValue, const WideText& strName) {
  if (!pValue) return ElementPtr();
  // GetMember is called whatever the kind, with no splitting, so "a/b" is one key.
  return pValue->GetMember(strName);
}

bool SetMemberInt(const ElementPtr& pValue, const WideText& strPath, int32_t nValue) {
  WideText strName;
  const ElementPtr pParent = SetterParent(pValue, strPath, strName);
  // An Array parent gives false for Int, Bool and Real. The put's own result is not checked, so
  // true only reports the parent's kind.
  if (!IsObject(pParent)) return false;
  pParent->PutInt32(strName, nValue, false);
  return true;
}

bool SetMemberBool(const ElementPtr& pValue, const WideText& strPath, bool blnValue) {
  WideText strName;
  const ElementPtr pParent = SetterParent(pValue, strPath, strName);
  if (!IsObject(pParent)) return false;
  pParent->PutBool(strName, blnValue, false);
  return true;
}

bool SetMemberReal(const ElementPtr& pValue, const WideText& strPath, double dValue) {
  WideText strName;
  const ElementPtr pParent = SetterParent(pValue, strPath, strName);
  if (!IsObject(pParent)) return false;
  pParent->PutReal(strName, dValue, false);
  return true;
}

bool SetMemberString(const ElementPtr& pValue, const WideText& strPath, const WideText& strText) {
  WideText strName;
  const ElementPtr pParent = SetterParent(pValue, strPath, strName);
  if (IsObject(pParent)) {
    pParent->PutText(strName, strText, false);
    return true;
  }
  // For an Array parent the name is ignored and the text becomes a new last element.
  if (IsArray(pParent)) {
    pParent->Append(ElementValue::CreateText(strText));
    return true;
  }
  return false;
}

bool SetMemberStringChecked(const ElementPtr& pValue, const WideText& strPath,
                            const WideText& strText) {
  WideText strName;
  const ElementPtr pParent = SetterParent(pValue, strPath, strName);
  if (IsObject(pParent)) {
    // The only difference from SetMemberString is PutTextChecked for an Object parent.
    pParent->PutTextChecked(strName, strText, false);
    return true;
  }
  if (IsArray(pParent)) {
    pParent->Append(ElementValue::CreateText(strText));
    return true;
  }
  return false;
}

bool SetMemberValue(const ElementPtr& pValue, const WideText& strPath, const ElementPtr& pMember) {
  WideText strName;
  const ElementPtr pParent = SetterParent(pValue, strPath, strName);
  // pMember is not checked here before Put or Append.
  if (IsObject(pParent)) {
    pParent->Put(strName, pMember);
    return true;
  }
  if (IsArray(pParent)) {
    pParent->Append(pMember);
    return true;
  }
  return false;
}
