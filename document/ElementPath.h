#pragma once
// Path-based reading and writing of document members. A path is split at '/' and '\';
// names given as 8-bit texts are decoded with the local 8-bit encoding (WideText's
// constructor). None of these throws or changes anything on failure.
#include <cstdint>

#include "document/ElementPtr.h"
#include "foundation/WideText.h"

// The segments of strPath: the text before each separator (possibly empty), then the rest
// when not empty. "a//b/" gives "a", "", "b".
TextList SplitElementPath(const WideText& strPath);

// The value reached by strPath (empty segments skipped; at an Array a segment is read as
// a decimal index prefix), retained; empty when pValue is not an Object or Array or a step
// finds nothing. A path with no segments gives pValue itself.
ElementPtr FindMember(const ElementPtr& pValue, const WideText& strPath);
// FindMember; when that fails and blnCreate is set, creates the missing containers (an
// Array for a member whose next segment is all digits, else an Object). An empty path
// gives pValue itself.
ElementPtr FindOrCreate(const ElementPtr& pValue, const WideText& strPath, bool blnCreate);
// True when FindMember finds a value (a member holding Null counts).
bool HasMember(const ElementPtr& pValue, const WideText& strPath);

// Getters: return whether the path found a value. When it did not, the out value is
// unchanged; when it found a null value, the out value is unchanged too.
bool GetMemberInt(const ElementPtr& pValue, const WideText& strPath,
                  int32_t& nOut);  // low 32 bits of AsInt64
bool GetMemberInt64(const ElementPtr& pValue, const WideText& strPath,
                    int64_t& nOut);  // AsTimeOr(nOut)
bool GetMemberBool(const ElementPtr& pValue, const WideText& strPath, bool& blnOut);
bool GetMemberReal(const ElementPtr& pValue, const WideText& strPath, double& dOut);
bool GetMemberString(const ElementPtr& pValue, const WideText& strPath, WideText& strOut);
// Found: pOut holds the found value whatever its kind (the old one is released).
bool GetMemberObject(const ElementPtr& pValue, const WideText& strPath, ElementPtr& pOut);
// The member stored under exactly this key (no path splitting); empty when pValue is empty
// or not an Object.
ElementPtr GetMemberValue(const ElementPtr& pValue, const WideText& strName);

// Setters: the last segment is the name, the others the parent path (created as needed).
// Int/Bool/Real: true when the parent is an Object, even if the put itself was refused
// (read-only). String/Value: also true for an Array parent, which gains a new element.
// An empty path, an empty handle or a parent of another kind gives false.
bool SetMemberInt(const ElementPtr& pValue, const WideText& strPath, int32_t nValue);
bool SetMemberBool(const ElementPtr& pValue, const WideText& strPath, bool blnValue);
bool SetMemberReal(const ElementPtr& pValue, const WideText& strPath, double dValue);
bool SetMemberString(const ElementPtr& pValue, const WideText& strPath, const WideText& strText);
bool SetMemberStringChecked(const ElementPtr& pValue, const WideText& strPath,
                            const WideText& strText);
bool SetMemberValue(const ElementPtr& pValue, const WideText& strPath, const ElementPtr& pMember);
