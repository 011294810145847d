// The value model: flags, conversions, member order, read-only rules, containers, reference
// counting and teardown of shared and deep trees.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "document/ElementPtr.h"
#include "document/ElementValue.h"
#include "foundation/WideText.h"

namespace {

// A foreign implementation that only counts its destructions: shows when, and how often, a
// container frees a child. Everything else comes from the interface's defaults.
class CountingValue final : public IElementValueBase {
 public:
  // Adopt gives the new object's reference to the returned handle. The defaults test sees exactly
  // one destruction once the last handle goes.
  static ElementPtr Create(std::atomic<int>& nDestroyed) {
    return ElementPtr::Adopt(new CountingValue(nDestroyed));
  }

 private:
  explicit CountingValue(std::atomic<int>& nDestroyed) : m_nDestroyed(nDestroyed) {}
  // Counts each destruction through a reference, so the caller's counter must outlive every value
  // made with it.
  ~CountingValue() override { ++m_nDestroyed; }
  std::atomic<int>& m_nDestroyed;
};

ElementPtr Text(const wchar_t* sz) { return ElementValue::CreateText(WideText(sz)); }
ElementPtr Int(int64_t n) { return ElementValue::CreateInt64(n); }
ElementPtr Real(double d) { return ElementValue::CreateReal(d); }
// AssignRaw sets the raw 64 bits together with the Address kind. Its result goes to EXPECT_TRUE,
// so a refused assignment fails the calling test.
ElementPtr Address(uint64_t n) {
  ElementPtr p = ElementValue::Create(ElementKind::Address);
  EXPECT_TRUE(p->AssignRaw(n, ElementKind::Address));
  return p;
}
ElementPtr Time(int64_t n) {
  ElementPtr p = ElementValue::Create(ElementKind::Time);
  EXPECT_TRUE(p->AssignTime(n));
  return p;
}

// Lists member names in index order, each followed by '|'. "B|a|" shows both the order and where
// each key ends.
std::wstring KeysInOrder(const ElementPtr& pObject) {
  std::wstring str;
  WideText strName;
  for (int i = 0; i < pObject->GetMemberCount(); ++i) {
    EXPECT_TRUE(pObject->GetMemberAt(i, strName));
    str += strName.str();
    str += L'|';
  }
  return str;
}

TEST(ElementValueTest, FlagsWordOfNewAndReadOnlyValues) {
  // The read-only rows share pObject, but each puts a different key, so no row is refused by an
  // earlier read-only member.
  ElementPtr pObject = ElementValue::Create(ElementKind::Object);
  struct Case {
    const char* szName;
    std::function<ElementPtr()> make;
    uint32_t nFlags;
  };
  const Case cases[] = {
      {"null", [] { return ElementValue::Create(ElementKind::Null); }, 4096},
      {"null from flags", [] { return ElementValue::CreateWithFlags(4096); }, 4096},
      {"array", [] { return ElementValue::Create(ElementKind::Array); }, 1},
      {"object", [] { return ElementValue::Create(ElementKind::Object); }, 2},
      {"string", [] { return ElementValue::Create(ElementKind::String); }, 4},
      {"unknown kind byte becomes null", [] { return ElementValue::CreateWithFlags(3); }, 4096},
      {"read-only string", [&] { return pObject->PutText(L"s", L"x", true); }, 8196},
      {"read-only integer", [&] { return pObject->PutInt32(L"i", 1, true); }, 8208},
      {"read-only real", [&] { return pObject->PutReal(L"r", 1.0, true); }, 8224},
      {"read-only bool", [&] { return pObject->PutBool(L"b", true, true); }, 8200},
      {"read-only address", [&] { return pObject->PutAddress(L"a", 1, true); }, 8256},
      {"writable integer", [&] { return pObject->PutInt64(L"j", 1, false); }, 16},
  };
  // Kind bits: Array 1, Object 2, String 4, Bool 8, Integer 16, Real 32, Address 64, Null 4096.
  // Read-only adds 8192, so a read-only string is 4 + 8192 = 8196. A flags word of 3 names no
  // single kind, and the value comes out as Null.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const ElementPtr p = c.make();
    ASSERT_FALSE(IsEmpty(p));
    EXPECT_EQ(c.nFlags, p->GetFlags());
  }
}

