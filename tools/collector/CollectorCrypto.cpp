// OpenSSL-backed cryptography of the collection server (see CollectorCrypto.h).
#include "tools/collector/CollectorCrypto.h"

#include "qisvr/OpenSslHandles.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace collector {
using namespace ossl;  // the handle owners
namespace {

// Returns null for an empty text or a PEM that does not parse; the memory BIO only reads from
// strPem's buffer, so the string must outlive the BIO, which it does because both die here.
// PEM_read_bio_PUBKEY accepts only a SubjectPublicKeyInfo block.
Pkey ReadPublicKey(const std::string& strPem) {
  if (strPem.empty()) return nullptr;
  Bio pBio(BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())));
  if (!pBio) return nullptr;
  return Pkey(PEM_read_bio_PUBKEY(pBio.get(), nullptr, nullptr, nullptr));
}

// Shared body of both AES-128-ECB directions; OpenSSL's default PKCS#7 padding is left on, so
// encryption always adds 1 to 16 bytes (16 plain bytes become 32) and decryption fails in the
// final step on bad padding.
bool AesEcb(bool bEncrypt, const std::string& strIn, const std::string& strKey,
            std::string& strOut) {
  // The key is copied into a fixed 16-byte array: longer key texts are cut at 16 bytes, shorter
  // ones keep zero bytes at the end.
  unsigned char key[16] = {0};
  for (size_t i = 0; i < sizeof(key) && i < strKey.size(); ++i) {
    key[i] = static_cast<unsigned char>(strKey[i]);
  }
  CipherCtx pCtx(EVP_CIPHER_CTX_new());
  if (!pCtx) return false;
  if (EVP_CipherInit_ex(pCtx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, bEncrypt ? 1 : 0) !=
      1) {
    return false;
  }
  // Update can emit up to one block more than its input and Final up to one block, so 32 spare
  // bytes cover both.
  std::vector<unsigned char> vecOut(strIn.size() + 32);
  int nUpdate = 0;
  int nFinal = 0;
  if (EVP_CipherUpdate(pCtx.get(), vecOut.data(), &nUpdate,
                       reinterpret_cast<const unsigned char*>(strIn.data()),
                       static_cast<int>(strIn.size())) != 1) {
    return false;
  }
  // Final writes after the bytes Update produced; the output length is the sum of the two counts.
  if (EVP_CipherFinal_ex(pCtx.get(), vecOut.data() + nUpdate, &nFinal) != 1) return false;
  strOut.assign(reinterpret_cast<const char*>(vecOut.data()),
                static_cast<size_t>(nUpdate + nFinal));
  return true;
}

}  // namespace

// Draws 32 random bytes at a time until nLength characters are collected; a zero nLength returns
// empty without touching the random source.
std::string MakeKeyText(size_t nLength) {
  static const char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;  // 62
  std::string strKey;
  while (strKey.size() < nLength) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return std::string();
    for (unsigned char b : bytes) {
      // Rejection keeps the characters uniform: 248 = 4 * 62.
      if (b < 248 && strKey.size() < nLength) strKey += kAlphabet[b % kAlphabetSize];
    }
  }
  return strKey;
}

// Each block carries at most (modulus bytes - 11) input bytes and yields one modulus-sized
// ciphertext. A 2048-bit key has 256 modulus bytes, so blocks hold 245 bytes: 500 input bytes go
// out as 245, 245 and 10, giving 768 output bytes. Empty input yields empty output and true.
bool RsaEncryptPkcs1(const std::string& strData, const std::string& strPublicPem,
                     std::string& strOut) {
  strOut.clear();
  Pkey pKey = ReadPublicKey(strPublicPem);
  // Any non-RSA key is refused before a context is made.
  if (!pKey || EVP_PKEY_get_base_id(pKey.get()) != EVP_PKEY_RSA) return false;
  const int nModulusBytes = EVP_PKEY_get_size(pKey.get());
  if (nModulusBytes <= 11) return false;
  const size_t nBlock = static_cast<size_t>(nModulusBytes - 11);
  PkeyCtx pCtx(EVP_PKEY_CTX_new(pKey.get(), nullptr));
  if (!pCtx || EVP_PKEY_encrypt_init(pCtx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pCtx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  std::vector<unsigned char> vecBuf(static_cast<size_t>(nModulusBytes));
  for (size_t nPos = 0; nPos < strData.size(); nPos += nBlock) {
    const size_t nLen = std::min(nBlock, strData.size() - nPos);
    size_t nOut = vecBuf.size();
    if (EVP_PKEY_encrypt(pCtx.get(), vecBuf.data(), &nOut,
                         reinterpret_cast<const unsigned char*>(strData.data() + nPos),
                         nLen) != 1) {
      // strOut is emptied again so a failure never leaves some blocks behind.
      strOut.clear();
      return false;
    }
    strOut.append(reinterpret_cast<const char*>(vecBuf.data()), nOut);
  }
  return true;
}

bool AesEcbDecrypt(const std::string& strCipher, const std::string& strKey,
                   std::string& strOut) {
  // Rejects empty and partial-block input before OpenSSL sees it; padding errors are left to the
  // final step.
  if (strCipher.empty() || strCipher.size() % 16 != 0) return false;
  return AesEcb(false, strCipher, strKey, strOut);
}

bool AesEcbEncrypt(const std::string& strPlain, const std::string& strKey, std::string& strOut) {
  return AesEcb(true, strPlain, strKey, strOut);
}

std::string Base64Encode(const std::string& strData) {
  if (strData.empty()) return std::string();
  // Every 3 input bytes become 4 characters, rounded up (5 bytes give 8); the extra byte holds the
  // NUL that EVP_EncodeBlock writes, which the returned length leaves out.
  std::vector<unsigned char> vecOut(4 * ((strData.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(vecOut.data(), reinterpret_cast<const unsigned char*>(strData.data()),
                                static_cast<int>(strData.size()));
  return std::string(reinterpret_cast<const char*>(vecOut.data()), static_cast<size_t>(n));
}

// Checks the whole text by hand first, since EVP_DecodeBlock does not report how much of the
// output is padding. Empty text is valid and gives empty output.
bool Base64Decode(const std::string& strText, std::string& strOut) {
  strOut.clear();
  if (strText.size() % 4 != 0) return false;
  size_t nPad = 0;
  for (size_t i = 0; i < strText.size(); ++i) {
    const char c = strText[i];
    const bool bAlpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/';
    if (c == '=') {
      // Padding only in the last two places of the last group.
      if (i + 2 < strText.size()) return false;
      ++nPad;
    } else if (!bAlpha || nPad > 0) {
      return false;
    }
  }
  if (strText.empty()) return true;
  std::vector<unsigned char> vecOut(strText.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(vecOut.data(), reinterpret_cast<const unsigned char*>(strText.data()),
                                static_cast<int>(strText.size()));
  // EVP_DecodeBlock counts 3 bytes for every group, padded ones included, so the padding count is
  // subtracted: "QQ==" decodes to 3 bytes minus 2, one byte.
  if (n < 0 || static_cast<size_t>(n) < nPad) return false;
  strOut.assign(reinterpret_cast<const char*>(vecOut.data()), static_cast<size_t>(n) - nPad);
  return true;
}

}  // namespace collector
