// Folder listing, existence tests, folder creation and tree copying on POSIX calls.
#include "foundation/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FileHandles.h"
#include "foundation/Mutex.h"

namespace {

struct DirCloser {
  void operator()(DIR* p) const { closedir(p); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

constexpr size_t kStatPathBytes = 2048;  // folder + "/" + name must fit, or stat "fails"
constexpr size_t kCopyBlockBytes = 1024;

// One open listing. The folder text is kept only when it fits the record's field; the
// entry times are looked up through it, so a longer folder gets the failed-stat zeros.
struct Listing {
  DirPtr pDir;
  std::string strRecordFolder;  // exactly as passed in; empty when 1024+ bytes
  std::string strStatFolder;    // the same with '/' separators; empty when 1024+ bytes
};

// Open listings by handle. The mutex guards the map only; a listing is used by the one
// caller that holds its handle, and the shared_ptr keeps it alive through a racing close.
class ListingTable {
 public:
  FindHandle Add(std::shared_ptr<Listing> pListing) {
    CMutexLock lock(m_mutex);
    const FindHandle h = m_nNext++;
    m_mapListings.emplace(h, std::move(pListing));
    return h;
  }
  std::shared_ptr<Listing> Find(FindHandle h) {
    CMutexLock lock(m_mutex);
    auto it = m_mapListings.find(h);
    return it == m_mapListings.end() ? nullptr : it->second;
  }
  void Remove(FindHandle h) {
    std::shared_ptr<Listing> pGone;  // closed outside the lock
    CMutexLock lock(m_mutex);
    auto it = m_mapListings.find(h);
    if (it == m_mapListings.end()) return;
    pGone = std::move(it->second);
    m_mapListings.erase(it);
  }

 private:
  CMutex m_mutex;
  std::map<FindHandle, std::shared_ptr<Listing>> m_mapListings GUARDED_BY(m_mutex);
  // Never reused, so a stale handle cannot reach a new listing.
  FindHandle m_nNext GUARDED_BY(m_mutex) = 1;
};

// Never destroyed: detached threads (retention, upload) may still list folders while the
// process exits, after function-local statics would have been torn down.
ListingTable& Listings() {
  static ListingTable* const pTable = new ListingTable();
  return *pTable;
}

// The local 8-bit form of a path with '\' turned into '/'.
std::string SysPath(const WideText& strPath) {
  WideText str(strPath);
  str.ReplaceChar(L'\\', L'/');
  return str.ToStdString();
}

std::string SysPath(const char* szPath) {
  std::string str(szPath);
  for (char& ch : str)
    if (ch == '\\') ch = '/';
  return str;
}

WideText Slashed(const WideText& strPath) {
  WideText str(strPath);
  str.ReplaceChar(L'\\', L'/');
  return str;
}

bool StatPath(const std::string& strPath, struct stat& st) {
  return !strPath.empty() && stat(strPath.c_str(), &st) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies up to nCapacity-1 bytes and terminates.
void CopyField(char* pField, size_t nCapacity, const char* sz) {
  const size_t n = strnlen(sz, nCapacity - 1);
  std::memcpy(pField, sz, n);
  pField[n] = '\0';
}

void FillEntry(const Listing& listing, const dirent& ent, FindEntry& entry) {
  std::memset(&entry, 0, sizeof(entry));
  CopyField(entry.szFolder, sizeof(entry.szFolder), listing.strRecordFolder.c_str());
  CopyField(entry.szName, sizeof(entry.szName), ent.d_name);
  entry.nInode = static_cast<uint64_t>(ent.d_ino);

  unsigned char nType = ent.d_type;
  char szPath[kStatPathBytes];
  const bool blnPathFits =
      !listing.strStatFolder.empty() &&
      std::snprintf(szPath, sizeof(szPath), "%s/%s", listing.strStatFolder.c_str(), ent.d_name) <
          static_cast<int>(sizeof(szPath));
  if (nType == DT_UNKNOWN && listing.pDir) {
    // Some file systems leave the type open; ask the inode instead of calling every
    // entry a plain file (which would hide folders from the callers' walks).
    struct stat st;
    if (fstatat(dirfd(listing.pDir.get()), ent.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      nType = IFTODT(st.st_mode);
    }
  }
  if (nType & 4) {
    entry.nAttributes = kFindAttrFolder;
  } else if (nType == DT_LNK) {
    entry.nAttributes = kFindAttrLink;
  }

  struct stat st;
  if (blnPathFits && stat(szPath, &st) == 0) {
    entry.nChangeTime = static_cast<int64_t>(st.st_ctime);
    entry.nAccessTime = static_cast<int64_t>(st.st_atime);
    entry.nWriteTime = static_cast<int64_t>(st.st_mtime);
    entry.nSize = static_cast<int64_t>(st.st_size);
  }
}

// Exact-name lookup in a folder listing.
bool FolderHolds(const std::string& strFolder, const std::string& strName) {
  DirPtr pDir(opendir(strFolder.empty() ? "/" : strFolder.c_str()));
  if (!pDir) return false;
  while (const dirent* pEnt = readdir(pDir.get())) {
    if (strName == pEnt->d_name) return true;
  }
  return false;
}

// Components of a '/'-separated path: "/" first for an absolute one, then every
// non-empty stretch.
std::vector<std::wstring> Components(const std::wstring& str) {
  std::vector<std::wstring> vec;
  if (!str.empty() && str[0] == L'/') vec.emplace_back(L"/");
  size_t nStart = 0;
  while (nStart <= str.size()) {
    size_t nEnd = str.find(L'/', nStart);
    if (nEnd == std::wstring::npos) nEnd = str.size();
    if (nEnd > nStart) vec.push_back(str.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  return vec;
}

std::wstring Join(const std::vector<std::wstring>& vec) {
  std::wstring str;
  for (size_t i = 0; i < vec.size(); ++i) {
    if (i > 0 && !(i == 1 && vec[0] == L"/")) str += L'/';
    str += vec[i];
  }
  return str;
}

// The path with links resolved as far as it exists and the rest appended textually, so
// that two spellings of one place compare equal. Empty when nothing can be resolved.
std::string ResolvedPath(const WideText& strPath) {
  WideText strNorm = NormalizePath(Slashed(strPath));
  if (strNorm.empty()) return std::string();
  if (strNorm[0] != L'/') {
    // Relative: anchor at the working folder so that the walk below ends at "/".
    std::unique_ptr<char, decltype(&std::free)> pCwd(realpath(".", nullptr), &std::free);
    if (!pCwd) return std::string();
    strNorm = NormalizePath(WideText(pCwd.get()) + WideText(L"/") + strNorm);
    if (strNorm.empty()) return std::string();
  }
  std::vector<std::wstring> vec = Components(strNorm.str());
  std::vector<std::wstring> vecRest;
  while (!vec.empty()) {
    const std::string strSys = SysPath(WideText(Join(vec)));
    std::unique_ptr<char, decltype(&std::free)> pReal(realpath(strSys.c_str(), nullptr),
                                                      &std::free);
    if (pReal) {
      std::string str(pReal.get());
      for (auto it = vecRest.rbegin(); it != vecRest.rend(); ++it) {
        if (str.empty() || str.back() != '/') str += '/';
        str += WideText(*it).ToStdString();
      }
      return str;
    }
    vecRest.push_back(vec.back());
    vec.pop_back();
  }
  return std::string();
}

bool IsInside(const std::string& strInner, const std::string& strOuter) {
  if (strOuter.empty() || strInner.size() <= strOuter.size()) return false;
  if (strInner.compare(0, strOuter.size(), strOuter) != 0) return false;
  return strOuter.back() == '/' || strInner[strOuter.size()] == '/';
}

WideText ChildPath(const WideText& strFolder, const char* szName) {
  WideText str(Slashed(strFolder));
  str.TrimRightChar(L'/');
  str += L'/';
  AppendLocal8Bit(str, szName);
  return str;
}

}  // namespace

FindHandle FindFirstEntry(const char* szFolder, FindEntry* pEntry) {
  if (!szFolder || !*szFolder || !pEntry) return kInvalidFindHandle;
  auto pListing = std::make_shared<Listing>();
  pListing->pDir.reset(opendir(SysPath(szFolder).c_str()));
  if (!pListing->pDir) return kInvalidFindHandle;
  if (std::strlen(szFolder) < sizeof(pEntry->szFolder)) {
    pListing->strRecordFolder = szFolder;
    pListing->strStatFolder = SysPath(szFolder);
  }

  const dirent* pEnt = readdir(pListing->pDir.get());
  if (!pEnt) return kInvalidFindHandle;  // not even "."; the folder vanished
  FillEntry(*pListing, *pEnt, *pEntry);
  return Listings().Add(std::move(pListing));
}

int FindNextEntry(FindHandle hFind, FindEntry* pEntry) {
  if (!pEntry) return -1;
  std::memset(pEntry, 0, sizeof(*pEntry));
  const std::shared_ptr<Listing> pListing = Listings().Find(hFind);
  if (!pListing) return -1;
  const dirent* pEnt = readdir(pListing->pDir.get());
  if (!pEnt) return -1;
  FillEntry(*pListing, *pEnt, *pEntry);
  return 0;
}

void FindClose(FindHandle hFind) {
  if (hFind != kInvalidFindHandle) Listings().Remove(hFind);
}

bool IsDirectory(const WideText& strPath, int nFlags) {
  const std::string strSys = SysPath(strPath);
  struct stat st;
  if (!StatPath(strSys, st) || !S_ISDIR(st.st_mode)) return false;
  if (nFlags == 1) return access(strSys.c_str(), W_OK) == 0;
  if (nFlags == 2) return access(strSys.c_str(), R_OK) == 0;
  return true;
}

WideText NormalizePath(const WideText& strPath) {
  const std::wstring str = Slashed(strPath).str();
  std::vector<std::wstring> vecKept;
  for (std::wstring& strPart : Components(str)) {
    if (strPart == L".") continue;
    if (strPart == L"..") {
      // Climbing above the first component (the root included) has no answer.
      if (vecKept.empty() || (vecKept.size() == 1 && vecKept[0] == L"/")) return WideText();
      vecKept.pop_back();
      continue;
    }
    vecKept.push_back(std::move(strPart));
  }
  std::wstring strOut = Join(vecKept);
  if (!strOut.empty() && strOut.back() != L'/' && !str.empty() && str.back() == L'/') {
    strOut += L'/';
  }
  return WideText(std::move(strOut));
}

bool StatFinds(const std::string& strPath) {
  struct stat st;
  return ::stat(strPath.c_str(), &st) == 0;
}

bool PathExists(const WideText& strPath) {
  WideText strTrimmed(strPath);
  strTrimmed.Trim();
  if (CompareNoCase(strTrimmed, WideText(L".")) == 0) return true;
  const WideText strNorm = NormalizePath(Slashed(strTrimmed));
  if (strNorm.empty()) return false;

  struct stat st;
  if (StatPath(SysPath(strNorm), st)) return true;
  if (strNorm[0] != L'/') return false;

  // Find the deepest ancestor stat reaches, then look up each further component by name.
  std::vector<std::wstring> vec = Components(strNorm.str());
  std::vector<std::wstring> vecRest;
  while (vec.size() > 1) {
    vecRest.push_back(vec.back());
    vec.pop_back();
    if (StatPath(SysPath(WideText(Join(vec))), st)) break;
  }
  std::string strFolder = SysPath(WideText(Join(vec)));
  for (auto it = vecRest.rbegin(); it != vecRest.rend(); ++it) {
    const std::string strName = WideText(*it).ToStdString();
    if (!FolderHolds(strFolder, strName)) return false;
    if (strFolder.back() != '/') strFolder += '/';
    strFolder += strName;
  }
  return true;
}

WideText ParentFolder(const WideText& strPath) {
  WideText str(Slashed(strPath));
  str.TrimRightChar(L'/');
  const size_t nPos = str.str().rfind(L'/');
  if (nPos == std::wstring::npos) return WideText();
  return str.Left(static_cast<int>(nPos + 1));
}

bool MakeDirectories(const WideText& strPath) {
  if (strPath.empty()) return false;
  WideText str(Slashed(strPath));
  // Walk up to the deepest existing folder, then create downwards. A loop rather than
  // recursion: the depth follows the caller's path, which may be arbitrarily long.
  std::vector<WideText> vecMissing;
  while (!IsDirectory(str, 0)) {
    vecMissing.push_back(str);
    str = ParentFolder(str);
    if (str.empty()) return false;
  }
  for (auto it = vecMissing.rbegin(); it != vecMissing.rend(); ++it) {
    const std::string strSys = SysPath(*it);
    if (mkdir(strSys.c_str(), 0777) != 0) {
      // Another thread or process may have created it meanwhile; that is success.
      if (errno != EEXIST || !IsDirectory(*it, 0)) return false;
    }
  }
  return true;
}

bool EnsureDirectory(const WideText& strPath) {
  return PathExists(strPath) || MakeDirectories(strPath);
}

bool CopyDirectory(const WideText& strSource, const WideText& strDestination) {
  if (strSource.empty() || strDestination.empty()) return false;
  if (!IsDirectory(strSource, 0)) return false;

  const std::string strSrcReal = ResolvedPath(strSource);
  const std::string strDstReal = ResolvedPath(strDestination);
  if (strSrcReal.empty() || strDstReal.empty()) return false;
  if (IsInside(strDstReal, strSrcReal)) return false;

  const std::string strSrcSys = SysPath(strSource);
  struct stat stDst;
  if (StatPath(SysPath(strDestination), stDst)) {
    struct stat stSrc;
    if (StatPath(strSrcSys, stSrc) && SameFile(stSrc, stDst)) return true;
    DirPtr pDir(opendir(strSrcSys.c_str()));
    while (const dirent* pEnt = pDir ? readdir(pDir.get()) : nullptr) {
      struct stat stEnt;
      if (fstatat(dirfd(pDir.get()), pEnt->d_name, &stEnt, 0) == 0 && SameFile(stEnt, stDst))
        return true;
    }
  }

  if (!MakeDirectories(strDestination)) return false;

  DirPtr pDir(opendir(strSrcSys.c_str()));
  if (!pDir) return false;
  while (const dirent* pEnt = readdir(pDir.get())) {
    if (std::strcmp(pEnt->d_name, ".") == 0 || std::strcmp(pEnt->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(pDir.get()), pEnt->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const WideText strFrom = ChildPath(strSource, pEnt->d_name);
    const WideText strTo = ChildPath(strDestination, pEnt->d_name);
    if (S_ISDIR(st.st_mode)) {
      if (!CopyDirectory(strFrom, strTo)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      char szTarget[PATH_MAX];
      const ssize_t n = readlink(SysPath(strFrom).c_str(), szTarget, sizeof(szTarget) - 1);
      if (n < 0) return false;
      szTarget[n] = '\0';
      // A relative target is relative to the folder holding the link.
      WideText strTarget(szTarget);
      if (strTarget.empty() || strTarget[0] != L'/') {
        strTarget = ChildPath(strSource, szTarget);
      }
      if (IsInside(ResolvedPath(strTarget), ResolvedPath(strTo)) ||
          ResolvedPath(strTarget) == ResolvedPath(strTo)) {
        continue;  // copying it would copy the copy into itself
      }
      if (!CopyFile(strTarget, strTo)) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (!CopyFile(strFrom, strTo)) return false;
    }
    // Sockets, pipes and device nodes carry no content to copy; opening a pipe would
    // block the walk, so they are skipped.
  }
  return true;
}

namespace {

// A stdio stream on a regular file: opened with O_NONBLOCK so that a FIFO never blocks the
// open, refused unless fstat finds a regular file, then switched back to blocking I/O.
// Links are followed: the copy's callers name what they mean to copy.
FILE* OpenStream(const std::string& strPath, int nFlags, const char* szMode) {
  const int fd = open(strPath.c_str(), nFlags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  const int nFdFlags = fcntl(fd, F_GETFL);
  FILE* pFile = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && nFdFlags >= 0 &&
      fcntl(fd, F_SETFL, nFdFlags & ~O_NONBLOCK) == 0) {
    pFile = fdopen(fd, szMode);  // owns fd from here
  }
  if (!pFile) close(fd);
  return pFile;
}

}  // namespace

bool CopyFile(const WideText& strSource, const WideText& strDestination) {
  if (strSource.empty() || strDestination.empty()) return false;
  if (IsDirectory(strSource, 0)) return CopyDirectory(strSource, strDestination);

  const std::string strSrcSys = SysPath(strSource);
  const std::string strDstSys = SysPath(strDestination);
  struct stat stSrc;
  if (!StatPath(strSrcSys, stSrc) || !S_ISREG(stSrc.st_mode)) return false;
  struct stat stDst;
  if (StatPath(strDstSys, stDst)) {
    if (SameFile(stSrc, stDst)) return false;  // "wb" would truncate the source
    struct stat stHolder;
    const std::string strHolder = SysPath(ParentFolder(strSource));
    if (S_ISDIR(stDst.st_mode) && StatPath(strHolder.empty() ? "." : strHolder, stHolder) &&
        SameFile(stHolder, stDst)) {
      return false;
    }
  }

  // The checks above went by name: a FIFO swapped in since must not hold the copy, so both
  // ends are opened without waiting and must be regular files by their descriptors.
  UniqueFile pIn(OpenStream(strSrcSys, O_RDONLY, "rb"));
  if (!pIn) return false;
  const WideText strParent = ParentFolder(strDestination);
  if (!strParent.empty() && !MakeDirectories(strParent)) return false;
  UniqueFile pOut(OpenStream(strDstSys, O_WRONLY | O_CREAT | O_TRUNC, "wb"));
  if (!pOut) return false;

  char buf[kCopyBlockBytes];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof(buf), pIn.get());
    if (n > 0 && std::fwrite(buf, 1, n, pOut.get()) != n) return false;
    if (n < sizeof(buf)) {
      if (std::ferror(pIn.get())) return false;
      break;
    }
  }
  // Closing flushes; a failed flush is a failed copy.
  if (std::fclose(pOut.release()) != 0) return false;

  struct utimbuf times;
  times.actime = stSrc.st_atime;
  times.modtime = stSrc.st_mtime;
  // The copy is complete; a file system without settable times still holds it.
  (void)utime(strDstSys.c_str(), &times);
  return true;
}

bool SplitPath(const wchar_t* szPath, wchar_t* szFolder, wchar_t* szName, size_t nCapacity) {
  if (!szPath) return false;
  std::wstring str(szPath);
  for (wchar_t& ch : str)
    if (ch == L'\\') ch = L'/';
  const size_t nPos = str.rfind(L'/');
  const std::wstring strFolder =
      nPos == std::wstring::npos ? std::wstring() : str.substr(0, nPos + 1);
  const std::wstring strName = nPos == std::wstring::npos ? str : str.substr(nPos + 1);
  if ((szFolder && strFolder.size() >= nCapacity) || (szName && strName.size() >= nCapacity)) {
    return false;
  }
  if (szFolder && !strFolder.empty()) {
    std::wmemcpy(szFolder, strFolder.c_str(), strFolder.size() + 1);
  }
  if (szName && !strName.empty()) std::wmemcpy(szName, strName.c_str(), strName.size() + 1);
  return true;
}
