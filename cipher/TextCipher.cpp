// EncryptText, DecryptText, RsaDecryptText and GenRsaKeyPair: one crypt tool per call,
// UTF-8 for every wide/narrow conversion, Base64 for every ciphertext.
#include "cipher/TextCipher.h"

#include "cipher/Base64.h"
#include "foundation/WideText.h"

namespace {

std::string ToUtf8(const std::wstring& str) {
  if (str.empty()) return std::string();
  return WideText(str).ToUtf8String();
}

std::wstring FromUtf8(const std::string& str) {
  if (str.empty()) return std::wstring();
  WideText text = WideText::FromUtf8(str);
  return std::move(text.str());
}

// Base64 text is ASCII: widening each byte is its UTF-8 decoding.
std::wstring WidenAscii(const std::string& str) { return std::wstring(str.begin(), str.end()); }

std::string EncryptBytes(const std::string& strPlain, const std::string& strKey) {
  if (strPlain.empty() || strKey.empty()) return std::string();
  CryptToolHolder tool(new KxQiSvrCryptTool());
  tool->encrypt(strPlain, strKey, KxQiSvrCryptTool::AES_128_ECB);
  return Base64Encode(tool->getCryptResult());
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
