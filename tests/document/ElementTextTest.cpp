// The JSON reader and writer: validity as RapidJSON's own DOM parser decides it (cross-
// checked case by case), the nesting bound, the number ladder, null and read-only members,
// duplicate keys, and the writer's exact text.
#include <gtest/gtest.h>
#include <pthread.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <string>
#include <vector>

#include "document/ElementPath.h"
#include "document/ElementText.h"
#include "document/ElementValue.h"

namespace {

// Writes nDepth opening characters, then the inner text, then nDepth closing characters. With '['
// and ']' and no inner text, depth 2 gives "[[]]", a nesting of exactly nDepth containers.
std::string Nested(int nDepth, char chOpen, char chClose, const std::string& strInner = "") {
  return std::string(static_cast<size_t>(nDepth), chOpen) + strInner +
         std::string(static_cast<size_t>(nDepth), chClose);
}

// Nests nDepth objects, each holding the next under key "k", with 1 at the bottom. Depth 2 gives
// {"k":{"k":1}}: nDepth containers around one scalar.
std::string NestedObjects(int nDepth) {
  std::string str;
  for (int i = 0; i < nDepth; ++i) str += "{\"k\":";
  str += "1";
  str += std::string(static_cast<size_t>(nDepth), '}');
  return str;
}

WideText Utf8(const std::string& str) { return WideText::FromUtf8(str); }

// What the reader made of a text, as written back; "<empty>" when it refused the text.
std::wstring RoundTrip(const std::string& strJson) {
  // An empty handle tests false, which is how a refused text shows up as "<empty>".
  const ElementPtr p = ParseElementUtf8(strJson.data(), strJson.size());
  return p ? ElementToText(p).str() : L"<empty>";
}

TEST(ElementTextTest, ValidityFollowsRapidJsonDefaultParse) {
  struct Case {
    const char* szName;
    std::string strJson;
    bool blnValid;
  };
  // Every row is checked three ways below, starting with RapidJSON's own verdict, so a wrong row
  // fails on its own before the reader is judged against it. The depth-512 rows are the deepest
  // nesting the reader accepts; the next test shows that 513 levels are refused.
  const std::vector<Case> cases = {
      {"object", "{\"a\":1}", true},
      {"scalar root number", "5", true},
      {"scalar root string", "\"s\"", true},
      {"root true", "true", true},
      {"root null", "null", true},
      {"surrounding blanks", " \t\r\n[1] \n", true},
      {"empty", "", false},
      {"blanks only", " \t\r\n", false},
      {"form feed is not blank", "\f[]", false},
      {"leading zero", "01", false},
      {"leading zero in array", "[00]", false},
      {"minus zero", "-0", true},
      {"zero fraction", "0.5", true},
      {"fraction needs digit", "1.", false},
      {"no integer part", ".5", false},
      {"exponent needs digit", "1e", false},
      {"signed exponent", "1E+5", true},
      {"plus sign", "+1", false},
      {"lone minus", "-", false},
      {"number too big", "1e400", false},
      {"long integer becomes real", "123456789012345678901234567890", true},
      {"NaN", "NaN", false},
      {"Infinity", "[Infinity]", false},
      {"paired surrogates", "[\"\\ud83d\\ude00\"]", true},
      {"lone high surrogate", "[\"\\ud800\"]", false},
      {"high surrogate then letter", "[\"\\ud800\\u0041\"]", false},
      {"high surrogate then text", "[\"\\ud800x\"]", false},
      {"lone low surrogate", "[\"\\udc00\"]", true},  // RapidJSON passes it through
      {"short unicode escape", "[\"\\u12\"]", false},
      {"unknown escape", "[\"\\x\"]", false},
      {"escaped slash", "[\"\\/\"]", true},
      {"raw control character", std::string("[\"a\x01") + "b\"]", false},
      {"raw tab in string", "[\"a\tb\"]", false},
      {"raw line feed in string", "[\"a\nb\"]", false},
      {"DEL is allowed", "[\"\x7f\"]", true},
      {"invalid UTF-8 bytes are not checked", "[\"\xff\xfe\"]", true},
      {"trailing garbage", "{} x", false},
      {"two roots", "{}{}", false},
      {"block comment", "/*c*/{}", false},
      {"line comment", "{}//c", false},
      {"trailing comma in array", "[1,]", false},
      {"trailing comma in object", "{\"a\":1,}", false},
      {"missing colon", "{\"a\" 1}", false},
      {"single quotes", "['a']", false},
      {"unquoted key", "{a:1}", false},
      {"bare word", "nul", false},
      {"unclosed array", "[1", false},
      {"unclosed string", "\"abc", false},
      {"depth 512 arrays", Nested(512, '[', ']'), true},
      {"depth 512 objects", NestedObjects(512), true},
      {"depth 511 arrays around an object", Nested(511, '[', ']', "{}"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    rapidjson::Document doc;
    // Parse with c_str reads up to the first zero byte. No row holds one, so RapidJSON sees the
    // same bytes as the reader.
    doc.Parse(c.strJson.c_str());
    // ASSERT stops the loop at a row that disagrees with RapidJSON, since the checks after it
    // would compare against a wrong expectation.
    ASSERT_EQ(c.blnValid, !doc.HasParseError()) << "table disagrees with RapidJSON";
    // The UTF-8 byte entry point and the wide-text entry point must reach the same verdict on
    // every row.
    EXPECT_EQ(c.blnValid, !IsEmpty(ParseElementUtf8(c.strJson.data(), c.strJson.size())));
    EXPECT_EQ(c.blnValid, !IsEmpty(ParseElementText(Utf8(c.strJson))));
  }
}

TEST(ElementTextTest, NestingBeyondTheBoundGivesAnEmptyHandle) {
  struct Case {
    const char* szName;
    std::string strJson;
  };
  // Each row goes past depth 512 by at least one level. "512 arrays around an object" reaches 513
  // because the object counts as a level. The 100000-level rows, one of which never closes, check
  // that depth is refused without building a deep structure.
  const Case cases[] = {
      {"513 arrays", Nested(513, '[', ']')},
      {"513 objects", NestedObjects(513)},
      {"512 arrays around an object", Nested(512, '[', ']', "{}")},
      {"100000 arrays", Nested(100000, '[', ']')},
      {"100000 objects", NestedObjects(100000)},
      {"100000 unclosed arrays", std::string(100000, '[')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_TRUE(IsEmpty(ParseElementUtf8(c.strJson.data(), c.strJson.size())));
  }
  // The wide reader accepts exactly the bound and writes all 512 levels back unchanged.
  const ElementPtr p = ParseElementText(Utf8(Nested(512, '[', ']')));
  ASSERT_FALSE(IsEmpty(p));
  EXPECT_EQ(Utf8(Nested(512, '[', ']')).str(), ElementToText(p).str());
}

// "[e,e,...]" with nCount elements: nCount + 1 values when e is a scalar or an empty container.
std::string FlatArray(size_t nCount, const std::string& strElement) {
  std::string str = "[";
  for (size_t i = 0; i < nCount; ++i) {
    // A comma goes before every element except the first, so nCount 0 gives "[]".
    if (i) str += ',';
    str += strElement;
  }
  return str + "]";
}

// An object of nArrays arrays (members "a000", "a001", ...: key order is text order), each of nInts integers, and one
// more array holding nLast integers: 1 + (nArrays + 1) + nArrays * nInts + nLast values.
std::string NestedValues(size_t nArrays, size_t nInts, size_t nLast) {
  std::string str = "{";
  for (size_t i = 0; i <= nArrays; ++i) {
    if (i) str += ',';
    char szKey[16];
    // %03zu pads the key to three digits, so "a000" to "a254" sort in text order. The round-trip
    // check in the value-bound test relies on this, because the writer sorts keys.
    std::snprintf(szKey, sizeof(szKey), "\"a%03zu\":", i);
    // Only the last array (i == nArrays) takes nLast integers, so changing nLast alone moves the
    // total across the bound one value at a time.
    str += szKey + FlatArray(i < nArrays ? nInts : nLast, "7");
  }
  return str + "}";
}

TEST(ElementTextTest, ValueBoundRefusesALargerTextAndSaysWhy) {
  // The static_assert ties the table rows below to this bound at compile time.
  static_assert(kMaxElementValues == 65536, "the table counts to this bound");
  struct Case {
    const char* szName;
    std::string strJson;
    ElementTextStatus eStatus;
  };
  const ElementTextStatus kOk = ElementTextStatus::kParsed;
  const ElementTextStatus kOver = ElementTextStatus::kTooManyValues;
  // 254 arrays of 256 integers and one of 255: 1 + 255 + 65,024 + 255 = 65,535 values.
  const Case cases[] = {
      {"flat integers, bound - 1", FlatArray(65534, "1"), kOk},
      {"flat integers, at the bound", FlatArray(65535, "1"), kOk},
      {"flat integers, bound + 1", FlatArray(65536, "1"), kOver},
      {"flat empty objects, at the bound", FlatArray(65535, "{}"), kOk},
      {"flat empty objects, bound + 1", FlatArray(65536, "{}"), kOver},
      {"flat nulls, bound + 1", FlatArray(65536, "null"), kOver},
      {"flat strings, bound + 1", FlatArray(65536, "\"s\""), kOver},
      {"nested, bound - 1", NestedValues(254, 256, 255), kOk},
      {"nested, at the bound", NestedValues(254, 256, 256), kOk},
      {"nested, bound + 1", NestedValues(254, 256, 257), kOver},
      {"nested empty arrays, bound + 1", "[" + FlatArray(65535, "[]") + "]", kOver},
      // The parse stops at the bound: what follows it is never read.
      {"1 MiB of empty objects, cut", FlatArray(349525, "{}").substr(0, 1 << 20), kOver},
      {"over the bound, then broken", FlatArray(65536, "1") + "x", kOver},
      {"broken before the bound", "[1,2,x" + FlatArray(65536, "1"), ElementTextStatus::kInvalid},
      {"too deep", Nested(513, '[', ']'), ElementTextStatus::kTooDeep},
      {"number too big", "[1e400]", ElementTextStatus::kInvalid},
  };
  // Values count as one for the outer array plus one per element. FlatArray(65535, "1") holds
  // 65536 values and is accepted; 65536 elements make 65537 and are refused. NestedValues(254,
  // 256, 256) gives 1 + 255 + 65024 + 256 = 65536. The nested empty arrays row gives 2 + 65535 =
  // 65537. Nulls, strings and empty objects each count as one value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // The two status variables start at different values. A reader that left its status unwritten
    // would therefore fail some row on one path or the other.
    ElementTextStatus eUtf8 = ElementTextStatus::kInvalid;
    const ElementPtr pUtf8 = ParseElementUtf8(c.strJson.data(), c.strJson.size(), &eUtf8);
    EXPECT_EQ(c.eStatus, eUtf8);
    // A handle comes back exactly when the status is kParsed. Every refusal, whatever its cause,
    // gives an empty handle.
    EXPECT_EQ(c.eStatus == kOk, !IsEmpty(pUtf8));
    ElementTextStatus eWide = ElementTextStatus::kParsed;
    const ElementPtr pWide = ParseElementText(Utf8(c.strJson), &eWide);
    EXPECT_EQ(c.eStatus, eWide);
    EXPECT_EQ(c.eStatus == kOk, !IsEmpty(pWide));
    // A tree at the bound is whole: it writes back the text it was read from.
    if (pUtf8) {
      // NestedValues keys are already sorted and the texts carry no blanks, so the written text
      // must equal the input byte for byte.
      EXPECT_EQ(Utf8(c.strJson).str(), ElementToText(pUtf8).str());
    }
  }
  // The reader's scratch stacks hold nothing of a refused text: the next parse is clean.
  EXPECT_EQ(L"[1,2]", RoundTrip("[1,2]"));
  // The message for kTooManyValues names the bound itself.
  EXPECT_STREQ("more than 65536 values", DescribeElementTextStatus(kOver));
}

// Runs work on a thread with a 1 MB stack: ten thousand levels of recursion would not fit.
void RunOnSmallStack(void (*pWork)()) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  // The stack is set to 1 << 20 bytes, so work that recursed once per level of a 100000-level
  // input would not fit in it.
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 1 << 20));
  pthread_t hThread;
  // The lambda captures nothing, so it converts to the plain function pointer pthread_create
  // expects. pWork travels through the void* argument.
  const int nCreated = pthread_create(
      &hThread, &attr,
      [](void* p) -> void* {
        reinterpret_cast<void (*)()>(p)();
        return nullptr;
      },
      reinterpret_cast<void*>(pWork));
  // POSIX allows the attributes to be destroyed once the thread has been created. Destroying them
  // before the result check means a failed create does not leak them.
  pthread_attr_destroy(&attr);
  ASSERT_EQ(0, nCreated);
  // Joining waits for the work to finish, so its expectations are recorded before the test ends.
  ASSERT_EQ(0, pthread_join(hThread, nullptr));
}

