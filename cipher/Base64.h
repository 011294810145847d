#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the service's
// encrypted texts and crash-dump attachments.
#include <cstddef>
#include <string>

// An empty input gives an empty text.
std::string Base64Encode(const void* pData, size_t nLen);
inline std::string Base64Encode(const std::string& strData) {
  return Base64Encode(strData.data(), strData.size());
}

// Decodes the first nLen characters of pText. A line feed or carriage return at the start
// of a four-character group is skipped. Each group yields three bytes, one when its third
// character is "=", two when only its fourth is. Characters outside the alphabet are not
// rejected: they count as zero bits. Trailing characters that do not make a whole group
// are ignored. nOutLen receives the number of bytes returned.
std::string Base64Decode(const char* pText, size_t nLen, size_t& nOutLen);
inline std::string Base64Decode(const std::string& strText) {
  size_t nOutLen = 0;
  return Base64Decode(strText.data(), strText.size(), nOutLen);
}
