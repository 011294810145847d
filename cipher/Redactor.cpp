// The privacy switches: a scanner over the JSON strings of a text that rewrites path and
// user-name values.
#include "cipher/Redactor.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cwctype>
#include <exception>
#include <random>
#include <utility>

namespace {

// A string that holds JSON is rewritten inside at most this deep; deeper ones pass as they
// are (the service never nests more than once).
constexpr int kMaxNesting = 4;

const wchar_t* const kPathMembers[] = {L"FileName", L"DwgFileName", L"DumpFileName"};
const wchar_t* const kUserMembers[] = {L"UserName", L"UserAccount"};

bool IsOneOf(const std::wstring& strName, const wchar_t* const* pNames, size_t nNames) {
  for (size_t i = 0; i < nNames; ++i) {
    if (strName == pNames[i]) return true;
  }
  return false;
}

int HexValue(wchar_t ch) {
  if (ch >= L'0' && ch <= L'9') return ch - L'0';
  if (ch >= L'a' && ch <= L'f') return ch - L'a' + 10;
  if (ch >= L'A' && ch <= L'F') return ch - L'A' + 10;
  return -1;
}

// The JSON string body strIn[nBegin, nEnd) without its escapes. Surrogate pairs written as
// two \u escapes become one code point; a lone or malformed escape stays as written.
std::wstring Unescape(const std::wstring& strIn, size_t nBegin, size_t nEnd) {
  std::wstring strOut;
  strOut.reserve(nEnd - nBegin);
  auto readU = [&](size_t nAt, uint32_t& nUnit) {
    if (nAt + 6 > nEnd || strIn[nAt] != L'\\' || strIn[nAt + 1] != L'u') return false;
    nUnit = 0;
    for (size_t k = nAt + 2; k < nAt + 6; ++k) {
      const int n = HexValue(strIn[k]);
      if (n < 0) return false;
      nUnit = nUnit * 16 + static_cast<uint32_t>(n);
    }
    return true;
  };
  for (size_t i = nBegin; i < nEnd; ++i) {
    const wchar_t ch = strIn[i];
    if (ch != L'\\' || i + 1 >= nEnd) {
      strOut += ch;
      continue;
    }
    const wchar_t esc = strIn[i + 1];
    switch (esc) {
      case L'"':
        strOut += L'"';
        ++i;
        continue;
      case L'\\':
        strOut += L'\\';
        ++i;
        continue;
      case L'/':
        strOut += L'/';
        ++i;
        continue;
      case L'b':
        strOut += L'\b';
        ++i;
        continue;
      case L'f':
        strOut += L'\f';
        ++i;
        continue;
      case L'n':
        strOut += L'\n';
        ++i;
        continue;
      case L'r':
        strOut += L'\r';
        ++i;
        continue;
      case L't':
        strOut += L'\t';
        ++i;
        continue;
      default:
        break;
    }
    uint32_t nUnit = 0;
    if (!readU(i, nUnit)) {
      strOut += ch;
      continue;
    }
    uint32_t nLow = 0;
    if (nUnit >= 0xD800 && nUnit <= 0xDBFF && readU(i + 6, nLow) && nLow >= 0xDC00 &&
        nLow <= 0xDFFF) {
      strOut += static_cast<wchar_t>(0x10000 + ((nUnit - 0xD800) << 10) + (nLow - 0xDC00));
      i += 11;
    } else {
      strOut += static_cast<wchar_t>(nUnit);
      i += 5;
    }
  }
  return strOut;
}

// The JSON string body of strValue (no quotes): '"', '\' and control characters escaped.
std::wstring Escape(const std::wstring& strValue) {
  std::wstring strOut;
  strOut.reserve(strValue.size() + 8);
  for (wchar_t ch : strValue) {
    switch (ch) {
      case L'"':
        strOut += L"\\\"";
        break;
      case L'\\':
        strOut += L"\\\\";
        break;
      case L'\n':
        strOut += L"\\n";
        break;
      case L'\r':
        strOut += L"\\r";
        break;
      case L'\t':
        strOut += L"\\t";
        break;
      case L'\b':
        strOut += L"\\b";
        break;
      case L'\f':
        strOut += L"\\f";
        break;
      default:
        if (static_cast<uint32_t>(ch) < 0x20) {
          wchar_t szBuf[8];
          swprintf(szBuf, 8, L"\\u%04x", static_cast<unsigned>(ch));
          strOut += szBuf;
        } else {
          strOut += ch;
        }
    }
  }
  return strOut;
}

// The end of the JSON string whose opening quote is at nOpen: the index of its closing
// quote, or npos when the text ends first.
size_t StringEnd(const std::wstring& strIn, size_t nOpen) {
  size_t i = nOpen + 1;
  while (i < strIn.size()) {
    if (strIn[i] == L'\\') {
      i += 2;
      continue;
    }
    if (strIn[i] == L'"') return i;
    ++i;
  }
  return std::wstring::npos;
}

}  // namespace

CRedactor::CRedactor(bool blnPaths, bool blnUsers, std::string strSalt)
    : m_blnPaths(blnPaths), m_blnUsers(blnUsers), m_strSalt(std::move(strSalt)) {}

WideText CRedactor::Apply(const WideText& strText) const {
  if (!IsActive() || strText.empty()) return strText;
  return WideText(Rewrite(strText.str(), 0));
}

