// Base64Decode over arbitrary text (never reads past the given length, answers its own
// length), Base64DecodeStrict over the same text (what it accepts, the lenient decoder reads
// the same way), and Base64Encode then either decoder over arbitrary bytes gives the bytes
// back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cipher/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  // A copy of exactly nSize bytes: AddressSanitizer catches any read beyond it.
  const std::string strText(reinterpret_cast<const char*>(pData), nSize);
  size_t nOutLen = 12345;
  const std::string strDecoded = Base64Decode(strText.data(), strText.size(), nOutLen);
  if (nOutLen != strDecoded.size() || strDecoded.size() > nSize / 4 * 3) {
    std::fprintf(stderr, "Base64Decode: %zu bytes from %zu characters, nOutLen %zu\n",
                 strDecoded.size(), nSize, nOutLen);
    std::abort();
  }
  std::string strStrict = "left over";
  if (Base64DecodeStrict(strText.data(), strText.size(), strStrict) ? strStrict != strDecoded
                                                                    : !strStrict.empty()) {
    std::fprintf(stderr, "Base64DecodeStrict: %zu characters, %zu bytes, lenient %zu bytes\n",
                 nSize, strStrict.size(), strDecoded.size());
    std::abort();
  }
  const std::string strCoded = Base64Encode(strText.data(), strText.size());
  if (Base64Decode(strCoded) != strText || strCoded.size() != (nSize + 2) / 3 * 4 ||
      !Base64DecodeStrict(strCoded, strStrict) || strStrict != strText) {
    std::fprintf(stderr, "Base64 round trip failed for %zu bytes\n", nSize);
    std::abort();
  }
  return 0;
}
