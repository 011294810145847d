// The privacy filter: one scanner over JSON text (UTF-8) that knows which member each
// string belongs to, and the rules for paths and names in free text.
#include "cipher/Redactor.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <exception>
#include <random>
#include <utility>

namespace {

// Member names compared after FoldCase.
const wchar_t* const kPathMembers[] = {L"filename", L"dwgfilename", L"dumpfilename"};
const wchar_t* const kUserMembers[] = {L"username", L"useraccount", L"email",   L"mail",
                                       L"login",    L"loginname",   L"account", L"homedir",
                                       L"owner",    L"author"};

bool IsOneOf(const std::wstring& strFolded, const wchar_t* const* pNames, size_t nNames) {
  for (size_t i = 0; i < nNames; ++i) {
    if (strFolded == pNames[i]) return true;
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

// The bytes as UTF-8 when they are valid UTF-8 (no overlong forms, no surrogates), else
// each byte as the Latin-1 character it stands for (legacy URLs).
std::wstring DecodeBytes(const std::string& strBytes) {
  std::wstring strOut;
  size_t i = 0;
  const size_t n = strBytes.size();
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(strBytes[i]);
    size_t nMore = 0;
    uint32_t c = 0;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      nMore = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      nMore = 2;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      nMore = 3;
      c = b & 0x07;
    } else {
      break;
    }
    if (i + nMore >= n && nMore > 0) break;
    bool blnOk = true;
    for (size_t k = 1; k <= nMore; ++k) {
      const unsigned char t = static_cast<unsigned char>(strBytes[i + k]);
      if ((t & 0xC0) != 0x80) {
        blnOk = false;
        break;
      }
      c = (c << 6) | (t & 0x3F);
    }
    const uint32_t nMin[] = {0, 0x80, 0x800, 0x10000};
    if (!blnOk || c < nMin[nMore] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) break;
    strOut += static_cast<wchar_t>(c);
    i += nMore + 1;
  }
  if (i == n) return strOut;
  strOut.clear();
  for (char ch : strBytes) strOut += static_cast<wchar_t>(static_cast<unsigned char>(ch));
  return strOut;
}

// One round of decoding what reaches the filter still encoded: "\uXXXX" escapes written
// as text (surrogate pairs joined) and percent-encoding ("%2F", "%C3%A9").
std::wstring DecodeOnce(const std::wstring& s) {
  std::wstring strOut;
  strOut.reserve(s.size());
  const size_t n = s.size();
  auto hex4 = [&](size_t nAt, uint32_t& nUnit) {
    if (nAt + 6 > n || s[nAt] != L'\\' || s[nAt + 1] != L'u') return false;
    nUnit = 0;
    for (size_t k = nAt + 2; k < nAt + 6; ++k) {
      const int v = HexValue(s[k]);
      if (v < 0) return false;
      nUnit = nUnit * 16 + static_cast<uint32_t>(v);
    }
    return true;
  };
  size_t i = 0;
  while (i < n) {
    uint32_t nUnit = 0;
    if (s[i] == L'\\' && hex4(i, nUnit)) {
      uint32_t nLow = 0;
      if (nUnit >= 0xD800 && nUnit <= 0xDBFF && hex4(i + 6, nLow) && nLow >= 0xDC00 &&
          nLow <= 0xDFFF) {
        strOut += static_cast<wchar_t>(0x10000 + ((nUnit - 0xD800) << 10) + (nLow - 0xDC00));
        i += 12;
      } else if (nUnit >= 0xD800 && nUnit <= 0xDFFF) {
        strOut += s[i++];  // a lone surrogate is no character: left as written
      } else {
        strOut += static_cast<wchar_t>(nUnit);
        i += 6;
      }
      continue;
    }
    if (s[i] == L'%' && i + 2 < n && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      std::string strBytes;
      while (i + 2 < n && s[i] == L'%' && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
        strBytes += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
        i += 3;
      }
      strOut += DecodeBytes(strBytes);
      continue;
    }
    strOut += s[i++];
  }
  return strOut;
}

// The text with its escapes and percent-encoding decoded, a few rounds deep ("%255C").
std::wstring DecodeEscapes(const std::wstring& strText) {
  constexpr int kMaxRounds = 3;
  std::wstring strOut = strText;
  for (int nRound = 0; nRound < kMaxRounds; ++nRound) {
    if (strOut.find_first_of(L"\\%") == std::wstring::npos) break;
    std::wstring strNext = DecodeOnce(strOut);
    if (strNext == strOut) break;
    strOut.swap(strNext);
  }
  return strOut;
}

// The end of the JSON string whose opening quote is at nOpen: the index of its closing
// quote, or npos when the text ends first. Structural bytes are ASCII, so UTF-8 scans
// byte by byte.
size_t StringEnd(const std::string& strIn, size_t nOpen) {
  size_t i = nOpen + 1;
  while (i < strIn.size()) {
    if (strIn[i] == '\\') {
      i += 2;
      continue;
    }
    if (strIn[i] == '"') return i;
    ++i;
  }
  return std::string::npos;
}

bool IsJsonSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// A JSON number, true, false or null (surrounding blanks allowed): bare text that is a
// value of valid JSON, never rewritten.
bool IsJsonLiteral(const std::string& strIn, size_t nBegin, size_t nEnd) {
  while (nBegin < nEnd && IsJsonSpace(strIn[nBegin])) ++nBegin;
  while (nEnd > nBegin && IsJsonSpace(strIn[nEnd - 1])) --nEnd;
  if (nBegin == nEnd) return true;  // only blanks
  const std::string strWord = strIn.substr(nBegin, nEnd - nBegin);
  if (strWord == "true" || strWord == "false" || strWord == "null") return true;
  size_t i = 0;
  if (strWord[i] == '-') ++i;
  const size_t nDigits = i;
  while (i < strWord.size() && isdigit(static_cast<unsigned char>(strWord[i]))) ++i;
  if (i == nDigits) return false;
  if (i < strWord.size() && strWord[i] == '.') {
    ++i;
    while (i < strWord.size() && isdigit(static_cast<unsigned char>(strWord[i]))) ++i;
  }
  if (i < strWord.size() && (strWord[i] == 'e' || strWord[i] == 'E')) {
    ++i;
    if (i < strWord.size() && (strWord[i] == '+' || strWord[i] == '-')) ++i;
    while (i < strWord.size() && isdigit(static_cast<unsigned char>(strWord[i]))) ++i;
  }
  return i == strWord.size();
}

bool HoldsJson(const std::wstring& strValue) {
  size_t nFirst = 0;
  while (nFirst < strValue.size() && iswspace(static_cast<wint_t>(strValue[nFirst]))) ++nFirst;
  return nFirst < strValue.size() && (strValue[nFirst] == L'{' || strValue[nFirst] == L'[');
}

std::string HmacToken(const char* szPrefix, const std::string& strSalt,
                      const std::string& strName) {
  const std::string strFolded =
      WideText(FoldCase(WideText::FromUtf8(strName).str())).ToUtf8String();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int nDigest = 0;
  // An empty salt is still a valid HMAC key; the service never runs with one.
  static const unsigned char kNoKey = 0;
  const void* pKey = strSalt.empty() ? static_cast<const void*>(&kNoKey) : strSalt.data();
  std::string strOut = szPrefix;
  if (!HMAC(EVP_sha256(), pKey, static_cast<int>(strSalt.size()),
            reinterpret_cast<const unsigned char*>(strFolded.data()), strFolded.size(), digest,
            &nDigest) ||
      nDigest < 8) {
    return strOut + "0000000000000000";  // never the name itself
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    strOut += kHex[digest[i] >> 4];
    strOut += kHex[digest[i] & 0x0f];
  }
  return strOut;
}

bool IsSep(wchar_t ch) { return ch == L'/' || ch == L'\\'; }

// A character no file name holds: a path-like run ends before it.
bool IsRunStop(wchar_t ch) {
  return ch == L'"' || ch == L'<' || ch == L'>' || ch == L'|' || ch == L'*' || ch == L'?' ||
         static_cast<uint32_t>(ch) < 0x20;
}

// A character of a path component that is no blank and no separator.
bool IsPathChar(wchar_t ch) {
  return !IsSep(ch) && !IsRunStop(ch) && !iswspace(static_cast<wint_t>(ch));
}

bool StartsWithFolded(const std::wstring& strText, size_t nAt, const wchar_t* szWord) {
  for (size_t k = 0; szWord[k]; ++k) {
    if (nAt + k >= strText.size() || FoldChar(strText[nAt + k]) != szWord[k]) return false;
  }
  return true;
}

// Where a path starts at nAt: the index of the anchor's last separator (the first
// component follows it), or npos. blnNeedsTwo: a POSIX path, cut only with two components.
size_t PathAnchor(const std::wstring& s, size_t nAt, bool& blnNeedsTwo) {
  blnNeedsTwo = false;
  const size_t n = s.size();
  const wchar_t prev = nAt > 0 ? s[nAt - 1] : L' ';
  if (IsWordChar(prev)) return std::wstring::npos;
  const wchar_t ch = s[nAt];
  if (StartsWithFolded(s, nAt, L"file:")) {
    size_t k = nAt + 5;
    while (k < n && IsSep(s[k])) ++k;
    return k - 1;  // "file:" without a slash: its colon stands for the separator
  }
  if (ch < 0x80 && iswalpha(static_cast<wint_t>(ch)) && nAt + 2 < n && s[nAt + 1] == L':') {
    if (IsSep(s[nAt + 2])) return nAt + 2;  // a drive path
    if (IsPathChar(s[nAt + 2])) {
      // Drive-relative ("D:Folder\file.dwg"): the colon stands for the separator, and a
      // folder must follow, as for a POSIX path.
      blnNeedsTwo = true;
      return nAt + 1;
    }
  }
  if (IsSep(prev)) return std::wstring::npos;  // inside a run of separators
  if (IsSep(ch) && nAt + 2 < n && IsSep(s[nAt + 1])) {
    // A network path, either slash; the stored form doubles every backslash.
    size_t k = nAt + 2;
    while (k < n && IsSep(s[k])) ++k;
    if (k < n && !iswspace(static_cast<wint_t>(s[k])) && !IsRunStop(s[k])) return k - 1;
    return std::wstring::npos;
  }
  if (ch == L'~' && nAt + 2 < n && IsSep(s[nAt + 1])) return nAt + 1;
  if (ch == L'~' && nAt + 1 < n && IsPathChar(s[nAt + 1])) {
    // "~account/...": another user's home folder, the account a component of its own.
    size_t k = nAt + 1;
    while (k < n && IsPathChar(s[k])) ++k;
    if (k + 1 < n && IsSep(s[k]) && IsPathChar(s[k + 1])) return k;
    return std::wstring::npos;
  }
  if (ch == L'/' && nAt + 1 < n && !IsSep(s[nAt + 1]) &&
      !iswspace(static_cast<wint_t>(s[nAt + 1])) && !IsRunStop(s[nAt + 1])) {
    blnNeedsTwo = true;
    return nAt;
  }
  return std::wstring::npos;
}

}  // namespace

