// The collection server's client: configuration, key exchange, event records, upload and
// crash-dump packaging.
#include "reporting/ServerMgr.h"

#include <cstdio>
#include <cwctype>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>

#include "cipher/Base64.h"
#include "cipher/HttpClient.h"
#include "cipher/TextCipher.h"
#include "document/ElementPath.h"
#include "document/ElementText.h"
#include "foundation/ServiceContext.h"
#include "host/HostInfo.h"
#include "intake/CommandTables.h"
#include "intake/MsgDecoder.h"
#include "qisvr/KxQiSvr.h"
#include "store/StatisticalObjMgr.h"

namespace {

// Reserved names: nothing is sent anywhere until the configuration names the real server.
const wchar_t kDefaultClientRsaUrl[] = L"https://logsys-collector.invalid/api/client/clientrsa";
const wchar_t kDefaultSendEventsUrl[] = L"https://logsys-collector.invalid/api/client/sendEvents";
const wchar_t kFormContentType[] = L"application/x-www-form-urlencoded";
const wchar_t kDefaultLang[] = L"zh-cn";
const wchar_t kDefaultAppId[] = L"1000000001";

// The service's view of itself; defaults when no context is installed (unit tests).
bool IsDebug() {
  IServiceContext* p = GetServiceContext();
  return p && p->IsDebug();
}
bool IsUploadAllowed() {
  IServiceContext* p = GetServiceContext();
  return p && p->IsUploadAllowed();
}

struct FileClose {
  void operator()(FILE* p) const { fclose(p); }
};
using File = std::unique_ptr<FILE, FileClose>;

// One attempt, no custom headers: the client then sends only the form content type.
int PostForm(const WideText& strUrl, const std::string& strBody, std::string& strReply) {
  return CHttpClient::GetInstance().post(strUrl.ToUtf8String(), strBody, strReply,
                                         KxCurlHeaderList(), false, 1);
}

// `"name":"value",` with the value escaped for JSON.
void AppendMember(WideText& strOut, const wchar_t* szName, const WideText& strValue) {
  strOut += L"\"";
  strOut += szName;
  strOut += L"\":\"";
  strOut += EscapeElementText(strValue);
  strOut += L"\",";
}

WideText JoinArray(const TextList& vecTexts) {
  WideText strOut(L"[");
  for (size_t i = 0; i < vecTexts.size(); ++i) {
    if (i > 0) strOut += L",";
    strOut += vecTexts[i];
  }
  strOut += L"]";
  return strOut;
}

}  // namespace

CServerMgr::CServerMgr()
    : m_wstrClientRsaUrl(kDefaultClientRsaUrl),
      m_wstrSendEventsUrl(kDefaultSendEventsUrl),
      m_wstrRsaContentType(kFormContentType),
      m_wstrSendContentType(kFormContentType),
      m_wstrLang(kDefaultLang),
      m_wstrAppId(kDefaultAppId) {}

CServerMgr::~CServerMgr() = default;

// ---------------------------------------------------------------------------------------
// Configuration and key exchange

bool CServerMgr::InitServerConfig(const WideText& strConfigText) {
  WideText strText = strConfigText;
  if (strText.empty()) {
    if (IServiceContext* p = GetServiceContext()) strText = p->GetConfigText();
  }
  const ElementPtr pConfig = ParseElementText(strText);
  if (!IsObject(pConfig)) return true;
  struct Key {
    const wchar_t* szName;
    WideText* pField;
  };
  const Key keys[] = {
      {L"ClientRsa", &m_wstrClientRsaUrl},   {L"SendEvents", &m_wstrSendEventsUrl},
      {L"RsaContentType", &m_wstrRsaContentType}, {L"SendContentType", &m_wstrSendContentType},
      {L"Lange", &m_wstrLang},                {L"AppId", &m_wstrAppId},
  };
  for (const Key& key : keys) {
    if (HasMember(pConfig, key.szName)) GetMemberString(pConfig, key.szName, *key.pField);
  }
  m_wstrChannelCode = L"0";
  if (HasMember(pConfig, L"ChannelCode")) GetMemberString(pConfig, L"ChannelCode", m_wstrChannelCode);
  auto isOn = [&](const wchar_t* szName) {
    int32_t nValue = 0;
    if (HasMember(pConfig, szName)) GetMemberInt(pConfig, szName, nValue);
    return nValue == 1;
  };
  std::string strSalt;
  if (IServiceContext* p = GetServiceContext()) strSalt = p->GetRedactionSalt();
  m_redactor = CRedactor(isOn(L"RedactPaths"), isOn(L"RedactUsers"), std::move(strSalt));
  return true;
}

