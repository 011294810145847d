// printf-style wide formatter over type-captured arguments (see FormatText in WideText.h).
#include <cmath>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>

#include "foundation/WideText.h"

namespace {

// One parsed conversion: flags, width, precision, modifier and conversion character.
struct Spec {
  bool blnLeft = false;       // '-'
  bool blnPlus = false;       // '+'
  bool blnAlternate = false;  // '#'
  bool blnZero = false;       // '0'
  int nWidth = 0;             // 0 = none
  int nPrecision = -1;        // -1 = none
  bool blnWide64 = false;     // "ll" / "I64"
  bool blnShort = false;      // "h" (only changes c/C)
  bool blnLong = false;       // "l" / "w" (only changes c/C/s/S, which print alike anyway)
};

// Hands out the captured arguments in order; past the end it yields kNone.
class ArgCursor {
 public:
  ArgCursor(const FormatArg* pArgs, size_t nArgs) : m_pArgs(pArgs), m_nArgs(nArgs) {}
  const FormatArg& Next() {
    static const FormatArg kMissing;
    if (!m_pArgs || m_nNext >= m_nArgs) return kMissing;
    return m_pArgs[m_nNext++];
  }

 private:
  const FormatArg* m_pArgs;
  size_t m_nArgs;
  size_t m_nNext = 0;
};

// The argument as the 64 bits an integer conversion works on; false when it has none.
// Reals are truncated toward zero (saturating, nan gives 0).
bool IntegerBits(const FormatArg& arg, uint64_t& nBits) {
  switch (arg.m_kind) {
    case FormatArg::Kind::kSigned:
      nBits = static_cast<uint64_t>(arg.m_nSigned);
      return true;
    case FormatArg::Kind::kUnsigned:
      nBits = arg.m_nUnsigned;
      return true;
    case FormatArg::Kind::kPointer:
      nBits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg.m_pValue));
      return true;
    case FormatArg::Kind::kReal: {
      const double d = arg.m_dblValue;
      if (std::isnan(d)) {
        nBits = 0;
      } else if (d >= 9223372036854775807.0) {
        nBits = static_cast<uint64_t>(INT64_MAX);
      } else if (d <= -9223372036854775808.0) {
        nBits = static_cast<uint64_t>(INT64_MIN);
      } else {
        nBits = static_cast<uint64_t>(static_cast<int64_t>(d));
      }
      return true;
    }
    default:
      return false;
  }
}

bool RealValue(const FormatArg& arg, double& d) {
  switch (arg.m_kind) {
    case FormatArg::Kind::kReal:
      d = arg.m_dblValue;
      return true;
    case FormatArg::Kind::kSigned:
      d = static_cast<double>(arg.m_nSigned);
      return true;
    case FormatArg::Kind::kUnsigned:
      d = static_cast<double>(arg.m_nUnsigned);
      return true;
    default:
      return false;
  }
}

int ClampWidth(long long n) {
  if (n < 0) return 0;
  return n > kFormatMaxWidth ? kFormatMaxWidth : static_cast<int>(n);
}

// Reads decimal digits at p (advancing it), saturating at kFormatMaxWidth.
int ReadDigits(const wchar_t*& p) {
  long long n = 0;
  while (*p >= L'0' && *p <= L'9') {
    if (n <= kFormatMaxWidth) n = n * 10 + (*p - L'0');
    ++p;
  }
  return ClampWidth(n);
}

// Writes prefix (sign or base prefix) and body padded to the width. Zero padding goes
// between prefix and body; space padding goes outside both.
void Emit(std::wstring& out, const Spec& spec, const std::wstring& strPrefix,
          const std::wstring& strBody, bool blnZeroAllowed) {
  const size_t nLen = strPrefix.size() + strBody.size();
  const size_t nPad = spec.nWidth > 0 && static_cast<size_t>(spec.nWidth) > nLen
                          ? static_cast<size_t>(spec.nWidth) - nLen
                          : 0;
  if (spec.blnLeft) {
    out += strPrefix;
    out += strBody;
    out.append(nPad, L' ');
  } else if (spec.blnZero && blnZeroAllowed) {
    out += strPrefix;
    out.append(nPad, L'0');
    out += strBody;
  } else {
    out.append(nPad, L' ');
    out += strPrefix;
    out += strBody;
  }
}

