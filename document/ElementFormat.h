#pragma once
// Number texts of document values, shared by the conversions and the writer. Locale-free:
// '.' is always the decimal point, whatever the process locale says.
#include <cstdint>
#include <string>

// The low 32 bits of nValue as a signed decimal number (4294967297 gives "1").
void AppendInt32Text(std::wstring& strOut, int64_t nValue);
// Fixed notation with exactly 15 decimals (0.5 gives "0.500000000000000"); "nan", "inf",
// "-inf" for the special values.
void AppendRealText(std::wstring& strOut, double dValue);
// "0x" and the low 32 bits in lower-case hexadecimal without padding.
void AppendAddressText(std::wstring& strOut, uint64_t nValue);
// The UTC calendar time "YYYY-MM-DD HH:MM:SS"; the plain decimal seconds when the time
// lies outside the calendar range of the C library.
void AppendTimeText(std::wstring& strOut, int64_t nSeconds);

// A decimal integer at the start of strText: leading white space (space, \t \n \v \f \r),
// one optional sign, digits up to the first other character. 0 without digits; the
// nearest 64-bit limit when out of range.
int64_t ParseIntegerPrefix(const std::wstring& strText);
// A decimal floating-point number at the start of strText: white space, sign, digits,
// optional fraction and exponent. 0.0 when no number starts the text; +-inf on overflow.
double ParseRealPrefix(const std::wstring& strText);
// The correctly rounded value of a zero-terminated decimal number text, read with '.' as
// the decimal point whatever the locale; +-inf on overflow, 0 on underflow.
double ParseClassicReal(const char* szNumber);
// Clamps toward zero into the 64-bit range (NaN gives 0).
int64_t TruncateReal(double dValue);
uint64_t TruncateRealUnsigned(double dValue);  // negative values and NaN give 0