TEST(ElementTextTest, DeepTextNeedsNoDeepStack) {
  RunOnSmallStack([] {
    const std::string strTooDeep(100000, '[');
    EXPECT_TRUE(IsEmpty(ParseElementUtf8(strTooDeep.data(), strTooDeep.size())));
    // The 100000-level object chain must also be refused on the small stack, like the unclosed
    // brackets above.
    const std::string strTooDeepObjects = NestedObjects(100000);
    EXPECT_TRUE(IsEmpty(ParseElementUtf8(strTooDeepObjects.data(), strTooDeepObjects.size())));
    // A deep tree built by code is written, copied and freed without recursion as well.
    ElementPtr pRoot = ElementValue::Create(ElementKind::Array);
    // Each level holds the next as its only element, and pInnermost walks down as the chain grows.
    ElementPtr pInnermost = pRoot;
    for (int i = 0; i < 100000; ++i) {
      ElementPtr pNext = ElementValue::Create(ElementKind::Array);
      pInnermost->Append(pNext);
      pInnermost = pNext;
    }
    // Drops the test's handle on the deepest array, leaving pRoot as the only way into the chain.
    pInnermost.reset();
    // The chain has 100001 arrays (the root plus 100000), each written as "[" and "]": 2 × 100001
    // = 200002 characters. The clone must write the same length.
    EXPECT_EQ(200002u, ElementToText(pRoot).size());
    EXPECT_EQ(200002u, ElementToText(pRoot->Clone()).size());
  });
}

