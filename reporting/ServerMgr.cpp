// The collection server's client: configuration, key exchange, event records, upload and
// crash-dump packaging.
#include "reporting/ServerMgr.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <algorithm>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>

#include "cipher/Base64.h"
#include "cipher/HttpClient.h"
#include "cipher/TextCipher.h"
#include "document/ElementPath.h"
#include "document/ElementText.h"
#include "foundation/DumpFileCheck.h"
#include "foundation/ServiceContext.h"
#include "foundation/FileHandles.h"
#include "host/HostInfo.h"
#include "message/CommandTables.h"
#include "message/MsgDecoder.h"
#include "qisvr/KxQiSvr.h"
#include "store/DbFolderFiles.h"
#include "store/StatisticalObjMgr.h"

namespace {

// Reserved names: nothing is sent anywhere until the configuration names the real server.
const wchar_t kDefaultClientRsaUrl[] = L"https://logsys-collector.invalid/api/client/clientrsa";
const wchar_t kDefaultSendEventsUrl[] = L"https://logsys-collector.invalid/api/client/sendEvents";
const wchar_t kFormContentType[] = L"application/x-www-form-urlencoded";
const wchar_t kDefaultLang[] = L"zh-cn";
const wchar_t kDefaultAppId[] = L"1000000001";

// A multiple of 3 bytes: each chunk encodes to whole Base64 groups.
constexpr size_t kBase64ChunkBytes = 3 * 64 * 1024;
// Fixed gzip overhead beyond the per-block framing (header, trailer, slack).
constexpr uint64_t kGzipFramingBytes = 1024;

// A value that occurs nowhere in the record's text, so the one place it is written
// afterwards is the member's value.
WideText MakeDumpMarker(const WideText& strRecord) {
  std::wstring strMarker = L"@dumpGzipData";
  while (strRecord.str().find(strMarker) != std::wstring::npos) strMarker += L'@';
  return WideText(strMarker + L"@");
}

// The payload as the log shows it: each "dumpGzipData" value replaced by its length. A
// value that is strMarker (not empty) stands for nMarkerChars Base64 characters.
std::string ElideDumpData(const std::string& strPayload, const std::string& strMarker = "",
                          uint64_t nMarkerChars = 0) {
  static const std::string kMember = "\"dumpGzipData\":\"";
  std::string strOut;
  size_t nPos = 0;
  for (;;) {
    const size_t nHit = strPayload.find(kMember, nPos);
    if (nHit == std::string::npos) break;
    const size_t nValue = nHit + kMember.size();
    const size_t nEnd = strPayload.find('"', nValue);  // Base64 holds no quote
    if (nEnd == std::string::npos) break;
    uint64_t nChars = nEnd - nValue;
    if (!strMarker.empty() && strPayload.compare(nValue, nEnd - nValue, strMarker) == 0)
      nChars = nMarkerChars;
    strOut.append(strPayload, nPos, nValue - nPos);
    strOut += "(" + std::to_string(nChars) + " Base64 characters)";
    nPos = nEnd;
  }
  if (nPos == 0) return strPayload;
  strOut.append(strPayload, nPos, std::string::npos);
  return strOut;
}

// `"name":"value",` with the value escaped for JSON.
void AppendMember(WideText& strOut, const wchar_t* szName, const WideText& strValue) {
  strOut += L"\"";
  strOut += szName;
  strOut += L"\":\"";
  strOut += EscapeElementText(strValue);
  strOut += L"\",";
}

// Reads the nBytes bytes of nFd from offset 0 in chunks of whole groups of three bytes, so
// that the chunks' Base64 texts simply join, and hands each chunk's Base64 text to fnChunk
// (false from it stops the walk). False on a read error, a file that no longer holds
// exactly nBytes bytes, or a stop.
template <typename Fn>
bool ForEachBase64Chunk(int nFd, uint64_t nBytes, Fn fnChunk) {
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(nBytes + 1, kBase64ChunkBytes)));
  uint64_t nOffset = 0;
  for (;;) {
    // A full buffer is a multiple of 3 bytes; a short one is the end of the file.
    size_t nHeld = 0;
    while (nHeld < buffer.size()) {
      const ssize_t nRead = ::pread(nFd, buffer.data() + nHeld, buffer.size() - nHeld,
                                    static_cast<off_t>(nOffset + nHeld));
      if (nRead < 0 && errno == EINTR) continue;
      if (nRead < 0) return false;
      if (nRead == 0) break;
      nHeld += static_cast<size_t>(nRead);
    }
    nOffset += nHeld;
    if (nOffset > nBytes) return false;  // grew since it was checked
    const bool blnEnd = nHeld < buffer.size();
    if (blnEnd && nOffset != nBytes) return false;  // shrank
    if (nHeld > 0 && !fnChunk(Base64Encode(buffer.data(), nHeld))) return false;
    if (blnEnd) return true;
  }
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

