// The wide formatter: the service's own formats, flags, widths, modifiers and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <string>

#include "foundation/WideText.h"

namespace {

// One table row: a label for failure traces, the already formatted WideText, and the wide string
// it must equal. Each FormatText call runs while the table is built, before any check.
struct Case {
  const char* szName;
  WideText strActual;
  const wchar_t* szExpected;
};

// Compares every row under a SCOPED_TRACE of its label, so a failure names the row. EXPECT_EQ does
// not stop, so all mismatching rows are reported in one run. Callers pass nCases as sizeof(cases)
// / sizeof(cases[0]).
void Check(const Case* pCases, size_t nCases) {
  for (size_t i = 0; i < nCases; ++i) {
    SCOPED_TRACE(pCases[i].szName);
    EXPECT_EQ(std::wstring(pCases[i].szExpected), pCases[i].strActual.str());
  }
}

TEST(FormatTextTest, ServiceFormatsAreExact) {
  // One above 2^32, so a %ld that keeps only the low 32 bits prints 1, as the first row expects.
  const int64_t nBig = 4294967297LL;  // 2^32 + 1
  const wchar_t szName[] = L"Name";
  const Case cases[] = {
      {"ld low 32 bits", FormatText(L"%ld", nBig), L"1"},
      {"ld negative 64-bit", FormatText(L"%ld", int64_t{-5}), L"-5"},
      {"ld int argument", FormatText(L"%ld", 7), L"7"},
      {"ld wraps to negative", FormatText(L"%ld", int64_t{0x80000000LL}), L"-2147483648"},
      {"15 decimals", FormatText(L"%.15lf", 0.5), L"0.500000000000000"},
      {"15 decimals negative", FormatText(L"%.15lf", -1234.25), L"-1234.250000000000000"},
      {"15 decimals rounding", FormatText(L"%.15lf", 0.1), L"0.100000000000000"},
      {"hex of 64-bit value", FormatText(L"0x%x", int64_t{0x123456789ALL}), L"0x3456789a"},
      {"hex of pointer-sized value", FormatText(L"0x%x", uint64_t{0xFFFFFFFFFFFFFFFFULL}),
       L"0xffffffff"},
      {"hex zero", FormatText(L"0x%x", int64_t{0}), L"0x0"},
      {"unicode escape 1", FormatText(L"\\u%04x", 1), L"\\u0001"},
      {"unicode escape 31", FormatText(L"\\u%04x", wchar_t{31}), L"\\u001f"},
      {"braces", FormatText(L"{%s}", szName), L"{Name}"},
      {"brackets", FormatText(L"[%s]", WideText(L"a,b")), L"[a,b]"},
      {"brackets empty", FormatText(L"[%s]", L""), L"[]"},
  };
  Check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(FormatTextTest, WidthsAndFlags) {
  // Flags, widths and precisions, with rows where this formatter departs from printf. The space
  // flag adds nothing, so % d of 42 is "42". Integers ignore precision, so %.3d of 5 is "5". A
  // negative * width left-justifies like '-'. A negative * precision counts as none, giving six
  // decimals. 1.005 is stored just below itself, so %.*f with 2 gives 1.00.
  const Case cases[] = {
      {"width 5", FormatText(L"%5d", 42), L"   42"},
      {"zero flag", FormatText(L"%05d", 42), L"00042"},
      {"zero flag negative", FormatText(L"%05d", -42), L"-0042"},
      {"left", FormatText(L"%-5d|", 42), L"42   |"},
      {"left beats zero", FormatText(L"%-05d|", 42), L"42   |"},
      {"plus", FormatText(L"%+d", 42), L"+42"},
      {"plus zero padded", FormatText(L"%+05d", 42), L"+0042"},
      {"plus negative", FormatText(L"%+d", -42), L"-42"},
      {"space accepted", FormatText(L"% d", 42), L"42"},
      {"star width", FormatText(L"%*d", 4, 7), L"   7"},
      {"negative star width left-justifies", FormatText(L"%*d|", -4, 7), L"7   |"},
      {"width narrower than value", FormatText(L"%2d", 12345), L"12345"},
      {"hash hex", FormatText(L"%#x", 255), L"0xff"},
      {"hash HEX", FormatText(L"%#X", 255), L"0XFF"},
      {"hash hex zero padded", FormatText(L"%#06x", 255), L"0x00ff"},
      {"hash octal", FormatText(L"%#o", 8), L"010"},
      {"octal", FormatText(L"%o", 8), L"10"},
      {"HEX", FormatText(L"%X", 0xBEEF), L"BEEF"},
      {"hash hex of zero has no prefix", FormatText(L"%#x", 0), L"0"},
      {"hash real shows point", FormatText(L"%#.0f", 3.0), L"3."},
      {"real width", FormatText(L"%8.2f", 3.14159), L"    3.14"},
      {"real zero padded", FormatText(L"%08.2f", -3.14159), L"-0003.14"},
      {"real plus", FormatText(L"%+.1f", 2.0), L"+2.0"},
      {"star precision", FormatText(L"%.*f", 2, 1.005), L"1.00"},
      {"negative star precision is none", FormatText(L"%.*f", -1, 1.5), L"1.500000"},
      {"dot alone is precision 0", FormatText(L"%.f", 2.5), L"2"},
      {"string width", FormatText(L"%6s|", L"ab"), L"    ab|"},
      {"string left", FormatText(L"%-6s|", L"ab"), L"ab    |"},
      {"precision ignored by integers", FormatText(L"%.3d", 5), L"5"},
  };
  Check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(FormatTextTest, ModifiersAndConversions) {
  // Its low 32 bits are all zero, so %d prints 0 while %lld prints the full 4294967296.
  const int64_t nTwo32 = int64_t{1} << 32;
  // Target of the %n row; the check after the table expects it still 0.
  int nLocal = 0;
  // Nulls typed narrow and wide, so each string overload sees a null of its own type; both print
  // "(null)".
  const char* szNullNarrow = nullptr;
  const wchar_t* szNullWide = nullptr;
  // %lld and %I64d print -1 as unsigned 64-bit, 18446744073709551615, while %u prints signed like
  // %d. %hd keeps 32 bits, so 70000 is unchanged. F and N are skipped. %hc and %hC print the
  // character's code, so L'A' gives 65. Arguments of the other arithmetic kind are converted: 3
  // under %.1f gives 3.0 and 3.9 under %d gives 3. Infinity is padded with spaces even with the
  // '0' flag.
  const Case cases[] = {
      {"d of 2^32", FormatText(L"%d", nTwo32), L"0"},
      {"lld of -1", FormatText(L"%lld", -1), L"18446744073709551615"},
      {"I64d of -1", FormatText(L"%I64d", int64_t{-1}), L"18446744073709551615"},
      {"lld of 2^32", FormatText(L"%lld", nTwo32), L"4294967296"},
      {"llx", FormatText(L"%llx", nTwo32 + 10), L"10000000a"},
      {"hd keeps 32 bits", FormatText(L"%hd", 70000), L"70000"},
      {"Ld", FormatText(L"%Ld", -3), L"-3"},
      {"wd", FormatText(L"%wd", -3), L"-3"},
      {"u like d", FormatText(L"%u", -1), L"-1"},
      {"u of 2^31", FormatText(L"%u", 2147483648U), L"-2147483648"},
      {"i", FormatText(L"%i", 12), L"12"},
      {"x of negative", FormatText(L"%x", -1), L"ffffffff"},
      {"F and N ignored", FormatText(L"%Fs/%Ns", L"a", L"b"), L"a/b"},
      {"e", FormatText(L"%e", 12345.678), L"1.234568e+04"},
      {"E", FormatText(L"%.2E", 0.000123), L"1.23E-04"},
      {"g", FormatText(L"%g", 0.0001), L"0.0001"},
      {"g large", FormatText(L"%g", 1e20), L"1e+20"},
      {"G", FormatText(L"%G", 1e-10), L"1E-10"},
      {"f of integer argument", FormatText(L"%.1f", 3), L"3.0"},
      {"d of real argument", FormatText(L"%d", 3.9), L"3"},
      {"nan", FormatText(L"%f", std::nan("")), L"nan"},
      {"inf", FormatText(L"%f", std::numeric_limits<double>::infinity()), L"inf"},
      {"minus inf", FormatText(L"%f", -std::numeric_limits<double>::infinity()), L"-inf"},
      {"inf padded with spaces", FormatText(L"%05f", std::numeric_limits<double>::infinity()),
       L"  inf"},
      {"INF", FormatText(L"%E", std::numeric_limits<double>::infinity()), L"INF"},
      {"c", FormatText(L"%c", L'\u4e2d'), L"\u4e2d"},
      {"C", FormatText(L"%C", L'A'), L"A"},
      {"lc", FormatText(L"%lc", L'z'), L"z"},
      {"lC", FormatText(L"%lC", L'z'), L"z"},
      {"hc is the code", FormatText(L"%hc", L'A'), L"65"},
      {"hC is the code", FormatText(L"%hC", L'\u4e2d'), L"20013"},
      {"ls", FormatText(L"%ls", L"wide"), L"wide"},
      {"lS", FormatText(L"%lS", L"wide"), L"wide"},
      {"S decodes utf-8", FormatText(L"%S", "\xe4\xb8\xad"), L"\u4e2d"},
      {"hs", FormatText(L"%hs", "narrow"), L"narrow"},
      {"hS", FormatText(L"%hS", std::string("narrow")), L"narrow"},
      {"s null wide", FormatText(L"%s", szNullWide), L"(null)"},
      {"S null narrow", FormatText(L"%S", szNullNarrow), L"(null)"},
      {"s nullptr", FormatText(L"%s", nullptr), L"(null)"},
      {"p null", FormatText(L"%p", static_cast<void*>(nullptr)), L"0x0"},
      {"percent", FormatText(L"100%%"), L"100%"},
      {"n writes nothing", FormatText(L"a%nb%d", &nLocal, 5), L"ab5"},
  };
  Check(cases, sizeof(cases) / sizeof(cases[0]));
  EXPECT_EQ(0, nLocal);  // %n must never store
}

TEST(FormatTextTest, PointerPrintsItsAddress) {
  int n = 0;
  // The address as an integer; the loop writes it in lowercase hex without leading zeros, the form
  // %p must produce after "0x".
  const uintptr_t nAddr = reinterpret_cast<uintptr_t>(&n);
  std::wstring strHex;
  // Prepends one digit per division by 16, so the most significant digit ends first: 0x1a0 yields
  // 0, then a, then 1, giving "1a0". v starts nonzero because it is the address of a local.
  for (uintptr_t v = nAddr; v != 0; v /= 16) strHex.insert(0, 1, L"0123456789abcdef"[v % 16]);
  EXPECT_EQ(L"0x" + strHex, FormatText(L"%p", &n).str());
}

TEST(FormatTextTest, BadInputWritesNothing) {
  // Bad input drops only the faulty part. A null format gives empty text. An unknown conversion is
  // skipped without using an argument. A conversion with no argument left, or with an argument of
  // the wrong kind, writes nothing. A trailing % or half-read conversion keeps only the text
  // before it. Huge widths, literal or through *, are clamped so the output is 4096 characters
  // long.
  const Case cases[] = {
      {"null format", FormatText(nullptr, 1), L""},
      {"unknown conversion consumes no argument", FormatText(L"%k%d", 5), L"5"},
      {"missing argument", FormatText(L"a%db%s", 1), L"a1b"},
      {"no arguments at all", FormatText(L"%d%s%f"), L""},
      {"trailing percent", FormatText(L"abc%"), L"abc"},
      {"format ends inside a conversion", FormatText(L"abc%-08.3l"), L"abc"},
      {"string for a number", FormatText(L"[%d]", L"x"), L"[]"},
      {"number for a string", FormatText(L"[%s]", 42), L"[]"},
      {"huge width is clamped", WideText(std::to_wstring(FormatText(L"%999999999999d", 1).size())),
       L"4096"},
      {"huge star width is clamped",
       WideText(std::to_wstring(FormatText(L"%*d", 1 << 30, 1).size())), L"4096"},
  };
  Check(cases, sizeof(cases) / sizeof(cases[0]));
}

// The service runs inside a Qt application, which adopts the user's locale; numbers must
// still use '.' and no grouping. A global C++ locale with ',' as decimal point and '.'
// grouping stands in for such a user locale.
struct CommaPunct : std::numpunct<wchar_t> {
  // ',' as decimal point, so a formatter that read the global locale would print 1234567,5.
  wchar_t do_decimal_point() const override { return L','; }
  // '.' between groups, so a locale-aware 1234567 would read 1.234.567.
  wchar_t do_thousands_sep() const override { return L'.'; }
  // "\3" asks for groups of three digits, repeated leftward.
  std::string do_grouping() const override { return "\3"; }
};

// Replaces the global C++ locale for a scope and restores the previous one on destruction, so the
// comma locale cannot leak into later tests even when an expectation fails.
class GlobalLocaleGuard {
 public:
  // std::locale::global returns the locale it replaces, which m_old keeps for the destructor.
  explicit GlobalLocaleGuard(const std::locale& loc) : m_old(std::locale::global(loc)) {}
  ~GlobalLocaleGuard() { std::locale::global(m_old); }

 private:
  std::locale m_old;
};

TEST(FormatTextTest, RealsIgnoreTheProcessLocale) {
  WideText str;
  {
    // The std::locale takes ownership of the new CommaPunct facet through its reference count, so
    // no delete is needed.
    GlobalLocaleGuard guard(std::locale(std::locale::classic(), new CommaPunct));
    // Formats while the comma locale is global; the inner braces end the guard before the
    // comparison.
    str = FormatText(L"%.15lf|%g|%d|%f", 1234567.5, 0.25, 1234567, 1e6);
  }
  // Expects '.' as the decimal point and no grouping in every conversion despite the comma locale.
  EXPECT_EQ(L"1234567.500000000000000|0.25|1234567|1000000.000000", str.str());
}

}  // namespace
