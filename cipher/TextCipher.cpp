// EncryptText, DecryptText, RsaDecryptText and GenRsaKeyPair: one crypt tool per call,
// UTF-8 for every wide/narrow conversion, Base64 for every ciphertext.
#include "cipher/TextCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "cipher/Base64.h"
#include "foundation/WideText.h"

namespace {

// Appends the UTF-8 form of one code point at p; returns the end. A code point without
// a UTF-8 form (a surrogate, or beyond U+10FFFF) becomes U+FFFD, as in WideText.
char* PutUtf8(char* p, char32_t cp) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
    return p;
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  return p;
}

// This runs for every stored and uploaded message, which are mostly ASCII: runs of eight
// ASCII code points are copied in fixed-size steps the compiler turns into vector code.
constexpr size_t kRun = 8;

std::string ToUtf8(const std::wstring& str) {
  std::string strOut(str.size() * 4, '\0');  // the worst case: four bytes each
  const wchar_t* __restrict pIn = str.data();
  const size_t n = str.size();
  char* __restrict p = &strOut[0];
  size_t i = 0;
  for (; i + kRun <= n; i += kRun) {
    char32_t nAll = 0;
    for (size_t k = 0; k < kRun; ++k) nAll |= static_cast<char32_t>(pIn[i + k]);
    if (nAll < 0x80) {
      for (size_t k = 0; k < kRun; ++k) p[k] = static_cast<char>(pIn[i + k]);
      p += kRun;
    } else {
      for (size_t k = 0; k < kRun; ++k) p = PutUtf8(p, static_cast<char32_t>(pIn[i + k]));
    }
  }
  for (; i < n; ++i) p = PutUtf8(p, static_cast<char32_t>(pIn[i]));
  strOut.resize(static_cast<size_t>(p - strOut.data()));
  return strOut;
}

std::wstring FromUtf8(const std::string& str) {
  if (str.empty()) return std::wstring();
  WideText text = WideText::FromUtf8(str);
  return std::move(text.str());
}

// Base64 text is ASCII: widening each byte is its UTF-8 decoding.
std::wstring WidenAscii(const std::string& str) {
  std::wstring strOut(str.size(), L'\0');
  const auto* __restrict pIn = reinterpret_cast<const unsigned char*>(str.data());
  wchar_t* __restrict pOut = &strOut[0];
  const size_t n = str.size();
  size_t i = 0;
  for (; i + kRun <= n; i += kRun) {
    for (size_t k = 0; k < kRun; ++k) pOut[i + k] = static_cast<wchar_t>(pIn[i + k]);
  }
  for (; i < n; ++i) pOut[i] = static_cast<wchar_t>(pIn[i]);
  return strOut;
}

std::string EncryptBytes(const std::string& strPlain, const std::string& strKey) {
  if (strPlain.empty() || strKey.empty()) return std::string();
  CryptToolHolder tool(new KxQiSvrCryptTool());
  // encrypt returns the same bytes getCryptResult would copy out once more.
  return Base64Encode(tool->encrypt(strPlain, strKey, KxQiSvrCryptTool::AES_128_ECB));
}

}  // namespace

std::string EncryptText(const std::string& strPlain, const std::wstring& strKey) {
  if (strPlain.empty()) return std::string();
  return EncryptBytes(strPlain, ToUtf8(strKey));
}

std::wstring EncryptText(const std::wstring& strPlain, const std::wstring& strKey) {
  if (strPlain.empty()) return std::wstring();
  return WidenAscii(EncryptBytes(ToUtf8(strPlain), ToUtf8(strKey)));
}

std::wstring DecryptText(const std::wstring& strText, const std::wstring& strKey) {
  const std::string strCipher = Base64Decode(ToUtf8(strText));
  const std::string strKeyBytes = ToUtf8(strKey);
  if (strCipher.empty() || strKeyBytes.empty()) return std::wstring();
  CryptToolHolder tool(new KxQiSvrCryptTool());
  tool->decrypt(strCipher, strKeyBytes, KxQiSvrCryptTool::AES_128_ECB);
  return FromUtf8(tool->getCryptResult());
}