// One pass over a JSON text: a stack of the open objects and arrays with the claim each
// puts on what it holds, the member name that waits for its value, and the output built
// only from the first change on.
class CRedactScanner {
 public:
  using Claim = CRedactor::Claim;
  CRedactScanner(const CRedactor& redactor, const CRedactionMemory::Snapshot& names,
                 std::vector<std::wstring>* pCollect)
      : m_redactor(redactor), m_names(names), m_pCollect(pCollect) {}

  // True when strIn changed; strOut then holds the whole new text.
  bool Run(const std::string& strIn, Claim rootClaim, bool blnPayload, int nDepth,
           std::string& strOut) {
    m_pIn = &strIn;
    m_rootClaim = rootClaim;
    m_blnPayload = blnPayload;
    m_nDepth = nDepth;
    m_strOut.clear();
    m_nCopied = 0;
    m_blnChanged = false;
    const size_t n = strIn.size();
    size_t i = 0;
    while (i < n) {
      const char ch = strIn[i];
      if (IsJsonSpace(ch) || ch == ':') {
        ++i;
      } else if (ch == '{' || ch == '[') {
        Frame frame;
        frame.blnObject = ch == '{';
        frame.claim = CurrentClaim();
        frame.blnRecord = frame.blnObject && m_blnPayload && m_nObjects == 0;
        if (frame.blnObject) ++m_nObjects;
        m_vecStack.push_back(frame);
        m_blnHasMember = false;
        ++i;
      } else if (ch == '}' || ch == ']') {
        if (!m_vecStack.empty()) {
          if (m_vecStack.back().blnObject) --m_nObjects;
          m_vecStack.pop_back();
        }
        m_blnHasMember = false;
        ++i;
      } else if (ch == ',') {
        m_blnHasMember = false;
        ++i;
      } else if (ch == '"') {
        i = OnString(i);
      } else {
        i = OnBareText(i);
      }
    }
    if (!m_blnChanged) return false;
    m_strOut.append(strIn, m_nCopied, std::string::npos);
    strOut.swap(m_strOut);
    return true;
  }