TEST(ElementValueTest, ConvertsByTheTable) {
  const double dNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* szName;
    ElementPtr pValue;
    std::wstring strText;
    int64_t nInt64;
    bool blnBool;
    double dReal;
    int64_t nTime;
  };
  const Case cases[] = {
      {"null", ElementValue::Create(ElementKind::Null), L"", 0, true, 0.0, 0},
      {"array", ElementValue::Create(ElementKind::Array), L"", 0, true, 0.0, 0},
      {"object", ElementValue::Create(ElementKind::Object), L"", 0, true, 0.0, 0},
      {"digits", Text(L"42"), L"42", 42, false, 42.0, 0},
      {"blank sign digits junk", Text(L" \t-17xyz"), L" \t-17xyz", -17, false, -17.0, 0},
      {"plus sign", Text(L"+8"), L"+8", 8, false, 8.0, 0},
      {"no digits", Text(L"abc"), L"abc", 0, false, 0.0, 0},
      {"two signs", Text(L"--3"), L"--3", 0, false, 0.0, 0},
      {"too large", Text(L"99999999999999999999"), L"99999999999999999999", INT64_MAX, false, 1e20,
       0},
      {"too small", Text(L"-99999999999999999999"), L"-99999999999999999999", INT64_MIN, false,
       -1e20, 0},
      {"exponent", Text(L"1.5e3"), L"1.5e3", 1, false, 1500.0, 0},
      {"fraction only", Text(L".5"), L".5", 0, false, 0.5, 0},
      {"dangling exponent", Text(L"2e"), L"2e", 2, false, 2.0, 0},
      {"hex is not a number", Text(L"0x10"), L"0x10", 0, false, 0.0, 0},
      {"inf is not a number", Text(L"inf"), L"inf", 0, false, 0.0, 0},
      {"empty text", Text(L""), L"", 0, false, 0.0, 0},
      {"true", ElementValue::CreateBool(true), L"true", 1, true, 1.0, 1},
      {"false", ElementValue::CreateBool(false), L"false", 0, false, 0.0, 0},
      {"integer", Int(7), L"7", 7, true, 7.0, 7},
      {"integer zero", Int(0), L"0", 0, false, 0.0, 0},
      {"integer 2^32+7", Int((int64_t{1} << 32) + 7), L"7", (int64_t{1} << 32) + 7, true,
       4294967303.0, (int64_t{1} << 32) + 7},
      {"integer 2^31", Int(int64_t{1} << 31), L"-2147483648", int64_t{1} << 31, true, 2147483648.0,
       int64_t{1} << 31},
      {"integer -1", Int(-1), L"-1", -1, true, -1.0, -1},
      {"real half", Real(0.5), L"0.500000000000000", 0, true, 0.5, 432000},
      {"real 2.9", Real(2.9), L"2.900000000000000", 2, true, 2.9, 2505600},
      {"real -2.9", Real(-2.9), L"-2.900000000000000", -2, true, -2.9, -2505600},
      {"real zero", Real(0.0), L"0.000000000000000", 0, false, 0.0, 0},
      {"real huge", Real(1e300), L"", INT64_MAX, true, 1e300, INT64_MAX},
      {"real NaN", Real(dNaN), L"nan", 0, true, dNaN, 0},
      {"address", Address(0x1234ABCD000000FFull), L"0xff", 0x1234ABCD000000FFll, true, 0.0, 0},
      {"address zero", Address(0), L"0x0", 0, false, 0.0, 0},
      {"time", Time(86400), L"1970-01-02 00:00:00", 86400, true, 86400.0, 86400},
  };
  // Text reads as a number by skipping blanks, taking one sign and the leading digits; trailing
  // junk is ignored. Two signs or no digits give 0, and overflow saturates at INT64_MIN or
  // INT64_MAX. AsBool is false for every String and true for Null, Array, Object and every nonzero
  // number, NaN included. Reals give a time of 864000 times the value (2.9 gives 2505600), and
  // Integer text uses only the low 32 bits (2^32 + 7 writes "7").
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // The 1e300 row leaves its text empty. Fixed notation gives 301 integer digits, a point and 15
    // decimals, 317 characters in all, so only the length is checked.
    if (c.strText.empty() && c.pValue->GetKind() == ElementKind::Real) {
      EXPECT_EQ(301u + 16u, c.pValue->AsText().size());  // 1e300 in fixed notation
    } else {
      EXPECT_EQ(c.strText, c.pValue->AsText().str());
    }
    EXPECT_EQ(c.nInt64, c.pValue->AsInt64());
    EXPECT_EQ(c.blnBool, c.pValue->AsBool());
    // NaN never equals itself, so the NaN row is compared with isnan instead.
    if (std::isnan(c.dReal)) {
      EXPECT_TRUE(std::isnan(c.pValue->AsReal()));
    } else {
      EXPECT_DOUBLE_EQ(c.dReal, c.pValue->AsReal());
    }
    EXPECT_EQ(c.nTime, c.pValue->AsTime());
  }
}

