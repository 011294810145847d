#pragma once
// Text-level ciphers of the service: AES-128-ECB (PKCS#7) over UTF-8, carried as Base64
// text, and the RSA session-key helpers. Stateless: every call creates and destroys its
// own crypt tool, so any thread may call them. Nothing reports errors: empty inputs,
// empty keys and unreadable PEM keys give empty results.
#include <memory>
#include <string>
#include "qisvr/KxQiSvr.h"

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
