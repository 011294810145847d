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
  m_strPath = strFolder + "/" + kDbFolderLockName;
  int fd = -1;
  const Result result = Take(fd, strReason);
  if (result == Result::kHeld) m_fd = fd;
  return result;
}

CDbFolderLock::Result CDbFolderLock::Take(int& fdOut, std::string& strReason) const {
  // A name deleted or replaced between the open and the flock would leave a lock on a file
  // nobody else can find: the name is checked again after the flock, a few times at most.
  for (int nTry = 0; nTry < 3; ++nTry) {
    // O_NOFOLLOW: a symlink at the name is refused (ELOOP), never followed out of the
    // folder. O_NONBLOCK: a FIFO there must not hold the start; its type refuses it below.
    const int fd =
        open(m_strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      strReason = Reason(m_strPath, errno);
      return Result::kFailed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      strReason = m_strPath + ": not a regular file";
      return Result::kFailed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int nError = errno;
      close(fd);
      strReason = Reason(m_strPath, nError);
      return nError == EWOULDBLOCK ? Result::kTaken : Result::kFailed;
    }
    struct stat stName {};
    if (lstat(m_strPath.c_str(), &stName) == 0 && stName.st_dev == st.st_dev &&
        stName.st_ino == st.st_ino) {
      fdOut = fd;
      return Result::kHeld;
    }
    close(fd);  // the name moved on meanwhile: take the file now under it
  }
  strReason = m_strPath + ": the lock file keeps being replaced";
  return Result::kFailed;
}

bool CDbFolderLock::IsStillHeld() const {
  if (m_fd < 0) return false;
  struct stat stHeld {}, stName {};
  if (fstat(m_fd, &stHeld) != 0 || lstat(m_strPath.c_str(), &stName) != 0) return false;
  return S_ISREG(stName.st_mode) && stHeld.st_dev == stName.st_dev &&
         stHeld.st_ino == stName.st_ino;
}

CDbFolderLock::Result CDbFolderLock::Reacquire(std::string& strReason) {
  if (m_strPath.empty()) {
    strReason = "no folder was locked";
    return Result::kFailed;
  }
  if (IsStillHeld()) return Result::kHeld;
  int fd = -1;
  const Result result = Take(fd, strReason);
  if (result != Result::kHeld) return result;
  if (m_fd >= 0) close(m_fd);  // its file is no longer under the name: it guards nothing
  m_fd = fd;
  return Result::kHeld;
}