TEST(ElementValueTest, NumberTextsMatchTheWideFormatter) {
  const int64_t integers[] = {0,
                              1,
                              -1,
                              42,
                              INT32_MAX,
                              INT32_MIN,
                              int64_t{1} << 31,
                              (int64_t{1} << 32) + 1,
                              INT64_MAX,
                              INT64_MIN,
                              -4294967297ll};
  for (int64_t n : integers) {
    SCOPED_TRACE(n);
    // Integer text must equal FormatText's "%ld" for the same value, across values past 32 bits,
    // INT64_MIN and -4294967297.
    EXPECT_EQ(FormatText(L"%ld", n).str(), Int(n)->AsText().str());
  }
  const double reals[] = {0.0,
                          -0.0,
                          0.5,
                          1.5,
                          -2.25,
                          1.0 / 3.0,
                          123456789.123456789,
                          1e-16,
                          5e-16,
                          9.9999999999999999e15,
                          1e21,
                          -1e300,
                          2.5e-7,
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::quiet_NaN()};
  for (double d : reals) {
    SCOPED_TRACE(d);
    // Real text follows "%.15lf" for every value, including both zeros and infinities and NaNs of
    // either sign.
    EXPECT_EQ(FormatText(L"%.15lf", d).str(), Real(d)->AsText().str());
  }
  const uint64_t addresses[] = {0, 1, 0xABCDEF, 0xFFFFFFFFull, 0x100000000ull, ~0ull};
  for (uint64_t n : addresses) {
    SCOPED_TRACE(n);
    // Address text follows "0x%x", including values above 32 bits and ~0.
    EXPECT_EQ(FormatText(L"0x%x", n).str(), Address(n)->AsText().str());
  }
}

