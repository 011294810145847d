// Base64Encode / Base64Decode: standard alphabet, "=" padding, no line breaks.
#include "cipher/Base64.h"

#include <openssl/evp.h>

#include <array>
#include <climits>

namespace {

// 0..63 for the alphabet; every other character decodes as 0 (never rejected).
constexpr std::array<unsigned char, 256> MakeDecodeTable() {
  std::array<unsigned char, 256> table{};
  const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<unsigned char, 256> kDecode = MakeDecodeTable();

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