TEST(ElementTextTest, NumbersFollowTheIntegerLadder) {
  struct Case {
    const char* szJson;
    ElementKind eKind;
    int64_t nInt64;
    std::wstring strText;
  };
  const Case cases[] = {
      {"0", ElementKind::Integer, 0, L"0"},
      {"-0", ElementKind::Integer, 0, L"0"},
      {"2147483647", ElementKind::Integer, 2147483647, L"2147483647"},
      {"2147483648", ElementKind::Integer, 2147483648ll, L"-2147483648"},
      {"-2147483648", ElementKind::Integer, -2147483648ll, L"-2147483648"},
      {"-2147483649", ElementKind::Integer, -2147483649ll, L"2147483647"},
      {"4294967295", ElementKind::Integer, 4294967295ll, L"-1"},
      {"4294967296", ElementKind::Integer, 4294967296ll, L"0"},
      {"9223372036854775807", ElementKind::Integer, INT64_MAX, L"-1"},
      {"-9223372036854775808", ElementKind::Integer, INT64_MIN, L"0"},
      {"9223372036854775808", ElementKind::Integer, INT64_MIN, L"0"},
      {"18446744073709551615", ElementKind::Integer, -1, L"-1"},
      {"18446744073709551616", ElementKind::Real, INT64_MAX,
       L"18446744073709551616.000000000000000"},
      {"2.0", ElementKind::Real, 2, L"2.000000000000000"},
      {"1.5", ElementKind::Real, 1, L"1.500000000000000"},
      {"1e2", ElementKind::Real, 100, L"100.000000000000000"},
      {"-0.0", ElementKind::Real, 0, L"-0.000000000000000"},
      {"1e-20", ElementKind::Real, 0, L"0.000000000000000"},
  };
  // Integers keep 64 bits but are written from their low 32 bits, read as signed: 4294967295
  // writes "-1" and -2147483649 writes "2147483647". Up to 18446744073709551615 a number stays
  // Integer and wraps as unsigned, so 9223372036854775808 reads as INT64_MIN. One more and it
  // becomes Real, whose int64 value saturates at INT64_MAX. Any fraction or exponent makes a Real,
  // written with 15 decimals.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szJson);
    // As a root, as an array element and as a member: the same value every time.
    const ElementPtr pRoot = ParseElementText(WideText(c.szJson));
    const ElementPtr pArray =
        ParseElementText(WideText((std::string("[") + c.szJson + "]").c_str()));
    const ElementPtr pObject =
        ParseElementText(WideText((std::string("{\"n\":") + c.szJson + "}").c_str()));
    ASSERT_FALSE(IsEmpty(pRoot));
    ASSERT_FALSE(IsEmpty(pArray));
    ASSERT_FALSE(IsEmpty(pObject));
    // GetAt(0) and GetMember(L"n") pick the number out of its wrapper, so all three positions are
    // checked alike.
    for (const ElementPtr& p : {pRoot, pArray->GetAt(0), pObject->GetMember(L"n")}) {
      EXPECT_EQ(c.eKind, p->GetKind());
      // The flags word of a parsed number is its kind alone, with no read-only bit.
      EXPECT_EQ(static_cast<uint32_t>(c.eKind), p->GetFlags());
      EXPECT_EQ(c.nInt64, p->AsInt64());
      EXPECT_EQ(c.strText, ElementToText(p).str());
    }
  }
}