void CServerMgr::MakeSessionId() {
  uint32_t nSeed = 0;
  try {
    std::random_device device("/dev/urandom");
    nSeed = device();
  } catch (const std::exception&) {
    // No random device: fall back to the clock so ids still differ between runs.
    nSeed = static_cast<uint32_t>(time(nullptr));
  }
  std::mt19937_64 engine(nSeed);
  std::uniform_int_distribution<uint64_t> dist;  // the whole 64-bit range
  const uint64_t a = dist(engine);
  const uint64_t b = dist(engine);
  char szDigits[40];
  snprintf(szDigits, sizeof(szDigits), "%llx%llx", static_cast<unsigned long long>(a),
           static_cast<unsigned long long>(b));
  std::string strDigits = szDigits;
  // Two numbers with many leading zero digits leave fewer than 20 digits; pad so the id
  // keeps its form.
  if (strDigits.size() < 20) strDigits.insert(0, 20 - strDigits.size(), '0');
  const std::string strId = strDigits.substr(0, 8) + "-" + strDigits.substr(8, 4) + "-" +
                            strDigits.substr(12, 4) + "-" + strDigits.substr(16, 4) + "-" +
                            strDigits.substr(20, 12);
  m_wstrSid = WideText::FromUtf8(strId);
}

bool CServerMgr::InitClientCryptDesKey(ServerResult* pResult) {
  std::string strPublicKey;
  std::string strPrivateKey;
  if (!GenRsaKeyPair(strPublicKey, strPrivateKey)) {
    setResultErrorCode(kNoRsaKeyPair, pResult);
    return false;
  }
  if (m_wstrSid.empty()) MakeSessionId();
  if (m_wstrSid.empty()) return false;
  const std::string strSid = m_wstrSid.ToUtf8String();
  // Values go in raw: the PEM keeps its line breaks and its "+", "/" and "=".
  const std::string strBody =
      "sid=" + strSid + "&lang=" + m_wstrLang.ToUtf8String() + "&pk=" + strPublicKey;
  const bool blnDebug = IsDebug();
  if (blnDebug) ServiceLog(WideText(L" InitClientCryptDesKey request : ") + WideText::FromUtf8(strBody));
  std::string strReply;
  const int nCurl = PostForm(m_wstrClientRsaUrl, strBody, strReply);
  if (nCurl != 0) {
    ServiceLog(WideText(L" InitClientCryptDesKey request failed : ") + WideText::FromUtf8(strBody));
    setResultErrorCode(nCurl, pResult);
    return false;
  }
  const WideText strReplyText = WideText::FromUtf8(strReply);
  if (blnDebug) ServiceLog(WideText(L" InitClientCryptDesKey result : ") + strReplyText);
  ServerResult reply;
  ServerResult* pReply = pResult ? pResult : &reply;
  if (!ParseServerReply(strReplyText, pReply)) return false;
  const WideText strKey(RsaDecryptText(pReply->data.str(), WideText::FromUtf8(strPrivateKey).str()));
  m_strSid = strSid;
  m_strDesKey = strKey.ToUtf8String();
  if (m_strDesKey.size() < kSessionKeyBytes) {
    // An AES-128 key needs 16 bytes; a shorter one would be zero-filled into a key the
    // server does not hold. Treated as no session.
    if (!m_strDesKey.empty()) ServiceLog(L" InitClientCryptDesKey session key too short");
    m_strDesKey.clear();
  }
  return true;
}

bool CServerMgr::ParseServerReply(const WideText& strReply, ServerResult* pResult) {
  try {
    const ElementPtr pReply = ParseElementText(strReply);
    int32_t nCode = 0;
    WideText strMsg;
    WideText strData;
    GetMemberInt(pReply, L"code", nCode);
    GetMemberString(pReply, L"msg", strMsg);
    if (HasMember(pReply, L"data")) GetMemberString(pReply, L"data", strData);
    if (pResult) {
      pResult->code = nCode;
      pResult->msg = strMsg;
      pResult->data = strData;
    }
    return nCode == 0;
  } catch (const std::exception&) {
    if (pResult) {
      pResult->code = kReplyUnreadable;
      pResult->msg = L"error formatting";
    }
    return false;
  }
}

void CServerMgr::setResultErrorCode(int32_t nCode, ServerResult* pResult) {
  if (pResult) pResult->code = nCode;
  ServiceLog(FormatText(L" setResultErrorCode failed: %d", nCode));
}

// ---------------------------------------------------------------------------------------
// Event records

