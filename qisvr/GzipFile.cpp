// gzipFile: one file into a gzip file with zlib, 64 KiB at a time. Only a regular file is
// read (a device or a FIFO could block or never end), the archive is private to the
// service's user, and an archive that could not be completed is removed.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "qisvr/KxQiSvr.h"

namespace {

// Closing a gzip file flushes its last compressed bytes, so its result matters; the
// deleter is only the fallback for early exits.
struct GzClose {
  void operator()(gzFile_s* p) const { gzclose(p); }
};

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

constexpr size_t kChunkBytes = 64 * 1024;

// The partial archive goes unless Keep() was called, but only while the name still
// refers to the regular file this call opened: a device named as the destination (or a
// file put in its place meanwhile) is never removed.
class PartialArchive {
 public:
  PartialArchive(const std::string& strPath, const struct stat& stOpened)
      : m_strPath(strPath), m_st(stOpened) {}
  ~PartialArchive() {
    if (m_blnKeep || !S_ISREG(m_st.st_mode)) return;
    struct stat stNow {};
    if (::lstat(m_strPath.c_str(), &stNow) != 0) return;
    if (stNow.st_dev == m_st.st_dev && stNow.st_ino == m_st.st_ino) ::unlink(m_strPath.c_str());
  }
  PartialArchive(const PartialArchive&) = delete;
  PartialArchive& operator=(const PartialArchive&) = delete;
  void Keep() { m_blnKeep = true; }

 private:
  std::string m_strPath;
  struct stat m_st;
  bool m_blnKeep = false;
};

// Reads fd into the gzip file; 0, 1 (read error), 3 (short write), 4 (more than
// nMaxBytes arrived: the file grew while it was read) or 5 (cancelled).
int CopyCompressed(int fdSource, gzFile_s* pDest, uint64_t nMaxBytes,
                   const std::atomic<bool>* pCancel) {
  std::vector<char> buffer(kChunkBytes);
  uint64_t nTotal = 0;
  for (;;) {
    if (pCancel && pCancel->load()) return 5;
    const ssize_t nRead = ::read(fdSource, buffer.data(), buffer.size());
    if (nRead < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (nRead == 0) return 0;
    nTotal += static_cast<uint64_t>(nRead);
    if (nTotal > nMaxBytes) return 4;
    if (gzwrite(pDest, buffer.data(), static_cast<unsigned>(nRead)) != static_cast<int>(nRead))
      return 3;
  }
}

}  // namespace

int gzipFileBounded(const std::string& strSource, const std::string& strDest,
                    uint64_t nMaxSourceBytes) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one; the type check
  // below refuses it anyway.
  Fd source(::open(strSource.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (source.Get() < 0) return 1;
  return gzipFdBounded(source.Get(), strDest, nMaxSourceBytes, nullptr);
}

int gzipFdBounded(int nSourceFd, const std::string& strDest, uint64_t nMaxSourceBytes,
                  const std::atomic<bool>* pCancel) {
  struct stat st {};
  if (nSourceFd < 0 || ::fstat(nSourceFd, &st) != 0) return 1;
  if (!S_ISREG(st.st_mode)) return 4;
  if (static_cast<uint64_t>(st.st_size) > nMaxSourceBytes) return 4;
  const int nFlags = ::fcntl(nSourceFd, F_GETFL);
  if (nFlags >= 0) ::fcntl(nSourceFd, F_SETFL, nFlags & ~O_NONBLOCK);
  // A source that is the destination itself (a dump named like its archive) would be
  // truncated by the open below before a byte of it was read.
  struct stat stExisting {};
  if (::stat(strDest.c_str(), &stExisting) == 0 && stExisting.st_dev == st.st_dev &&
      stExisting.st_ino == st.st_ino)
    return 4;

  // 0600 whatever the umask or the source's mode: dumps and databases are private. An
  // existing archive keeps its inode, so its mode is set again explicitly. O_NOFOLLOW: a
  // link planted at the archive's name is not followed. O_NONBLOCK: a FIFO planted there
  // fails the open (no reader) or the type check below, and never holds the writer.
  Fd dest(::open(strDest.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (dest.Get() < 0) return 2;
  struct stat stDest {};
  if (::fstat(dest.Get(), &stDest) != 0 || S_ISFIFO(stDest.st_mode) || S_ISSOCK(stDest.st_mode))
    return 2;
  const int nDestFlags = ::fcntl(dest.Get(), F_GETFL);
  if (nDestFlags < 0 || ::fcntl(dest.Get(), F_SETFL, nDestFlags & ~O_NONBLOCK) != 0) return 2;
  PartialArchive partial(strDest, stDest);
  // Only a regular file is ours to set the mode of (a device named as the destination is
  // written, never changed).
  if (S_ISREG(stDest.st_mode) && ::fchmod(dest.Get(), 0600) != 0) return 2;
  std::unique_ptr<gzFile_s, GzClose> gz(gzdopen(dest.Get(), "wb"));
  if (!gz) return 2;
  dest.Release();  // the gzip file owns the descriptor now

  const int nCopy = CopyCompressed(nSourceFd, gz.get(), nMaxSourceBytes, pCancel);
  if (nCopy != 0) return nCopy;
  if (gzclose(gz.release()) != Z_OK) return 3;
  partial.Keep();
  return 0;
}

int gzipFile(const std::string& strSource, const std::string& strDest) {
  const int nResult =
      gzipFileBounded(strSource, strDest, std::numeric_limits<uint64_t>::max());
  // Unbounded: only the type (or being the destination itself) refuses the source, and
  // that is "cannot be read".
  return nResult == 4 ? 1 : nResult;
}