 private:
  struct Frame {
    bool blnObject = false;
    bool blnRecord = false;     // an event record of the payload: its members are its own
    bool blnExtraSeen = false;  // a record whose member "extra" has begun
    Claim claim = Claim::kHost;
  };

  Claim CurrentClaim() const {
    if (m_vecStack.empty()) return m_rootClaim;
    const Frame& top = m_vecStack.back();
    if (!top.blnObject) return top.claim;
    if (!m_blnHasMember) {
      // Text of a record that stands in no member after "extra" began: the rest of an
      // "extra" that is not JSON (a comma in it ended the member).
      if (top.blnRecord) return top.blnExtraSeen ? Claim::kHost : Claim::kOwn;
      return top.claim;
    }
    const std::wstring strName = FoldCase(m_strMember);
    const bool blnUsers = m_redactor.m_blnUsers;
    if (top.blnRecord) {
      if (strName == L"extra") return Claim::kHost;
      if (strName == L"devicename" && blnUsers) return Claim::kDevice;
      return Claim::kOwn;
    }
    if (top.claim != Claim::kHost) return top.claim;
    if (strName == L"dumpgzipdata") return Claim::kSkip;
    if (blnUsers && IsOneOf(strName, kUserMembers, std::size(kUserMembers))) return Claim::kUser;
    if (blnUsers && strName == L"devicename") return Claim::kDevice;
    if (m_redactor.m_blnPaths && IsOneOf(strName, kPathMembers, std::size(kPathMembers)))
      return Claim::kPath;
    return Claim::kHost;
  }

