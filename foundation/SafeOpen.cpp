// Opens that neither follow a link nor wait on a FIFO (see SafeOpen.h).
#include "foundation/SafeOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int OpenRegularFile(const std::string& strPath, int nFlags) {
  const int fd =
      open(strPath.c_str(), (nFlags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  int nError = 0;
  if (fstat(fd, &st) != 0) {
    nError = errno;
  } else if (!S_ISREG(st.st_mode)) {
    nError = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else {
    // A regular file ignores O_NONBLOCK today; cleared so that no read or write of the
    // caller ever sees EAGAIN.
    const int nFdFlags = fcntl(fd, F_GETFL);
    if (nFdFlags < 0 || fcntl(fd, F_SETFL, nFdFlags & ~O_NONBLOCK) != 0) nError = errno;
  }
  if (nError != 0) {
    close(fd);
    errno = nError;
    return -1;
  }
  return fd;
}

int CreateFreshFile(const std::string& strPath, mode_t nMode) {
  // A stale entry of an earlier run, or one planted there: removed, never followed. A
  // failed unlink (none there, or a folder) is left to the exclusive create to report.
  unlink(strPath.c_str());
  return open(strPath.c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, nMode);
}
