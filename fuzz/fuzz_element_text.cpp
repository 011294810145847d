// The document text reader and writer: whatever the reader accepts, the writer's text of it
// must be accepted again and written identically (the writer is a fixed point after one
// round), and the UTF-8 entry must agree with the wide one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "document/ElementText.h"

namespace {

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
  if (!pSecond) Fail("writer output does not parse", strFirst);
  const WideText strSecond = ElementToText(pSecond);
  if (strSecond != strFirst) Fail("second writing differs", strSecond);
  return 0;
}