TEST(ElementValueTest, UnsignedConversionTruncatesRealsUnsigned) {
  struct Case {
    double d;
    uint64_t nExpected;
  };
  const Case cases[] = {
      {2.9, 2}, {-1.5, 0}, {1e30, UINT64_MAX}, {0.0, 0}, {1.8e19, 18000000000000000000ull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    // AsUInt64 drops a real's fraction (2.9 gives 2), turns a negative into 0 and saturates a
    // value too large at UINT64_MAX. 1.8e19 is below 2^64 and converts exactly.
    EXPECT_EQ(c.nExpected, Real(c.d)->AsUInt64());
  }
  // An integer keeps its bits, so -1 reads as UINT64_MAX.
  EXPECT_EQ(UINT64_MAX, Int(-1)->AsUInt64());
  EXPECT_EQ(42u, Text(L"42")->AsUInt64());
}

TEST(ElementValueTest, TimeDefaultsApplyOnlyToNull) {
  ElementPtr pObject = ElementValue::Create(ElementKind::Object);
  pObject->Put(L"null", ElementValue::Create(ElementKind::Null));
  pObject->PutInt64(L"n", 5, false);
  pObject->PutText(L"s", L"9", false);
  // AsTimeOr gives the default only for Null; the integer 5 keeps 5.
  EXPECT_EQ(77, ElementValue::Create(ElementKind::Null)->AsTimeOr(77));
  EXPECT_EQ(5, Int(5)->AsTimeOr(77));
  // MemberAsTimeOr falls back to the default for a Null member, an absent key, or a receiver that
  // is not an object. A String member instead yields its own time of 0.
  EXPECT_EQ(77, pObject->MemberAsTimeOr(L"null", 77));
  EXPECT_EQ(77, pObject->MemberAsTimeOr(L"absent", 77));
  EXPECT_EQ(5, pObject->MemberAsTimeOr(L"n", 77));
  EXPECT_EQ(0, pObject->MemberAsTimeOr(L"s", 77));  // a String's time is 0
  EXPECT_EQ(77, ElementValue::Create(ElementKind::Null)->MemberAsTimeOr(L"n", 77));
}

TEST(ElementValueTest, MembersComeBackInKeyOrder) {
  struct Case {
    const char* szName;
    std::vector<const wchar_t*> keys;
    std::wstring strOrder;
  };
  const Case cases[] = {
      {"upper case first", {L"a", L"B"}, L"B|a|"},
      {"prefix first", {L"ab", L"a"}, L"a|ab|"},
      {"reverse input", {L"c", L"b", L"a"}, L"a|b|c|"},
      {"non-ASCII after ASCII", {L"\u00e9", L"z", L"\U0001F600", L"A"}, L"A|z|\u00e9|\U0001F600|"},
      {"empty key first", {L"x", L""}, L"|x|"},
      {"replacing keeps one", {L"k", L"k", L"j"}, L"j|k|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ElementPtr pObject = ElementValue::Create(ElementKind::Object);
    // Keys sort by code unit: upper case before lower, a shorter prefix first, the empty key
    // first, and non-ASCII after ASCII, with U+00E9 before U+1F600. A repeated key replaces its
    // member, so "k" appears once.
    for (const wchar_t* szKey : c.keys) ASSERT_FALSE(IsEmpty(pObject->PutInt32(szKey, 1, false)));
    EXPECT_EQ(c.strOrder, KeysInOrder(pObject));
  }
}

TEST(ElementValueTest, KeysAreCaseSensitive) {
  ElementPtr pObject = ElementValue::Create(ElementKind::Object);
  pObject->PutInt32(L"MsgData", 1, false);
  EXPECT_TRUE(pObject->ContainsMember(L"MsgData"));
  // Lookup matches the key exactly, and a key that differs only in case finds nothing.
  EXPECT_FALSE(pObject->ContainsMember(L"msgdata"));
  EXPECT_TRUE(IsEmpty(pObject->GetMember(L"msgdata")));
  EXPECT_EQ(1, pObject->GetMember(L"MsgData")->AsInt64());
}

TEST(ElementValueTest, ReadOnlyRefusesEveryMutation) {
  ElementPtr pObject = ElementValue::Create(ElementKind::Object);
  ASSERT_TRUE(pObject->PutText(L"fixed", L"old", true));
  ElementPtr pArray = ElementValue::Create(ElementKind::Array);
  ASSERT_TRUE(pArray->Append(Int(1)));
  // The sealed object and array carry the read-only bit from creation, through CreateWithFlags.
  ElementPtr pSealedObject = ElementValue::CreateWithFlags(
      static_cast<uint32_t>(ElementKind::Object) | ElementFlags::ReadOnly);
  ElementPtr pSealedArray = ElementValue::CreateWithFlags(
      static_cast<uint32_t>(ElementKind::Array) | ElementFlags::ReadOnly);
  // pSealedText is the read-only member itself, so each assign is tried on it directly.
  ElementPtr pSealedText = pObject->GetMember(L"fixed");

  struct Case {
    const char* szName;
    std::function<bool()> mutate;  // true when the mutation claimed success
  };
  const Case cases[] = {
      {"put over read-only member", [&] { return !IsEmpty(pObject->Put(L"fixed", Text(L"new"))); }},
      {"put text over read-only member",
       [&] { return !IsEmpty(pObject->PutText(L"fixed", L"new", false)); }},
      {"put into read-only object",
       [&] { return !IsEmpty(pSealedObject->PutInt32(L"x", 1, false)); }},
      {"remove from read-only object", [&] { return pSealedObject->RemoveMember(L"x"); }},
      {"merge into read-only object", [&] { return pSealedObject->MergeMember(L"x", Int(1)); }},
      {"merge over read-only member", [&] { return pObject->MergeMember(L"fixed", Text(L"new")); }},
      {"clear read-only object", [&] { return pSealedObject->Clear(); }},
      {"append to read-only array", [&] { return pSealedArray->Append(Int(1)); }},
      {"append unique to read-only array", [&] { return pSealedArray->AppendUnique(Int(1)); }},
      {"set in read-only array", [&] { return pSealedArray->SetAt(0, Int(1)); }},
      {"remove from read-only array", [&] { return pSealedArray->RemoveAt(0) >= 0; }},
      {"assign text", [&] { return !IsEmpty(pSealedText->AssignText(L"new")); }},
      {"assign int", [&] { return !IsEmpty(pSealedText->AssignInt32(1)); }},
      {"assign int64", [&] { return !IsEmpty(pSealedText->AssignInt64(1)); }},
      {"assign uint64", [&] { return !IsEmpty(pSealedText->AssignUInt64(1)); }},
      {"assign time", [&] { return !IsEmpty(pSealedText->AssignTime(1)); }},
      {"assign real", [&] { return !IsEmpty(pSealedText->AssignReal(1)); }},
      {"assign bool", [&] { return !IsEmpty(pSealedText->AssignBool(true)); }},
      {"assign raw", [&] { return pSealedText->AssignRaw(1, ElementKind::Integer); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // Each lambda reports whether its mutation claimed success: a non-empty handle for Put and
    // Assign, true for the bool calls, and an index of 0 or more for RemoveAt, which returns -1 on
    // refusal.
    EXPECT_FALSE(c.mutate());
  }
  // After all the refusals, the member keeps its text and its flags, and the sealed containers
  // stay empty.
  EXPECT_EQ(L"old", pObject->GetMember(L"fixed")->AsText().str());
  EXPECT_EQ(static_cast<uint32_t>(ElementKind::String) | ElementFlags::ReadOnly,
            pSealedText->GetFlags());
  EXPECT_EQ(0, pSealedObject->GetMemberCount());
  EXPECT_EQ(0, pSealedArray->GetCount());
  // The parent of a read-only member still gains other members.
  EXPECT_TRUE(pObject->PutInt32(L"other", 2, false));
  EXPECT_EQ(2, pObject->GetMemberCount());
}

TEST(ElementValueTest, PutReturnsTheStoredValueAndRefusesWrongTargets) {
  ElementPtr pObject = ElementValue::Create(ElementKind::Object);
  const ElementPtr pValue = Int(3);
  // Put returns the very handle it stored, and GetMember finds the same one.
  EXPECT_EQ(pValue, pObject->Put(L"v", pValue));
  EXPECT_EQ(pValue, pObject->GetMember(L"v"));
  // An object cannot hold itself, and an empty handle is never stored.
  EXPECT_TRUE(IsEmpty(pObject->Put(L"self", pObject)));
  EXPECT_TRUE(IsEmpty(pObject->Put(L"empty", ElementPtr())));
  // Only objects take members: Array and String targets give an empty handle.
  EXPECT_TRUE(IsEmpty(ElementValue::Create(ElementKind::Array)->PutInt32(L"x", 1, false)));
  EXPECT_TRUE(IsEmpty(Text(L"s")->PutText(L"x", L"y", false)));
  // PutUInt64Value hands back the new value even when the put was refused.
  const ElementPtr pNew = Text(L"s")->PutUInt64Value(L"x", 9, false);
  ASSERT_FALSE(IsEmpty(pNew));
  EXPECT_EQ(9, pNew->AsInt64());
  // UINT64_MAX is stored as its 64 bits, which read back as the int64 -1.
  EXPECT_EQ(-1, pObject->PutUInt64(L"u", UINT64_MAX, false)->AsInt64());
  // Checked puts fail only on a value that carries the null marker.
  EXPECT_TRUE(IsEmpty(ElementValue::Create(ElementKind::Null)->PutTextChecked(L"x", L"y", false)));
  EXPECT_FALSE(IsEmpty(pObject->PutTextChecked(L"x", L"y", false)));
  EXPECT_TRUE(IsEmpty(ElementValue::Create(ElementKind::Null)->AssignTextChecked(L"y")));
  // AssignTextChecked turns the integer into text, since the target is not Null.
  EXPECT_EQ(L"y", Int(1)->AssignTextChecked(L"y")->AsText().str());
}

TEST(ElementValueTest, ArrayOperations) {
  ElementPtr pArray = ElementValue::Create(ElementKind::Array);
  const ElementPtr a = Int(1), b = Int(2), c = Int(3);
  ASSERT_TRUE(pArray->Append(a));
  ASSERT_TRUE(pArray->Append(b));
  ASSERT_TRUE(pArray->Append(c));
  // As with Put, appending the array to itself or appending an empty handle is refused.
  EXPECT_FALSE(pArray->Append(pArray));
  EXPECT_FALSE(pArray->Append(ElementPtr()));
  EXPECT_EQ(3, pArray->GetCount());
  // GetMemberCount counts object members only, so an array reports 0.
  EXPECT_EQ(0, pArray->GetMemberCount());
  struct IndexCase {
    int nIndex;
    bool blnInRange;
  };
  // Negative indices, INT32_MIN and the count itself are all out of range.
  for (const IndexCase& ic :
       {IndexCase{-1, false}, {0, true}, {2, true}, {3, false}, {INT32_MIN, false}}) {
    SCOPED_TRACE(ic.nIndex);
    EXPECT_EQ(ic.blnInRange, !IsEmpty(pArray->GetAt(ic.nIndex)));
  }
  EXPECT_EQ(1, pArray->IndexOf(b));
  EXPECT_EQ(-1, pArray->IndexOf(Int(2)));  // identity, not equality
  // SetAt only replaces within range: index 3, equal to the count, does not append.
  EXPECT_FALSE(pArray->SetAt(3, Int(9)));
  EXPECT_TRUE(pArray->SetAt(0, Int(9)));
  EXPECT_EQ(9, pArray->GetAt(0)->AsInt64());
  // RemoveAt returns the removed index, or -1 when the index is out of range.
  EXPECT_EQ(-1, pArray->RemoveAt(3));
  EXPECT_EQ(1, pArray->RemoveAt(1));
  EXPECT_EQ(2, pArray->GetCount());
  EXPECT_EQ(c, pArray->GetAt(1));  // later elements moved down
  EXPECT_FALSE(ElementValue::Create(ElementKind::Object)->Append(Int(1)));
  EXPECT_EQ(0, Text(L"x")->GetCount());
  EXPECT_TRUE(pArray->Clear());
  EXPECT_EQ(0, pArray->GetCount());
}

TEST(ElementValueTest, AppendUniqueComparesByContent) {
  ElementPtr pArray = ElementValue::Create(ElementKind::Array);
  ElementPtr pObject = ElementValue::Create(ElementKind::Object);
  pObject->PutInt32(L"k", 1, false);
  ElementPtr pSameObject = ElementValue::Create(ElementKind::Object);
  pSameObject->PutText(L"k", L"1", false);  // scalars compare by their text
  ElementPtr pOtherObject = ElementValue::Create(ElementKind::Object);
  pOtherObject->PutInt32(L"k", 2, false);
  struct Case {
    const char* szName;
    ElementPtr pValue;
    bool blnAppended;
  };
  const Case cases[] = {
      {"first integer", Int(1), true},
      {"same text as string", Text(L"1"), false},
      {"real with other text", Real(1.0), true},
      {"object", pObject, true},
      {"object with equal content", pSameObject, false},
      {"object with other content", pOtherObject, true},
      {"empty array", ElementValue::Create(ElementKind::Array), true},
      {"second empty array", ElementValue::Create(ElementKind::Array), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // Int(1) and Text(L"1") share the text "1" and count as equal, while Real(1.0) writes
    // "1.000000000000000" and is added. Objects compare member by member, so pSameObject matches
    // pObject, and two empty arrays are equal. Five values end up appended.
    EXPECT_EQ(c.blnAppended, pArray->AppendUnique(c.pValue));
  }
  EXPECT_EQ(5, pArray->GetCount());
}

TEST(ElementValueTest, MergeMemberMergesObjectsAndArrays) {
  ElementPtr pTarget = ElementValue::Create(ElementKind::Object);
  // Put returns the stored inner object, so pInner sees whatever the merge does to it.
  ElementPtr pInner = pTarget->Put(L"o", ElementValue::Create(ElementKind::Object));
  pInner->PutInt32(L"keep", 1, false);
  pInner->PutInt32(L"replace", 1, false);
  ElementPtr pList = pTarget->Put(L"list", ElementValue::Create(ElementKind::Array));
  pList->Append(Int(1));
  pTarget->PutText(L"scalar", L"old", false);

  ElementPtr pSource = ElementValue::Create(ElementKind::Object);
  pSource->PutInt32(L"replace", 2, false);
  pSource->PutInt32(L"added", 3, false);
  ElementPtr pSourceList = ElementValue::Create(ElementKind::Array);
  pSourceList->Append(Int(1));
  pSourceList->Append(Int(2));

  // Merging into an object member works member by member: "keep" stays, "replace" takes 2 and
  // "added" arrives.
  EXPECT_TRUE(pTarget->MergeMember(L"o", pSource));
  // After merging [1, 2] into [1], the array member holds two elements.
  EXPECT_TRUE(pTarget->MergeMember(L"list", pSourceList));
  // A scalar member is replaced when the new value has the same flags.
  EXPECT_TRUE(pTarget->MergeMember(L"scalar", Text(L"new")));
  // An absent key takes the merged value as a new member.
  EXPECT_TRUE(pTarget->MergeMember(L"fresh", Int(4)));
  EXPECT_FALSE(pTarget->MergeMember(L"scalar", Int(5)));  // other flags: left alone

  EXPECT_EQ(1, pInner->GetMember(L"keep")->AsInt64());
  EXPECT_EQ(2, pInner->GetMember(L"replace")->AsInt64());
  EXPECT_EQ(3, pInner->GetMember(L"added")->AsInt64());
  EXPECT_EQ(2, pList->GetCount());
  EXPECT_EQ(L"new", pTarget->GetMember(L"scalar")->AsText().str());
  EXPECT_EQ(4, pTarget->GetMember(L"fresh")->AsInt64());
}

TEST(ElementValueTest, CloneCopiesDeeplyButSharesReadOnly) {
  ElementPtr pObject = ElementValue::Create(ElementKind::Object);
  ElementPtr pInner = pObject->Put(L"inner", ElementValue::Create(ElementKind::Array));
  pInner->Append(Text(L"x"));
  const ElementPtr pFixed = pObject->PutText(L"fixed", L"ro", true);
  pObject->PutReal(L"r", 1.5, false);

  // Clone copies writable containers and scalars into new values but hands back read-only values
  // themselves. Changing the original afterwards leaves the copy as it was.
  const ElementPtr pCopy = pObject->Clone();
  ASSERT_NE(pCopy, pObject);
  EXPECT_NE(pCopy->GetMember(L"inner"), pInner);
  EXPECT_EQ(pCopy->GetMember(L"fixed"), pFixed);  // shared, not copied
  EXPECT_EQ(1.5, pCopy->GetMember(L"r")->AsReal());
  pInner->GetAt(0)->AssignText(L"changed");
  EXPECT_EQ(L"x", pCopy->GetMember(L"inner")->GetAt(0)->AsText().str());
  // A read-only value cloned on its own comes back as the same handle.
  EXPECT_EQ(pFixed, pFixed->Clone());

  ElementPtr pTarget = ElementValue::Create(ElementKind::Object);
  // CopyMembers with false puts the same child handles into the target, while true clones them.
  // Both the target and the source must be objects.
  EXPECT_TRUE(pTarget->CopyMembers(pObject, false));
  EXPECT_EQ(pInner, pTarget->GetMember(L"inner"));
  ElementPtr pDeep = ElementValue::Create(ElementKind::Object);
  EXPECT_TRUE(pDeep->CopyMembers(pObject, true));
  EXPECT_NE(pInner, pDeep->GetMember(L"inner"));
  EXPECT_FALSE(pDeep->CopyMembers(Int(1), true));
  EXPECT_FALSE(Int(1)->CopyMembers(pObject, true));
}

TEST(ElementValueTest, AssignChangesKindAndRawRefusesOwnedKinds) {
  ElementPtr pValue = ElementValue::Create(ElementKind::Array);
  pValue->Append(Text(L"child"));
  // AssignText returns the same handle and changes its kind, dropping the array's child, so the
  // count becomes 0.
  EXPECT_EQ(pValue, pValue->AssignText(L"now text"));
  EXPECT_EQ(static_cast<uint32_t>(ElementKind::String), pValue->GetFlags());
  EXPECT_EQ(0, pValue->GetCount());
  // The new text may be built from the value's own current text.
  EXPECT_EQ(pValue, pValue->AssignText(pValue->AsText() + L"!"));
  EXPECT_EQ(L"now text!", pValue->AsText().str());
  pValue->AssignInt32(-5);
  // 16 is the Integer kind with no other bits set.
  EXPECT_EQ(16u, pValue->GetFlags());
  EXPECT_EQ(-5, pValue->AsInt64());
  pValue->AssignBool(true);
  EXPECT_EQ(L"true", pValue->AsText().str());
  // AssignRaw stores the 64 bits exactly as given, and the test expects these bits to read back as
  // the real 1.5.
  EXPECT_TRUE(pValue->AssignRaw(0x3FF8000000000000ull, ElementKind::Real));
  EXPECT_EQ(1.5, pValue->AsReal());
  EXPECT_TRUE(pValue->AssignRaw(0, ElementKind::Null));
  EXPECT_EQ(4096u, pValue->GetFlags());
  // AssignRaw refuses String, Array and Object and leaves the value unchanged, still Null.
  for (ElementKind eKind : {ElementKind::String, ElementKind::Array, ElementKind::Object}) {
    SCOPED_TRACE(static_cast<int>(eKind));
    EXPECT_FALSE(pValue->AssignRaw(0x1234, eKind));
    EXPECT_EQ(4096u, pValue->GetFlags());
  }
}

TEST(ElementValueTest, InterfaceDefaultsReadAsNullAndRefuseChanges) {
  std::atomic<int> nDestroyed{0};
  {
    const ElementPtr p = CountingValue::Create(nDestroyed);
    // Every read of the foreign value comes from the interface defaults: it behaves as a Null that
    // refuses all changes. Its clone has Null flags too.
    EXPECT_EQ(4096u, p->GetFlags());
    EXPECT_EQ(L"", p->AsText().str());
    EXPECT_TRUE(p->AsBool());
    EXPECT_EQ(0, p->GetCount());
    EXPECT_TRUE(IsEmpty(p->PutInt32(L"x", 1, false)));
    EXPECT_FALSE(p->Append(Int(1)));
    EXPECT_EQ(-1, p->RemoveAt(0));
    EXPECT_EQ(9, p->AsTimeOr(9));
    EXPECT_EQ(4096u, p->Clone()->GetFlags());
  }
  // Leaving the scope releases the only handle, which destroys the value exactly once.
  EXPECT_EQ(1, nDestroyed.load());
}

TEST(ElementValueTest, LastReleaseFreesEachChildExactlyOnce) {
  std::atomic<int> nDestroyed{0};
  // pShared outlives the inner block, so its handle keeps the shared child alive throughout.
  const ElementPtr pShared = CountingValue::Create(nDestroyed);
  {
    ElementPtr pFirst = ElementValue::Create(ElementKind::Array);
    ElementPtr pSecond = ElementValue::Create(ElementKind::Object);
    pFirst->Append(pShared);
    pFirst->Append(CountingValue::Create(nDestroyed));
    pSecond->Put(L"shared", pShared);
    pSecond->Put(L"own", CountingValue::Create(nDestroyed));
    ElementPtr pNested = pSecond->Put(L"nested", ElementValue::Create(ElementKind::Array));
    pNested->Append(CountingValue::Create(nDestroyed));
    // Drops the test's handle on the nested array, leaving pSecond as its only holder.
    pNested.reset();

    pFirst.reset();
    EXPECT_EQ(1, nDestroyed.load());  // the first array's own child only
    EXPECT_EQ(4096u, pShared->GetFlags());
    pSecond.reset();
    EXPECT_EQ(3, nDestroyed.load());  // own and the nested one; the shared child is held here
  }
  // Self-assignment and self-move must leave the count unchanged. Resetting pCopy then leaves
  // pShared holding the value, so nothing more is destroyed.
  ElementPtr pCopy = pShared;
  pCopy = pShared;  // same value: no count change
  pCopy = std::move(pCopy);
  pCopy.reset();
  EXPECT_EQ(3, nDestroyed.load());
}

TEST(ElementValueTest, RemovingAndReplacingReleaseTheOldChild) {
  std::atomic<int> nDestroyed{0};
  ElementPtr pObject = ElementValue::Create(ElementKind::Object);
  ElementPtr pArray = ElementValue::Create(ElementKind::Array);
  pObject->Put(L"a", CountingValue::Create(nDestroyed));
  pObject->Put(L"b", CountingValue::Create(nDestroyed));
  pArray->Append(CountingValue::Create(nDestroyed));
  pArray->Append(CountingValue::Create(nDestroyed));
  pArray->Append(CountingValue::Create(nDestroyed));
  struct Case {
    const char* szName;
    std::function<void()> act;
    int nDestroyedAfter;
  };
  const Case cases[] = {
      {"put replaces", [&] { pObject->Put(L"a", Int(1)); }, 1},
      {"remove member", [&] { pObject->RemoveMember(L"b"); }, 2},
      {"set at", [&] { pArray->SetAt(0, Int(1)); }, 3},
      {"remove at", [&] { pArray->RemoveAt(1); }, 4},
      {"assign over array", [&] { pArray->AssignInt32(1); }, 5},
  };
  // The cases run in order on shared containers, so each count is cumulative. The array holds
  // three counters: SetAt(0) frees the first, RemoveAt(1) frees the second (now at index 1), and
  // assigning an integer over the array frees the last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    c.act();
    EXPECT_EQ(c.nDestroyedAfter, nDestroyed.load());
  }
}

TEST(ElementValueTest, HandlesSharedAcrossThreadsFreeOnce) {
  std::atomic<int> nDestroyed{0};
  ElementPtr pRoot = ElementValue::Create(ElementKind::Array);
  pRoot->Append(CountingValue::Create(nDestroyed));
  ElementPtr pChild = pRoot->GetAt(0);
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copies of both handles and copies and reassigns them 20000
    // times. A count that lost an update would free the child too early or never.
    vecThreads.emplace_back([pRoot, pChild] {
      for (int i = 0; i < 20000; ++i) {
        ElementPtr a = pRoot;
        ElementPtr b = pChild;
        a = b;
      }
    });
  }
  for (std::thread& t : vecThreads) t.join();
  pRoot.reset();
  EXPECT_EQ(0, nDestroyed.load());  // still held by pChild
  pChild.reset();
  EXPECT_EQ(1, nDestroyed.load());
}

TEST(ElementValueTest, DeepTreesTearDownCopyAndSerialiseWithoutRecursion) {
  constexpr int kDepth = 200000;
  std::atomic<int> nDestroyed{0};
  ElementPtr pRoot = ElementValue::Create(ElementKind::Array);
  ElementPtr pInnermost = pRoot;
  for (int i = 0; i < kDepth; ++i) {
    // Levels alternate, starting with an Object under the root Array. Arrays take the next level
    // by Append and objects by Put under "k".
    ElementPtr pNext = ElementValue::Create(i % 2 ? ElementKind::Array : ElementKind::Object);
    if (IsArray(pInnermost))
      pInnermost->Append(pNext);
    else
      pInnermost->Put(L"k", pNext);
    pInnermost = pNext;
  }
  pInnermost->Put(L"leaf", CountingValue::Create(nDestroyed));
  // Drops the test's handle on the deepest level, so only pRoot reaches the chain.
  pInnermost.reset();

  const ElementPtr pCopy = pRoot->Clone();
  std::string strBinary;
  pRoot->WriteBinary(strBinary);
  // The binary form must exceed six bytes per level, so the whole chain was written.
  EXPECT_GT(strBinary.size(), static_cast<size_t>(kDepth) * 6);
  ElementPtr pOther = pCopy->Clone();
  ElementPtr pList = ElementValue::Create(ElementKind::Array);
  pList->Append(pCopy);
  // pCopy and pOther are separate clones of the same chain, equal in content at every level.
  EXPECT_FALSE(pList->AppendUnique(pOther));  // deep equality walks the whole chain
  pList.reset();
  pOther.reset();
  // Releasing the list, the second clone and the root tears down several 200000-level chains in
  // this thread.
  pRoot.reset();
  EXPECT_EQ(1, nDestroyed.load());  // the copy got a fresh Null for the foreign leaf
}

}  // namespace
