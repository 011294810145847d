// The database folder's creation, check and lock.
#include "service/DbFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string Reason(const std::string& strPath, int nError) {
  return strPath + ": " + std::strerror(nError);
}

}  // namespace

bool PrepareDbFolder(const std::string& strFolder, std::string& strReason) {
  if (strFolder.empty()) {
    strReason = "empty path";
    return false;
  }
  // Level by level from the top, so every level this creates gets the private mode (the
  // umask can only take bits away from it).
  size_t nPos = 0;
  while (nPos != std::string::npos) {
    nPos = strFolder.find('/', nPos + 1);
    const std::string strLevel = strFolder.substr(0, nPos);
    if (strLevel.empty() || strLevel == "/") continue;
    if (mkdir(strLevel.c_str(), kDbFolderMode) != 0 && errno != EEXIST) {
      strReason = Reason(strLevel, errno);
      return false;
    }
  }
  struct stat info {};
  if (stat(strFolder.c_str(), &info) != 0) {
    strReason = Reason(strFolder, errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    strReason = Reason(strFolder, ENOTDIR);
    return false;
  }
  if (access(strFolder.c_str(), R_OK | W_OK | X_OK) != 0) {
    strReason = Reason(strFolder, errno);
    return false;
  }
  return true;
}

CDbFolderLock::~CDbFolderLock() {
  if (m_fd >= 0) close(m_fd);  // closing releases the lock
}

CDbFolderLock::Result CDbFolderLock::Acquire(const std::string& strFolder, std::string& strReason) {
  if (m_fd >= 0) return Result::kHeld;
  const std::string strPath = strFolder + "/" + kDbFolderLockName;
  const int fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    strReason = Reason(strPath, errno);
    return Result::kFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int nError = errno;
    close(fd);
    strReason = Reason(strPath, nError);
    return nError == EWOULDBLOCK ? Result::kTaken : Result::kFailed;
  }
  m_fd = fd;
  return Result::kHeld;
}
