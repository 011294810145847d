// Field decoders over the telemetry message text.
#include "message/MsgDecoder.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <string>

#include "document/ElementPath.h"
#include "document/ElementText.h"

namespace {

// Only an object is a message: an array would answer member names as indexes.
bool IsMessage(const ElementPtr& pMsg) { return IsObject(pMsg); }

WideText ReadString(const ElementPtr& pValue, const wchar_t* szName) {
  WideText strValue;
  GetMemberString(pValue, szName, strValue);
  return strValue;
}

}  // namespace

// Converts to UTF-8 so strtol can read it. For example, "12abc" gives 12, "abc" fails because pEnd
// stays at the start, and "2147483648" fails on the INT_MAX check even where long is 64-bit and
// strtol reports no ERANGE.
bool ReadDecimalInt32(const WideText& strText, int32_t& nValue) {
  std::string strUtf8 = strText.ToUtf8String();
  const char* szText = strUtf8.c_str();
  // strtol sets errno only on overflow and never clears it, so a stale ERANGE would otherwise
  // reject a valid number.
  errno = 0;
  char* pEnd = nullptr;
  long nRead = std::strtol(szText, &pEnd, 10);
  if (pEnd == szText || errno == ERANGE || nRead < INT_MIN || nRead > INT_MAX) return false;
  nValue = static_cast<int32_t>(nRead);
  return true;
}

int32_t GetMsgType(const ElementPtr& pMsg, ILogSink& log) {
  if (!IsMessage(pMsg)) return -1;
  int32_t nType = -1;
  try {
    // An absent member leaves nType at -1. Only a throw from GetMemberInt reaches the handler.
    if (HasMember(pMsg, L"MsgType")) GetMemberInt(pMsg, L"MsgType", nType);
  } catch (const std::exception&) {
    // Logging is guarded too, so a failing sink cannot make this decoder throw.
    try {
      log.WriteLog(ElementToText(pMsg));
    } catch (const std::exception&) {
    }
    return -1;
  }
  return nType;
}

int32_t GetMsgType(const WideText& strMsg, ILogSink& log) {
  try {
    // A parse failure throws out of ParseElementText, and the raw text is logged instead of the
    // element.
    return GetMsgType(ParseElementText(strMsg), log);
  } catch (const std::exception&) {
    log.WriteLog(strMsg);
    return -1;
  }
}

int32_t GetMsgApp(const ElementPtr& pMsg) {
  if (!IsMessage(pMsg) || !HasMember(pMsg, L"MsgApp")) return -1;
  int32_t nApp = -1;
  // On failure nApp is not used; the result is -1 either way.
  return ReadDecimalInt32(ReadString(pMsg, L"MsgApp"), nApp) ? nApp : -1;
}

int32_t GetMsgApp(const WideText& strMsg) { return GetMsgApp(ParseElementText(strMsg)); }

WideText GetMsgDataText(const WideText& strMsg) {
  ElementPtr pMsg = ParseElementText(strMsg);
  if (!IsMessage(pMsg)) return WideText();
  ElementPtr pData = GetMemberValue(pMsg, L"MsgData");
  if (IsEmpty(pData)) return WideText();
  // A string member yields its content, not its quoted JSON form.
  if (pData->GetKind() == ElementKind::String) return pData->AsText();
  return ElementToText(pData);
}

WideText GetCommandName(const ElementPtr& pMsg) {
  if (!IsMessage(pMsg)) return WideText();
  // Precedence runs from top-level names down to names inside MsgData. A present but empty member
  // still returns here.
  if (HasMember(pMsg, L"CommandName")) return ReadString(pMsg, L"CommandName");
  if (HasMember(pMsg, L"CmdName")) return ReadString(pMsg, L"CmdName");
  ElementPtr pData;
  // Only an object MsgData is searched; a string MsgData is not parsed here.
  if (GetMemberObject(pMsg, L"MsgData", pData) && IsObject(pData)) {
    if (HasMember(pData, L"CommandName")) return ReadString(pData, L"CommandName");
    if (HasMember(pData, L"CmdName")) return ReadString(pData, L"CmdName");
  }
  return WideText();
}

WideText GetCommandName(const WideText& strMsg) {
  return GetCommandName(ParseElementText(strMsg));
}

bool IsCommandBegin(const ElementPtr& pMsg) {
  if (!IsMessage(pMsg)) return false;
  WideText strMark;
  ElementPtr pData, pCommand;
  // Any missing step leaves strMark empty, which never matches.
  if (GetMemberObject(pMsg, L"MsgData", pData) && GetMemberObject(pData, L"CommandName", pCommand))
    GetMemberString(pCommand, L"MsgType", strMark);
  return CompareNoCase(strMark, L"commandBegin") == 0;
}

bool IsCommandBegin(const WideText& strMsg) { return IsCommandBegin(ParseElementText(strMsg)); }

bool GetMsgDataObject(const ElementPtr& pMsg, ElementPtr& pData) {
  ElementPtr pMember;
  if (!IsMessage(pMsg) || !GetMemberObject(pMsg, L"MsgData", pMember)) return false;
  // A stored crash record keeps MsgData as JSON text, so it is parsed. On a parse failure pData
  // stays untouched.
  if (pMember->GetKind() == ElementKind::String) {
    ElementPtr pParsed = ParseElementText(pMember->AsText());
    if (IsEmpty(pParsed)) return false;
    pData = pParsed;
    return true;
  }
  pData = pMember;
  return true;
}

bool GetMsgDataObject(const WideText& strMsg, ElementPtr& pData) {
  return GetMsgDataObject(ParseElementText(strMsg), pData);
}

FaultInfo GetFaultInfo(const WideText& strMsg) {
  FaultInfo info;
  ElementPtr pData;
  // When MsgData is unavailable, the members stay default-constructed.
  if (GetMsgDataObject(strMsg, pData)) {
    info.m_strDwgFileName = ReadString(pData, L"DwgFileName");
    info.m_strDumpFileName = ReadString(pData, L"DumpFileName");
  }
  return info;
}

ProductInfo GetProductInfo(const WideText& strMsg) {
  ProductInfo info;
  ElementPtr pData;
  if (GetMsgDataObject(strMsg, pData)) {
    info.m_strLicenseType = ReadString(pData, L"LicenseType");
    info.m_strLicenseKey = ReadString(pData, L"LicenseKey");
    info.m_strProductName = ReadString(pData, L"ProductName");
    info.m_strProductVer = ReadString(pData, L"ProductVer");
    info.m_strProductLan = ReadString(pData, L"ProductLan");
  }
  return info;
}
