// Retention of old databases.
#include "service/RetentionMgr.h"

#include "store/DbFolderFiles.h"

CRetentionMgr::~CRetentionMgr() { Join(); }

void CRetentionMgr::Join() {
  // The mutex stays held during the join, so a StartRetention call from another thread waits for
  // the pass to end instead of starting a second one.
  CMutexLock lock(m_mutex);
  if (m_thread.joinable()) m_thread.join();
}

void CRetentionMgr::StartRetention(const WideText& strDbFolder, int32_t nKeepMonths) {
  // Values 0 and 1 start nothing; negative values still start a pass.
  if (nKeepMonths == 0 || nKeepMonths == 1) return;
  CMutexLock lock(m_mutex);
  // A finished pass thread stays joinable until Join, so a second start does nothing until Join
  // has run.
  if (m_thread.joinable()) return;
  m_thread = std::thread([strFolder = strDbFolder, nKeepMonths] {
    RunPass(strFolder, nKeepMonths, std::time(nullptr));
  });
}

void CRetentionMgr::StartRetention(CDbFolderFiles& files, int32_t nKeepMonths) {
  if (nKeepMonths == 0 || nKeepMonths == 1) return;
  CMutexLock lock(m_mutex);
  if (m_thread.joinable()) return;
  // The folder owner is captured by reference and must outlive this thread.
  m_thread = std::thread([&files, nKeepMonths] {
    files.RunRetention(nKeepMonths, static_cast<int64_t>(std::time(nullptr)));
  });
}

// Example: tm_year 124, tm_mon 2 against tm_year 123, tm_mon 10 gives 1 * 12 + (2 - 10) = 4.
int32_t CRetentionMgr::AgeInMonths(const std::tm& tmNow, const std::tm& tmFile) {
  return (tmNow.tm_year - tmFile.tm_year) * 12 + (tmNow.tm_mon - tmFile.tm_mon);
}

int CRetentionMgr::RunPass(const WideText& strDbFolder, int32_t nKeepMonths, std::time_t tNow) {
  if (strDbFolder.empty()) return 0;
  CDbFolderFiles files(strDbFolder.ToUtf8String());
  return files.RunRetention(nKeepMonths, static_cast<int64_t>(tNow));
}
