// The crash-dump check (see DumpFileCheck.h).
#include "foundation/DumpFileCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSettings>
#include <climits>
#include <cstdlib>
#include <memory>

namespace {

struct DirClose {
  void operator()(DIR* p) const { closedir(p); }
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ReadLink(const std::string& strLink) {
  char szTarget[PATH_MAX];
  const ssize_t n = readlink(strLink.c_str(), szTarget, sizeof(szTarget) - 1);
  return n > 0 ? std::string(szTarget, static_cast<size_t>(n)) : std::string();
}

// The path of the open file as the kernel resolved it (links and ".." gone), else the
// given path resolved; empty when neither can be had.
std::string ResolvedPathOf(int fd, const std::string& strPath) {
  std::string strResolved = ReadLink("/proc/self/fd/" + std::to_string(fd));
  const std::string strDeleted = " (deleted)";
  if (strResolved.size() > strDeleted.size() &&
      strResolved.compare(strResolved.size() - strDeleted.size(), strDeleted.size(),
                          strDeleted) == 0) {
    strResolved.resize(strResolved.size() - strDeleted.size());
  }
  if (!strResolved.empty() && strResolved[0] == '/') return strResolved;
  std::unique_ptr<char, decltype(&std::free)> pReal(realpath(strPath.c_str(), nullptr), &std::free);
  return pReal ? std::string(pReal.get()) : std::string();
}

// A name in strFolder (not below it) for the inode of st: a hard link of a file there.
bool FolderHoldsInode(const std::string& strFolder, const struct stat& st) {
  std::unique_ptr<DIR, DirClose> pDir(opendir(strFolder.c_str()));
  if (!pDir) return false;
  while (const dirent* pEntry = readdir(pDir.get())) {
    if (pEntry->d_ino != st.st_ino) continue;
    struct stat stEntry {};
    if (fstatat(dirfd(pDir.get()), pEntry->d_name, &stEntry, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(stEntry, st))
      return true;
  }
  return false;
}

}  // namespace

const char* DumpRefusalText(DumpRefusal refusal) {
  switch (refusal) {
    case DumpRefusal::kNone:
      return "accepted";
    case DumpRefusal::kUnreadable:
      return "cannot be examined";
    case DumpRefusal::kNotRegular:
      return "not a regular file";
    case DumpRefusal::kEmpty:
      return "empty or of unknown size";
    case DumpRefusal::kInServiceFolder:
      return "inside the service's own folder";
    case DumpRefusal::kServiceFile:
      break;
  }
  return "one of the service's own files";
}

ServiceFiles ServiceFilesOf(const std::string& strDbFolder) {
  ServiceFiles own;
  if (!strDbFolder.empty()) own.vecFolders.push_back(strDbFolder);
  const std::string strExe = ReadLink("/proc/self/exe");
  if (!strExe.empty()) {
    own.vecFiles.push_back(strExe);
    own.vecFolders.push_back(strExe.substr(0, strExe.rfind('/')) + "/VoSysLog");
  }
  if (QCoreApplication::instance() != nullptr) {
    // The service names no organisation or application: Qt's defaults, as the settings'
    // own reader and writer use them.
    const QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                             QCoreApplication::organizationName(),
                             QCoreApplication::applicationName());
    own.vecFiles.push_back(settings.fileName().toStdString());
  }
  return own;
}

DumpRefusal CheckDumpFile(int fd, const std::string& strPath, const ServiceFiles& own) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return DumpRefusal::kUnreadable;
  if (!S_ISREG(st.st_mode)) return DumpRefusal::kNotRegular;
  if (st.st_size <= 0) return DumpRefusal::kEmpty;
  for (const std::string& strFile : own.vecFiles) {
    struct stat stOwn {};
    if (stat(strFile.c_str(), &stOwn) == 0 && SameFile(stOwn, st)) return DumpRefusal::kServiceFile;
  }
  std::vector<struct stat> vecOwnFolders;
  for (const std::string& strFolder : own.vecFolders) {
    struct stat stFolder {};
    if (stat(strFolder.c_str(), &stFolder) == 0 && S_ISDIR(stFolder.st_mode)) {
      vecOwnFolders.push_back(stFolder);
    }
  }
  if (vecOwnFolders.empty()) return DumpRefusal::kNone;
  const std::string strResolved = ResolvedPathOf(fd, strPath);
  if (strResolved.empty()) return DumpRefusal::kUnreadable;
  // Every folder above the file, up to the root, against every own folder.
  for (size_t nSlash = strResolved.rfind('/'); nSlash != std::string::npos;
       nSlash = nSlash == 0 ? std::string::npos : strResolved.rfind('/', nSlash - 1)) {
    const std::string strAncestor = nSlash == 0 ? "/" : strResolved.substr(0, nSlash);
    struct stat stAncestor {};
    if (stat(strAncestor.c_str(), &stAncestor) != 0) continue;
    for (const struct stat& stFolder : vecOwnFolders) {
      if (SameFile(stAncestor, stFolder)) return DumpRefusal::kInServiceFolder;
    }
  }
  // A hard link elsewhere to a file of an own folder: only a file with more than one name
  // can be one, so the folders are listed only then.
  if (st.st_nlink > 1) {
    for (const std::string& strFolder : own.vecFolders) {
      if (FolderHoldsInode(strFolder, st)) return DumpRefusal::kServiceFile;
    }
  }
  return DumpRefusal::kNone;
}