std::wstring Digits(uint64_t n, unsigned nBase, bool blnUpper) {
  const wchar_t* szDigits = blnUpper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  wchar_t buf[64];
  size_t i = sizeof(buf) / sizeof(buf[0]);
  do {
    buf[--i] = szDigits[n % nBase];
    n /= nBase;
  } while (n != 0);
  return std::wstring(buf + i, buf + sizeof(buf) / sizeof(buf[0]));
}

void FormatInteger(std::wstring& out, const Spec& spec, wchar_t chConv, uint64_t nBits) {
  std::wstring strPrefix;
  std::wstring strBody;
  if (chConv == L'd' || chConv == L'i' || chConv == L'u') {
    if (spec.blnWide64) {
      strBody = Digits(nBits, 10, false);
    } else {
      const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(nBits));
      // Magnitude in 64 bits so that INT32_MIN negates without overflow.
      const int64_t nWide = n;
      strBody = Digits(static_cast<uint64_t>(nWide < 0 ? -nWide : nWide), 10, false);
      if (n < 0) {
        strPrefix = L"-";
      } else if (spec.blnPlus) {
        strPrefix = L"+";
      }
    }
  } else {
    const uint64_t n = spec.blnWide64 ? nBits : static_cast<uint32_t>(nBits);
    const unsigned nBase = chConv == L'o' ? 8 : 16;
    strBody = Digits(n, nBase, chConv == L'X');
    if (spec.blnAlternate && n != 0) {
      strPrefix = chConv == L'o' ? L"0" : (chConv == L'X' ? L"0X" : L"0x");
    }
  }
  Emit(out, spec, strPrefix, strBody, true);
}

void FormatReal(std::wstring& out, const Spec& spec, wchar_t chConv, double d) {
  std::wostringstream stream;
  stream.imbue(std::locale::classic());
  switch (chConv) {
    case L'f':
      stream.setf(std::ios::fixed, std::ios::floatfield);
      break;
    case L'e':
    case L'E':
      stream.setf(std::ios::scientific, std::ios::floatfield);
      break;
    default:  // g / G: general notation
      break;
  }
  if (chConv == L'E' || chConv == L'G') stream.setf(std::ios::uppercase);
  if (spec.blnAlternate) stream.setf(std::ios::showpoint);
  stream.precision(spec.nPrecision < 0 ? 6 : spec.nPrecision);
  stream << std::fabs(d);

  std::wstring strPrefix;
  if (std::signbit(d) && !std::isnan(d)) {
    strPrefix = L"-";
  } else if (spec.blnPlus) {
    strPrefix = L"+";
  }
  // Zeros in front of "inf" would read as a number; pad those with spaces.
  Emit(out, spec, strPrefix, stream.str(), std::isfinite(d));
}

void FormatString(std::wstring& out, const Spec& spec, const FormatArg& arg) {
  WideText strBody;
  if (arg.m_kind == FormatArg::Kind::kWide) {
    strBody = arg.m_szWide ? WideText(arg.m_szWide) : WideText(L"(null)");
  } else if (arg.m_kind == FormatArg::Kind::kNarrow) {
    strBody = arg.m_szNarrow ? WideText(arg.m_szNarrow) : WideText(L"(null)");
  } else if (arg.m_kind == FormatArg::Kind::kPointer && arg.m_pValue == nullptr) {
    strBody = WideText(L"(null)");  // a literal nullptr passed for a string
  } else {
    return;  // a number or a non-null foreign pointer is no string: write nothing
  }
  Emit(out, spec, std::wstring(), strBody.str(), true);
}

}  // namespace

