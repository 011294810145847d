#pragma once
// "status.json" in the database folder: what an operator needs to judge the service at a
// glance (is it running, what waits for upload and why the last upload failed). Written
// whole each time, atomically, so a reader never sees half a file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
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
// "unreadableFiles", "writtenAt", "refreshSeconds". Times are unix seconds, sizes bytes.
// "writtenAt" is when this copy of the file was written and "refreshSeconds" the service's
// promise: while it runs, the file is never older than that. An older file beside a live
// process means the service cannot write (a full disk): its figures may hide held messages.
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
  int64_t tWrittenAt = 0;  // set by CStatusFile::Write to the time of the write
  // The intake journal: bytes of its files, and texts acknowledged but not yet stored in the
  // database (they wait there, or in memory when the journal could not be written).
  int64_t nJournalBytes = 0;
  int64_t nJournalTexts = 0;
  int64_t nJournalFailures = 0;  // texts acknowledged in this run while the journal refused them
  bool blnWalRefused = false;    // the file system refused WAL: the database is in rollback mode
};

// Threads: any; writes are serialised by one mutex, so the last snapshot written wins.
// While the last snapshot says "running", a rewrite thread OWNED by the object (started by
// the first such Write, stopped and joined by the destructor) writes it again, with a new
// "writtenAt", whenever no write was tried for one rewrite period: an idle service keeps
// its promise without anyone building a snapshot, and a service that cannot write lets the
// file age, which is what a reader sees. The thread touches only this object.
class CStatusFile {
 public:
  static constexpr const char* kFileName = "status.json";
  // Pending files listed at most (the oldest): the file stays small with thousands waiting.
  static constexpr size_t kMaxPendingListed = 1000;
  // "refreshSeconds": the file's promised greatest age while the service runs.
  static constexpr int64_t kRefreshSeconds = 60;
  // A third of the promise: a loaded machine may delay a rewrite twice before a reader
  // calls the file stale.
  static constexpr std::chrono::milliseconds kDefaultRewritePeriod{kRefreshSeconds * 1000 / 3};

  // fnLog: a line for each rewrite by the thread that failed (the caller's own Write calls
  // answer for themselves); may be empty. A zero period starts no thread (tests).
  explicit CStatusFile(std::string strFolder,
                       std::chrono::milliseconds rewritePeriod = kDefaultRewritePeriod,
                       std::function<void(const std::string&)> fnLog = {});
  ~CStatusFile();  // stops and joins the rewrite thread
  CStatusFile(const CStatusFile&) = delete;
  CStatusFile& operator=(const CStatusFile&) = delete;

  const std::string& GetFolder() const { return m_strFolder; }
  std::string GetPath() const { return m_strFolder + "/" + kFileName; }

  // Writes the snapshot as "status.json", stamped with the time of the write: a temporary
  // file (mode 0600) beside it is written, flushed to disk and renamed over the old one.
  // False with strError when any step failed; the old file then stays whole. The snapshot
  // is kept for the rewrite thread either way.
  bool Write(const StatusSnapshot& snapshot, std::string& strError);
  // Rewrites done by the thread so far (successful or not), for tests.
  uint64_t GetRewriteCount() const;
  // True at most once per second of the caller's steady clock (milliseconds): the first
  // call, then the first call a second or more after the last true answer. The caller
  // then writes; the answer claims the slot, so two threads never both get true.
  bool IsDue(int64_t nSteadyMillis);

  // The file's text for the snapshot as it is ("writtenAt" from snapshot.tWrittenAt).
  static std::string ToJson(const StatusSnapshot& snapshot);

 private:
  bool WriteStamped(const StatusSnapshot& snapshot, std::string& strError) REQUIRES(m_mutex);
  void RewriteLoop();

  const std::string m_strFolder;  // UTF-8
  const std::chrono::milliseconds m_rewritePeriod;
  const std::function<void(const std::string&)> m_fnLog;
  CMutex m_mutex;  // one write at a time
  StatusSnapshot m_lastSnapshot GUARDED_BY(m_mutex);
  bool m_blnHasSnapshot GUARDED_BY(m_mutex) = false;
  CMutex m_mutexDue;
  int64_t m_nLastDueMillis GUARDED_BY(m_mutexDue) = -1;
  // Taken after m_mutex when both are held (never the other way round).
  mutable CMutex m_mutexRewrite;
  CCondVar m_condRewrite;  // signalled by the destructor
  CCondVar::Clock::time_point m_tLastTry GUARDED_BY(m_mutexRewrite);
  bool m_blnStopping GUARDED_BY(m_mutexRewrite) = false;
  uint64_t m_nRewrites GUARDED_BY(m_mutexRewrite) = 0;
  std::thread m_thread GUARDED_BY(m_mutexRewrite);  // started by Write, joined by ~CStatusFile
};
