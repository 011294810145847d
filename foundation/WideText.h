#pragma once
// The service's text type: a wide string of 32-bit code points (wchar_t is 32 bits on
// Linux) with an owned 8-bit cache. Text becomes 8-bit only at the edges (file names,
// socket bytes, SQL values, JSON handed to the parser).
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Not thread-safe: even the reading conversions write the 8-bit cache. Distinct
// WideTexts may be used on different threads freely.
class WideText {
 public:
  WideText() = default;
  WideText(const wchar_t* szText);               // null gives the empty text
  WideText(const char* szLocal8Bit);             // decoded with the local 8-bit encoding
  WideText(const std::wstring& strText) : m_str(strText) {}
  WideText(std::wstring&& strText) noexcept : m_str(std::move(strText)) {}
  // Copies the text only; the copy starts without a cache.
  WideText(const WideText& other) : m_str(other.m_str) {}
  WideText(WideText&& other) noexcept;
  // Replaces the text; the destination keeps its cache until its next conversion request.
  WideText& operator=(const WideText& other);
  WideText& operator=(WideText&& other) noexcept;
  ~WideText() = default;

  // Decodes nLen bytes (embedded zeros included) with the local 8-bit encoding.
  static WideText FromLocal8Bit(const char* pData, size_t nLen);
  // Decodes nLen bytes as UTF-8 regardless of the platform (invalid bytes become U+FFFD).
  static WideText FromUtf8(const char* pData, size_t nLen);
  static WideText FromUtf8(const std::string& str) { return FromUtf8(str.data(), str.size()); }

  size_t length() const { return m_str.size(); }
  size_t size() const { return m_str.size(); }
  bool empty() const { return m_str.empty(); }
  // The index must lie within the text (std::out_of_range otherwise).
  wchar_t at(size_t nIndex) const { return m_str.at(nIndex); }
  wchar_t operator[](size_t nIndex) const { return m_str[nIndex]; }
  const wchar_t* c_str() const { return m_str.c_str(); }
  const std::wstring& str() const { return m_str; }
  std::wstring& str() { return m_str; }

  // The text up to its first code point 0 in the local 8-bit encoding. The pointer stays
  // valid until the next conversion request on this text or its destruction. An empty
  // result points at a shared empty string.
  const char* ToLocal8Bit();
  // The whole text as UTF-8. Throws std::range_error for a surrogate or a code point
  // beyond U+10FFFF. Same pointer lifetime as ToLocal8Bit.
  const char* ToUtf8();
  // An owned copy of the ToLocal8Bit form.
  std::string ToStdString() const;
  // The whole text as UTF-8 without touching the cache; unencodable code points become
  // U+FFFD instead of throwing. For edges that must not fail.
  std::string ToUtf8String() const;

  WideText Left(int n) const;
  WideText Mid(int nPos) const;
  WideText Right(int n) const;
  int FindFirstOf(const wchar_t* szSet) const;  // -1 when none (or empty text or set)
  void ReplaceChar(wchar_t chFrom, wchar_t chTo);
  int ReplaceAll(const WideText& strFrom, const WideText& strTo);  // number replaced
  void Trim();                                                      // " \r\n\t" both ends
  void TrimRightChar(wchar_t ch);

  WideText& operator+=(const WideText& other) { m_str += other.m_str; return *this; }
  WideText& operator+=(const wchar_t* sz) { if (sz) m_str += sz; return *this; }
  WideText& operator+=(wchar_t ch) { m_str += ch; return *this; }
  friend WideText operator+(WideText a, const WideText& b) { a += b; return a; }
  friend bool operator==(const WideText& a, const WideText& b) { return a.m_str == b.m_str; }
  friend bool operator!=(const WideText& a, const WideText& b) { return a.m_str != b.m_str; }
  friend bool operator<(const WideText& a, const WideText& b) { return a.m_str < b.m_str; }

 private:
  std::wstring m_str;
  std::string m_strCache;  // last 8-bit conversion; empty when none
};

namespace std {
template <>
struct hash<WideText> {
  size_t operator()(const WideText& s) const noexcept { return hash<wstring>()(s.str()); }
};
}  // namespace std

using TextList = std::vector<WideText>;

// Decodes szLocal8Bit with the local 8-bit encoding and appends it to strText.
void AppendLocal8Bit(WideText& strText, const char* szLocal8Bit);

// Lower-cases both (per character, the platform's mapping) and compares code points;
// negative, 0 or positive.
int CompareNoCase(const WideText& a, const WideText& b);

// True when strText equals szLocal8Bit decoded with the local 8-bit encoding.
bool EqualsLocal8Bit(const WideText& strText, const char* szLocal8Bit);

// Appends every non-empty stretch between separators to vecOut, in order.
void SplitText(const WideText& strText, wchar_t chSeparator, TextList& vecOut);

// printf-style wide formatter: flags - + space # 0, width and precision (digits or *),
// modifiers h l L w ll I64 F N, conversions d i u x X o f e E g G c C s S p.
// Integer conversions without ll/I64 print the low 32 bits as a signed number.
WideText FormatText(const wchar_t* szFormat, ...);