  // Replaces strIn[nBegin, nEnd) by strNew in the output.
  void Replace(size_t nBegin, size_t nEnd, const std::string& strNew) {
    m_strOut.append(*m_pIn, m_nCopied, nBegin - m_nCopied);
    m_strOut += strNew;
    m_nCopied = nEnd;
    m_blnChanged = true;
  }

  size_t OnString(size_t nOpen) {
    const std::string& strIn = *m_pIn;
    const size_t nClose = StringEnd(strIn, nOpen);
    const size_t nBodyEnd = nClose == std::string::npos ? strIn.size() : nClose;
    const size_t nNext0 = nClose == std::string::npos ? strIn.size() : nClose + 1;
    size_t nNext = nNext0;
    while (nNext < strIn.size() && IsJsonSpace(strIn[nNext])) ++nNext;
    const bool blnName = nClose != std::string::npos && nNext < strIn.size() && strIn[nNext] == ':';
    if (blnName) {
      const std::wstring strRaw =
          WideText::FromUtf8(strIn.data() + nOpen + 1, nBodyEnd - nOpen - 1).str();
      m_strMember = Unescape(strRaw, 0, strRaw.size());
      m_blnHasMember = true;
      if (!m_vecStack.empty() && m_vecStack.back().blnRecord && FoldCase(m_strMember) == L"extra")
        m_vecStack.back().blnExtraSeen = true;
      RewriteMemberName(nOpen, nClose);
      return nNext + 1;
    }
    const Claim claim = CurrentClaim();
    m_blnHasMember = false;
    if (claim == Claim::kOwn || claim == Claim::kSkip) return nNext0;
    const std::wstring strRaw =
        WideText::FromUtf8(strIn.data() + nOpen + 1, nBodyEnd - nOpen - 1).str();
    const std::wstring strValue = Unescape(strRaw, 0, strRaw.size());
    if (m_pCollect) {
      if (claim == Claim::kUser) {
        if (!strValue.empty()) m_pCollect->push_back(strValue);
      } else if (m_nDepth < CRedactor::kMaxNesting && HoldsJson(strValue)) {
        CRedactScanner inner(m_redactor, m_names, m_pCollect);
        std::string strUnused;
        inner.Run(WideText(strValue).ToUtf8String(), claim, false, m_nDepth + 1, strUnused);
      }
      return nNext0;
    }
    std::wstring strNew;
    if (m_redactor.RewriteValue(claim, strValue, m_nDepth, m_names, strNew)) {
      std::string strText = WideText(Escape(strNew)).ToUtf8String();
      if (nClose != std::string::npos) strText += '"';
      Replace(nOpen + 1, nNext0, strText);
    }
    return nNext0;
  }

