#pragma once
// "status.json" in the database folder: what an operator needs to judge the service at a
// glance (is it running, what waits for upload and why the last upload failed). Written
// whole each time, atomically, so a reader never sees half a file.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "store/DbFolderFiles.h"

// One rotated file that waits for delivery, as its ".pending" record describes it.
struct PendingUpload {
  std::string strFile;       // file name of the rotated database, e.g. "LogsBakdb2.db"
  int64_t nAttempts = 0;     // passes tried
  std::string strLastError;  // empty when none
  int64_t tNextRetryAt = 0;  // unix seconds; 0 when none planned
};

// Members of the file, in this order: "pid", "version", "startedAt", "state",
// "queueLength", "storedMessages", "heldMessages", "pendingUploads", "lastUploadOk",
// "lastError", "recentUploads", "diskUsage", "diskBudget", "deletedByBudget",
// "unreadableFiles". Times are unix seconds, sizes bytes.
struct StatusSnapshot {
  int64_t nPid = 0;
  std::string strVersion;
  int64_t tStartedAt = 0;
  std::string strState = "running";  // "running" or "stopped"
  int64_t nQueueLength = 0;          // texts waiting for the worker
  int64_t nStoredMessages = 0;       // messages written into the live database
  int64_t nHeldMessages = 0;         // messages held while the database cannot be written
  std::vector<PendingUpload> vecPendingUploads;
  int64_t tLastUploadOk = 0;  // end of the last upload pass that succeeded; 0 none
  std::string strLastError;   // last upload error, a sentence; empty when none
  // The last passes that ended, newest first: {"file", "outcome", "code" (refused only),
  // "at"}.
  std::vector<EndedUpload> vecRecentUploads;
  int64_t nDiskUsage = 0;                       // counted bytes of the folder
  int64_t nDiskBudget = 0;                      // 0: no budget
  int64_t nDeletedByBudget = 0;                 // files the budget deleted in this run
  std::vector<std::string> vecUnreadableFiles;  // names
};

// Threads: any; writes are serialised by one mutex, so the last snapshot written wins.
class CStatusFile {
 public:
  static constexpr const char* kFileName = "status.json";
  // Pending files listed at most (the oldest): the file stays small with thousands waiting.
  static constexpr size_t kMaxPendingListed = 1000;

  explicit CStatusFile(std::string strFolder) : m_strFolder(std::move(strFolder)) {}
  CStatusFile(const CStatusFile&) = delete;
  CStatusFile& operator=(const CStatusFile&) = delete;

  const std::string& GetFolder() const { return m_strFolder; }
  std::string GetPath() const { return m_strFolder + "/" + kFileName; }

  // Writes the snapshot as "status.json": a temporary file (mode 0600) beside it is
  // written, flushed to disk and renamed over the old one. False with strError when any
  // step failed; the old file then stays whole.
  bool Write(const StatusSnapshot& snapshot, std::string& strError);
  // True at most once per second of the caller's steady clock (milliseconds): the first
  // call, then the first call a second or more after the last true answer. The caller
  // then writes; the answer claims the slot, so two threads never both get true.
  bool IsDue(int64_t nSteadyMillis);

  static std::string ToJson(const StatusSnapshot& snapshot);

 private:
  const std::string m_strFolder;  // UTF-8
  CMutex m_mutex;                 // one write at a time
  CMutex m_mutexDue;
  int64_t m_nLastDueMillis GUARDED_BY(m_mutexDue) = -1;
};
