// Path accessors: splitting, lookup through objects and arrays, the getters' conversions
// and their "unchanged when null or absent" rules, and the setters' creation of parents.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "document/ElementPath.h"
#include "document/ElementText.h"
#include "document/ElementValue.h"

namespace {

// {"MsgData":{"cmd":"LINE","cpu":12},"arr":[10,20,30],"digits":"42","word":"abc",
//  "half":0.5,"r29":2.9,"big":2^32+7,"t":true,"obj":{},"a/b":1,"nul":<Null>}
ElementPtr MakeFixture() {
  ElementPtr p = ParseElementText(
      WideText("{\"MsgData\":{\"cmd\":\"LINE\",\"cpu\":12},\"arr\":[10,20,30],\"digits\":\"42\","
               "\"word\":\"abc\",\"half\":0.5,\"r29\":2.9,\"big\":4294967303,\"t\":true,\"obj\":{},"
               "\"a/b\":1,\"seven\":7}"));
  EXPECT_FALSE(IsEmpty(p));
  // The text literal null parses to an empty string, so a true Null element has to be put in by
  // hand. The null cases below need a real Null to check the "unchanged on null" rule.
  if (p) p->Put(L"nul", ElementValue::Create(ElementKind::Null));  // text null becomes ""
  return p;
}

TEST(ElementPathTest, SplitsAtBothSeparators) {
  struct Case {
    const char* szPath;
    std::vector<std::wstring> segments;
  };
  // Backslash and slash both split the path. An empty segment is kept when it is leading or
  // between separators ("a//b/" keeps the middle one), but a single trailing empty one is dropped.
  // An empty path gives no segments, while "/" gives one empty segment.
  const Case cases[] = {
      {"", {}},     {"a", {L"a"}},        {"a//b/", {L"a", L"", L"b"}},
      {"/", {L""}}, {"\\x", {L"", L"x"}}, {"a\\b/c", {L"a", L"b", L"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szPath);
    std::vector<std::wstring> got;
    for (const WideText& s : SplitElementPath(WideText(c.szPath))) got.push_back(s.str());
    EXPECT_EQ(c.segments, got);
  }
}

TEST(ElementPathTest, FindsThroughObjectsAndArrays) {
  const ElementPtr p = MakeFixture();
  struct Case {
    const char* szPath;
    bool blnFound;
    std::wstring strText;  // AsText of what was found
  };
  // Key lookup is case-sensitive. A doubled separator still reaches "cmd". Array segments take
  // their leading digits after skipping a space ("2x" gives 2, " 1" gives 1), no digits means
  // index 0, and an out-of-range or negative index is not found.
  const Case cases[] = {
      {"MsgData/cmd", true, L"LINE"},
      {"MsgData\\cpu", true, L"12"},
      {"msgdata/cmd", false, L""},
      {"MsgData//cmd/", true, L"LINE"},
      {"arr/1", true, L"20"},
      {"arr/2x", true, L"30"},
      {"arr/x", true, L"10"},  // no digits reads as index 0
      {"arr/ 1", true, L"20"},
      {"arr/3", false, L""},
      {"arr/-1", false, L""},
      {"digits/0", false, L""},  // a String has no members
      {"a/b", false, L""},       // a key with a slash cannot be reached by path
      {"nul", true, L""},
      {"absent", false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szPath);
    const ElementPtr pFound = FindMember(p, WideText(c.szPath));
    EXPECT_EQ(c.blnFound, !IsEmpty(pFound));
    EXPECT_EQ(c.blnFound, HasMember(p, WideText(c.szPath)));
    if (pFound) {
      EXPECT_EQ(c.strText, pFound->AsText().str());
    }
  }
  // GetMemberValue looks up a single key without splitting. This is the only way to reach "a/b",
  // and it is also why "MsgData/cmd" is not found through it.
  EXPECT_EQ(1, GetMemberValue(p, "a/b")->AsInt64());
  EXPECT_TRUE(IsEmpty(GetMemberValue(p, "MsgData/cmd")));  // no splitting
  EXPECT_TRUE(IsEmpty(GetMemberValue(ElementPtr(), "x")));
  // An empty path returns the start element itself only when that element is a container. A text
  // element gives an empty handle.
  EXPECT_TRUE(IsEmpty(FindMember(ElementValue::CreateText(L"x"), L"")));
  EXPECT_EQ(p, FindMember(p, L""));
}

TEST(ElementPathTest, GetMemberIntTakesLowBitsAndKeepsOnNullOrAbsent) {
  const ElementPtr p = MakeFixture();
  struct Case {
    const char* szPath;
    bool blnFound;
    int32_t nExpected;  // starting from -99
  };
  // Numbers keep their low 32 bits: "big" is 2^32+7, which gives 7. Reals truncate, so 2.9 gives
  // 2. Digit strings convert, so "42" gives 42, and "abc" gives 0. The value true gives 1 and an
  // object gives 0. A Null counts as found but leaves the -99 in place; an absent member returns
  // false.
  const Case cases[] = {
      {"MsgData/cpu", true, 12}, {"digits", true, 42},
      {"word", true, 0},         {"r29", true, 2},
      {"big", true, 7},          {"t", true, 1},
      {"obj", true, 0},          {"nul", true, -99},
      {"absent", false, -99},    {"msgData/cpu", false, -99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szPath);
    int32_t n = -99;
    EXPECT_EQ(c.blnFound, GetMemberInt(p, c.szPath, n));
    EXPECT_EQ(c.nExpected, n);
  }
}

TEST(ElementPathTest, GetMemberInt64ReadsTheTimeConversion) {
  const ElementPtr p = MakeFixture();
  struct Case {
    const char* szPath;
    bool blnFound;
    int64_t nExpected;  // starting from -99
  };
  // Unlike GetMemberInt, a digit string gives 0 here. Reals are multiplied by 864000: 2.9 gives
  // 2505600 and 0.5 gives 432000.
  const Case cases[] = {
      {"big", true, 4294967303ll},
      {"digits", true, 0},  // a String gives 0 here
      {"t", true, 1},
      {"r29", true, 2505600},
      {"half", true, 432000},
      {"nul", true, -99},
      {"absent", false, -99},
      {"obj", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szPath);
    int64_t n = -99;
    EXPECT_EQ(c.blnFound, GetMemberInt64(p, c.szPath, n));
    EXPECT_EQ(c.nExpected, n);
  }
}

TEST(ElementPathTest, GetMemberStringBoolAndReal) {
  const ElementPtr p = MakeFixture();
  struct Case {
    const char* szPath;
    bool blnFound;
    std::wstring strText;  // starting from "keep"
    bool blnBool;          // starting from true
    double dReal;          // starting from -1.0
  };
  // Reals are written with fifteen decimals. A digit string reads false as a bool, while 7, true
  // and an object read true. An empty path reads the object itself as text "" and real 0. A Null
  // returns true but leaves all three outputs unchanged.
  const Case cases[] = {
      {"seven", true, L"7", true, 7.0},
      {"half", true, L"0.500000000000000", true, 0.5},
      {"t", true, L"true", true, 1.0},
      {"obj", true, L"", true, 0.0},
      {"digits", true, L"42", false, 42.0},
      {"", true, L"", true, 0.0},  // an empty path reads the start object itself
      {"nul", true, L"keep", true, -1.0},
      {"absent", false, L"keep", true, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szPath);
    WideText str(L"keep");
    bool bln = true;
    double d = -1.0;
    EXPECT_EQ(c.blnFound, GetMemberString(p, c.szPath, str));
    EXPECT_EQ(c.blnFound, GetMemberBool(p, c.szPath, bln));
    EXPECT_EQ(c.blnFound, GetMemberReal(p, c.szPath, d));
    EXPECT_EQ(c.strText, str.str());
    EXPECT_EQ(c.blnBool, bln);
    EXPECT_DOUBLE_EQ(c.dReal, d);
  }
}

TEST(ElementPathTest, GetMemberObjectHoldsWhateverWasFound) {
  const ElementPtr p = MakeFixture();
  const ElementPtr pBefore = ElementValue::CreateText(L"before");
  ElementPtr pOut = pBefore;
  // An absent path leaves pOut exactly as it was. A found member of any kind replaces it, whether
  // it is text or an object.
  EXPECT_FALSE(GetMemberObject(p, "absent", pOut));
  EXPECT_EQ(pBefore, pOut);
  EXPECT_TRUE(GetMemberObject(p, "word", pOut));
  EXPECT_EQ(L"abc", pOut->AsText().str());
  EXPECT_TRUE(GetMemberObject(p, "MsgData", pOut));
  EXPECT_TRUE(IsObject(pOut));
  EXPECT_FALSE(GetMemberObject(ElementPtr(), "MsgData", pOut));
}

TEST(ElementPathTest, SettersCreateParentsAndReportTheParentKind) {
  struct Case {
    const char* szName;
    const char* szStart;  // JSON of the start value
    std::function<bool(const ElementPtr&)> set;
    bool blnResult;
    const char* szAfter;  // JSON after the call
  };
  // Missing parents are created as objects, or as an array when the next segment is digits. Only
  // string and value setters append to an array parent, and the final segment is then ignored. A
  // "*" prefix marks a key read-only: setting "x" leaves "*x" unchanged yet returns true, while a
  // read-only or string parent refuses the write and returns false. An empty path fails, and "/"
  // names the empty key.
  const Case cases[] = {
      {"int into new path", "{}", [](const ElementPtr& p) { return SetMemberInt(p, "a/b/c", -3); },
       true, "{\"a\":{\"b\":{\"c\":-3}}}"},
      {"bool", "{}", [](const ElementPtr& p) { return SetMemberBool(p, "x", true); }, true,
       "{\"x\":true}"},
      {"real replaces", "{\"x\":1}",
       [](const ElementPtr& p) { return SetMemberReal(p, "x", 0.25); }, true,
       "{\"x\":0.250000000000000}"},
      {"string with backslash path", "{}",
       [](const ElementPtr& p) { return SetMemberString(p, "a\\b", L"v"); }, true,
       "{\"a\":{\"b\":\"v\"}}"},
      {"string appends to an array value", "[1]",
       [](const ElementPtr& p) { return SetMemberString(p, "anything", L"s"); }, true, "[1,\"s\"]"},
      {"int refuses an array parent", "[1]",
       [](const ElementPtr& p) { return SetMemberInt(p, "x", 2); }, false, "[1]"},
      {"digit segment creates an array", "{}",
       [](const ElementPtr& p) { return SetMemberString(p, "list/0/name", L"x"); }, true,
       "{\"list\":[\"x\"]}"},
      {"into existing array element", "{\"list\":[{}]}",
       [](const ElementPtr& p) { return SetMemberInt(p, "list/0/n", 5); }, true,
       "{\"list\":[{\"n\":5}]}"},
      {"read-only member stays but reports true", "{\"*x\":1}",
       [](const ElementPtr& p) { return SetMemberInt(p, "x", 2); }, true, "{\"*x\":1}"},
      {"read-only parent refuses creation", "{\"*o\":{}}",
       [](const ElementPtr& p) { return SetMemberInt(p, "o/a/b", 2); }, false, "{\"*o\":{}}"},
      {"parent is a string", "{\"s\":\"t\"}",
       [](const ElementPtr& p) { return SetMemberString(p, "s/x", L"v"); }, false, "{\"s\":\"t\"}"},
      {"empty path", "{}", [](const ElementPtr& p) { return SetMemberInt(p, "", 1); }, false, "{}"},
      {"slash only names the empty key", "{}",
       [](const ElementPtr& p) { return SetMemberInt(p, "/", 1); }, true, "{\"\":1}"},
      {"checked string", "{}",
       [](const ElementPtr& p) { return SetMemberStringChecked(p, "k", L"v"); }, true,
       "{\"k\":\"v\"}"},
      {"value into object", "{}",
       [](const ElementPtr& p) { return SetMemberValue(p, "o/v", ElementValue::CreateInt64(9)); },
       true, "{\"o\":{\"v\":9}}"},
      {"value appended to array", "{\"l\":[]}",
       [](const ElementPtr& p) {
         return SetMemberValue(p, "l/z", ElementValue::CreateBool(false));
       },
       true, "{\"l\":[false]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const ElementPtr p = ParseElementText(WideText(c.szStart));
    ASSERT_FALSE(IsEmpty(p));
    EXPECT_EQ(c.blnResult, c.set(p));
    // Each case compares the serialised result as well as the return value, so a refused write is
    // also checked for leaving the tree untouched.
    EXPECT_EQ(WideText(c.szAfter).str(), ElementToText(p).str());
  }
  EXPECT_FALSE(SetMemberInt(ElementPtr(), "x", 1));
  EXPECT_FALSE(SetMemberString(ElementValue::CreateText(L"s"), "x", L"y"));
}

TEST(ElementPathTest, SetMemberValueStoresTheHandleItself) {
  const ElementPtr p = ElementValue::Create(ElementKind::Object);
  const ElementPtr pMember = ElementValue::Create(ElementKind::Array);
  // The stored member is the same handle that was passed in, so later changes through pMember show
  // up inside p.
  ASSERT_TRUE(SetMemberValue(p, "a/b", pMember));
  EXPECT_EQ(pMember, FindMember(p, "a/b"));
}

TEST(ElementPathTest, FindOrCreateAndMakePath) {
  const ElementPtr p = ElementValue::Create(ElementKind::Object);
  EXPECT_EQ(p, FindOrCreate(p, L"", true));
  // With create set to false a missing path is not built and an empty handle comes back.
  EXPECT_TRUE(IsEmpty(FindOrCreate(p, L"x/y", false)));
  const ElementPtr pCreated = FindOrCreate(p, L"x/y", true);
  ASSERT_TRUE(IsObject(pCreated));
  EXPECT_EQ(pCreated, FindMember(p, L"x/y"));
  EXPECT_EQ(L"{\"x\":{\"y\":{}}}", ElementToText(p).str());
  // Because "3" is digits, "l" is created as an array. Index 3 is absent, so the array itself is
  // returned rather than a new element.
  const ElementPtr pArrayParent = FindOrCreate(p, L"l/3", true);
  EXPECT_TRUE(IsArray(pArrayParent));                     // missing last index: the array itself
  EXPECT_TRUE(IsEmpty(FindOrCreate(p, L"l/x/y", true)));  // array segment must be digits
  const ElementPtr pScalar = ElementValue::CreateInt64(1);
  // A scalar start is returned for an empty path but yields an empty handle for any named segment.
  EXPECT_EQ(pScalar, FindOrCreate(pScalar, L"", true));
  EXPECT_TRUE(IsEmpty(FindOrCreate(pScalar, L"a", true)));

  // MakePath builds the missing objects and returns the last one. It fails when an existing
  // segment on the way, here the integer at "m/i", is not an Object.
  EXPECT_TRUE(IsObject(p->MakePath(L"m/n")));
  EXPECT_TRUE(IsObject(FindMember(p, L"m/n")));
  SetMemberInt(p, "m/i", 1);
  EXPECT_TRUE(IsEmpty(p->MakePath(L"m/i/z")));  // "i" is not an Object
}

}  // namespace
