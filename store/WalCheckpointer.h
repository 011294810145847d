#pragma once
// Folds the live file's write-ahead log back into the file on a thread of its own.
//
// SQLite's automatic checkpoint runs inside the commit that pushes the log past its
// threshold: it copies about a thousand pages and flushes the log and the file, some 10 ms
// on a small disk. The thread that commits is the event loop, whose hosts wait for that
// commit's "ACK", so every few hundred texts one host (and every text behind it) waited for
// the copy. Here the commit only notes that a checkpoint is due; a PASSIVE checkpoint on a
// second connection does the copy and the flushes while the loop goes on committing (WAL
// lets one writer and one checkpointer work side by side).
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <thread>

#include "foundation/Mutex.h"
#include "foundation/ServiceContext.h"
#include "store/SqliteMgr.h"

// Threads: Attach, Detach and the destructor run on the thread that owns the connection
// (the store's user of the moment); the commit hook runs on whichever thread commits on the
// attached connection. The checkpoint thread is OWNED: started by the first Attach, stopped
// and joined by the destructor. It touches only its own connection (opened at the first
// checkpoint after an Attach, closed by the Detach) and the log sink, which outlives this
// object.
class CWalCheckpointer {
 public:
  // Pages in the log at which a checkpoint falls due: SQLite's own default.
  static constexpr int kCheckpointPages = 1000;
  // Pages in the log past which the committing thread folds what the checkpoint thread
  // has not (one that does not keep up), so the log starts again from its head.
  static constexpr int kMaxLogPages = 4 * kCheckpointPages;
  // Frames at most that the committing thread folds right after the checkpoint thread.
  static constexpr int kInlineFoldPages = 64;
  // Passes of one checkpoint, each folding what was committed during the one before.
  static constexpr int kCatchUpPasses = 4;

  explicit CWalCheckpointer(ILogSink& log);
  ~CWalCheckpointer();  // detaches and joins the thread
  CWalCheckpointer(const CWalCheckpointer&) = delete;
  CWalCheckpointer& operator=(const CWalCheckpointer&) = delete;

  // Takes over the checkpoints of pDb, a WAL connection to strFile, the file whose device
  // and inode are nDev and nIno: pDb no longer checkpoints in its commits. A checkpoint
  // only runs while the file under the name is still that file.
  void Attach(sqlite3* pDb, const std::string& strFile, uint64_t nDev, uint64_t nIno);
  // Waits for a checkpoint in flight to end and starts none until the next Attach; the
  // attached connection checkpoints nothing by itself either until it closes. Call before
  // the connection is closed or its file moved, so no second connection is open on it
  // then.
  void Detach();

  // Checkpoints that ran to their end (any thread).
  uint64_t GetCheckpointCount() const;

 private:
  static int OnWalCommit(void* pArg, sqlite3* pDb, const char* szDb, int nPages);
  // Commit thread, nPages: frames in the log now. Marks a checkpoint due once per
  // kCheckpointPages, or answers true when the committing thread should fold the rest
  // itself (strFile: the attached file, for the log line of a failure).
  bool NoteCommit(int nPages, std::string& strFile);
  void Run();  // checkpoint thread
  // Checkpoint thread, m_mutex not held: one PASSIVE checkpoint of strFile on the
  // connection of its own (opened here first); false when it did not run to its end.
  // nFolded: the log's frames folded into the file by then.
  bool CheckpointOnce(const std::string& strFile, uint64_t nDev, uint64_t nIno, int& nFolded);
  // Checkpoint thread: one PASSIVE pass on m_pDb; SQLITE_OK with the log's frames and
  // the frames folded so far, or the failure's code.
  int FoldOnce(int& nLog, int& nFolded);
  // Any thread: a checkpoint of strFile failed with nResult (pDb: the connection that
  // tried, for its message; may be null).
  void LogFailure(const std::string& strFile, int nResult, sqlite3* pDb);

  ILogSink& m_log;
  mutable CMutex m_mutex;
  CCondVar m_cond;  // a checkpoint due, one ended, the stop
  bool m_blnAttached GUARDED_BY(m_mutex) = false;
  bool m_blnDue GUARDED_BY(m_mutex) = false;
  bool m_blnRunning GUARDED_BY(m_mutex) = false;  // a checkpoint is in flight
  bool m_blnStop GUARDED_BY(m_mutex) = false;
  std::string m_strFile GUARDED_BY(m_mutex);
  uint64_t m_nDev GUARDED_BY(m_mutex) = 0;
  uint64_t m_nIno GUARDED_BY(m_mutex) = 0;
  uint64_t m_nCheckpoints GUARDED_BY(m_mutex) = 0;
  int m_nRequestedAt GUARDED_BY(m_mutex) = 0;     // log frames at the last request
  int m_nFoldedInlineAt GUARDED_BY(m_mutex) = 0;  // log frames at the last inline fold
  int m_nThreadFolded GUARDED_BY(m_mutex) = 0;    // frames the last checkpoint left folded
  // The checkpoint thread's own connection to the attached file: used by that thread while
  // m_blnRunning, closed by Detach (under m_mutex, with none running). Never open while
  // detached, so a closed or moved file has no second connection.
  SqliteDb m_pDb;
  std::thread m_hThread;  // owner thread only
};
