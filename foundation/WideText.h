#pragma once
// The service's text type: a wide string of 32-bit code points (wchar_t is 32 bits on
// Linux) with an owned 8-bit cache. Text becomes 8-bit only at the edges (file names,
// socket bytes, SQL values, JSON handed to the parser).
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

// Not thread-safe: even the reading conversions write the 8-bit cache. Distinct
// WideTexts may be used on different threads freely.
class WideText {
 public:
  WideText() = default;
  WideText(const wchar_t* szText);    // null gives the empty text
  WideText(const char* szLocal8Bit);  // decoded with the local 8-bit encoding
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
  void Trim();                                                     // " \r\n\t" both ends
  void TrimRightChar(wchar_t ch);

  WideText& operator+=(const WideText& other) {
    m_str += other.m_str;
    return *this;
  }
  WideText& operator+=(const wchar_t* sz) {
    if (sz) m_str += sz;
    return *this;
  }
  WideText& operator+=(wchar_t ch) {
    m_str += ch;
    return *this;
  }
  friend WideText operator+(WideText a, const WideText& b) {
    a += b;
    return a;
  }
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

// One argument of FormatText, captured with its real type. FormatText is a variadic
// template rather than a C varargs function so that the type the caller passed, not the
// conversion character, decides how the value is read: "%x" given an int64_t, "%ld" given
// an int, or "%lld" given an unsigned char are all well defined and read exactly what was
// passed. Holds borrowed pointers only; it lives for the one FormatText call.
class FormatArg {
 public:
  enum class Kind {
    kNone,      // no argument (a conversion past the last argument)
    kSigned,    // any signed integer, char, wchar_t, bool or enum: m_nSigned
    kUnsigned,  // any unsigned integer: m_nUnsigned
    kReal,      // float, double, long double (narrowed to double): m_dblValue
    kWide,      // wchar_t* / std::wstring / WideText: m_szWide (may be null)
    kNarrow,    // char* / std::string, local 8-bit encoding: m_szNarrow (may be null)
    kPointer,   // any other pointer or nullptr: m_pValue
  };

  FormatArg() = default;
  template <typename T>
  FormatArg(const T& value) {  // NOLINT: implicit by design
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, WideText> || std::is_same_v<D, std::wstring>) {
      m_kind = Kind::kWide;
      m_szWide = value.c_str();
    } else if constexpr (std::is_same_v<D, std::string>) {
      m_kind = Kind::kNarrow;
      m_szNarrow = value.c_str();
    } else if constexpr (std::is_same_v<D, wchar_t*> || std::is_same_v<D, const wchar_t*>) {
      m_kind = Kind::kWide;
      m_szWide = value;
    } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
      m_kind = Kind::kNarrow;
      m_szNarrow = value;
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
      m_kind = Kind::kPointer;
    } else if constexpr (std::is_pointer_v<D>) {
      m_kind = Kind::kPointer;
      m_pValue = reinterpret_cast<const void*>(value);
    } else if constexpr (std::is_enum_v<D>) {
      *this = FormatArg(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D> &&
                         !std::is_same_v<D, bool> && !std::is_same_v<D, wchar_t>) {
      m_kind = Kind::kUnsigned;
      m_nUnsigned = static_cast<unsigned long long>(value);
    } else if constexpr (std::is_integral_v<D>) {
      m_kind = Kind::kSigned;
      m_nSigned = static_cast<long long>(value);
    } else if constexpr (std::is_floating_point_v<D>) {
      m_kind = Kind::kReal;
      m_dblValue = static_cast<double>(value);
    } else {
      static_assert(sizeof(D) == 0, "FormatText takes numbers, pointers and strings only");
    }
  }

  Kind m_kind = Kind::kNone;
  long long m_nSigned = 0;
  unsigned long long m_nUnsigned = 0;
  double m_dblValue = 0.0;
  const wchar_t* m_szWide = nullptr;
  const char* m_szNarrow = nullptr;
  const void* m_pValue = nullptr;
};

// printf-style wide formatter over nArgs captured arguments. A null format gives the
// empty text.
WideText FormatTextArgs(const wchar_t* szFormat, const FormatArg* pArgs, size_t nArgs);

// printf-style wide formatter. Numbers use the classic conventions ('.' decimal point, no
// grouping, nan/inf) whatever the process locale.
//   Flags: '-' left-justify, '+' sign on signed decimals and reals, ' ' accepted (no
//   effect), '#' base prefix for x/X/o and decimal point for reals, '0' zero padding placed
//   after sign and base prefix (ignored with '-'; non-finite reals pad with spaces).
//   Width and precision: digits or '*' (taken from the next argument; a negative '*' width
//   left-justifies, a negative '*' precision counts as none); both are capped at
//   kFormatMaxWidth. Only the real conversions use the precision.
//   Modifiers: none, h, l, L, w: integer conversions print the low 32 bits of the argument
//   as a signed 32-bit number (x/X/o show those 32 bits unsigned, as printf does);
//   ll, I64: the whole 64-bit argument as an unsigned 64-bit number; F, N: ignored.
//   Conversions: d i u decimal; x X hexadecimal; o octal; f e E g G reals (precision 6
//   when none); c C lc lC one wide character; hc hC the character's code in decimal;
//   s ls lS wide string; S hs hS 8-bit string in the local encoding (either string
//   conversion prints a string argument of the other width too); a null string prints
//   "(null)"; p the pointer as 0x and lower-case hexadecimal. "%%" writes one '%'.
//   An unknown conversion character writes nothing and consumes no argument; 'n' stores
//   nothing, writes nothing and consumes its argument. A conversion whose argument is
//   missing or of an unusable kind (a string for a number, a number for a string) writes
//   nothing; integers and reals convert into each other.
template <typename... Args>
WideText FormatText(const wchar_t* szFormat, const Args&... args) {
  const FormatArg vecArgs[sizeof...(Args) + 1] = {FormatArg(args)..., FormatArg()};
  return FormatTextArgs(szFormat, vecArgs, sizeof...(Args));
}

// Largest width or precision FormatText honours; larger ones are clamped so that a
// stray "%999999999d" cannot exhaust memory.
constexpr int kFormatMaxWidth = 4096;
