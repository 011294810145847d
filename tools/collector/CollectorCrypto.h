#pragma once
// The collection server's side of the session-key exchange and of the upload payload:
// a fresh key text, RSA (PKCS#1 v1.5) encryption under a client's public-key PEM, AES-128-ECB
// decryption of payloads, and standard Base64. OpenSSL 3 EVP only.
#include <cstddef>
#include <string>

namespace collector {

// nLength random characters from [0-9A-Za-z]; empty when the random source fails.
std::string MakeKeyText(size_t nLength);

// Encrypts strData under the public key in strPublicPem (a SubjectPublicKeyInfo PEM,
// "BEGIN PUBLIC KEY") with PKCS#1 v1.5 padding, in blocks of (modulus bytes - 11).
// False when the key cannot be read or a block fails.
bool RsaEncryptPkcs1(const std::string& strData, const std::string& strPublicPem,
                     std::string& strOut);

// AES-128-ECB with PKCS#7 padding; the key's first 16 bytes are used (a shorter key is
// zero-filled). False on a ciphertext that is not whole blocks or whose padding is wrong.
bool AesEcbDecrypt(const std::string& strCipher, const std::string& strKey, std::string& strOut);
bool AesEcbEncrypt(const std::string& strPlain, const std::string& strKey, std::string& strOut);

// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(const std::string& strData);
// Strict: whole groups of four, "=" only at the end, nothing outside the alphabet.
bool Base64Decode(const std::string& strText, std::string& strOut);

}  // namespace collector