TEST(ElementTextTest, WritesTheExactText) {
  struct Case {
    const char* szName;
    std::string strJson;
    std::string strWritten;  // UTF-8 of the expected text
  };
  // Duplicate keys settle as successive puts would: a read-only member keeps its value against any
  // later duplicate, and otherwise the later member wins, read-only or not. A null member is
  // written as an empty string, while a null element or root is written as []. A leading "*" marks
  // a member read-only and is written back; a lone "*" or a star elsewhere stays as text.
  const Case cases[] = {
      {"members in key order", "{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
      {"upper case first", "{\"a\":1,\"B\":2,\"ab\":3}", "{\"B\":2,\"a\":1,\"ab\":3}"},
      {"blanks removed", " { \"a\" : [ 1 , 2 ] } ", "{\"a\":[1,2]}"},
      {"null member becomes empty string", "{\"n\":null}", "{\"n\":\"\"}"},
      {"null element stays null", "[null,1]", "[[],1]"},
      {"root null", "null", "[]"},
      {"empty object", "{}", "{}"},
      {"empty array", "[]", "[]"},
      {"booleans", "[true,false]", "[true,false]"},
      {"read-only member", "{\"*a\":1,\"b\":2}", "{\"*a\":1,\"b\":2}"},
      {"read-only first wins", "{\"*a\":1,\"a\":2}", "{\"*a\":1}"},
      {"later plain member replaces", "{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"later read-only member replaces a plain one", "{\"a\":1,\"*a\":2}", "{\"*a\":2}"},
      {"two read-only members", "{\"*a\":1,\"*a\":2}", "{\"*a\":1}"},
      {"read-only object", "{\"*o\":{\"x\":1}}", "{\"*o\":{\"x\":1}}"},
      {"read-only null member", "{\"*n\":null}", "{\"*n\":\"\"}"},
      {"star only key", "{\"*\":1}", "{\"*\":1}"},
      {"star inside key", "{\"a*\":1}", "{\"a*\":1}"},
      {"star in array string", "[\"*x\"]", "[\"*x\"]"},
      {"control character escaped", "[\"\\u0001\"]", "[\"\\u0001\"]"},
      {"slash not escaped", "[\"a\\/b/c\"]", "[\"a/b/c\"]"},
      {"named escapes", "[\"\\t\\n\\r\\\"\\\\\"]", "[\"\\t\\n\\r\\\"\\\\\"]"},
      {"backspace and form feed as \\u", "[\"\\b\\f\"]", "[\"\\u0008\\u000c\"]"},
      {"escape cut at \\u0000", "[\"ab\\u0000cd\"]", "[\"ab\"]"},
      {"key cut at \\u0000", "{\"k\\u0000x\":1}", "{\"k\":1}"},
      {"non-ASCII unchanged", "[\"\xc3\xa9\xe4\xb8\xad\"]", "[\"\xc3\xa9\xe4\xb8\xad\"]"},
      {"surrogate pair combined", "[\"\\ud83d\\ude00\"]", "[\"\xf0\x9f\x98\x80\"]"},
      {"escaped non-ASCII written raw", "[\"\\u00e9\"]", "[\"\xc3\xa9\"]"},
      {"DEL unchanged", "[\"\x7f\"]", "[\"\x7f\"]"},
      {"escaped key", "{\"a\\\"b\":1}", "{\"a\\\"b\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(Utf8(c.strWritten).str(), RoundTrip(c.strJson));
  }
}

TEST(ElementTextTest, ReadOnlyMarksSurviveParsing) {
  // The stars mark "o" and "s" read-only. The stored key has no star, as the last check shows.
  const ElementPtr p = ParseElementText(WideText("{\"*o\":{\"x\":1},\"*s\":\"v\",\"a\":[1]}"));
  ASSERT_FALSE(IsEmpty(p));
  const ElementPtr pObject = p->GetMember(L"o");
  ASSERT_TRUE(IsObject(pObject));
  // Read-only applies to the member itself, not to its children: "x" inside stays writable while
  // the object refuses new members.
  EXPECT_TRUE(pObject->IsReadOnly());
  EXPECT_FALSE(pObject->GetMember(L"x")->IsReadOnly());
  EXPECT_TRUE(IsEmpty(pObject->PutInt32(L"y", 1, false)));
  // 8196 is String (4) plus the read-only bit (8192), the same word the value tests build as
  // String | ReadOnly.
  EXPECT_EQ(8196u, p->GetMember(L"s")->GetFlags());
  // PutText over a read-only member is refused and returns an empty handle.
  EXPECT_TRUE(IsEmpty(p->PutText(L"s", L"other", false)));
  EXPECT_FALSE(p->GetMember(L"a")->IsReadOnly());
  // The key is stored without its star, so looking it up with the star finds nothing.
  EXPECT_FALSE(p->ContainsMember(L"*o"));
}

TEST(ElementTextTest, DuplicateKeysSettleAsSuccessivePutsWould) {
  // Forty members, many repeated, some read-only, in an order that needs real sorting: the
  // reader must keep exactly what Put, one member after another, keeps.
  std::string strJson = "{";
  ElementPtr pExpected = ElementValue::Create(ElementKind::Object);
  for (int i = 0; i < 40; ++i) {
    // 7 and 13 share no factor, so (i * 7) % 13 visits every key 0 to 12 within the first 13
    // members and then repeats: 40 members over 13 keys, out of order. i % 5 == 3 marks members 3,
    // 8, 13 and so on read-only.
    const int nKey = (i * 7) % 13;
    const bool blnReadOnly = i % 5 == 3;
    const std::string strKey = "k" + std::to_string(nKey);
    if (i) strJson += ",";
    strJson += "\"" + std::string(blnReadOnly ? "*" : "") + strKey + "\":" + std::to_string(i);
    // Builds the expected object through the same sequence of PutInt32 calls, whose refusal over a
    // read-only member is the rule the reader must match.
    pExpected->PutInt32(WideText(strKey.c_str()), i, blnReadOnly);
  }
  strJson += "}";
  const ElementPtr p = ParseElementUtf8(strJson.data(), strJson.size());
  ASSERT_FALSE(IsEmpty(p));
  // The reader keeps one member per distinct key.
  EXPECT_EQ(13, p->GetMemberCount());
  EXPECT_EQ(ElementToText(pExpected).str(), ElementToText(p).str());
}

TEST(ElementTextTest, InputIsCutAtTheFirstZero) {
  std::wstring strText = L"[1]";
  strText += L'\0';
  strText += L"garbage";
  // The wide text holds a zero and then garbage. Reading stops at the zero, so only [1] is parsed
  // and the rest is never checked.
  EXPECT_EQ(L"[1]", ElementToText(ParseElementText(WideText(strText))).str());
  const char bytes[] = {'[', '2', ']', '\0', 'x'};
  // The same rule holds for bytes: sizeof counts all five, yet parsing ends at the zero.
  EXPECT_EQ(L"[2]", ElementToText(ParseElementUtf8(bytes, sizeof(bytes))).str());
  // A null pointer with zero length gives an empty handle, and writing an empty handle gives empty
  // text.
  EXPECT_TRUE(IsEmpty(ParseElementUtf8(nullptr, 0)));
  EXPECT_EQ(L"", ElementToText(ElementPtr()).str());
}

TEST(ElementTextTest, EscapesByTheTable) {
  struct Case {
    std::wstring strIn;
    std::wstring strOut;
  };
  const Case cases[] = {
      {L"plain", L"plain"},
      {L"\t\n\r", L"\\t\\n\\r"},
      {L"\"q\"", L"\\\"q\\\""},
      {L"a\\b", L"a\\\\b"},
      {std::wstring(1, L'\x01'), L"\\u0001"},
      {std::wstring(1, L'\x1f'), L"\\u001f"},
      {std::wstring(1, L'\x0b'), L"\\u000b"},
      {L"/", L"/"},
      {std::wstring(1, L'\x7f'), std::wstring(1, L'\x7f')},
      {L"\u00e9\u4e2d\U0001F600", L"\u00e9\u4e2d\U0001F600"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    // The trace prints the input as UTF-8 so that a failing row is readable.
    SCOPED_TRACE(testing::PrintToString(WideText(c.strIn).ToUtf8String()));
    EXPECT_EQ(c.strOut, EscapeElementText(WideText(c.strIn)).str());
  }
}

TEST(ElementTextTest, WritesAddressTimeAndBuiltTrees) {
  ElementPtr p = ElementValue::Create(ElementKind::Object);
  // The address is wider than 32 bits, and only its low 32 bits appear in the text, as
  // "0xabcdef12".
  p->PutAddress(L"addr", 0x1ABCDEF12ull, false);
  ElementPtr pTime = ElementValue::Create(ElementKind::Time);
  // Time 0 is written as "1970-01-01 00:00:00".
  pTime->AssignTime(0);
  p->Put(L"time", pTime);
  // A Null put by code is written as [], unlike a null member read from text, which came back as
  // "".
  p->Put(L"null", ElementValue::Create(ElementKind::Null));
  p->PutReal(L"r", -1.25, true);
  p->PutText(L"k\"ey", L"v\x02", false);
  // Members come out sorted by bare key, so "*r" sorts as "r", between "null" and "time". Its star
  // comes from the read-only flag passed to PutReal. The quote in the key and the \x02 in the
  // value are escaped.
  EXPECT_EQ(
      L"{\"addr\":\"0xabcdef12\",\"k\\\"ey\":\"v\\u0002\",\"null\":[],\"*r\":-1.250000000000000,"
      L"\"time\":\"1970-01-01 00:00:00\"}",
      ElementToText(p).str());
}

TEST(ElementTextTest, TelemetryMessageRoundTrip) {
  const std::string strMessage =
      "{\"MsgType\":3,\"MsgApp\":\"47\",\"MsgData\":{\"CmdName\":\"LINE\",\"CmdState\":0,"
      "\"Cpu\":12.5,\"Ram\":61,\"Disk\":\"C:\\\\ 71%\",\"Doc\":\"Drawing1.dwg\"}}";
  const ElementPtr p = ParseElementText(Utf8(strMessage));
  ASSERT_FALSE(IsEmpty(p));
  int32_t nType = 0;
  WideText strApp, strCommand;
  EXPECT_TRUE(GetMemberInt(p, "MsgType", nType));
  EXPECT_TRUE(GetMemberString(p, "MsgApp", strApp));
  // GetMemberString takes a slash-separated path, reaching CmdName inside MsgData.
  EXPECT_TRUE(GetMemberString(p, "MsgData/CmdName", strCommand));
  EXPECT_EQ(3, nType);
  EXPECT_EQ(L"47", strApp.str());
  EXPECT_EQ(L"LINE", strCommand.str());
  const std::wstring strWritten = ElementToText(p).str();
  // The output differs from the input only in key order and in Cpu, written with 15 decimals. Ram
  // stays the integer 61.
  EXPECT_EQ(
      L"{\"MsgApp\":\"47\",\"MsgData\":{\"CmdName\":\"LINE\",\"CmdState\":0,"
      L"\"Cpu\":12.500000000000000,\"Disk\":\"C:\\\\ 71%\",\"Doc\":\"Drawing1.dwg\","
      L"\"Ram\":61},\"MsgType\":3}",
      strWritten);
  // Written text reads back to the same text.
  EXPECT_EQ(strWritten, ElementToText(ParseElementText(WideText(strWritten))).str());
}

}  // namespace
