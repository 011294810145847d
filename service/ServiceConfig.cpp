// The service's configuration file.
#include "service/ServiceConfig.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "document/ElementPath.h"
#include "document/ElementText.h"

WideText ReadCfgFile(const WideText& strPath) {
  const std::string strNarrow = strPath.ToStdString();
  std::ifstream file(strNarrow, std::ios::binary);
  if (!file) {
    std::printf("CLogSysMgr::ReadCfgFile %s failed\n", strNarrow.c_str());
    return WideText();
  }
  // The file is UTF-8; lines are joined without their line feeds, so a line break inside
  // a string value is lost (as it always was).
  std::string strJoined;
  std::string strLine;
  while (std::getline(file, strLine)) strJoined += strLine;
  return WideText::FromUtf8(strJoined);
}

bool ParseServiceConfig(const WideText& strText, ServiceConfig& config) {
  const ElementPtr pRoot = ParseElementText(strText);
  if (!pRoot) {
    std::printf("CLogSysMgr::InitSysConfig:%s failed\n", strText.ToStdString().c_str());
    return false;
  }
  // A null member reads as an empty text, whose number is 0: for "Log", "Debug" and
  // "MaxCommandCout" that is the same as absent, "LogKeepTime" and "Interval" read 0.
  int32_t nValue = 0;
  config.blnLog = false;
  if (HasMember(pRoot, L"Log")) {
    nValue = 0;
    GetMemberInt(pRoot, L"Log", nValue);
    config.blnLog = nValue == 1;
  }
  config.blnDebug = false;
  if (HasMember(pRoot, L"Debug")) {
    nValue = 0;
    GetMemberInt(pRoot, L"Debug", nValue);
    config.blnDebug = nValue == 1;
  }
  config.nMaxCommandCount = 10000;
  if (HasMember(pRoot, L"MaxCommandCout")) {
    nValue = 0;
    GetMemberInt(pRoot, L"MaxCommandCout", nValue);
    if (nValue > 0) config.nMaxCommandCount = nValue;
  }
  config.nLogKeepTime = 24;
  if (HasMember(pRoot, L"LogKeepTime")) {
    nValue = 0;
    GetMemberInt(pRoot, L"LogKeepTime", nValue);
    config.nLogKeepTime = nValue;
  }
  if (HasMember(pRoot, L"Interval")) {
    nValue = 0;
    GetMemberInt(pRoot, L"Interval", nValue);
    config.blnHasInterval = true;
    config.nInterval = nValue;
  }
  if (HasMember(pRoot, L"StoreKey")) {
    WideText strKey;
    GetMemberString(pRoot, L"StoreKey", strKey);
    if (strKey.ToUtf8String().size() < kMinStoreKeyBytes) {
      config.blnStoreKeyRefused = true;
      std::printf("CLogSysMgr::InitSysConfig: StoreKey refused: it must be at least %zu bytes; "
                  "the default key stays in force\n",
                  kMinStoreKeyBytes);
    } else {
      config.strStoreKey = strKey;
    }
  }
  if (HasMember(pRoot, L"CaFile")) GetMemberString(pRoot, L"CaFile", config.strCaFile);
  for (auto [szName, pFlag] : {std::pair<const wchar_t*, bool*>{L"RedactPaths", &config.blnRedactPaths},
                               std::pair<const wchar_t*, bool*>{L"RedactUsers", &config.blnRedactUsers}}) {
    *pFlag = false;
    if (HasMember(pRoot, szName)) {
      nValue = 0;
      GetMemberInt(pRoot, szName, nValue);
      *pFlag = nValue == 1;
    }
  }
  config.nMaxDiskUsage = kDefaultMaxDiskUsage;
  if (HasMember(pRoot, L"MaxDiskUsage")) {
    int64_t nBytes = 0;
    GetMemberInt64(pRoot, L"MaxDiskUsage", nBytes);
    if (nBytes > 0) config.nMaxDiskUsage = nBytes;
  }
  return true;
}
