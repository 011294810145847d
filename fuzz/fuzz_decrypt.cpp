// DecryptText over arbitrary text under the store key (never crashes), and EncryptText then
// DecryptText over arbitrary valid text gives the text back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cipher/TextCipher.h"
#include "foundation/WideText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const std::wstring kKey = L"ZEBRAHOLDSWINTERLAMP";
  const WideText strText = WideText::FromUtf8(reinterpret_cast<const char*>(pData), nSize);
  (void)DecryptText(strText.str(), kKey);
  // The same bytes as plain text: UTF-8 has no form for lone surrogates, and the cipher
  // helpers carry text, so the round trip is asked of text that has a UTF-8 form. A code
  // point 0 ends the text when it is read back as a C string, so the text is cut there.
  std::wstring strPlain = strText.str();
  strPlain = strPlain.substr(0, strPlain.find(L'\0'));
  for (wchar_t& c : strPlain) {
    if ((c >= 0xD800 && c <= 0xDFFF) || static_cast<uint32_t>(c) > 0x10FFFF) c = 0xFFFD;
  }
  if (strPlain.empty()) return 0;
  const std::wstring strCoded = EncryptText(strPlain, kKey);
  if (DecryptText(strCoded, kKey) != strPlain) {
    std::fprintf(stderr, "cipher round trip failed for %zu code points\n", strPlain.size());
    std::abort();
  }
  return 0;
}
