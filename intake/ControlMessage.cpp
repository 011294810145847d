// Control texts: decoding, the code table, and the calls into the control target.
#include "intake/ControlMessage.h"

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "intake/IntakeBounds.h"

namespace {

// White space of the pattern's \s in the classic locale.
bool IsPatternSpace(wchar_t ch) {
  return ch == L' ' || ch == L'\t' || ch == L'\n' || ch == L'\v' || ch == L'\f' || ch == L'\r';
}

// The whole piece matches ^\s*[+,-]?\s*[0-9]+\s*$.
bool MatchesCodePattern(const std::wstring& str) {
  size_t i = 0;
  const size_t n = str.size();
  while (i < n && IsPatternSpace(str[i])) ++i;
  if (i < n && (str[i] == L'+' || str[i] == L',' || str[i] == L'-')) ++i;
  while (i < n && IsPatternSpace(str[i])) ++i;
  const size_t nDigits = i;
  while (i < n && str[i] >= L'0' && str[i] <= L'9') ++i;
  if (i == nDigits) return false;
  while (i < n && IsPatternSpace(str[i])) ++i;
  return i == n;
}

// Acts on a code with its argument; the result of the control text.
int32_t Act(IControlTarget& target, uint32_t nCode, const WideText& strArgument) {
  switch (nCode) {
    case kCodeAppExit:
      return target.AppExit(strArgument) ? 1 : 0;
    case kCodeHeartbeat:
      target.Heartbeat();
      return 0;
    case kCodeUploadFlag:
      // wcstoul's unsigned reading taken as the 32-bit value the flag setter compares.
      target.SetUploadFlag(static_cast<int>(ReadControlNumber(strArgument)));
      return 0;
    default:
      return 0;
  }
}

}  // namespace

uint32_t ReadControlNumber(const WideText& strPiece) {
  return static_cast<uint32_t>(wcstoul(strPiece.c_str(), nullptr, 10));
}

bool ReadControlCode(const WideText& strPiece, uint32_t& nCode) {
  if (!MatchesCodePattern(strPiece.str())) return false;
  nCode = ReadControlNumber(strPiece);
  return true;
}

namespace {

// The next non-empty piece at or after nPos: [nBegin, nEnd) without its separators; false
// when only separators remain. nLimit bounds the search for its beginning.
bool NextPiece(std::string_view str, size_t nPos, size_t nLimit, size_t& nBegin, size_t& nEnd) {
  const size_t nStop = std::min(str.size(), nLimit);
  while (nPos < nStop && str[nPos] == ';') ++nPos;
  if (nPos >= nStop) return false;
  nBegin = nPos;
  const size_t nSep = str.find(';', nPos);
  nEnd = nSep == std::string_view::npos ? str.size() : nSep;
  return true;
}

// Whether the worker will take strText as a JSON document (the reader's own flags).
bool IsJsonText(std::string_view strText) {
  std::string strCopy(strText);  // the reader wants a terminated text
  rapidjson::Reader reader;
  rapidjson::StringStream stream(strCopy.c_str());
  rapidjson::BaseReaderHandler<> handler;
  return !reader
              .Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(
                  stream, handler)
              .IsError();
}

// The text as the worker reads it first: every backslash doubled.
bool IsJsonWithBackslashesDoubled(std::string_view strText) {
  if (strText.find('\\') == std::string_view::npos) return false;
  std::string strDoubled;
  strDoubled.reserve(strText.size() + strText.size() / 8);
  for (char c : strText) {
    strDoubled += c;
    if (c == '\\') strDoubled += c;
  }
  return IsJsonText(strDoubled);
}

WideText Decode(std::string_view str) { return WideText::FromLocal8Bit(str.data(), str.size()); }

}  // namespace

std::string_view ExtractTelemetryPayloadBytes(std::string_view str) {
  // Skip the code piece and the sub-code piece with the separators around them.
  size_t nBegin = 0, nEnd = 0;
  if (!NextPiece(str, 0, str.size(), nBegin, nEnd)) return {};
  if (!NextPiece(str, nEnd, str.size(), nBegin, nEnd)) return {};
  if (!NextPiece(str, nEnd, str.size(), nBegin, nEnd)) return {};
  const size_t nLast = str.find_last_not_of(';');  // exists: nBegin is not a separator
  std::string_view strPayload = str.substr(nBegin, nLast - nBegin + 1);
  // A ';' that is part of the JSON text stays; otherwise the payload ends at the first one.
  if (nEnd < nBegin + strPayload.size() && !IsJsonText(strPayload) &&
      !IsJsonWithBackslashesDoubled(strPayload)) {
    strPayload = str.substr(nBegin, nEnd - nBegin);
  }
  return strPayload;
}

WideText ExtractTelemetryPayload(const WideText& strText) {
  const std::string strBytes = strText.ToUtf8String();
  const std::string_view strPayload = ExtractTelemetryPayloadBytes(strBytes);
  return WideText::FromUtf8(strPayload.data(), strPayload.size());
}

int32_t HandleControlMessage(IControlTarget& target, const char* pData, size_t nLen) {
  if (!pData) return 0;
  const std::string_view strBody(pData, strnlen(pData, nLen));

  // Piece 1, the code: it has to begin and end inside the prefix.
  size_t nCodeBegin = 0, nCodeEnd = 0;
  if (!NextPiece(strBody, 0, kControlPrefixBytes, nCodeBegin, nCodeEnd) ||
      nCodeEnd > kControlPrefixBytes) {
    return 0;
  }
  // Piece 2 (sub-code or argument) has to exist; the sub-code is read from the prefix.
  size_t nSecondBegin = 0, nSecondEnd = 0;
  if (!NextPiece(strBody, nCodeEnd, strBody.size(), nSecondBegin, nSecondEnd)) return 0;

  uint32_t nCode = 0;
  if (!ReadControlCode(Decode(strBody.substr(nCodeBegin, nCodeEnd - nCodeBegin)), nCode)) {
    return 0;
  }
  if (nCode == kCodeEnvelope) {
    if (nSecondBegin >= kControlPrefixBytes) return 0;
    const size_t nSubEnd = std::min(nSecondEnd, kControlPrefixBytes);
    const uint32_t nSubCode =
        ReadControlNumber(Decode(strBody.substr(nSecondBegin, nSubEnd - nSecondBegin)));
    if (nSubCode == kCodeTelemetry) {
      target.PushMessage(Decode(ExtractTelemetryPayloadBytes(strBody)));
      return 0;
    }
    size_t nThirdBegin = 0, nThirdEnd = 0;
    WideText strPayload;
    if (NextPiece(strBody, nSecondEnd, strBody.size(), nThirdBegin, nThirdEnd)) {
      strPayload = Decode(strBody.substr(nThirdBegin, nThirdEnd - nThirdBegin));
    }
    return Act(target, nSubCode, strPayload);
  }
  if (nCode == kCodeAppExit || nCode == kCodeHeartbeat || nCode == kCodeUploadFlag) {
    return Act(target, nCode,
               Decode(strBody.substr(nSecondBegin, nSecondEnd - nSecondBegin)));
  }
  return 0;
}
