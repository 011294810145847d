#include "foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/FileHandles.h"
#include "foundation/SafeOpen.h"

namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t nDone = write(fd, p, n);
    if (nDone < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += nDone;
    n -= static_cast<size_t>(nDone);
  }
  return true;
}

std::string FolderOf(const std::string& strPath) {
  const size_t nSlash = strPath.rfind('/');
  if (nSlash == std::string::npos) return ".";
  return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

std::string ErrnoText(const std::string& strWhat) { return strWhat + ": " + std::strerror(errno); }

}  // namespace

bool WriteFileAtomically(const std::string& strPath, std::string_view data,
                         std::string& strError) {
  const std::string strTemp = strPath + ".tmp";
  {
    // Made anew, never reused: a stale temporary file, or a link or FIFO planted under its
    // name, is removed first and the create is exclusive, so nothing outside the folder is
    // written and the writer never waits for a FIFO's reader.
    UniqueFd fd(CreateFreshFile(strTemp, 0600));
    if (fd.Get() < 0) {
      strError = ErrnoText("cannot create " + strTemp);
      return false;
    }
    if (!WriteAll(fd.Get(), data.data(), data.size()) || fsync(fd.Get()) != 0 || !fd.Close()) {
      strError = ErrnoText("cannot write " + strTemp);
      unlink(strTemp.c_str());
      return false;
    }
  }
  if (rename(strTemp.c_str(), strPath.c_str()) != 0) {
    strError = ErrnoText("cannot rename " + strTemp);
    unlink(strTemp.c_str());
    return false;
  }
  // The rename itself survives a power cut only once the folder is flushed.
  UniqueFd dir(open(FolderOf(strPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) fsync(dir.Get());
  return true;
}
