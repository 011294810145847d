// Strict store-value codec over OpenSSL 3 EVP.
#include "tools/inspect/StoreValueCodec.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include <rapidjson/document.h>

#include "qisvr/OpenSslHandles.h"

namespace {

using ossl::CipherCtx;

// Maps one character of the standard alphabet to its 6-bit value: 'A'..'Z' give 0..25, 'a'..'z'
// 26..51 and '0'..'9' 52..61. Anything else gives -1, including '=' and the URL-safe '-' and '_'.
int Base64Value(unsigned char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Strict RFC 4648: whole groups, "=" only at the very end.
bool DecodeBase64(const std::string& s, std::string& out) {
  out.clear();
  // A length that is not a multiple of 4 is refused, e.g. 6 characters; empty input also fails,
  // though Decode catches that earlier as kEmpty.
  if (s.empty() || s.size() % 4 != 0) return false;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool bLast = i + 4 == s.size();
    int v[4];
    int nPad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char ch = static_cast<unsigned char>(s[i + k]);
      // '=' counts only in the last group, at its third or fourth place, so there are at most two
      // pads; a '=' anywhere else reaches Base64Value and fails.
      if (ch == '=' && bLast && k >= 2) {
        v[k] = 0;
        ++nPad;
        continue;
      }
      if (nPad > 0) return false;  // data after padding
      v[k] = Base64Value(ch);
      if (v[k] < 0) return false;
    }
    // Four 6-bit values form 24 bits, with padded places counted as 0; one pad keeps two bytes and
    // two pads keep one.
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (nPad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (nPad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

std::string EncodeBase64(const std::string& in) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    // Bytes past the end stay 0 and their characters become '='; for example, 4 input bytes give 8
    // characters ending in "==".
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// Well-formed UTF-8 (overlong two-byte leads and bytes above F4 refused).
bool IsUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t nLen;
    // A lead in 0x80..0xc1 (a continuation byte, or an overlong two-byte lead) falls through to
    // the final else and fails.
    if (c < 0x80) nLen = 1;
    else if (c >= 0xc2 && c <= 0xdf) nLen = 2;
    else if (c >= 0xe0 && c <= 0xef) nLen = 3;
    else if (c >= 0xf0 && c <= 0xf4) nLen = 4;
    else return false;
    // A sequence cut off by the end of the string fails instead of reading past it.
    if (i + nLen > s.size()) return false;
    for (size_t k = 1; k < nLen; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += nLen;
  }
  return true;
}

// AES-128-ECB, PKCS#7. False when the cipher fails (bad length or padding).
bool RunCipher(bool bEncrypt, const std::string& strKey, const std::string& in,
               std::string& out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const unsigned char* pKey = reinterpret_cast<const unsigned char*>(strKey.data());
  // ECB takes no IV, hence nullptr; bEncrypt picks the direction, and EVP keeps PKCS#7 padding on
  // by default.
  if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_128_ecb(), pKey, nullptr, bEncrypt ? 1 : 0,
                         nullptr) != 1) {
    return false;
  }
  // One block of headroom is needed because encrypting an aligned input adds a whole padding
  // block, e.g. 32 bytes in give 48 out.
  out.resize(in.size() + 16);
  int nOut = 0, nFinal = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &nOut,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return false;
  }
  // On decrypt, the padding is checked here, so a wrong key or a damaged last block that leaves
  // invalid padding fails.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + nOut,
                         &nFinal) != 1) {
    return false;
  }
  // Trims the buffer to the bytes actually written, which on decrypt drops the padding.
  out.resize(static_cast<size_t>(nOut + nFinal));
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
  // Reached only for a value outside the listed enumerators, e.g. one produced by a cast.
  return "unknown";
}

CStoreValueCodec::CStoreValueCodec(const std::string& strKey) : m_strKey(strKey) {}

DecodeStatus CStoreValueCodec::Decode(const std::string& strValue, std::string& strText) const {
  strText.clear();
  if (strValue.empty()) return DecodeStatus::kEmpty;
  // This test must come before the Base64 step: '{' and '[' lie outside the alphabet and would
  // otherwise be reported as kNotBase64.
  if (strValue[0] == '{' || strValue[0] == '[') {
    strText = strValue;  // Base64 never starts with a brace: a debug-mode value
    return DecodeStatus::kPlain;
  }
  std::string strCipher;
  if (!DecodeBase64(strValue, strCipher)) return DecodeStatus::kNotBase64;
  std::string strPlain;
  // Partial blocks are refused before the cipher runs, e.g. 24 decoded bytes; a key shorter than
  // 16 bytes also gives kNoDecrypt rather than a status of its own.
  if (!IsUsable() || strCipher.size() % 16 != 0 ||
      !RunCipher(false, m_strKey.substr(0, 16), strCipher, strPlain)) {
    return DecodeStatus::kNoDecrypt;
  }
  // Bytes that decrypt with valid padding but are not UTF-8 are not returned; strText stays empty.
  if (!IsUtf8(strPlain)) return DecodeStatus::kNotUtf8;
  strText = std::move(strPlain);
  return DecodeStatus::kOk;
}

std::string CStoreValueCodec::Encode(const std::string& strText) const {
  // Empty text returns empty rather than a lone padding block, which matches Decode's kEmpty; an
  // unusable key also returns empty, and the caller cannot tell the two apart.
  if (strText.empty() || !IsUsable()) return {};
  std::string strCipher;
  if (!RunCipher(true, m_strKey.substr(0, 16), strText, strCipher)) return {};
  // The stored form is always a whole number of 4-character groups and never starts with a brace,
  // so Decode does not take it for plain text.
  return EncodeBase64(strCipher);
}

bool ReadStoreKeyFromConfig(const std::string& strPath, std::string& strKey,
                            std::string& strError) {
  std::ifstream in(strPath, std::ios::binary);
  if (!in) {
    strError = strPath + ": cannot read the configuration file";
    return false;
  }
  std::string strText, strLine;
  while (std::getline(in, strLine)) strText += strLine;
  rapidjson::Document doc;
  doc.Parse(strText.c_str(), strText.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    strError = strPath + ": not a JSON object";
    return false;
  }
  // As in the other reader, the default is set first so an absent or non-string "StoreKey" still
  // yields a key.
  strKey = kDefaultStoreKey;
  auto it = doc.FindMember("StoreKey");
  if (it != doc.MemberEnd() && it->value.IsString()) {
    strKey.assign(it->value.GetString(), it->value.GetStringLength());
  }
  return true;
}
