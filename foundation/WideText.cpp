// WideText conversions and the small string operations other subsystems rely on.
#include "foundation/WideText.h"

#include <QByteArray>
#include <QString>
#include <QTextCodec>
#include <QTextDecoder>
#include <QVector>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

const char kEmpty[] = "";

// toUcs4 joins surrogate pairs, so each code point lands in one wchar_t; the static_assert below
// guarantees a wchar_t can hold any uint it yields.
std::wstring FromQString(const QString& q) {
  const QVector<uint> ucs4 = q.toUcs4();
  return std::wstring(ucs4.begin(), ucs4.end());
}

// Qt 5 takes UCS-4 as uint; wchar_t is 32-bit on the platforms we build for.
static_assert(sizeof(wchar_t) == 4, "WideText expects 32-bit wchar_t");

// fromUcs4 turns code points above U+FFFF back into surrogate pairs; the wchar_t buffer is read in
// place as uint, which the 32-bit wchar_t assertion allows.
QString ToQString(const wchar_t* p, size_t n) {
  return QString::fromUcs4(reinterpret_cast<const uint*>(p), static_cast<int>(n));
}

// Picks 1 to 4 bytes by range, for example U+00E9 gives 0xC0|(0xE9>>6)=0xC3 then
// 0x80|(0xE9&0x3F)=0xA9. It does not reject surrogates or values above U+10FFFF, so callers screen
// with IsEncodable first.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Qt sizes are int: a negative size would make Qt measure the text with strlen and read
// past the buffer. Longer inputs go through a stateful decoder in int-sized pieces, which
// keeps a multi-byte sequence cut at a piece boundary intact.
std::wstring Decode(QTextCodec* pCodec, const char* pData, size_t nLen) {
  // Every piece length is cast to int, so the piece size stays well below INT_MAX.
  constexpr size_t kPiece = static_cast<size_t>(std::numeric_limits<int>::max() / 2);
  // A missing codec falls back to UTF-8 rather than being dereferenced.
  if (!pCodec) pCodec = QTextCodec::codecForName("UTF-8");
  if (nLen <= kPiece) return FromQString(pCodec->toUnicode(pData, static_cast<int>(nLen)));
  // The stateful decoder keeps an incomplete multi-byte sequence across piece boundaries;
  // unique_ptr frees it on every path.
  const std::unique_ptr<QTextDecoder> pDecoder(pCodec->makeDecoder());
  std::wstring out;
  for (size_t nDone = 0; nDone < nLen;) {
    const size_t n = std::min(kPiece, nLen - nDone);
    out += FromQString(pDecoder->toUnicode(pData + nDone, static_cast<int>(n)));
    nDone += n;
  }
  return out;
}

// A negative wchar_t becomes a huge uint32_t here and is rejected too.
bool IsEncodable(wchar_t ch) {
  const auto cp = static_cast<uint32_t>(ch);
  return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

}  // namespace

WideText::WideText(const wchar_t* szText) {
  if (szText) m_str = szText;
}

WideText::WideText(const char* szLocal8Bit) {
  if (szLocal8Bit) m_str = FromQString(QString::fromLocal8Bit(szLocal8Bit));
}

WideText::WideText(WideText&& other) noexcept : m_str(std::move(other.m_str)) {}

// The cache is left alone: the destination's last converted pointer stays valid until its next
// conversion.
WideText& WideText::operator=(const WideText& other) {
  if (this != &other) m_str = other.m_str;
  return *this;
}

WideText& WideText::operator=(WideText&& other) noexcept {
  m_str = std::move(other.m_str);
  return *this;
}

// An explicit length lets embedded zeros be decoded; null or zero length gives empty text without
// touching a codec.
WideText WideText::FromLocal8Bit(const char* pData, size_t nLen) {
  if (!pData || nLen == 0) return WideText();
  return WideText(Decode(QTextCodec::codecForLocale(), pData, nLen));
}

WideText WideText::FromUtf8(const char* pData, size_t nLen) {
  if (!pData || nLen == 0) return WideText();
  return WideText(Decode(QTextCodec::codecForName("UTF-8"), pData, nLen));
}

const char* WideText::ToLocal8Bit() {
  // The result is a C string, so conversion stops at the first code point 0; for example L"ab\0c"
  // gives "ab".
  const size_t nEnd = m_str.find(L'\0');
  const size_t n = nEnd == std::wstring::npos ? m_str.size() : nEnd;
  // Clearing first invalidates the pointer from the previous conversion, including when the result
  // is empty.
  m_strCache.clear();
  // Empty results return the shared kEmpty instead of the cache.
  if (n == 0) return kEmpty;
  const QByteArray bytes = ToQString(m_str.data(), n).toLocal8Bit();
  if (bytes.isEmpty()) return kEmpty;
  m_strCache.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  return m_strCache.c_str();
}

