// Locale-free number texts for document values.
#include "document/ElementFormat.h"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

// The same six characters that isspace accepts in the "C" locale, tested directly so that the
// process locale cannot change the answer.
bool IsBlank(wchar_t ch) {
  return ch == L' ' || ch == L'\t' || ch == L'\n' || ch == L'\v' || ch == L'\f' || ch == L'\r';
}
bool IsDigit(wchar_t ch) { return ch >= L'0' && ch <= L'9'; }

// Each byte is widened on its own; callers pass only digits, signs and separators made by to_chars
// or strftime.
void AppendAscii(std::wstring& strOut, const char* pBegin, const char* pEnd) {
  for (const char* p = pBegin; p != pEnd; ++p) strOut.push_back(static_cast<wchar_t>(*p));
}

// The "C" locale for strtod_l, made once; process lifetime.
locale_t ClassicLocale() {
  // newlocale returns a null handle when it fails; ParseClassicReal then falls back to plain
  // strtod.
  static const locale_t hLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return hLocale;
}

}  // namespace

void AppendInt32Text(std::wstring& strOut, int64_t nValue) {
  // Going through uint64 and uint32 keeps only the low 32 bits, which are then read as signed:
  // 2147483648 becomes -2147483648, whose 11 characters fit the 16-byte buffer.
  const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(nValue)));
  char sz[16];
  const auto result = std::to_chars(sz, sz + sizeof(sz), n);
  AppendAscii(strOut, sz, result.ptr);
}

void AppendRealText(std::wstring& strOut, double dValue) {
  if (std::isnan(dValue)) {
    strOut += L"nan";  // the sign of a NaN is not shown
    return;
  }
  if (std::isinf(dValue)) {
    strOut += dValue < 0 ? L"-inf" : L"inf";
    return;
  }
  // The largest double has 309 integer digits; 15 decimals, sign and point fit in 340.
  char sz[340];
  // to_chars rounds at the 15th decimal, so 1e-20 gives "0.000000000000000".
  const auto result = std::to_chars(sz, sz + sizeof(sz), dValue, std::chars_format::fixed, 15);
  AppendAscii(strOut, sz, result.ptr);
}

void AppendAddressText(std::wstring& strOut, uint64_t nValue) {
  char sz[16];
  // Only the low 32 bits are written, at most 8 hexadecimal digits: 0x100000001 gives "0x1".
  const auto result = std::to_chars(sz, sz + sizeof(sz), static_cast<uint32_t>(nValue), 16);
  strOut += L"0x";
  AppendAscii(strOut, sz, result.ptr);
}

void AppendTimeText(std::wstring& strOut, int64_t nSeconds) {
  const time_t t = static_cast<time_t>(nSeconds);
  struct tm tmUtc {};
  char sz[64];
  // Years outside 0 to 9999 are refused along with a failed conversion, so %Y has at most four
  // digits and the text fits the buffer; 0 seconds gives "1970-01-01 00:00:00".
  if (gmtime_r(&t, &tmUtc) == nullptr || tmUtc.tm_year + 1900L > 9999 ||
      tmUtc.tm_year + 1900L < 0) {
    const auto result = std::to_chars(sz, sz + sizeof(sz), nSeconds);
    AppendAscii(strOut, sz, result.ptr);
    return;
  }
  // strftime returns 0 when the text does not fit, and then nothing is appended.
  const size_t n = strftime(sz, sizeof(sz), "%Y-%m-%d %H:%M:%S", &tmUtc);
  AppendAscii(strOut, sz, sz + n);
}

