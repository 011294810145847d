#pragma once
// Text-level ciphers of the service: AES-128-ECB (PKCS#7) over UTF-8, carried as Base64
// text, and the RSA session-key helpers. Stateless: every call creates and destroys its
// own crypt tool, so any thread may call them. Nothing reports errors: empty inputs,
// empty keys and unreadable PEM keys give empty results.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "qisvr/KxQiSvr.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX, private to TextCipher.cpp

// Owns the one crypt tool of a single call; never outlives it, never shared.
using CryptToolHolder = std::unique_ptr<KxQiSvrCryptTool>;

// Key texts are used as UTF-8; the cipher takes their first 16 bytes.
// Narrow form: encrypts the bytes as given. Empty plain bytes or key -> empty text.
std::string EncryptText(const std::string& strPlain, const std::wstring& strKey);
// Wide form: encrypts the UTF-8 form of strPlain; the Base64 result as wide text.
std::wstring EncryptText(const std::wstring& strPlain, const std::wstring& strKey);
// Base64-decodes strText and decrypts it; the plain bytes are read as UTF-8. A text that
// does not decrypt gives whatever bytes the cipher returned (possibly none).
std::wstring DecryptText(const std::wstring& strText, const std::wstring& strKey);
// Base64-decodes strText and decrypts it with the PKCS#1 PEM private key (PKCS#1 v1.5,
// 128-byte blocks for a 1024-bit key); the plain bytes are read as UTF-8.
std::wstring RsaDecryptText(const std::wstring& strText, const std::wstring& strPrivateKey);
// A fresh 1024-bit key pair as PEM texts. False (outputs untouched) when either is empty.
bool GenRsaKeyPair(std::string& strPublicKey, std::string& strPrivateKey);

// EncryptText (narrow form) of a plain text that arrives in pieces: each piece is
// encrypted (AES-128-ECB, PKCS#7) and the whole cipher blocks made so far are Base64-encoded
// and appended to strOut at once, so a payload that holds a crash dump is never held whole
// as plain text, ciphertext and Base64 text together. After Finish, strOut has gained
// exactly EncryptText(all pieces joined, strKey): nothing for an empty text or an empty key.
// One thread; strOut is not owned and outlives the stream.
class CEncryptStream {
 public:
  CEncryptStream(const std::wstring& strKey, std::string& strOut);
  ~CEncryptStream();
  CEncryptStream(const CEncryptStream&) = delete;
  CEncryptStream& operator=(const CEncryptStream&) = delete;

  // False once the cipher failed (it could not be set up, or a step failed); strOut then
  // holds a partial text the caller must not send.
  bool Update(const char* pData, size_t nLen);
  bool Update(const std::string& str) { return Update(str.data(), str.size()); }
  // The last block with its padding, then the last Base64 group. Once, after the pieces.
  bool Finish();
  // What Finish will have appended for nPlainBytes plain bytes in all (0: nothing).
  static uint64_t EncodedSize(uint64_t nPlainBytes);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* p) const;
  };
  // Encodes the whole groups of three bytes held in m_strPending (all of it when blnAll).
  void Flush(bool blnAll);

  std::string& m_strOut;
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> m_pCtx;  // null: empty key, or a failure
  std::string m_strBlock;    // one step's ciphertext
  std::string m_strPending;  // ciphertext not yet Base64-encoded
  uint64_t m_nPlainBytes = 0;
  bool m_blnEmptyKey = false;
  bool m_blnFailed = false;
};