const char* WideText::ToUtf8() {
  // The text is built in a local string so that a throw leaves the previous cache, and its
  // pointer, unchanged.
  std::string out;
  out.reserve(m_str.size());
  for (wchar_t ch : m_str) {
    if (!IsEncodable(ch)) throw std::range_error("WideText::ToUtf8: code point has no UTF-8 form");
    AppendUtf8(out, static_cast<char32_t>(ch));
  }
  m_strCache = std::move(out);
  return m_strCache.c_str();
}

std::string WideText::ToStdString() const {
  // This const method converts a copy, because ToLocal8Bit writes the cache.
  WideText copy(*this);
  return std::string(copy.ToLocal8Bit());
}

std::string WideText::ToUtf8String() const {
  std::string out;
  out.reserve(m_str.size());
  // Same encoding as ToUtf8, but an unencodable code point becomes U+FFFD instead of throwing.
  for (wchar_t ch : m_str) AppendUtf8(out, IsEncodable(ch) ? static_cast<char32_t>(ch) : 0xFFFD);
  return out;
}

WideText WideText::Left(int n) const {
  if (n < 0) return WideText();
  // substr clamps an n past the end to the whole text.
  return WideText(m_str.substr(0, static_cast<size_t>(n)));
}

WideText WideText::Mid(int nPos) const {
  // Mid(0) or a negative position returns the whole text; a position at or past the end returns
  // empty.
  if (nPos <= 0) return *this;
  if (static_cast<size_t>(nPos) >= m_str.size()) return WideText();
  return WideText(m_str.substr(static_cast<size_t>(nPos)));
}

WideText WideText::Right(int n) const {
  if (n <= 0) return WideText();
  if (static_cast<size_t>(n) >= m_str.size()) return *this;
  // For "abcdef" with n=2 this is substr(4), giving "ef".
  return WideText(m_str.substr(m_str.size() - static_cast<size_t>(n)));
}

int WideText::FindFirstOf(const wchar_t* szSet) const {
  if (!szSet || !*szSet || m_str.empty()) return -1;
  const size_t pos = m_str.find_first_of(szSet);
  return pos == std::wstring::npos ? -1 : static_cast<int>(pos);
}

void WideText::ReplaceChar(wchar_t chFrom, wchar_t chTo) {
  for (wchar_t& ch : m_str)
    if (ch == chFrom) ch = chTo;
}

int WideText::ReplaceAll(const WideText& strFrom, const WideText& strTo) {
  // An empty strFrom would match at every position forever, so it replaces nothing.
  if (strFrom.empty()) return 0;
  int nCount = 0;
  size_t pos = 0;
  while ((pos = m_str.find(strFrom.m_str, pos)) != std::wstring::npos) {
    m_str.replace(pos, strFrom.size(), strTo.m_str);
    // The search resumes after the inserted text, so a replacement containing strFrom is not
    // rescanned; replacing "a" with "aa" in "aa" gives "aaaa" and returns 2.
    pos += strTo.size();
    ++nCount;
  }
  return nCount;
}

void WideText::Trim() {
  static const wchar_t kBlanks[] = L" \r\n\t";
  const size_t first = m_str.find_first_not_of(kBlanks);
  // Text made only of blanks is cleared.
  if (first == std::wstring::npos) {
    m_str.clear();
    return;
  }
  const size_t last = m_str.find_last_not_of(kBlanks);
  m_str = m_str.substr(first, last - first + 1);
}

void WideText::TrimRightChar(wchar_t ch) {
  while (!m_str.empty() && m_str.back() == ch) m_str.pop_back();
}

void AppendLocal8Bit(WideText& strText, const char* szLocal8Bit) {
  strText += WideText(szLocal8Bit);
}

int CompareNoCase(const WideText& a, const WideText& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Lower-cases whole code points through QChar's uint overload; when one text is a prefix of
    // the other, the shorter sorts first, so "ab" against "ABC" returns -1.
    const uint ca = QChar::toLower(static_cast<uint>(a[i]));
    const uint cb = QChar::toLower(static_cast<uint>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualsLocal8Bit(const WideText& strText, const char* szLocal8Bit) {
  return strText == WideText(szLocal8Bit);
}

void SplitText(const WideText& strText, wchar_t chSeparator, TextList& vecOut) {
  const std::wstring& s = strText.str();
  size_t start = 0;
  // The <= test lets the final stretch after the last separator be handled. vecOut is appended to,
  // not cleared; "a,,b," split on ',' adds "a" and "b", and empty text adds nothing.
  while (start <= s.size()) {
    size_t end = s.find(chSeparator, start);
    if (end == std::wstring::npos) end = s.size();
    if (end > start) vecOut.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
}
