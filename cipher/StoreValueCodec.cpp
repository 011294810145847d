// Strict store-value codec: cipher/Base64 for the text form, OpenSSL 3 EVP for the cipher
// (the crypt tool of libKxQiSvr cannot tell a bad padding from a good one).
#include "cipher/StoreValueCodec.h"

#include <openssl/evp.h>

#include <climits>
#include <utility>

#include "cipher/Base64.h"
#include "qisvr/OpenSslHandles.h"

namespace {

constexpr size_t kBlockBytes = 16;  // AES block

// Well-formed UTF-8 (overlong two-byte leads and bytes above F4 refused).
bool IsUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t nLen;
    if (c < 0x80) nLen = 1;
    else if (c >= 0xc2 && c <= 0xdf) nLen = 2;
    else if (c >= 0xe0 && c <= 0xef) nLen = 3;
    else if (c >= 0xf0 && c <= 0xf4) nLen = 4;
    else return false;
    if (i + nLen > s.size()) return false;
    for (size_t k = 1; k < nLen; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += nLen;
  }
  return true;
}

// AES-128-ECB, PKCS#7, under the first 16 bytes of strKey (the caller checked there are
// that many). False when the cipher fails: on decryption a length that is not whole
// blocks or a wrong padding, which is what a wrong key or damage gives.
bool RunCipher(bool bEncrypt, const std::string& strKey, const std::string& in, std::string& out) {
  out.clear();
  // EVP takes int lengths; a store value is far below this.
  if (in.size() > static_cast<size_t>(INT_MAX) - kBlockBytes) return false;
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const auto* pKey = reinterpret_cast<const unsigned char*>(strKey.data());
  if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_128_ecb(), pKey, nullptr, bEncrypt ? 1 : 0,
                         nullptr) != 1) {
    return false;
  }
  std::string strOut(in.size() + kBlockBytes, '\0');
  auto* pOut = reinterpret_cast<unsigned char*>(&strOut[0]);
  int nOut = 0, nFinal = 0;
  if (EVP_CipherUpdate(ctx.get(), pOut, &nOut, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), pOut + nOut, &nFinal) != 1) {
    return false;
  }
  strOut.resize(static_cast<size_t>(nOut) + static_cast<size_t>(nFinal));
  out = std::move(strOut);
  return true;
}

}  // namespace

const char* DecodeStatusText(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kOk: return "ok";
    case DecodeStatus::kPlain: return "plain";
    case DecodeStatus::kEmpty: return "empty";
    case DecodeStatus::kNotBase64: return "not Base64";
    case DecodeStatus::kNoDecrypt: return "does not decrypt";
    case DecodeStatus::kNotUtf8: return "decrypts to non-UTF-8 bytes";
  }
  return "unknown";
}

CStoreValueCodec::CStoreValueCodec(const std::string& strKey) : m_strKey(strKey) {}

DecodeStatus CStoreValueCodec::Decode(const std::string& strValue, std::string& strText) const {
  strText.clear();
  if (strValue.empty()) return DecodeStatus::kEmpty;
  if (strValue[0] == '{' || strValue[0] == '[') {
    strText = strValue;  // Base64 never starts with a brace: a debug-mode value
    return DecodeStatus::kPlain;
  }
  std::string strCipher;
  if (!Base64DecodeStrict(strValue, strCipher)) return DecodeStatus::kNotBase64;
  std::string strPlain;
  if (!IsUsable() || strCipher.size() % kBlockBytes != 0 ||
      !RunCipher(false, m_strKey, strCipher, strPlain)) {
    return DecodeStatus::kNoDecrypt;
  }
  if (!IsUtf8(strPlain)) return DecodeStatus::kNotUtf8;
  strText = std::move(strPlain);
  return DecodeStatus::kOk;
}

std::string CStoreValueCodec::Encode(const std::string& strText) const {
  if (strText.empty() || !IsUsable()) return {};
  std::string strCipher;
  if (!RunCipher(true, m_strKey, strText, strCipher)) return {};
  return Base64Encode(strCipher);
}