WideText CServerMgr::BuildEventJson(const WideText& strExtra, bool blnIsEvent) {
  static const HostInfo kNoHost{};
  const HostInfo* pHost = nullptr;
  if (IServiceContext* p = GetServiceContext()) pHost = p->GetHostInfo();
  const HostInfo& host = pHost ? *pHost : kNoHost;
  static const CStatisticalObjMgr kNoProduct;
  const CStatisticalObjMgr& product = m_pStatObjMgr ? *m_pStatObjMgr : kNoProduct;

  WideText strOut(L"{");
  AppendMember(strOut, L"sdkVersion", L"1.0");
  AppendMember(strOut, L"type", blnIsEvent ? L"event" : L"error");
  AppendMember(strOut, L"sid", m_wstrSid);
  AppendMember(strOut, L"category", WideText());
  AppendMember(strOut, L"action", WideText());
  AppendMember(strOut, L"label", WideText());
  AppendMember(strOut, L"localTime", FormatLocalTime());
  AppendMember(strOut, L"timeZone", host.TimeZoneName);
  AppendMember(strOut, L"language", product.m_strProductLan);
  AppendMember(strOut, L"product", product.m_strProductName);
  AppendMember(strOut, L"licenseType", product.m_strLicenseType);
  AppendMember(strOut, L"licensekey", product.m_strLicenseKey);
  AppendMember(strOut, L"screen", host.ScreenSize);
  AppendMember(strOut, L"channelCode", m_wstrChannelCode);
  AppendMember(strOut, L"deviceType", L"PC");
  AppendMember(strOut, L"manufacturer", host.Manufacturer);
  AppendMember(strOut, L"deviceName", host.DeviceName);
  AppendMember(strOut, L"deviceId", host.DeviceId);
  AppendMember(strOut, L"osType", host.OsType);
  AppendMember(strOut, L"osVersion", host.OsVersion);
  AppendMember(strOut, L"appId", m_wstrAppId);
  AppendMember(strOut, L"appVersion", product.m_strProductVer);
  if (!blnIsEvent) {
    AppendMember(strOut, L"classify", L"崩溃");
    AppendMember(strOut, L"errorLevel", L"严重");
    AppendMember(strOut, L"errorCode", WideText());
    AppendMember(strOut, L"exceptionClass", WideText());
    AppendMember(strOut, L"stackTrace", WideText());
  }
  strOut += L"\"extra\"";
  if (strExtra.empty()) {
    strOut += L": {}";
  } else {
    strOut += L":";
    strOut += strExtra;
  }
  strOut += L"}";
  return strOut;
}

WideText CServerMgr::FormatLocalTime() { return FormatLocalTime(time(nullptr)); }

