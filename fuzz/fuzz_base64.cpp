// Base64Decode over arbitrary text (never reads past the given length, answers its own
// length), and Base64Encode then Base64Decode over arbitrary bytes gives the bytes back.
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
  const std::string strCoded = Base64Encode(strText.data(), strText.size());
  if (Base64Decode(strCoded) != strText || strCoded.size() != (nSize + 2) / 3 * 4) {
    std::fprintf(stderr, "Base64 round trip failed for %zu bytes\n", nSize);
    std::abort();
  }
  return 0;
}