CServerMgr::CServerMgr(IServiceContext& context)
    : m_context(context),
      m_wstrClientRsaUrl(kDefaultClientRsaUrl),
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
    // Read afresh for every upload: edits of the server keys take effect without a restart.
    strText = m_context.ReloadConfigText();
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
  m_nMaxDumpSize = ReadDumpSettings(strText).nMaxDumpSize;
  auto isOn = [&](const wchar_t* szName) {
    int32_t nValue = 0;
    if (HasMember(pConfig, szName)) GetMemberInt(pConfig, szName, nValue);
    return nValue == 1;
  };
  std::string strSalt = m_context.GetRedactionSalt();
  std::shared_ptr<CRedactionMemory> pMemory = m_context.GetRedactionMemory();
  if (!pMemory) {
    pMemory = std::make_shared<CRedactionMemory>();
    pMemory->NoteLocalUser();
    const HostInfo* pHost = m_context.GetHostInfo();
    if (pHost) pMemory->NoteHostName(pHost->DeviceName.str());
  }
  m_redactor =
      CRedactor(isOn(L"RedactPaths"), isOn(L"RedactUsers"), std::move(strSalt), std::move(pMemory));
  m_blnAttachDumpsWhenRedacted = isOn(L"AttachDumpsWhenRedacted");
  return true;
}