WideText CServerMgr::FormatLocalTime(time_t tNow) {
  struct tm local {};
  if (!localtime_r(&tNow, &local)) return WideText();
  return FormatText(L"%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void CServerMgr::ApplyCommandCategory(const WideText& strCommand, WideText& strRecord) {
  if (strCommand.empty() || strRecord.empty()) return;
  const ElementPtr pRecord = ParseElementText(strRecord);
  const WideText strCategory = GetCommandCategory(strCommand);
  const WideText strAction = GetCommandAction(strCommand);
  const WideText strLabel = GetCommandLabel(strCommand);
  auto fill = [&](const ElementPtr& pValue) {
    SetMemberString(pValue, L"category", strCategory);
    SetMemberString(pValue, L"action", strAction);
    SetMemberString(pValue, L"label", strLabel);
  };
  if (IsArray(pRecord)) {
    TextList vecTexts;
    for (int i = 0; i < pRecord->GetCount(); ++i) {
      const ElementPtr pElement = pRecord->GetAt(i);
      fill(pElement);
      vecTexts.push_back(ElementToText(pElement));
    }
    strRecord = JoinArray(vecTexts);
  } else {
    fill(pRecord);
    strRecord = ElementToText(pRecord);
  }
}

// ---------------------------------------------------------------------------------------
// Upload and crash-dump packaging

bool CServerMgr::EnsureSession() {
  if (!m_strSid.empty() && !m_strDesKey.empty()) return true;
  MakeSessionId();  // always a new id: the old one was not accepted or never had a key
  ServerResult result;
  InitClientCryptDesKey(&result);
  return !m_strSid.empty() && !m_strDesKey.empty();
}

bool CServerMgr::SendDataToSrv(const WideText& strPayload, ServerResult* pResult) {
  const bool blnDebug = IsDebug();
  // The licence key is a secret: outside debug mode the log shows it masked.
  ServiceLog(WideText(L" SendDataToSrv origin request : ") +
             (blnDebug ? strPayload : MaskLicenseKey(strPayload)));
  if (!EnsureSession()) return false;
  const std::string strData =
      WideText(EncryptText(strPayload.str(), WideText::FromUtf8(m_strDesKey).str()))
          .ToUtf8String();
  // Values go in raw: Base64's "+", "/" and "=" are not percent-encoded.
  const std::string strBody =
      "sid=" + m_strSid + "&lang=" + m_wstrLang.ToUtf8String() + "&data=" + strData;
  std::string strReply;
  const int nCurl = PostForm(m_wstrSendEventsUrl, strBody, strReply);
  if (nCurl != 0) {
    ServiceLog(WideText(L" SendDataToSrv request: ") + WideText::FromUtf8(strBody));
    setResultErrorCode(nCurl, pResult);
    return false;
  }
  const WideText strReplyText = WideText::FromUtf8(strReply);
  if (blnDebug) ServiceLog(WideText(L" SendDataToSrv result : ") + strReplyText);
  // Only a JSON object with "code" counts as an answer: an error page from a proxy must
  // not count as delivered.
  const ElementPtr pReply = ParseElementText(strReplyText);
  if (!IsObject(pReply) || !HasMember(pReply, L"code")) {
    if (pResult) {
      pResult->code = kReplyUnreadable;
      pResult->msg = L"error formatting";
    }
    return false;
  }
  return ParseServerReply(strReplyText, pResult);
}

bool CServerMgr::ResendOnSessionError(const WideText& strPayload, ServerResult* pResult) {
  ServerResult local;
  ServerResult* pRecord = pResult ? pResult : &local;
  pRecord->code = -1;
  if (SendDataToSrv(strPayload, pRecord)) return true;
  if (pRecord->code != kSessionErrorCode) return false;
  // Same session id, new key; the payload is encrypted afresh.
  if (!InitClientCryptDesKey(pRecord)) return false;
  return SendDataToSrv(strPayload, pRecord);
}

bool CServerMgr::SendCrashRecord(const std::string& strMsg) {
  if (!IsUploadAllowed() || strMsg.empty()) return false;
  const WideText strText = WideText::FromUtf8(strMsg);
  // The dump is packed from the stored (full) path; the record carries the redacted one.
  WideText strRecord = BuildEventJson(m_redactor.Apply(GetMsgDataText(strText)), false);
  strRecord = AttachDumpData(strRecord, GetFaultInfo(strText).m_strDumpFileName);
  ServerResult result;
  return ResendOnSessionError(WideText(L"[") + strRecord + WideText(L"]"), &result);
}

bool CServerMgr::SendRecordBatch(const std::vector<std::string>& vecMsgs,
                                 bool blnApplyCategories) {
  if (!IsUploadAllowed() || vecMsgs.empty()) return false;
  TextList vecRecords;
  for (const std::string& strMsg : vecMsgs) {
    const WideText strText = WideText::FromUtf8(strMsg);
    const WideText strExtra = m_redactor.Apply(GetMsgDataText(strText));
    if (strExtra.empty()) continue;
    WideText strRecord = BuildEventJson(strExtra, true);
    if (blnApplyCategories) ApplyCommandCategory(GetCommandName(strExtra), strRecord);
    vecRecords.push_back(std::move(strRecord));
  }
  ServerResult result;
  return ResendOnSessionError(JoinArray(vecRecords), &result);
}

bool CServerMgr::CompressFileToZip(const WideText& strSource, const WideText& strDest) {
  return GzipDumpToFile(strSource.ToUtf8String(), strDest.ToUtf8String());
}

WideText CServerMgr::MakeDumpArchiveName(const WideText& strDumpPath) {
  std::wstring strPath = strDumpPath.str();
  for (wchar_t& ch : strPath) {
    if (ch == L'\\') ch = L'/';
  }
  const size_t nSlash = strPath.rfind(L'/');
  std::wstring strName = nSlash == std::wstring::npos ? strPath : strPath.substr(nSlash + 1);
  const size_t nDot = strName.rfind(L'.');
  if (nDot != std::wstring::npos) strName.erase(nDot);
  return WideText(strName + L".zip");
}

WideText CServerMgr::AttachDumpData(const WideText& strRecord, const WideText& strDumpPath) {
  const WideText strCopy = strRecord;
  WideText strFolder;
  if (IServiceContext* p = GetServiceContext()) strFolder = p->GetDbFolder();
  if (strFolder.empty()) return strCopy;  // nowhere to put the archive
  const ElementPtr pRecord = ParseElementText(strRecord);
  const WideText strArchive = strFolder + WideText(L"/") + MakeDumpArchiveName(strDumpPath);
  // Attach only an archive packed now: an older archive of the same name belongs to
  // another crash.
  if (!GzipDumpToFile(strDumpPath.ToUtf8String(), strArchive.ToUtf8String())) return strCopy;
  WideText strBase64;
  if (!ReadFileAsBase64(strArchive.ToUtf8String(), strBase64)) return strCopy;
  if (IsArray(pRecord)) {
    TextList vecTexts;
    for (int i = 0; i < pRecord->GetCount(); ++i) {
      const ElementPtr pElement = pRecord->GetAt(i);
      SetMemberString(pElement, L"dumpGzipData", strBase64);
      vecTexts.push_back(ElementToText(pElement));
    }
    return JoinArray(vecTexts);
  }
  SetMemberString(pRecord, L"dumpGzipData", strBase64);
  return ElementToText(pRecord);
}

bool CServerMgr::GzipDumpToFile(const std::string& strSource, const std::string& strDest) {
  switch (gzipFile(strSource, strDest)) {
    case 0:
      return true;
    case 1:
      ServiceLog(L"打开dmp出错");
      return false;
    case 2:
      ServiceLog(L"创建zip文件错误");
      return false;
    default:
      ServiceLog(L"压缩dmp文件出错");
      return false;
  }
}

bool CServerMgr::ReadFileAsBase64(const std::string& strPath, WideText& strOut) {
  File pFile(fopen(strPath.c_str(), "rb"));
  if (!pFile) return false;
  if (fseek(pFile.get(), 0, SEEK_END) != 0) {
    ServiceLog(L"读取zip文件时发生错误");
    return false;
  }
  const long nSize = ftell(pFile.get());
  if (nSize < 0 || fseek(pFile.get(), 0, SEEK_SET) != 0) {
    ServiceLog(L"读取zip文件时发生错误");
    return false;
  }
  std::string strBytes;
  try {
    strBytes.resize(static_cast<size_t>(nSize));
  } catch (const std::bad_alloc&) {
    ServiceLog(L"内存分配失败");
    return false;
  } catch (const std::length_error&) {
    ServiceLog(L"内存分配失败");
    return false;
  }
  if (nSize > 0 && fread(&strBytes[0], 1, strBytes.size(), pFile.get()) != strBytes.size()) {
    ServiceLog(L"读取zip文件时发生错误");
    return false;
  }
  pFile.reset();
  strOut = WideText::FromUtf8(Base64Encode(strBytes));
  return true;
}

WideText CServerMgr::MaskLicenseKey(const WideText& strPayload) {
  static const std::wstring kName = L"\"licensekey\"";
  const std::wstring& strIn = strPayload.str();
  std::wstring strOut;
  strOut.reserve(strIn.size());
  size_t nPos = 0;
  while (nPos < strIn.size()) {
    // Find the next member name "licensekey" in any case.
    size_t nHit = std::wstring::npos;
    for (size_t i = nPos; i + kName.size() <= strIn.size(); ++i) {
      bool blnMatch = true;
      for (size_t k = 0; k < kName.size() && blnMatch; ++k) {
        blnMatch = static_cast<wchar_t>(towlower(static_cast<wint_t>(strIn[i + k]))) == kName[k];
      }
      if (blnMatch) {
        nHit = i;
        break;
      }
    }
    if (nHit == std::wstring::npos) break;
    size_t i = nHit + kName.size();
    while (i < strIn.size() && iswspace(static_cast<wint_t>(strIn[i]))) ++i;
    if (i >= strIn.size() || strIn[i] != L':') {
      strOut.append(strIn, nPos, i - nPos);
      nPos = i;
      continue;
    }
    ++i;
    while (i < strIn.size() && iswspace(static_cast<wint_t>(strIn[i]))) ++i;
    if (i >= strIn.size() || strIn[i] != L'"') {
      strOut.append(strIn, nPos, i - nPos);
      nPos = i;
      continue;
    }
    // A string value: skip to its closing quote, honouring backslash escapes.
    size_t nEnd = i + 1;
    while (nEnd < strIn.size() && strIn[nEnd] != L'"') nEnd += strIn[nEnd] == L'\\' ? 2 : 1;
    strOut.append(strIn, nPos, i + 1 - nPos);
    strOut += L"***";
    if (nEnd >= strIn.size()) return WideText(std::move(strOut));  // unterminated: hide the rest
    strOut += L'"';
    nPos = nEnd + 1;
  }
  if (nPos < strIn.size()) strOut.append(strIn, nPos, std::wstring::npos);
  return WideText(std::move(strOut));
}