WideText FormatTextArgs(const wchar_t* szFormat, const FormatArg* pArgs, size_t nArgs) {
  if (!szFormat) return WideText();
  std::wstring out;
  ArgCursor args(pArgs, nArgs);
  const wchar_t* p = szFormat;
  while (*p) {
    if (*p != L'%') {
      out += *p++;
      continue;
    }
    ++p;
    if (*p == L'%') {
      out += *p++;
      continue;
    }

    Spec spec;
    for (;; ++p) {
      if (*p == L'-') {
        spec.blnLeft = true;
      } else if (*p == L'+') {
        spec.blnPlus = true;
      } else if (*p == L'#') {
        spec.blnAlternate = true;
      } else if (*p == L'0') {
        spec.blnZero = true;
      } else if (*p != L' ') {
        break;
      }
    }

    if (*p == L'*') {
      ++p;
      uint64_t nBits = 0;
      if (IntegerBits(args.Next(), nBits)) {
        const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(nBits));
        if (n < 0) spec.blnLeft = true;
        spec.nWidth = ClampWidth(n < 0 ? -static_cast<long long>(n) : n);
      }
    } else {
      spec.nWidth = ReadDigits(p);
    }

    if (*p == L'.') {
      ++p;
      if (*p == L'*') {
        ++p;
        uint64_t nBits = 0;
        if (IntegerBits(args.Next(), nBits)) {
          const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(nBits));
          spec.nPrecision = n < 0 ? -1 : ClampWidth(n);
        }
      } else {
        spec.nPrecision = ReadDigits(p);  // "." alone means precision 0, as in printf
      }
    }

    // Length modifiers; F and N are accepted and ignored wherever they appear among them.
    for (bool blnMore = true; blnMore;) {
      if (p[0] == L'l' && p[1] == L'l') {
        spec.blnWide64 = true;
        p += 2;
      } else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
        spec.blnWide64 = true;
        p += 3;
      } else if (*p == L'h') {
        spec.blnShort = true;
        ++p;
      } else if (*p == L'l' || *p == L'w') {
        spec.blnLong = true;
        ++p;
      } else if (*p == L'L' || *p == L'F' || *p == L'N') {
        ++p;
      } else {
        blnMore = false;
      }
    }

    const wchar_t chConv = *p;
    if (chConv == L'\0') break;  // the format ended inside a conversion
    ++p;
    switch (chConv) {
      case L'd':
      case L'i':
      case L'u':
      case L'x':
      case L'X':
      case L'o': {
        uint64_t nBits = 0;
        if (IntegerBits(args.Next(), nBits)) FormatInteger(out, spec, chConv, nBits);
        break;
      }
      case L'f':
      case L'e':
      case L'E':
      case L'g':
      case L'G': {
        double d = 0;
        if (RealValue(args.Next(), d)) FormatReal(out, spec, chConv, d);
        break;
      }
      case L'c':
      case L'C': {
        uint64_t nBits = 0;
        if (!IntegerBits(args.Next(), nBits)) break;
        if (spec.blnShort) {
          Spec decimal = spec;
          decimal.blnWide64 = false;
          FormatInteger(out, decimal, L'd', nBits);
        } else {
          const wchar_t ch = static_cast<wchar_t>(static_cast<uint32_t>(nBits));
          Emit(out, spec, std::wstring(), std::wstring(1, ch), true);
        }
        break;
      }
      case L's':
      case L'S':
        FormatString(out, spec, args.Next());
        break;
      case L'p': {
        uint64_t nBits = 0;
        if (!IntegerBits(args.Next(), nBits)) break;
        Emit(out, spec, L"0x", Digits(nBits, 16, false), true);
        break;
      }
      case L'n':
        args.Next();  // never store through a caller's pointer
        break;
      default:
        break;  // unknown: nothing written, no argument consumed
    }
  }
  return WideText(std::move(out));
}
