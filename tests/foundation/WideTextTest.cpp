// The wide text type: conversions at the edges, the small string operations, SplitText.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/WideText.h"

namespace {

// SplitText appends each non-empty stretch between separators to the list. Stretches left empty by
// doubled, leading or trailing separators are skipped, so "2025;;x;" gives {"2025", "x"}. Pieces
// keep their spaces.
TEST(WideTextTest, SplitTextDropsEmptyPieces) {
  struct Case {
    const char* szName;
    const wchar_t* szText;
    TextList vecExpected;
  };
  const Case cases[] = {
      {"control text", L"74;2025;{\"a\":1}", {L"74", L"2025", L"{\"a\":1}"}},
      {"empty stretches", L"2025;;x;", {L"2025", L"x"}},
      {"only separators", L";;;", {}},
      {"no separator", L"abc", {L"abc"}},
      {"empty text", L"", {}},
      {"leading separator", L";a", {L"a"}},
      {"pieces are not trimmed", L" a ; b ", {L" a ", L" b "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // A fresh list for each row, so every expectation holds whether or not SplitText clears the
    // list first.
    TextList vecOut;
    SplitText(WideText(c.szText), L';', vecOut);
    EXPECT_EQ(c.vecExpected, vecOut);
  }
}

// Covers each UTF-8 length, the code points on both sides of the surrogate gap and the last code
// point. The embedded-zero row shows the length comes from the text, not from a terminator.
TEST(WideTextTest, ToUtf8EncodesEveryScalarValue) {
  struct Case {
    const char* szName;
    std::wstring strText;
    std::string strBytes;
  };
  const Case cases[] = {
      {"ascii", L"Aa", "Aa"},
      {"two bytes", L"\u00e9", "\xc3\xa9"},
      {"three bytes", L"\u4e2d", "\xe4\xb8\xad"},
      {"last before surrogates", std::wstring(1, 0xD7FF), "\xed\x9f\xbf"},
      {"first after surrogates", std::wstring(1, 0xE000), "\xee\x80\x80"},
      {"four bytes", std::wstring(1, 0x1F600), "\xf0\x9f\x98\x80"},
      {"last code point", std::wstring(1, 0x10FFFF), "\xf4\x8f\xbf\xbf"},
      {"embedded zero kept", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    WideText str(c.strText);
    const char* p = str.ToUtf8();
    // Compares size() + 1 bytes, which also checks the terminating zero after the encoded bytes.
    EXPECT_EQ(0, std::memcmp(c.strBytes.data(), p, c.strBytes.size() + 1));
    EXPECT_EQ(c.strBytes, str.ToUtf8String());
  }
}

// Surrogates, values above U+10FFFF, and -1 cast to wchar_t have no UTF-8 form. For these ToUtf8
// throws std::range_error, while ToUtf8String substitutes U+FFFD.
TEST(WideTextTest, ToUtf8RaisesRangeErrorWithoutUtf8Form) {
  struct Case {
    const char* szName;
    wchar_t ch;
  };
  const Case cases[] = {
      {"high surrogate", static_cast<wchar_t>(0xD800)},
      {"low surrogate", static_cast<wchar_t>(0xDFFF)},
      {"beyond U+10FFFF", static_cast<wchar_t>(0x110000)},
      {"negative", static_cast<wchar_t>(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // The bad character follows "ok", so the substitution is seen to keep the good prefix.
    WideText str(std::wstring(L"ok") + c.ch);
    EXPECT_THROW(str.ToUtf8(), std::range_error);
    // The non-throwing edge form substitutes U+FFFD instead.
    EXPECT_EQ("ok\xef\xbf\xbd", str.ToUtf8String());
  }
}

// ToLocal8Bit yields a C string that ends at the first embedded zero: "ab\0cd" reads as "ab", and
// a leading zero gives "". ToStdString is expected to give the same prefix.
TEST(WideTextTest, ToLocal8BitStopsAtFirstZero) {
  struct Case {
    const char* szName;
    std::wstring strText;
    const char* szExpected;
  };
  const Case cases[] = {
      {"embedded zero", std::wstring(L"ab\0cd", 5), "ab"},
      {"leading zero", std::wstring(L"\0cd", 3), ""},
      {"empty", L"", ""},
      {"chinese in utf-8", L"\u65e5\u5fd7", "\xe6\x97\xa5\xe5\xbf\x97"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    WideText str(c.strText);
    const char* p = str.ToLocal8Bit();
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ(c.szExpected, p);
    EXPECT_EQ(std::string(c.szExpected), str.ToStdString());
  }
}

// Each ToLocal8Bit or ToUtf8 call reflects the text at that moment. After the text is rewritten
// through str(), a new call yields the new text, and a copy converts its own text.
TEST(WideTextTest, ConversionResultFollowsTheText) {
  WideText str(L"first");
  EXPECT_STREQ("first", str.ToLocal8Bit());
  str.str() = L"second, longer";
  EXPECT_STREQ("second, longer", str.ToLocal8Bit());
  EXPECT_STREQ("second, longer", str.ToUtf8());
  WideText copy(str);
  EXPECT_STREQ("second, longer", copy.ToLocal8Bit());
}

TEST(WideTextTest, ConstructionFromNullAndLocal8Bit) {
  const wchar_t* szNullWide = nullptr;
  const char* szNullNarrow = nullptr;
  // A null pointer of either width builds empty text rather than failing.
  EXPECT_TRUE(WideText(szNullWide).empty());
  EXPECT_TRUE(WideText(szNullNarrow).empty());
  EXPECT_EQ(WideText(L"\u4e2dx"), WideText("\xe4\xb8\xadx"));
  // FromUtf8 replaces the invalid byte with U+FFFD and keeps the bytes around it.
  EXPECT_EQ(WideText(L"a\ufffdb"), WideText::FromUtf8(std::string("a\xff"
                                                                  "b")));
  // The explicit length 3 keeps the embedded zero at which a plain C string would end.
  EXPECT_EQ(std::wstring(L"a\0b", 3), WideText::FromLocal8Bit("a\0b", 3).str());

  WideText str(L"log ");
  AppendLocal8Bit(str, "\xe6\x97\xa5");
  // Appending a null narrow pointer leaves the text unchanged.
  AppendLocal8Bit(str, szNullNarrow);
  EXPECT_EQ(WideText(L"log \u65e5"), str);

  EXPECT_TRUE(EqualsLocal8Bit(WideText(L"\u65e5"), "\xe6\x97\xa5"));
  // Narrow comparison is case-sensitive: "Abc" does not equal "abc".
  EXPECT_FALSE(EqualsLocal8Bit(WideText(L"Abc"), "abc"));
  // at() checks bounds; index 2 of a two-character text throws std::out_of_range.
  EXPECT_THROW(WideText(L"ab").at(2), std::out_of_range);
}

// Left, Mid and Right clamp their arguments. A negative count to Left gives empty text, and a
// negative start to Mid starts at 0. Counts past the end give the whole text, or empty text for
// Mid.
TEST(WideTextTest, LeftMidRight) {
  struct Case {
    const char* szName;
    WideText strActual;
    const wchar_t* szExpected;
  };
  const WideText str(L"abcdef");
  const Case cases[] = {
      {"left 2", str.Left(2), L"ab"},
      {"left negative", str.Left(-1), L""},
      {"left beyond", str.Left(99), L"abcdef"},
      {"mid 4", str.Mid(4), L"ef"},
      {"mid negative", str.Mid(-3), L"abcdef"},
      {"mid at end", str.Mid(6), L""},
      {"mid beyond", str.Mid(99), L""},
      {"right 2", str.Right(2), L"ef"},
      {"right beyond", str.Right(99), L"abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(std::wstring(c.szExpected), c.strActual.str());
  }
}

// FindFirstOf returns the index of the first character found in the set, or -1 when none matches,
// the set is empty or null, or the text is empty. In "a/b\\c" the '/' at index 1 comes first.
TEST(WideTextTest, FindFirstOf) {
  struct Case {
    const char* szName;
    const wchar_t* szText;
    const wchar_t* szSet;
    int nExpected;
  };
  const Case cases[] = {
      {"found", L"a/b\\c", L"\\/", 1}, {"not found", L"abc", L"xyz", -1},
      {"empty set", L"abc", L"", -1},  {"null set", L"abc", nullptr, -1},
      {"empty text", L"", L"a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.nExpected, WideText(c.szText).FindFirstOf(c.szSet));
  }
}

// Trim strips blanks, tabs, CR and LF from both ends, but vertical tab and form feed stay.
// TrimRightChar strips every trailing copy of its character, so "/a/b///" becomes "/a/b".
TEST(WideTextTest, TrimAndTrimRightChar) {
  struct Case {
    const char* szName;
    const wchar_t* szText;
    const wchar_t* szExpected;
  };
  const Case cases[] = {
      {"blanks and tabs only", L" \t \t ", L""},
      {"interior blanks stay", L"\t a b \r\n", L"a b"},
      {"nothing to trim", L"ab", L"ab"},
      {"empty", L"", L""},
      {"other white space stays", L"\va\f", L"\va\f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    WideText str(c.szText);
    str.Trim();
    EXPECT_EQ(std::wstring(c.szExpected), str.str());
  }
  WideText strPath(L"/a/b///");
  strPath.TrimRightChar(L'/');
  EXPECT_EQ(WideText(L"/a/b"), strPath);
}

// ReplaceAll returns the number of replacements and resumes searching after the inserted text. A
// replacement containing the pattern therefore cannot loop: "aa" with a→aa gives 2 and "aaaa". An
// empty pattern replaces nothing and returns 0.
TEST(WideTextTest, ReplaceAllCountsAndContinuesAfterInsert) {
  struct Case {
    const char* szName;
    const wchar_t* szText;
    const wchar_t* szFrom;
    const wchar_t* szTo;
    int nCount;
    const wchar_t* szExpected;
  };
  const Case cases[] = {
      {"path separators", L"C:\\a\\b\\c", L"\\", L"/", 3, L"C:/a/b/c"},
      {"doubling backslashes", L"a\\b", L"\\", L"\\\\", 1, L"a\\\\b"},
      {"replacement contains pattern", L"aa", L"a", L"aa", 2, L"aaaa"},
      {"longer pattern", L"abcabc", L"bc", L"", 2, L"aa"},
      {"empty pattern", L"abc", L"", L"x", 0, L"abc"},
      {"absent", L"abc", L"z", L"y", 0, L"abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    WideText str(c.szText);
    EXPECT_EQ(c.nCount, str.ReplaceAll(WideText(c.szFrom), WideText(c.szTo)));
    EXPECT_EQ(std::wstring(c.szExpected), str.str());
  }
  WideText str(L"a.b.c");
  str.ReplaceChar(L'.', L'/');
  EXPECT_EQ(WideText(L"a/b/c"), str);
}

// CompareNoCase folds case, including Greek sigma, before comparing. With a common prefix the
// shorter text is smaller; otherwise it orders by code point, so "b" sorts after "A".
TEST(WideTextTest, CompareNoCase) {
  struct Case {
    const char* szName;
    const wchar_t* szA;
    const wchar_t* szB;
    int nSign;
  };
  const Case cases[] = {
      {"equal ignoring case", L"LogsDB.db", L"logsdb.DB", 0},
      {"greek", L"\u03a3", L"\u03c3", 0},
      {"shorter is smaller", L"ab", L"ABC", -1},
      {"longer is larger", L"ABC", L"ab", 1},
      {"by code point", L"b", L"A", 1},
      {"both empty", L"", L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const int n = CompareNoCase(WideText(c.szA), WideText(c.szB));
    // Maps any positive result to 1, negative to -1 and zero to 0, since only the sign is checked.
    EXPECT_EQ(c.nSign, (n > 0) - (n < 0));
  }
}

}  // namespace
