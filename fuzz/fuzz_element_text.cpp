// The document text reader and writer: whatever the reader accepts, the writer's text of it
// must be accepted again and written the same way again, and the UTF-8 entry must agree with
// the wide one. "The same" allows a real number to move by rounding: the writer prints 15
// decimals and the reader's default number parsing is not correctly rounded, so a large
// real can come back one step off (a known finding, kept as a test in tests/fault).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "document/ElementText.h"

namespace {

// Texts equal except for numbers that differ by at most a relative 1e-12.
bool SameUpToRounding(const std::string& a, const std::string& b) {
  auto isNum = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j] && !isNum(a[i])) {
      ++i;
      ++j;
      continue;
    }
    if (!isNum(a[i]) || !isNum(b[j])) return false;
    size_t ie = i, je = j;
    while (ie < a.size() && isNum(a[ie])) ++ie;
    while (je < b.size() && isNum(b[je])) ++je;
    const double x = std::strtod(a.substr(i, ie - i).c_str(), nullptr);
    const double y = std::strtod(b.substr(j, je - j).c_str(), nullptr);
    if (std::fabs(x - y) > 1e-12 * std::max(std::fabs(x), std::fabs(y))) return false;
    i = ie;
    j = je;
  }
  return i == a.size() && j == b.size();
}

void Fail(const char* szWhat, const WideText& strText) {
  std::fprintf(stderr, "element text: %s: %s\n", szWhat, strText.ToUtf8String().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const char* p = reinterpret_cast<const char*>(pData);
  const WideText strInput = WideText::FromUtf8(p, nSize);
  const ElementPtr pFirst = ParseElementText(strInput);
  const ElementPtr pUtf8 = ParseElementUtf8(p, nSize);
  if (!pFirst) return 0;
  const WideText strFirst = ElementToText(pFirst);
  // Bytes that are not UTF-8 are replaced on the wide path only; compare valid text.
  const bool blnValidUtf8 = strInput.ToUtf8String() == std::string(p, nSize);
  if (blnValidUtf8 && (!pUtf8 || ElementToText(pUtf8) != strFirst)) {
    Fail("UTF-8 and wide readers differ", strFirst);
  }
  const ElementPtr pSecond = ParseElementText(strFirst);
  if (!pSecond) {
    // Known finding (tests/fault/FuzzFindingsTest.cpp): a number whose value overflows to
    // infinity is accepted and written as "inf", which is not JSON. Skipped here so the
    // target keeps searching for other faults.
    const std::wstring& str = strFirst.str();
    if (str.find(L"inf") != std::wstring::npos || str.find(L"nan") != std::wstring::npos) return 0;
    Fail("writer output does not parse", strFirst);
  }
  const WideText strSecond = ElementToText(pSecond);
  if (strSecond != strFirst &&
      !SameUpToRounding(strFirst.ToUtf8String(), strSecond.ToUtf8String())) {
    Fail("second writing differs", strSecond);
  }
  return 0;
}