  // A member name of the host's (a path used as a key, "RecentFiles": {"/Users/x/a.dwg": 3})
  // is free text like a value; a record's own member names and collected texts stay. The
  // claims below it still follow the name as the host wrote it.
  void RewriteMemberName(size_t nOpen, size_t nClose) {
    if (m_pCollect || m_vecStack.empty() || !m_vecStack.back().blnObject ||
        m_vecStack.back().blnRecord) {
      return;
    }
    const Claim claim = m_vecStack.back().claim;
    if (claim == Claim::kOwn || claim == Claim::kSkip) return;
    const std::wstring strNew = m_redactor.RewriteFreeText(m_strMember, m_names);
    if (strNew != m_strMember) Replace(nOpen + 1, nClose, WideText(Escape(strNew)).ToUtf8String());
  }

  // Text outside any string: a number or literal of valid JSON, or the host's free text
  // where a record's "extra" is not JSON (or a log line's words).
  size_t OnBareText(size_t nBegin) {
    const std::string& strIn = *m_pIn;
    size_t nEnd = nBegin;
    while (nEnd < strIn.size() && !std::strchr("\"{}[],", strIn[nEnd])) ++nEnd;
    const Claim claim = CurrentClaim();
    if (m_pCollect || claim == Claim::kOwn || claim == Claim::kSkip ||
        IsJsonLiteral(strIn, nBegin, nEnd)) {
      return nEnd;
    }
    const std::wstring strText = WideText::FromUtf8(strIn.data() + nBegin, nEnd - nBegin).str();
    const std::wstring strNew = m_redactor.RewriteFreeText(strText, m_names);
    if (strNew != strText) Replace(nBegin, nEnd, WideText(strNew).ToUtf8String());
    return nEnd;
  }

  const CRedactor& m_redactor;
  const CRedactionMemory::Snapshot& m_names;
  std::vector<std::wstring>* m_pCollect;  // collect mode: nothing is rewritten
  const std::string* m_pIn = nullptr;
  Claim m_rootClaim = Claim::kHost;
  bool m_blnPayload = false;
  int m_nDepth = 0;
  std::vector<Frame> m_vecStack;
  int m_nObjects = 0;  // objects on the stack
  std::wstring m_strMember;
  bool m_blnHasMember = false;
  std::string m_strOut;
  size_t m_nCopied = 0;  // strIn[0, m_nCopied) is in m_strOut already
  bool m_blnChanged = false;
};

CRedactor::CRedactor(bool blnPaths, bool blnUsers, std::string strSalt,
                     std::shared_ptr<CRedactionMemory> pMemory)
    : m_blnPaths(blnPaths), m_blnUsers(blnUsers), m_strSalt(std::move(strSalt)) {
  if (pMemory) m_pMemory = std::move(pMemory);
}

bool CRedactor::FilterPayload(const std::string& strPayload, std::string& strOut) const {
  if (!IsActive() || strPayload.empty()) return false;
  const std::shared_ptr<const CRedactionMemory::Snapshot> pNames = m_pMemory->GetSnapshot();
  CRedactScanner scanner(*this, *pNames, nullptr);
  return scanner.Run(strPayload, Claim::kOwn, true, 0, strOut);
}

WideText CRedactor::Apply(const WideText& strText) const {
  if (!IsActive() || strText.empty()) return strText;
  const std::shared_ptr<const CRedactionMemory::Snapshot> pNames = m_pMemory->GetSnapshot();
  CRedactScanner scanner(*this, *pNames, nullptr);
  std::string strOut;
  if (!scanner.Run(strText.ToUtf8String(), Claim::kHost, false, 0, strOut)) return strText;
  return WideText::FromUtf8(strOut);
}

