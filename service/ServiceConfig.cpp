// The service's configuration file.
#include "service/ServiceConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "document/ElementPath.h"
#include "document/ElementText.h"

namespace {

// Closes a descriptor on every path out.
class ConfigFd {
 public:
  explicit ConfigFd(int fd) : m_fd(fd) {}
  ~ConfigFd() {
    if (m_fd >= 0) close(m_fd);
  }
  ConfigFd(const ConfigFd&) = delete;
  ConfigFd& operator=(const ConfigFd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

// The whole content of a regular file. Opened without blocking, so a FIFO, a device or a
// folder in its place never holds the start; any of them reads as a missing file.
bool ReadRegularFile(const std::string& strPath, std::string& strContent) {
  ConfigFd fd(open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) return false;
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    strContent.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

WideText ChooseConfigPath(const WideText& strSeedPath, const char* szSystemPath) {
  struct stat info {};
  if (lstat(strSeedPath.ToStdString().c_str(), &info) == 0) return strSeedPath;
  if (szSystemPath && *szSystemPath && lstat(szSystemPath, &info) == 0) {
    return WideText::FromUtf8(std::string(szSystemPath));
  }
  return strSeedPath;
}

WideText ReadCfgFile(const WideText& strPath) {
  const std::string strNarrow = strPath.ToStdString();
  std::string strContent;
  if (!ReadRegularFile(strNarrow, strContent)) {
    std::printf("CLogSysMgr::ReadCfgFile %s failed\n", strNarrow.c_str());
    return WideText();
  }
  // The file is UTF-8; lines are joined without their line feeds, so a line break inside
  // a string value is lost (as it always was).
  strContent.erase(std::remove(strContent.begin(), strContent.end(), '\n'), strContent.end());
  return WideText::FromUtf8(strContent);
}

bool ParseServiceConfig(const WideText& strText, ServiceConfig& config) {
  // Only an object is a configuration: any other root would answer the keys through index
  // paths ("Log" and "Debug" of [1,2] read as 1).
  const ElementPtr pRoot = ParseElementText(strText);
  if (!IsObject(pRoot)) {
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
  config.blnAckAfterStore = true;
  if (HasMember(pRoot, L"AckAfterStore")) {
    nValue = 1;
    GetMemberInt(pRoot, L"AckAfterStore", nValue);
    config.blnAckAfterStore = nValue != 0;
  }
  config.blnJournalSync = false;
  if (HasMember(pRoot, L"JournalSync")) {
    nValue = 0;
    GetMemberInt(pRoot, L"JournalSync", nValue);
    config.blnJournalSync = nValue != 0;
  }
  return true;
}