std::wstring CRedactor::Rewrite(const std::wstring& strIn, int nDepth) const {
  std::wstring strOut;
  strOut.reserve(strIn.size());
  std::wstring strMember;  // the member name the next string value belongs to
  size_t nCopied = 0;      // strIn[0, nCopied) is in strOut already
  size_t i = 0;
  while (i < strIn.size()) {
    if (strIn[i] != L'"') {
      // A value that is not a string (number, object, array) ends the member's claim on
      // the next string; ':' keeps it.
      if (strIn[i] == L',' || strIn[i] == L'{' || strIn[i] == L'[' || strIn[i] == L'}' ||
          strIn[i] == L']') {
        strMember.clear();
      }
      ++i;
      continue;
    }
    const size_t nClose = StringEnd(strIn, i);
    if (nClose == std::wstring::npos) break;  // unterminated: the rest stays as it is
    std::wstring strValue = Unescape(strIn, i + 1, nClose);
    size_t nNext = nClose + 1;
    while (nNext < strIn.size() && iswspace(static_cast<wint_t>(strIn[nNext]))) ++nNext;
    if (nNext < strIn.size() && strIn[nNext] == L':') {
      strMember = std::move(strValue);  // a member name; its value follows
      i = nNext + 1;
      continue;
    }
    std::wstring strNew;
    if (RewriteValue(strMember, strValue, nDepth, strNew)) {
      strOut.append(strIn, nCopied, i + 1 - nCopied);
      strOut += Escape(strNew);
      strOut += L'"';
      nCopied = nClose + 1;
    }
    strMember.clear();
    i = nClose + 1;
  }
  strOut.append(strIn, nCopied, std::wstring::npos);
  return strOut;
}

bool CRedactor::RewriteValue(const std::wstring& strMember, const std::wstring& strValue,
                             int nDepth, std::wstring& strOut) const {
  if (strValue.empty()) return false;
  if (m_blnUsers && IsOneOf(strMember, kUserMembers, std::size(kUserMembers))) {
    if (IsUserToken(strValue)) return false;  // a record built for upload, logged
    strOut = WideText::FromUtf8(UserToken(m_strSalt, WideText(strValue).ToUtf8String())).str();
    return strOut != strValue;
  }
  if (m_blnPaths && (IsOneOf(strMember, kPathMembers, std::size(kPathMembers)) ||
                     LooksLikeAbsolutePath(strValue))) {
    strOut = FileNameOf(strValue);
    return strOut != strValue;
  }
  // A string that holds a JSON object or array (a stored "MsgData" text) is rewritten
  // inside; it is written back only when something in it changed.
  size_t nFirst = 0;
  while (nFirst < strValue.size() && iswspace(static_cast<wint_t>(strValue[nFirst]))) ++nFirst;
  if (nDepth < kMaxNesting && nFirst < strValue.size() &&
      (strValue[nFirst] == L'{' || strValue[nFirst] == L'[')) {
    strOut = Rewrite(strValue, nDepth + 1);
    return strOut != strValue;
  }
  return false;
}

bool CRedactor::IsUserToken(const std::wstring& strValue) {
  if (strValue.size() != 18 || strValue.compare(0, 2, L"u-") != 0) return false;
  for (size_t i = 2; i < strValue.size(); ++i) {
    const wchar_t ch = strValue[i];
    if (!((ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'f'))) return false;
  }
  return true;
}

std::string CRedactor::UserToken(const std::string& strSalt, const std::string& strName) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int nDigest = 0;
  // An empty salt is still a valid HMAC key; the service never runs with one.
  static const unsigned char kNoKey = 0;
  const void* pKey = strSalt.empty() ? static_cast<const void*>(&kNoKey) : strSalt.data();
  if (!HMAC(EVP_sha256(), pKey, static_cast<int>(strSalt.size()),
            reinterpret_cast<const unsigned char*>(strName.data()), strName.size(), digest,
            &nDigest) ||
      nDigest < 8) {
    return "u-0000000000000000";  // never the name itself
  }
  static const char kHex[] = "0123456789abcdef";
  std::string strOut = "u-";
  for (int i = 0; i < 8; ++i) {
    strOut += kHex[digest[i] >> 4];
    strOut += kHex[digest[i] & 0x0f];
  }
  return strOut;
}

std::wstring CRedactor::FileNameOf(const std::wstring& strPath) {
  const size_t nSep = strPath.find_last_of(L"/\\");
  return nSep == std::wstring::npos ? strPath : strPath.substr(nSep + 1);
}

bool CRedactor::LooksLikeAbsolutePath(const std::wstring& strValue) {
  if (strValue.size() < 2) return false;
  if (strValue[0] == L'/' && strValue[1] != L'/') return true;  // not a "//" comment or URL
  if (strValue[0] == L'~' && strValue[1] == L'/') return true;
  if (strValue[0] == L'\\' && strValue[1] == L'\\') return true;  // a network share
  return strValue.size() >= 3 && iswalpha(static_cast<wint_t>(strValue[0])) &&
         strValue[1] == L':' && (strValue[2] == L'\\' || strValue[2] == L'/');
}

std::string CRedactor::MakeSalt() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    // OpenSSL could not seed: the kernel's source directly.
    try {
      std::random_device device("/dev/urandom");
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
    } catch (const std::exception&) {
      return std::string();
    }
  }
  static const char kHex[] = "0123456789abcdef";
  std::string strOut;
  for (unsigned char b : bytes) {
    strOut += kHex[b >> 4];
    strOut += kHex[b & 0x0f];
  }
  return strOut;
}