std::vector<std::wstring> CRedactor::CollectUserValues(const WideText& strText) {
  std::vector<std::wstring> vecOut;
  if (strText.empty()) return vecOut;
  const CRedactor collector(false, true, std::string());
  const CRedactionMemory::Snapshot noNames;
  CRedactScanner scanner(collector, noNames, &vecOut);
  std::string strUnused;
  scanner.Run(strText.ToUtf8String(), Claim::kHost, false, 0, strUnused);
  return vecOut;
}

bool CRedactor::RewriteValue(Claim claim, const std::wstring& strValue, int nDepth,
                             const CRedactionMemory::Snapshot& names, std::wstring& strOut) const {
  if (strValue.empty()) return false;
  switch (claim) {
    case Claim::kUser:
    case Claim::kDevice: {
      // A value shaped like a token is the host's: only a token made here passes.
      if (m_pMemory->IsMadeToken(strValue)) return false;
      const auto kind =
          claim == Claim::kUser ? CRedactionMemory::Kind::kUser : CRedactionMemory::Kind::kHost;
      strOut = WideText::FromUtf8(MakeToken(kind, FoldCase(strValue))).str();
      return true;
    }
    case Claim::kPath:
      strOut = FileNameOf(strValue);
      if (m_blnUsers) strOut = ReplaceNames(strOut, names);
      return strOut != strValue;
    case Claim::kHost:
      if (HoldsJson(strValue) && nDepth < kMaxNesting) {
        CRedactScanner inner(*this, names, nullptr);
        std::string strNew;
        if (!inner.Run(WideText(strValue).ToUtf8String(), Claim::kHost, false, nDepth + 1,
                       strNew)) {
          return false;
        }
        strOut = WideText::FromUtf8(strNew).str();
        return true;
      }
      strOut = RewriteFreeText(strValue, names);
      return strOut != strValue;
    default:
      return false;
  }
}

std::wstring CRedactor::RewriteFreeText(const std::wstring& strText,
                                        const CRedactionMemory::Snapshot& names) const {
  std::wstring strOut = RewritePlainText(strText, names);
  // What a host escaped or percent-encoded is judged decoded too. The decoded form is sent
  // only when it holds something to mask; otherwise the text keeps its own spelling.
  const std::wstring strDecoded = DecodeEscapes(strText);
  if (strDecoded == strText) return strOut;
  std::wstring strDecodedOut = RewritePlainText(strDecoded, names);
  return strDecodedOut != strDecoded ? strDecodedOut : strOut;
}

std::wstring CRedactor::RewritePlainText(const std::wstring& strText,
                                         const CRedactionMemory::Snapshot& names) const {
  std::wstring strOut = m_blnPaths ? CutPathRuns(strText) : strText;
  if (m_blnUsers) strOut = ReplaceNames(strOut, names);
  return strOut;
}

