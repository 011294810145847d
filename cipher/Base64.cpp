// Base64Encode / Base64Decode: standard alphabet, "=" padding, no line breaks.
#include "cipher/Base64.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <utility>

namespace {

// 0..63 for the alphabet; every other character decodes as 0 (never rejected).
constexpr std::array<unsigned char, 256> MakeDecodeTable() {
  std::array<unsigned char, 256> table{};
  const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<unsigned char, 256> kDecode = MakeDecodeTable();

// The strict decoder's view: 0..63 for the alphabet, kNotBase64 for everything else ("="
// included: the padding is checked by position, not looked up).
constexpr unsigned char kNotBase64 = 0xFF;
constexpr std::array<unsigned char, 256> MakeStrictTable() {
  std::array<unsigned char, 256> table{};
  for (unsigned char& v : table) v = kNotBase64;
  const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<unsigned char, 256> kStrict = MakeStrictTable();

// EVP_EncodeBlock takes an int length; larger inputs go through in whole 3-byte groups.
constexpr size_t kEncodeChunk = (static_cast<size_t>(INT_MAX) / 4 / 3) * 3;

}  // namespace

std::string Base64Encode(const void* pData, size_t nLen) {
  std::string strOut;
  if (!pData || nLen == 0) return strOut;
  strOut.resize((nLen + 2) / 3 * 4 + 1);  // + the NUL EVP_EncodeBlock writes
  const auto* pIn = static_cast<const unsigned char*>(pData);
  auto* pOut = reinterpret_cast<unsigned char*>(&strOut[0]);
  size_t nWritten = 0;
  for (size_t nPos = 0; nPos < nLen; nPos += kEncodeChunk) {
    const size_t nIn = std::min(kEncodeChunk, nLen - nPos);
    nWritten += static_cast<size_t>(
        EVP_EncodeBlock(pOut + nWritten, pIn + nPos, static_cast<int>(nIn)));
  }
  strOut.resize(nWritten);
  return strOut;
}

std::string Base64Decode(const char* pText, size_t nLen, size_t& nOutLen) {
  nOutLen = 0;
  std::string strOut;
  if (!pText) return strOut;
  strOut.reserve(nLen / 4 * 3);
  size_t nPos = 0;
  while (nPos < nLen) {
    const char ch = pText[nPos];
    if (ch == '\n' || ch == '\r') {  // only at the start of a group
      ++nPos;
      continue;
    }
    if (nLen - nPos < 4) break;  // a trailing partial group is ignored
    const auto* g = reinterpret_cast<const unsigned char*>(pText + nPos);
    const unsigned nBits = (unsigned{kDecode[g[0]]} << 18) | (unsigned{kDecode[g[1]]} << 12) |
                           (unsigned{kDecode[g[2]]} << 6) | unsigned{kDecode[g[3]]};
    strOut.push_back(static_cast<char>((nBits >> 16) & 0xFF));
    if (g[2] != '=') {
      strOut.push_back(static_cast<char>((nBits >> 8) & 0xFF));
      if (g[3] != '=') strOut.push_back(static_cast<char>(nBits & 0xFF));
    }
    nPos += 4;
  }
  nOutLen = strOut.size();
  return strOut;
}

bool Base64DecodeStrict(const char* pText, size_t nLen, std::string& strOut) {
  strOut.clear();
  if (nLen == 0) return true;
  if (!pText || nLen % 4 != 0) return false;
  // Padding is legal only in the last group: its fourth character alone, or its third and
  // fourth together.
  const auto* pEnd = reinterpret_cast<const unsigned char*>(pText + nLen);
  const size_t nPad = pEnd[-1] != '=' ? 0 : (pEnd[-2] == '=' ? 2 : 1);
  const size_t nData = nLen - nPad;  // characters that must all be in the alphabet
  std::string strBytes;
  strBytes.reserve(nLen / 4 * 3);
  const auto* g = reinterpret_cast<const unsigned char*>(pText);
  unsigned nBits = 0;
  for (size_t i = 0; i < nLen; ++i) {
    const unsigned char v = i < nData ? kStrict[g[i]] : 0;
    if (v == kNotBase64) return false;
    nBits = (nBits << 6) | v;
    if (i % 4 == 3) {
      strBytes.push_back(static_cast<char>((nBits >> 16) & 0xFF));
      strBytes.push_back(static_cast<char>((nBits >> 8) & 0xFF));
      strBytes.push_back(static_cast<char>(nBits & 0xFF));
      nBits = 0;
    }
  }
  strBytes.resize(strBytes.size() - nPad);  // each "=" stands for one byte that is not there
  strOut = std::move(strBytes);
  return true;
}