CServerMgr::DumpSettings CServerMgr::ReadDumpSettings(const WideText& strConfigText) {
  DumpSettings settings;
  const ElementPtr pConfig = ParseElementText(strConfigText);
  if (!IsObject(pConfig)) return settings;
  // A whole number only: text or a fraction is no size.
  int64_t nMaxDump = kDefaultMaxDumpSize;
  const ElementPtr pMaxDump = FindMember(pConfig, L"MaxDumpSize");
  if (pMaxDump && pMaxDump->GetKind() == ElementKind::Integer &&
      GetMemberInt64(pConfig, L"MaxDumpSize", nMaxDump) && nMaxDump >= 0 &&
      nMaxDump <= kMaxDumpSizeCeiling) {
    settings.nMaxDumpSize = nMaxDump;
  }
  auto isOn = [&](const wchar_t* szName) {
    int32_t nValue = 0;
    if (HasMember(pConfig, szName)) GetMemberInt(pConfig, szName, nValue);
    return nValue == 1;
  };
  settings.blnAttachDumps =
      !(isOn(L"RedactPaths") || isOn(L"RedactUsers")) || isOn(L"AttachDumpsWhenRedacted");
  return settings;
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
  const bool blnDebug = m_context.IsDebug();
  if (blnDebug)
    m_context.WriteLog(WideText(L" InitClientCryptDesKey request : ") +
                       WideText::FromUtf8(strBody));
  std::string strReply;
  const int nCurl = Post(m_wstrClientRsaUrl, strBody, strReply);
  if (nCurl != 0) {
    m_context.WriteLog(WideText(L" InitClientCryptDesKey request failed : ") +
                       WideText::FromUtf8(strBody));
    setResultErrorCode(nCurl, pResult);
    return false;
  }
  const WideText strReplyText = WideText::FromUtf8(strReply);
  if (blnDebug) m_context.WriteLog(WideText(L" InitClientCryptDesKey result : ") + strReplyText);
  ServerResult reply;
  ServerResult* pReply = pResult ? pResult : &reply;
  if (!ParseServerReply(strReplyText, pReply)) return false;
  const WideText strKey(RsaDecryptText(pReply->data.str(), WideText::FromUtf8(strPrivateKey).str()));
  m_strSid = strSid;
  m_strDesKey = strKey.ToUtf8String();
  if (m_strDesKey.size() < kSessionKeyBytes) {
    // An AES-128 key needs 16 bytes; a shorter one would be zero-filled into a key the
    // server does not hold. Treated as no session.
    if (!m_strDesKey.empty()) m_context.WriteLog(L" InitClientCryptDesKey session key too short");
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
  m_context.WriteLog(FormatText(L" setResultErrorCode failed: %d", nCode));
}

// ---------------------------------------------------------------------------------------
// Event records

WideText CServerMgr::BuildEventJson(const WideText& strExtra, bool blnIsEvent) {
  static const HostInfo kNoHost{};
  const HostInfo* pHost = m_context.GetHostInfo();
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
  // A record the reader refuses (not JSON, or over its bounds) goes as it is, uncategorised:
  // writing the empty handle would send an empty record.
  if (!IsObject(pRecord) && !IsArray(pRecord)) return;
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

bool CServerMgr::EnsureSession(ServerResult* pResult) {
  if (!m_strSid.empty() && !m_strDesKey.empty()) return true;
  MakeSessionId();  // always a new id: the old one was not accepted or never had a key
  ServerResult result;
  const bool blnAnswered = InitClientCryptDesKey(&result);
  if (!m_strSid.empty() && !m_strDesKey.empty()) return true;
  // Why there is no session, for the caller's record of the failed send.
  if (pResult) {
    pResult->code = result.code;
    pResult->msg = blnAnswered ? WideText(L"no session key") : result.msg;
  }
  return false;
}

int CServerMgr::Post(const WideText& strUrl, const std::string& strBody, std::string& strReply) {
  KxCurlControl control;
  control.pCancel = m_pCancel;
  control.nMaxResponseBytes = kMaxReplyBytes;
  // One attempt, no custom headers: the client then sends only the form content type.
  const int nCurl = CHttpClient::GetInstance().post(strUrl.ToUtf8String(), strBody, strReply,
                                                    KxCurlHeaderList(), control);
  m_nLastHttpStatus = control.nHttpStatus;
  m_nLastCurl = nCurl;
  if (control.blnReplyTooLarge) {
    m_context.WriteLog(FormatText(L" server reply longer than %d bytes: transfer abandoned",
                                  static_cast<int>(kMaxReplyBytes)));
    strReply.clear();
    strReply.shrink_to_fit();
  }
  return nCurl;
}

bool CServerMgr::SendDataToSrv(const std::string& strRawPayload, ServerResult* pResult) {
  return SendPayload(strRawPayload, nullptr, pResult);
}

bool CServerMgr::SendPayload(const std::string& strRawPayload, const DumpSplice* pSplice,
                             ServerResult* pResult) {
  m_blnLastReplyJudged = false;
  m_nLastCurl = 0;  // set by the Post of the key exchange or of this send
  // The one filter, last: nothing built after this point comes from the host. It never
  // touches "dumpGzipData", so the marker that stands for a dump's text comes through.
  std::string strFiltered;
  const std::string& strPayload =
      m_redactor.FilterPayload(strRawPayload, strFiltered) ? strFiltered : strRawPayload;
  size_t nMarkerAt = std::string::npos;
  uint64_t nDumpChars = 0;
  if (pSplice) {
    nMarkerAt = strPayload.find(pSplice->strMarker);
    if (nMarkerAt == std::string::npos) {  // cannot happen: the filter keeps the member
      m_context.WriteLog(L" SendDataToSrv: the dump's place is missing from the payload");
      return false;
    }
    nDumpChars = (pSplice->nBytes + 2) / 3 * 4;
  }
  const bool blnDebug = m_context.IsDebug();
  if (m_context.IsLogEnabled()) {
    // The licence key is a secret: outside debug mode the log shows it masked.
    const WideText strShown = WideText::FromUtf8(
        pSplice ? ElideDumpData(strPayload, pSplice->strMarker, nDumpChars)
                : ElideDumpData(strPayload));
    m_context.WriteLog(WideText(L" SendDataToSrv origin request : ") +
                       (blnDebug ? strShown : MaskLicenseKey(strShown)));
  }
  if (!EnsureSession(pResult)) return false;
  // Values go in raw: Base64's "+", "/" and "=" are not percent-encoded. The ciphertext's
  // Base64 text is written straight into the body, and a dump's archive is read and
  // encrypted chunk by chunk: the body is the only whole copy of a dump's payload.
  std::string strBody;
  const std::string strLang = m_wstrLang.ToUtf8String();
  const uint64_t nPlainBytes =
      strPayload.size() + (pSplice ? nDumpChars - pSplice->strMarker.size() : 0);
  strBody.reserve(static_cast<size_t>(4 + m_strSid.size() + 6 + strLang.size() + 6 +
                                      CEncryptStream::EncodedSize(nPlainBytes)));
  strBody.append("sid=").append(m_strSid).append("&lang=").append(strLang).append("&data=");
  const std::wstring strKey = WideText::FromUtf8(m_strDesKey).str();
  bool blnEncoded = false;
  if (pSplice) {
    const size_t nTail = nMarkerAt + pSplice->strMarker.size();
    blnEncoded = AppendEncryptedSplice(strPayload.substr(0, nMarkerAt), pSplice->pArchive->Get(),
                                       pSplice->nBytes, strPayload.substr(nTail), strKey,
                                       strBody);
  } else {
    CEncryptStream stream(strKey, strBody);
    blnEncoded = stream.Update(strPayload) && stream.Finish();
  }
  if (!blnEncoded) {
    m_context.WriteLog(L"读取zip文件时发生错误");
    return false;
  }
  std::string strReply;
  const int nCurl = Post(m_wstrSendEventsUrl, strBody, strReply);
  if (nCurl != 0) {
    if (m_context.IsLogEnabled()) {
      // Cut before it is copied: a dump's body is tens of megabytes.
      std::string strShown = strBody.substr(0, kMaxLoggedBodyBytes);
      if (strBody.size() > kMaxLoggedBodyBytes) {
        strShown += "... (" + std::to_string(strBody.size()) + " bytes)";
      }
      m_context.WriteLog(WideText(L" SendDataToSrv request: ") + WideText::FromUtf8(strShown));
    }
    setResultErrorCode(nCurl, pResult);
    return false;
  }
  const WideText strReplyText = WideText::FromUtf8(strReply);
  if (blnDebug) m_context.WriteLog(WideText(L" SendDataToSrv result : ") + strReplyText);
  // Only a JSON object counts as the server's answer: an error page from a proxy, or any
  // reply of a failing server (5xx), must not count as delivered or refused.
  const ElementPtr pReply = ParseElementText(strReplyText);
  if (!IsObject(pReply) || m_nLastHttpStatus >= 500) {
    if (pResult) {
      pResult->code = kReplyUnreadable;
      pResult->msg = L"error formatting";
    }
    m_context.WriteLog(FormatText(L" SendDataToSrv reply is not the server's answer (HTTP %d)",
                                  static_cast<int>(m_nLastHttpStatus)));
    return false;
  }
  m_blnLastReplyJudged = true;
  return ParseServerReply(strReplyText, pResult);
}

bool CServerMgr::ResendOnSessionError(const std::string& strPayload, ServerResult* pResult) {
  return ResendPayload(strPayload, nullptr, pResult);
}

bool CServerMgr::ResendPayload(const std::string& strPayload, const DumpSplice* pSplice,
                               ServerResult* pResult) {
  ServerResult local;
  ServerResult* pRecord = pResult ? pResult : &local;
  pRecord->code = -1;
  bool blnAccepted = SendPayload(strPayload, pSplice, pRecord);
  if (!blnAccepted && m_blnLastReplyJudged && pRecord->code == kSessionErrorCode) {
    // Same session id, new key; the payload is encrypted afresh (a dump read again).
    m_blnLastReplyJudged = false;
    if (InitClientCryptDesKey(pRecord)) blnAccepted = SendPayload(strPayload, pSplice, pRecord);
  }
  JudgeSend(blnAccepted, *pRecord);
  return blnAccepted;
}

bool CServerMgr::IsUnreachableResult(int nCurl) {
  switch (nCurl) {
    case 5:   // proxy name not resolved
    case 6:   // host name not resolved
    case 7:   // connection failed
    case 28:  // timed out
    case 35:  // TLS handshake failed
    case 51:  // peer certificate does not match
    case 53:  // TLS engine missing
    case 54:  // TLS engine unusable
    case 58:  // local certificate problem
    case 59:  // no usable cipher
    case 60:  // peer certificate not trusted
    case 66:  // TLS engine could not start
    case 77:  // CA bundle unreadable
    case 80:  // TLS shutdown failed
    case 83:  // certificate issuer check failed
    case 90:  // pinned key mismatch
    case 91:  // certificate status invalid
      return true;
    default:
      return false;
  }
}

std::string CServerMgr::DescribeFailure(int nCurl, bool blnJudged, const ServerResult& result,
                                        long nHttpStatus) {
  const std::string strMsg = result.msg.ToUtf8String();
  std::string strOut;
  if (blnJudged) {
    strOut = "the collection server refused the upload (code " + std::to_string(result.code) +
             (strMsg.empty() ? std::string() : ": " + strMsg) + ")";
  } else if (nCurl != 0) {
    const char* szWhat = nCurl == 28 ? "timed out" : nullptr;
    switch (nCurl) {
      case 5:
      case 6:
        szWhat = "name not resolved";
        break;
      case 7:
        szWhat = "connection refused or unreachable";
        break;
      case 35:
        szWhat = "TLS handshake failed";
        break;
      case 51:
      case 60:
      case 83:
        szWhat = "server certificate not trusted";
        break;
      default:
        break;
    }
    strOut = (IsUnreachableResult(nCurl) ? "could not connect to the collection server (curl "
                                         : "the transfer to the collection server failed (curl ") +
             std::to_string(nCurl) + (szWhat ? std::string(": ") + szWhat : std::string()) + ")";
  } else if (result.code == kReplyUnreadable) {
    strOut = "the collection server's reply was not its answer (HTTP " +
             std::to_string(nHttpStatus) + ")";
  } else {
    strOut = "no session with the collection server (code " + std::to_string(result.code) +
             (strMsg.empty() ? std::string() : ": " + strMsg) + ")";
  }
  if (strOut.size() > 240) strOut.resize(240);  // a server's text
  return strOut;
}

void CServerMgr::JudgeSend(bool blnAccepted, const ServerResult& result) {
  m_strLastFailure.clear();
  m_nLastRefusalCode = 0;
  m_blnLastUnreachable = false;
  if (!blnAccepted) {
    m_strLastFailure = DescribeFailure(m_blnLastReplyJudged ? 0 : m_nLastCurl, m_blnLastReplyJudged,
                                       result, m_nLastHttpStatus);
    if (m_blnLastReplyJudged) m_nLastRefusalCode = result.code;
    m_blnLastUnreachable = !m_blnLastReplyJudged && IsUnreachableResult(m_nLastCurl);
  }
  if (!m_blnLastReplyJudged) {
    m_lastOutcome = SendOutcome::kUnjudged;
  } else {
    m_lastOutcome = blnAccepted ? SendOutcome::kAccepted : SendOutcome::kRefused;
  }
  if (m_lastOutcome == SendOutcome::kRefused) {
    m_context.WriteLog(FormatText(L" SendDataToSrv refused by the server: %d", result.code));
  }
}

bool CServerMgr::SendCrashRecord(const std::string& strMsg) {
  if (!m_context.IsUploadAllowed()) {
    m_lastOutcome = SendOutcome::kNotSent;
    return false;
  }
  if (strMsg.empty()) {
    m_lastOutcome = SendOutcome::kNothingToSend;
    return false;
  }
  const WideText strText = WideText::FromUtf8(strMsg);
  WideText strRecord = BuildEventJson(GetMsgDataText(strText), false);
  // From here on the record carries the dump: UTF-8 only, built once into the payload,
  // where a marker stands for the archive's text until the body is encrypted.
  std::string strPayload = "[";
  DumpSplice splice;
  bool blnSpliced = false;
  if (m_redactor.IsActive() && !m_blnAttachDumpsWhenRedacted) {
    m_context.WriteLog(
        L"SendCrashRecord: dump not attached (privacy switch on, "
        L"\"AttachDumpsWhenRedacted\" is not 1)");
    strPayload += strRecord.ToUtf8String();
  } else {
    if (m_fnDumpCopyWait && !m_fnDumpCopyWait(CDbFolderFiles::CrashKeyOf(strMsg), m_pCancel)) {
      // The service's own copy of this dump is still being made: packing it here too would
      // make a second archive. The file stays pending and its pass comes again.
      m_strLastFailure = "the copy of the crash's dump is still being made";
      m_nLastRefusalCode = 0;
      m_blnLastUnreachable = false;
      m_lastOutcome = SendOutcome::kUnjudged;
      return false;
    }
    std::string strMarked;
    blnSpliced = PrepareDumpSplice(strRecord, GetFaultInfo(strText).m_strDumpFileName, strMsg,
                                   strMarked, splice);
    strPayload += strMarked;
  }
  strPayload += "]";
  ServerResult result;
  const bool blnAccepted = ResendPayload(strPayload, blnSpliced ? &splice : nullptr, &result);
  if (!m_strLastDumpArchive.empty() && m_lastOutcome != SendOutcome::kUnjudged) {
    // Judged: the archive's crash is sent; the budget may take the archive early.
    CDbFolderFiles::LinkDumpArchive(m_strLastDumpArchive, CDbFolderFiles::CrashKeyOf(strMsg), true);
  }
  return blnAccepted;
}

bool CServerMgr::SendRecordBatch(const std::vector<std::string>& vecMsgs,
                                 bool blnApplyCategories) {
  if (!m_context.IsUploadAllowed()) {
    m_lastOutcome = SendOutcome::kNotSent;
    return false;
  }
  if (vecMsgs.empty()) {
    m_lastOutcome = SendOutcome::kNothingToSend;
    return false;
  }
  // Each record joins the payload in UTF-8 as soon as it is made: its wide forms (four
  // bytes a character) live only while it is built, never for the whole batch.
  std::string strPayload = "[";
  bool blnFirst = true;
  for (const std::string& strMsg : vecMsgs) {
    WideText strRecord;
    {
      const WideText strExtra = GetMsgDataText(WideText::FromUtf8(strMsg));
      if (strExtra.empty()) continue;
      strRecord = BuildEventJson(strExtra, true);
      if (blnApplyCategories) ApplyCommandCategory(GetCommandName(strExtra), strRecord);
    }
    if (!blnFirst) strPayload += ',';
    blnFirst = false;
    strPayload += strRecord.ToUtf8String();
  }
  strPayload += ']';
  ServerResult result;
  return ResendOnSessionError(strPayload, &result);
}

void CServerMgr::NoteUserValues(const std::vector<std::string>& vecMsgs) {
  for (const std::string& strMsg : vecMsgs) {
    for (const std::wstring& strValue : CRedactor::CollectUserValues(WideText::FromUtf8(strMsg))) {
      m_redactor.Memory().NoteUserValue(strValue);
    }
  }
}

bool CServerMgr::CompressFileToZip(const WideText& strSource, const WideText& strDest) {
  return GzipDumpToFile(strSource.ToUtf8String(), strDest.ToUtf8String());
}

WideText CServerMgr::MakeDumpArchiveName(const WideText& strDumpPath) {
  return WideText::FromUtf8(CDbFolderFiles::DumpArchiveName(strDumpPath.ToUtf8String()));
}

std::string CServerMgr::AttachDumpData(const WideText& strRecord, const WideText& strDumpPath,
                                       const std::string& strCrashText) {
  std::string strMarked;
  DumpSplice splice;
  if (!PrepareDumpSplice(strRecord, strDumpPath, strCrashText, strMarked, splice)) {
    return strMarked;
  }
  std::string strBase64;
  strBase64.reserve(static_cast<size_t>((splice.nBytes + 2) / 3 * 4));
  if (!ForEachBase64Chunk(splice.pArchive->Get(), splice.nBytes, [&](const std::string& str) {
        strBase64 += str;
        return true;
      })) {
    m_context.WriteLog(L"读取zip文件时发生错误");
    m_strLastDumpArchive.clear();
    return strRecord.ToUtf8String();
  }
  // Every marker (one per element of an array record) becomes the Base64 text.
  std::string strOut;
  size_t nPos = 0;
  for (;;) {
    const size_t nAt = strMarked.find(splice.strMarker, nPos);
    if (nAt == std::string::npos) break;
    strOut.append(strMarked, nPos, nAt - nPos);
    strOut += strBase64;
    nPos = nAt + splice.strMarker.size();
  }
  strOut.append(strMarked, nPos, std::string::npos);
  return strOut;
}

bool CServerMgr::PrepareDumpSplice(const WideText& strRecord, const WideText& strDumpPath,
                                   const std::string& strCrashText, std::string& strMarked,
                                   DumpSplice& splice) {
  m_strLastDumpArchive.clear();
  strMarked = strRecord.ToUtf8String();
  // A record the reader refuses (not JSON, or over its bounds) is sent as it is, without
  // its dump: it has no member to carry one.
  ElementTextStatus eStatus = ElementTextStatus::kInvalid;
  const ElementPtr pRecord = ParseElementText(strRecord, &eStatus);
  if (!IsObject(pRecord) && !IsArray(pRecord)) {
    m_context.WriteLog(WideText(L"AttachDumpData: dump not attached, the record is ") +
                       WideText::FromUtf8(pRecord ? "no object"
                                                  : DescribeElementTextStatus(eStatus)));
    return false;
  }
  WideText strFolder;
  strFolder = m_context.GetDbFolder();
  if (strFolder.empty()) return false;  // nowhere to put the archive
  const std::string strFolderUtf8 = strFolder.ToUtf8String();
  const std::string strArchiveName = MakeDumpArchiveName(strDumpPath).ToUtf8String();
  const uint64_t nMaxDump = static_cast<uint64_t>(m_nMaxDumpSize < 0 ? 0 : m_nMaxDumpSize);
  // gzip stores incompressible data in blocks with a few bytes of framing each.
  const uint64_t nMaxArchive = nMaxDump + nMaxDump / 256 + kGzipFramingBytes;
  const std::string strKey =
      strCrashText.empty() ? std::string() : CDbFolderFiles::CrashKeyOf(strCrashText);

  // An archive packed for this very crash (by an earlier pass) is attached as it is.
  std::string strArchive =
      strKey.empty() ? std::string()
                     : CDbFolderFiles::FindDumpArchive(strFolderUtf8, strArchiveName, strKey);
  if (strArchive.empty()) {
    // O_NONBLOCK: a FIFO without a writer must not hold the open; the check refuses it.
    const std::string strDumpUtf8 = strDumpPath.ToUtf8String();
    UniqueFd dump(::open(strDumpUtf8.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (dump.Get() < 0) {
      LogPackFailure(1, strDumpPath);
      return false;
    }
    // A dump is a file the host wrote: no procfs view, nothing of the service's own. A
    // refused one gives the line of a dump that is not packed, with its reason, and the
    // crash goes without it.
    const DumpRefusal refusal =
        CheckDumpFile(dump.Get(), strDumpUtf8, ServiceFilesOf(strFolderUtf8));
    if (refusal != DumpRefusal::kNone) {
      LogPackFailure(4, strDumpPath);
      m_context.WriteLog(WideText::FromUtf8("AttachDumpData: dump refused (" +
                                            std::string(DumpRefusalText(refusal)) + "): ") +
                         strDumpPath);
      return false;
    }
    strArchive = CDbFolderFiles::ReserveFreshFile(strFolderUtf8, strArchiveName);
    if (strArchive.empty()) {
      m_context.WriteLog(WideText(L"AttachDumpData: no archive name could be reserved for ") +
                         WideText::FromUtf8(strArchiveName));
      return false;
    }
    const int nPacked = gzipFdBounded(dump.Get(), strArchive, nMaxDump, nullptr);
    if (nPacked != 0) {
      LogPackFailure(nPacked, strDumpPath);
      ::unlink(strArchive.c_str());  // the empty or partial reservation
      return false;
    }
    if (!strKey.empty() && !CDbFolderFiles::LinkDumpArchive(strArchive, strKey, false)) {
      m_context.WriteLog(
          WideText(L"AttachDumpData: the archive's side record could not be written: ") +
          WideText::FromUtf8(strArchive));
    }
  }
  // O_NONBLOCK: a FIFO without a writer must not hold the open; its type refuses it next.
  auto pFd = std::make_unique<UniqueFd>(::open(strArchive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const int nFd = pFd->Get();
  struct stat st {};
  if (nFd < 0 || ::fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > nMaxArchive) {
    m_context.WriteLog(
        WideText(L"AttachDumpData: archive not attached (not a regular file, or over "
                 L"\"MaxDumpSize\"): ") +
        WideText::FromUtf8(strArchive));
    return false;
  }
  const int nFlags = ::fcntl(nFd, F_GETFL);
  if (nFlags >= 0) ::fcntl(nFd, F_SETFL, nFlags & ~O_NONBLOCK);
  m_strLastDumpArchive = strArchive;
  // The record is written with a marker value that the Base64 text replaces only when the
  // body is encrypted: the dump's text is never held as a document value or as wide text.
  const WideText strMarker = MakeDumpMarker(strRecord);
  TextList vecTexts;
  if (IsArray(pRecord)) {
    for (int i = 0; i < pRecord->GetCount(); ++i) {
      const ElementPtr pElement = pRecord->GetAt(i);
      SetMemberString(pElement, L"dumpGzipData", strMarker);
      vecTexts.push_back(ElementToText(pElement));
    }
  } else {
    SetMemberString(pRecord, L"dumpGzipData", strMarker);
    vecTexts.push_back(ElementToText(pRecord));
  }
  strMarked.clear();
  if (IsArray(pRecord)) strMarked += '[';
  for (size_t i = 0; i < vecTexts.size(); ++i) {
    if (i > 0) strMarked += ',';
    strMarked += vecTexts[i].ToUtf8String();
  }
  if (IsArray(pRecord)) strMarked += ']';
  splice.strMarker = strMarker.ToUtf8String();
  splice.nBytes = static_cast<uint64_t>(st.st_size);
  splice.pArchive = std::move(pFd);
  return true;
}

bool CServerMgr::AppendEncryptedSplice(const std::string& strHead, int nFd, uint64_t nBytes,
                                       const std::string& strTail, const std::wstring& strKey,
                                       std::string& strOut) {
  CEncryptStream stream(strKey, strOut);
  return stream.Update(strHead) &&
         ForEachBase64Chunk(nFd, nBytes,
                            [&](const std::string& strChunk) { return stream.Update(strChunk); }) &&
         stream.Update(strTail) && stream.Finish();
}

void CServerMgr::LogPackFailure(int nResult, const WideText& strDumpPath) {
  switch (nResult) {
    case 1:
      m_context.WriteLog(L"打开dmp出错");
      break;
    case 2:
      m_context.WriteLog(L"创建zip文件错误");
      break;
    case 4:
      m_context.WriteLog(WideText(L"AttachDumpData: dump not packed (not a regular file, or over "
                                  L"\"MaxDumpSize\" ") +
                         WideText(std::to_wstring(m_nMaxDumpSize)) + WideText(L" bytes): ") +
                         strDumpPath);
      break;
    default:
      m_context.WriteLog(L"压缩dmp文件出错");
      break;
  }
}

bool CServerMgr::GzipDumpToFile(const std::string& strSource, const std::string& strDest) {
  const int nResult = gzipFile(strSource, strDest);
  if (nResult == 0) return true;
  LogPackFailure(nResult, WideText::FromUtf8(strSource));
  return false;
}

bool CServerMgr::ReadFileAsBase64(const std::string& strPath, std::string& strOut,
                                  uint64_t nMaxBytes) {
  // O_NONBLOCK: a FIFO without a writer must not hold the open; its type refuses it next.
  UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return false;  // missing or unreadable: no line, as before
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > nMaxBytes) {
    return false;
  }
  const int nFlags = ::fcntl(fd.Get(), F_GETFL);
  if (nFlags >= 0) ::fcntl(fd.Get(), F_SETFL, nFlags & ~O_NONBLOCK);
  const uint64_t nSize = static_cast<uint64_t>(st.st_size);
  std::string strBase64;
  try {
    strBase64.reserve(static_cast<size_t>((nSize + 2) / 3 * 4));
  } catch (const std::exception&) {
    m_context.WriteLog(L"内存分配失败");
    return false;
  }
  // Whole groups of three bytes per chunk, so the chunks' Base64 texts simply join.
  std::vector<char> buffer(kBase64ChunkBytes);
  size_t nHeld = 0;  // bytes in buffer not yet encoded
  uint64_t nTotal = 0;
  for (;;) {
    const ssize_t nRead = ::read(fd.Get(), buffer.data() + nHeld, buffer.size() - nHeld);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead < 0) {
      m_context.WriteLog(L"读取zip文件时发生错误");
      return false;
    }
    nTotal += static_cast<uint64_t>(nRead);
    if (nTotal > nMaxBytes) return false;  // grew while read
    nHeld += static_cast<size_t>(nRead);
    const bool blnEnd = nRead == 0;
    const size_t nEncode = blnEnd ? nHeld : nHeld - nHeld % 3;
    if (nEncode > 0 && (blnEnd || nHeld == buffer.size())) {
      strBase64 += Base64Encode(buffer.data(), nEncode);
      std::memmove(buffer.data(), buffer.data() + nEncode, nHeld - nEncode);
      nHeld -= nEncode;
    }
    if (blnEnd) break;
  }
  strOut.swap(strBase64);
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
