#pragma once
// Retention of old databases: once per start, deletes the ".db" files of the database
// folder that are older than the configured number of months, keeping the live one.
#include <cstdint>
#include <ctime>
#include <thread>

#include "foundation/Mutex.h"
#include "foundation/WideText.h"

class CDbFolderFiles;

// Holds no state but its one pass thread, which it OWNS: the destructor joins it. A pass
// touches nothing but the files of the folder it was given (a copy).
class CRetentionMgr {
 public:
  CRetentionMgr() = default;
  virtual ~CRetentionMgr();  // joins a running pass
  CRetentionMgr(const CRetentionMgr&) = delete;
  CRetentionMgr& operator=(const CRetentionMgr&) = delete;

  // keepMonths 0 or 1: nothing. Any other value (negative ones too) starts one pass on its
  // own thread and returns at once; later calls while a pass thread exists do nothing.
  void StartRetention(const WideText& strDbFolder, int32_t nKeepMonths);
  // The same through the folder's owner, which outlives the pass (the service joins it
  // before the owner goes): a file a pass has claimed is never deleted.
  void StartRetention(CDbFolderFiles& files, int32_t nKeepMonths);
  // Waits for the pass to end (tests, teardown).
  void Join();

  // Calendar months between two local times: years * 12 + months; days and times of
  // day do not count (31 January is one month before 1 February).
  static int32_t AgeInMonths(const std::tm& tmNow, const std::tm& tmFile);
  // One pass at the time tNow: every entry whose name ends in ".db" (any letter case),
  // found in the folder or below it, other than "Logsdb.db" (any case), whose last change
  // is at least nKeepMonths old, is deleted, together with its "-wal", "-shm", "-journal"
  // and ".pending" (a pending upload's progress record) companions, by the folder's owner
  // (CDbFolderFiles::RunRetention). Unreadable folders and files are skipped; nothing is
  // logged. The number of files deleted.
  static int RunPass(const WideText& strDbFolder, int32_t nKeepMonths, std::time_t tNow);

 private:
  CMutex m_mutex;
  std::thread m_thread GUARDED_BY(m_mutex);
};