int64_t ParseIntegerPrefix(const std::wstring& strText) {
  size_t i = 0;
  const size_t n = strText.size();
  while (i < n && IsBlank(strText[i])) ++i;
  bool blnNegative = false;
  // Only one sign is taken, so "--5" has no digits after its sign and gives 0.
  if (i < n && (strText[i] == L'+' || strText[i] == L'-')) blnNegative = strText[i++] == L'-';
  // Accumulate the magnitude as unsigned and saturate at the limit of the sign.
  const uint64_t nLimit = blnNegative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  uint64_t nMagnitude = 0;
  bool blnOverflow = false;
  for (; i < n && IsDigit(strText[i]); ++i) {
    const uint64_t nDigit = static_cast<uint64_t>(strText[i] - L'0');
    // Tests whether magnitude*10+digit would exceed the limit without overflowing: with the
    // positive limit, 922337203685477580 followed by 7 gives INT64_MAX exactly, while followed by
    // 8 it overflows. Once overflow is set, later digits are still consumed but ignored.
    if (blnOverflow || nMagnitude > (nLimit - nDigit) / 10) {
      blnOverflow = true;
      continue;
    }
    nMagnitude = nMagnitude * 10 + nDigit;
  }
  if (blnOverflow) return blnNegative ? INT64_MIN : INT64_MAX;
  // Negating in unsigned arithmetic lets the magnitude 9223372036854775808 come out as INT64_MIN.
  return blnNegative ? static_cast<int64_t>(0 - nMagnitude) : static_cast<int64_t>(nMagnitude);
}

double ParseRealPrefix(const std::wstring& strText) {
  size_t i = 0;
  const size_t n = strText.size();
  while (i < n && IsBlank(strText[i])) ++i;
  // Copy the longest prefix of the decimal grammar into an ASCII buffer; then the C
  // library rounds it exactly. Hexadecimal, inf and nan forms are not numbers here.
  std::string strNumber;
  // As in ParseIntegerPrefix, only one sign is copied.
  if (i < n && (strText[i] == L'+' || strText[i] == L'-'))
    strNumber.push_back(static_cast<char>(strText[i++]));
  size_t nDigits = 0;
  for (; i < n && IsDigit(strText[i]); ++i, ++nDigits)
    strNumber.push_back(static_cast<char>(strText[i]));
  if (i < n && strText[i] == L'.') {
    strNumber.push_back('.');
    for (++i; i < n && IsDigit(strText[i]); ++i, ++nDigits)
      strNumber.push_back(static_cast<char>(strText[i]));
  }
  // A lone sign or a lone "." has no digits and gives 0.0 before any exponent is looked at.
  if (nDigits == 0) return 0.0;
  // The marker and its sign are copied only when a digit follows, so "1e" and "1e+x" both read as
  // 1.
  if (i < n && (strText[i] == L'e' || strText[i] == L'E')) {
    size_t j = i + 1;
    if (j < n && (strText[j] == L'+' || strText[j] == L'-')) ++j;
    if (j < n && IsDigit(strText[j])) {
      for (; i < j; ++i) strNumber.push_back(static_cast<char>(strText[i]));
      for (; i < n && IsDigit(strText[i]); ++i) strNumber.push_back(static_cast<char>(strText[i]));
    }
  }
  return ParseClassicReal(strNumber.c_str());
}

double ParseClassicReal(const char* szNumber) {
  const locale_t hLocale = ClassicLocale();
  // Without a "C" locale handle, plain strtod is used, and its decimal point follows the process
  // locale.
  if (hLocale == static_cast<locale_t>(nullptr)) return std::strtod(szNumber, nullptr);
  return strtod_l(szNumber, nullptr, hLocale);
}

int64_t TruncateReal(double dValue) {
  if (std::isnan(dValue)) return 0;
  // 9223372036854775808.0 is exactly 2^63; every double that reaches the cast lies within int64,
  // and the cast drops the fraction toward zero, so -2.7 gives -2.
  if (dValue >= 9223372036854775808.0) return INT64_MAX;
  if (dValue <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(dValue);
}

uint64_t TruncateRealUnsigned(double dValue) {
  if (std::isnan(dValue) || dValue <= 0.0) return 0;
  // 18446744073709551616.0 is exactly 2^64; smaller positive doubles fit uint64, and the cast
  // drops the fraction, so 3.9 gives 3.
  if (dValue >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(dValue);
}
