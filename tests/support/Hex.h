#pragma once
// Lower-case hexadecimal of bytes and back, for keys handed to the openssl tool and for
// comparing binary results in failure messages.
#include <string>

namespace testsupport {

// Two lower-case digits per byte.
inline std::string Hex(const std::string& strBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string strOut;
  for (unsigned char ch : strBytes) {
    strOut += kDigits[ch >> 4];
    strOut += kDigits[ch & 15];
  }
  return strOut;
}

// The bytes of pairs of hexadecimal digits; an odd last digit is ignored. Test data only:
// a digit that is not hexadecimal throws from std::stoi.
inline std::string Unhex(const std::string& strHex) {
  std::string strOut;
  for (size_t i = 0; i + 1 < strHex.size(); i += 2) {
    strOut += static_cast<char>(std::stoi(strHex.substr(i, 2), nullptr, 16));
  }
  return strOut;
}

}  // namespace testsupport
