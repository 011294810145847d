// Retention of old databases.
#include "service/RetentionMgr.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FileLease.h"

namespace {

struct DirClose {
  void operator()(DIR* p) const { closedir(p); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

bool EndsWithDbNoCase(const std::string& strName) {
  if (strName.size() < 3) return false;
  const std::string strTail = strName.substr(strName.size() - 3);
  return strTail[0] == '.' && (strTail[1] == 'd' || strTail[1] == 'D') &&
         (strTail[2] == 'b' || strTail[2] == 'B');
}

// Depth-first, in directory order. Symbolic links are not followed, so a link cannot
// lead the pass out of the folder or around in a circle.
void Collect(const std::string& strFolder, std::vector<std::string>& vecOut, int nDepth) {
  if (nDepth > 32) return;
  DirHandle hDir(opendir(strFolder.c_str()));
  if (!hDir) return;
  while (dirent* pEntry = readdir(hDir.get())) {
    const std::string strName = pEntry->d_name;
    if (strName == "." || strName == "..") continue;
    const std::string strPath = strFolder + "/" + strName;
    struct stat st {};
    if (lstat(strPath.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Collect(strPath, vecOut, nDepth + 1);
    } else if (S_ISREG(st.st_mode) && EndsWithDbNoCase(strName)) {
      vecOut.push_back(strPath);
    }
  }
}

bool IsLiveDbName(const std::string& strName) {
  static const char kLive[] = "logsdb.db";
  if (strName.size() != sizeof(kLive) - 1) return false;
  for (size_t i = 0; i < strName.size(); ++i) {
    char ch = strName[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kLive[i]) return false;
  }
  return true;
}

}  // namespace

CRetentionMgr::~CRetentionMgr() { Join(); }

void CRetentionMgr::Join() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_thread.joinable()) m_thread.join();
}

void CRetentionMgr::StartRetention(const WideText& strDbFolder, int32_t nKeepMonths) {
  if (nKeepMonths == 0 || nKeepMonths == 1) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_thread.joinable()) return;
  m_thread = std::thread([strFolder = strDbFolder, nKeepMonths] {
    RunPass(strFolder, nKeepMonths, std::time(nullptr));
  });
}

int32_t CRetentionMgr::AgeInMonths(const std::tm& tmNow, const std::tm& tmFile) {
  return (tmNow.tm_year - tmFile.tm_year) * 12 + (tmNow.tm_mon - tmFile.tm_mon);
}

int CRetentionMgr::RunPass(const WideText& strDbFolder, int32_t nKeepMonths, std::time_t tNow) {
  if (strDbFolder.empty()) return 0;
  std::vector<std::string> vecPaths;
  Collect(strDbFolder.ToUtf8String(), vecPaths, 0);
  std::tm tmNow {};
  localtime_r(&tNow, &tmNow);
  int nDeleted = 0;
  for (const std::string& strPath : vecPaths) {
    const std::string strName = strPath.substr(strPath.rfind('/') + 1);
    if (IsLiveDbName(strName)) continue;
    // A file an upload pass is reading stays; a later pass may take it.
    if (CFileLease::IsLeased(WideText::FromUtf8(strPath))) continue;
    struct stat st {};
    if (stat(strPath.c_str(), &st) != 0) continue;
    std::tm tmFile {};
    const std::time_t tFile = st.st_mtime;
    localtime_r(&tFile, &tmFile);
    if (AgeInMonths(tmNow, tmFile) >= nKeepMonths && std::remove(strPath.c_str()) == 0) {
      ++nDeleted;
      // A log left beside a deleted file would be read into the next file that takes its
      // name (rotation reuses the smallest free "LogsBakdb" name) as if it were its own.
      // The file's age decides for its companions; their own times say nothing.
      // A pending upload's progress record goes with its file.
      for (const char* szSuffix : {"-wal", "-shm", "-journal", ".pending", ".pending.tmp"})
        std::remove((strPath + szSuffix).c_str());
    }
  }
  return nDeleted;
}
