#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the service's
// encrypted texts and crash-dump attachments, and a strict decoder for readers that must
// tell a damaged text from a good one.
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

// Strict RFC 4648 decoding for readers that must tell a damaged text from a good one (the
// lenient decoder above stays as it is: the service relies on it). True with the bytes in
// strOut when pText[0..nLen) is whole four-character groups of the standard alphabet with
// "=" only at the very end: "xx==" or "xxx=" as the last group. Any other character (line
// breaks and the URL-safe alphabet included), a partial group or "=" anywhere else gives
// false and an empty strOut. An empty text is valid and gives no bytes. Bits below the
// padding need not be zero ("Zh==" decodes as "Zg==" does).
bool Base64DecodeStrict(const char* pText, size_t nLen, std::string& strOut);
inline bool Base64DecodeStrict(const std::string& strText, std::string& strOut) {
  return Base64DecodeStrict(strText.data(), strText.size(), strOut);
}
