// Control texts: decoding, the code table, and the calls into the service context.
#include "intake/ControlMessage.h"

#include <cstring>
#include <cwchar>

#include "foundation/ServiceContext.h"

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
int32_t Act(IServiceContext& context, uint32_t nCode, const WideText& strArgument) {
  switch (nCode) {
    case kCodeAppExit:
      return context.AppExit(strArgument) ? 1 : 0;
    case kCodeHeartbeat:
      context.Heartbeat();
      return 0;
    case kCodeUploadFlag:
      // wcstoul's unsigned reading taken as the 32-bit value the flag setter compares.
      context.SetUploadFlag(static_cast<int>(ReadControlNumber(strArgument)));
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

WideText ExtractTelemetryPayload(const WideText& strText) {
  const std::wstring& str = strText.str();
  // Skip the code piece and the sub-code piece with the separators around them; empty
  // pieces count for nothing, as in SplitText.
  size_t nPos = 0;
  for (int nPiece = 0; nPiece < 2; ++nPiece) {
    nPos = str.find_first_not_of(L';', nPos);
    if (nPos == std::wstring::npos) return WideText();
    nPos = str.find(L';', nPos);
    if (nPos == std::wstring::npos) return WideText();
  }
  const size_t nBegin = str.find_first_not_of(L';', nPos);
  if (nBegin == std::wstring::npos) return WideText();
  const size_t nEnd = str.find_last_not_of(L';');  // exists: nBegin is not a separator
  return WideText(str.substr(nBegin, nEnd - nBegin + 1));
}

int32_t HandleControlMessage(const char* pData, size_t nLen) {
  IServiceContext* pContext = GetServiceContext();
  if (!pContext || !pData) return 0;
  const WideText strText = WideText::FromLocal8Bit(pData, strnlen(pData, nLen));
  TextList vecPieces;
  SplitText(strText, L';', vecPieces);
  if (vecPieces.size() < 2) return 0;

  uint32_t nCode = 0;
  if (!ReadControlCode(vecPieces[0], nCode)) return 0;

  if (nCode == kCodeEnvelope) {
    const uint32_t nSubCode = ReadControlNumber(vecPieces[1]);
    if (nSubCode == kCodeTelemetry) {
      pContext->PushMessage(ExtractTelemetryPayload(strText));
      return 0;
    }
    const WideText strPayload = vecPieces.size() > 2 ? vecPieces[2] : WideText();
    return Act(*pContext, nSubCode, strPayload);
  }
  if (nCode == kCodeAppExit || nCode == kCodeHeartbeat || nCode == kCodeUploadFlag) {
    return Act(*pContext, nCode, vecPieces[1]);
  }
  return 0;
}