std::wstring CRedactor::ReplaceNames(const std::wstring& strText,
                                     const CRedactionMemory::Snapshot& names) const {
  if (strText.empty()) return strText;
  const MatchKey key = MakeMatchKey(strText);
  if (key.strKey.size() < CRedactionMemory::kMinSearchChars) {
    const auto it = names.mapShortUsers.find(key.strKey);
    if (it == names.mapShortUsers.end() || m_pMemory->IsMadeToken(strText)) return strText;
    return WideText::FromUtf8(MakeToken(CRedactionMemory::Kind::kUser, it->second.strFolded)).str();
  }
  // Both automata over the one key; the recent names' indexes follow the base's.
  std::vector<CNameMatcher::Found> vecFound;
  size_t nBaseNames = 0;
  if (names.pBase) {
    names.pBase->matcher.FindAll(key.strKey, vecFound);
    nBaseNames = names.pBase->vecNames.size();
  }
  if (names.pRecent) {
    const size_t nFirst = vecFound.size();
    names.pRecent->matcher.FindAll(key.strKey, vecFound);
    for (size_t k = nFirst; k < vecFound.size(); ++k) vecFound[k].nPattern += nBaseNames;
  }
  if (vecFound.empty()) return strText;
  CNameMatcher::SelectLeftmostLongest(vecFound);
  // Key positions back to the text: a name covers whole segments (a letter with its marks).
  const size_t nKey = key.strKey.size();
  auto textEnd = [&](size_t nKeyEnd) {
    const uint32_t nLast = key.vecFrom[nKeyEnd - 1];
    for (size_t k = nKeyEnd; k < nKey; ++k) {
      if (key.vecFrom[k] != nLast) return static_cast<size_t>(key.vecFrom[k]);
    }
    return strText.size();
  };
  std::wstring strOut;
  strOut.reserve(strText.size());
  size_t nCopied = 0;
  for (const CNameMatcher::Found& found : vecFound) {
    const size_t nBegin = key.vecFrom[found.nBegin];
    if (nBegin < nCopied) continue;  // shares a segment with the name before
    const size_t nEnd = textEnd(found.nEnd);
    const CRedactionMemory::Name& name =
        found.nPattern < nBaseNames ? names.pBase->vecNames[found.nPattern]
                                    : names.pRecent->vecNames[found.nPattern - nBaseNames];
    strOut.append(strText, nCopied, nBegin - nCopied);
    strOut += WideText::FromUtf8(MakeToken(name.kind, name.strFolded)).str();
    nCopied = nEnd;
  }
  strOut.append(strText, nCopied, std::wstring::npos);
  return strOut;
}

std::string CRedactor::MakeToken(CRedactionMemory::Kind kind, const std::wstring& strFolded) const {
  const std::string strName = WideText(strFolded).ToUtf8String();
  std::string strToken = kind == CRedactionMemory::Kind::kHost ? HostToken(m_strSalt, strName)
                                                               : UserToken(m_strSalt, strName);
  m_pMemory->NoteMadeToken(strToken);
  return strToken;
}

std::wstring CRedactor::CutPathRuns(const std::wstring& s) {
  std::wstring strOut;
  const size_t n = s.size();
  size_t i = 0;
  size_t nCopied = 0;
  while (i < n) {
    bool blnNeedsTwo = false;
    const size_t nAnchor = PathAnchor(s, i, blnNeedsTwo);
    if (nAnchor == std::wstring::npos) {
      ++i;
      continue;
    }
    size_t nLastSep = nAnchor;
    int nSeps = 0;  // separators after the anchor
    int nSpaces = 0;
    size_t nFirstSpace = std::wstring::npos;  // of the current component
    size_t nEnd = n;
    for (size_t k = nAnchor + 1; k < n; ++k) {
      const wchar_t ch = s[k];
      if (IsRunStop(ch)) {
        nEnd = k;
        break;
      }
      if (IsSep(ch)) {
        if (nSpaces > kMaxRunSpaces) {
          nEnd = nFirstSpace;  // prose, not a folder: the run ended at its first blank
          break;
        }
        nLastSep = k;
        ++nSeps;
        nSpaces = 0;
        nFirstSpace = std::wstring::npos;
        continue;
      }
      if (iswspace(static_cast<wint_t>(ch))) {
        bool blnTwo = false;
        if (k + 1 < n && PathAnchor(s, k + 1, blnTwo) != std::wstring::npos) {
          nEnd = k;  // another path starts after this blank
          break;
        }
        ++nSpaces;
        if (nFirstSpace == std::wstring::npos) nFirstSpace = k;
      }
    }
    if (blnNeedsTwo && nSeps == 0) {
      ++i;  // "/tmp" alone is no path
      continue;
    }
    strOut.append(s, nCopied, i - nCopied);
    strOut.append(s, nLastSep + 1, nEnd - nLastSep - 1);
    nCopied = nEnd;
    i = nEnd;
  }
  if (nCopied == 0) return s;
  strOut.append(s, nCopied, std::wstring::npos);
  return strOut;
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
  return HmacToken("u-", strSalt, strName);
}

std::string CRedactor::HostToken(const std::string& strSalt, const std::string& strName) {
  return HmacToken("h-", strSalt, strName);
}

std::wstring CRedactor::FileNameOf(const std::wstring& strPath) {
  const size_t nSep = strPath.find_last_of(L"/\\");
  return nSep == std::wstring::npos ? strPath : strPath.substr(nSep + 1);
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
