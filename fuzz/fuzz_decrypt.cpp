// DecryptText and the strict store-value codec over arbitrary text under the store key
// (never crash; what the strict codec reads, the service's lenient decoder reads the same
// way), EncryptText then DecryptText over arbitrary valid text gives the text back, and the
// strict codec writes exactly what the service writes and reads it back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cipher/StoreValueCodec.h"
#include "cipher/TextCipher.h"
#include "foundation/WideText.h"

namespace {

[[noreturn]] void Fail(const char* szWhat, size_t nSize) {
  std::fprintf(stderr, "%s (%zu input bytes)\n", szWhat, nSize);
  std::abort();
}

// The strict codec over the same bytes, as a stored value and as plain text.
void CheckStrictCodec(const std::string& strBytes, const std::wstring& strKey) {
  static const CStoreValueCodec codec;  // the default key, as strKey
  std::string strText;
  if (codec.Decode(strBytes, strText) == DecodeStatus::kOk &&
      DecryptText(WideText::FromUtf8(strBytes).str(), strKey) !=
          WideText::FromUtf8(strText).str()) {
    Fail("strict and lenient decoders disagree", strBytes.size());
  }
  const std::string strValue = codec.Encode(strBytes);
  if (strValue != EncryptText(strBytes, strKey)) {
    Fail("strict codec writes another value than the service", strBytes.size());
  }
  const DecodeStatus status = codec.Decode(strValue, strText);
  if (strBytes.empty() ? status != DecodeStatus::kEmpty
                       : status != DecodeStatus::kOk && status != DecodeStatus::kNotUtf8) {
    Fail("strict codec refuses its own value", strBytes.size());
  }
  if (status == DecodeStatus::kOk && strText != strBytes) {
    Fail("strict codec round trip changed the bytes", strBytes.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const std::wstring kKey = kDefaultStoreKeyWide;
  const std::string strBytes(reinterpret_cast<const char*>(pData), nSize);
  const WideText strText = WideText::FromUtf8(strBytes);
  (void)DecryptText(strText.str(), kKey);
  CheckStrictCodec(strBytes, kKey);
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