std::wstring RsaDecryptText(const std::wstring& strText, const std::wstring& strPrivateKey) {
  const std::string strCipher = Base64Decode(ToUtf8(strText));
  CryptToolHolder tool(new KxQiSvrCryptTool());
  return FromUtf8(tool->rsaPrivateDecrypt(strCipher, ToUtf8(strPrivateKey)));
}

bool GenRsaKeyPair(std::string& strPublicKey, std::string& strPrivateKey) {
  std::string strPublic;
  std::string strPrivate;
  CryptToolHolder tool(new KxQiSvrCryptTool());
  tool->genRsaKey(strPublic, strPrivate);
  if (strPublic.empty() || strPrivate.empty()) return false;
  strPublicKey = std::move(strPublic);
  strPrivateKey = std::move(strPrivate);
  return true;
}

// ---- CEncryptStream ----

namespace {

// Plain bytes encrypted per step: the step's ciphertext and its Base64 text stay small.
constexpr size_t kStreamStepBytes = 48 * 1024;
constexpr size_t kAesBlock = 16;

}  // namespace

void CEncryptStream::CtxFree::operator()(evp_cipher_ctx_st* p) const { EVP_CIPHER_CTX_free(p); }

CEncryptStream::CEncryptStream(const std::wstring& strKey, std::string& strOut)
    : m_strOut(strOut) {
  // The key exactly as the crypt tool takes it: the UTF-8 bytes, the first 16, zero-filled.
  std::string strKeyBytes = ToUtf8(strKey);
  if (strKeyBytes.empty()) {
    m_blnEmptyKey = true;
    return;
  }
  unsigned char key[kAesBlock] = {0};
  std::memcpy(key, strKeyBytes.data(), std::min(strKeyBytes.size(), sizeof(key)));
  OPENSSL_cleanse(&strKeyBytes[0], strKeyBytes.size());
  m_pCtx.reset(EVP_CIPHER_CTX_new());
  if (!m_pCtx || EVP_EncryptInit_ex(m_pCtx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) {
    m_pCtx.reset();
    m_blnFailed = true;
  }
  OPENSSL_cleanse(key, sizeof(key));
}

CEncryptStream::~CEncryptStream() = default;

bool CEncryptStream::Update(const char* pData, size_t nLen) {
  if (m_blnFailed) return false;
  m_nPlainBytes += nLen;
  if (m_blnEmptyKey) return true;
  while (nLen > 0) {
    const size_t nStep = std::min(nLen, kStreamStepBytes);
    m_strBlock.resize(nStep + kAesBlock);
    int nOut = 0;
    if (EVP_EncryptUpdate(m_pCtx.get(), reinterpret_cast<unsigned char*>(&m_strBlock[0]), &nOut,
                          reinterpret_cast<const unsigned char*>(pData),
                          static_cast<int>(nStep)) != 1) {
      m_blnFailed = true;
      return false;
    }
    m_strPending.append(m_strBlock, 0, static_cast<size_t>(nOut));
    Flush(false);
    pData += nStep;
    nLen -= nStep;
  }
  return true;
}

bool CEncryptStream::Finish() {
  if (m_blnFailed) return false;
  if (m_blnEmptyKey || m_nPlainBytes == 0) return true;  // EncryptText gives no text then
  m_strBlock.resize(kAesBlock);
  int nOut = 0;
  if (EVP_EncryptFinal_ex(m_pCtx.get(), reinterpret_cast<unsigned char*>(&m_strBlock[0]),
                          &nOut) != 1) {
    m_blnFailed = true;
    return false;
  }
  m_strPending.append(m_strBlock, 0, static_cast<size_t>(nOut));
  Flush(true);
  return true;
}

uint64_t CEncryptStream::EncodedSize(uint64_t nPlainBytes) {
  if (nPlainBytes == 0) return 0;
  const uint64_t nCipher = (nPlainBytes / kAesBlock + 1) * kAesBlock;  // PKCS#7 always pads
  return (nCipher + 2) / 3 * 4;
}

void CEncryptStream::Flush(bool blnAll) {
  const size_t nEncode = blnAll ? m_strPending.size() : m_strPending.size() / 3 * 3;
  if (nEncode == 0) return;
  m_strOut += Base64Encode(m_strPending.data(), nEncode);
  m_strPending.erase(0, nEncode);
}
