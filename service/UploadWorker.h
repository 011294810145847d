#pragma once
// The one upload worker: a queue of rotated databases waiting for delivery and the thread
// that runs their upload passes one at a time, retrying an interrupted file with back-off.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/ServiceContext.h"

class CDbFolderFiles;

// Each queued file is a rotated database with its pending record beside it (see
// store/PendingUpload.h). A pass that is interrupted (the server did not judge a send,
// uploading was switched off, the pass was cancelled, the file could not be opened or
// archived) leaves the file and its record in place; the file is queued again after
// 30 s doubling per failed pass up to 1 h, with +-20 % jitter. A delivered file makes
// every waiting file due at once: the server is back. A pass that cannot reach the server
// at all (no connection, no TLS) defers every waiting file with it: the server is down,
// not the file. Files, records and outcomes go through the folder's owner
// (CDbFolderFiles), which keeps a file claimed while its pass reads it.
//
// Threads: Enqueue, Wake, BeginStop from any thread; Start and Stop from the owner (the
// service manager), which stops and joins the worker before anything the passes touch
// (the service context, the host information) is destroyed. Passes run on the worker
// only; neither the event loop nor the text worker ever waits for one, except Stop.
class CUploadWorker {
 public:
  // How long a running pass may go on once a stop has begun; then its transfer is
  // cancelled and its file stays pending.
  static constexpr std::chrono::milliseconds kStopGrace{3000};

  struct Hooks {
    std::function<bool()> fnUploadAllowed;    // read before each pass; null: always
    std::function<void()> fnBeforeFirstPass;  // on the worker, once (may be null)
    // After each pass that archived its file (delivered, or refused with a code), before
    // its outcome is noted: the time of the last upload. On the worker (may be null).
    std::function<void()> fnArchived;
    // How a crash's send waits for the service's own copy of its dump (may be null: never
    // waits). On the worker, during a pass.
    std::function<bool(const std::string& strCrashKey, const std::atomic<bool>* pCancel)>
        fnWaitForDumpCopy;
    // After each pass that delivered its file (blnDelivered) or left it pending with the
    // reason strError, once its pending record is written. On the worker (may be null).
    std::function<void(bool blnDelivered, const std::string& strError)> fnPassEnded;
  };

  // context: the log and the settings of every pass (not owned; it outlives the worker).
  CUploadWorker(IServiceContext& context, Hooks hooks);
  ~CUploadWorker();  // Stop
  CUploadWorker(const CUploadWorker&) = delete;
  CUploadWorker& operator=(const CUploadWorker&) = delete;

  // The folder's owner the passes go through; set before Start, outlives the worker. Null
  // (tests): each pass loads an owner of its file's folder for itself.
  void SetFolderFiles(CDbFolderFiles* pFiles) { m_pFiles = pFiles; }
  // Starts the worker thread once; false when it was started before or a stop began.
  bool Start();
  // Queues strDbPath for a pass as soon as the worker is free (a file already queued
  // becomes due now). Ignored once a stop has begun.
  void Enqueue(const std::string& strDbPath);
  // Uploading was allowed again: every waiting file is due now.
  void Wake();
  // No pass starts any more; a running pass may go on until now + grace (an earlier
  // deadline stays). Returns at once.
  void BeginStop(std::chrono::milliseconds grace = kStopGrace);
  // BeginStop when none began, waits for the running pass until the deadline, cancels its
  // transfer then and joins the worker. Idempotent; not on the worker.
  void Stop();

  // Files waiting (not the one in a pass).
  size_t GetQueuedCount() const;
  // Passes finished so far, whatever their outcome.
  uint64_t GetPassCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Item {
    std::string strPath;
    Clock::time_point tDue;
    uint64_t nSeq = 0;  // queue order among files due at the same time
  };
  enum class PassResult { kDone, kRetry, kRetryAll };

  void Run();                                                              // the worker
  PassResult RunPass(const std::string& strPath, int64_t& nRetrySeconds);  // the worker

  PassResult RunPassWith(CDbFolderFiles& files, const std::string& strPath,
                         int64_t& nRetrySeconds);  // the worker

  void Log(const std::string& strLine);  // one line of the diagnostic log; any thread

  IServiceContext& m_context;
  Hooks m_hooks;
  CDbFolderFiles* m_pFiles = nullptr;    // not owned; set before Start
  std::atomic<bool> m_blnCancel{false};  // read by the running transfer
  std::mt19937 m_random;                 // jitter; the worker only

  // Lock order: m_mutexJoin, then m_mutex (Start, Stop).
  CMutex m_mutexJoin;  // serialises Start's launch and Stop's join
  mutable CMutex m_mutex ACQUIRED_AFTER(m_mutexJoin);
  CCondVar m_cond;      // new work, Wake, BeginStop
  CCondVar m_condIdle;  // a pass ended
  std::vector<Item> m_vecItems GUARDED_BY(m_mutex);
  uint64_t m_nNextSeq GUARDED_BY(m_mutex) = 0;
  bool m_blnStarted GUARDED_BY(m_mutex) = false;
  bool m_blnStopping GUARDED_BY(m_mutex) = false;
  bool m_blnPassRunning GUARDED_BY(m_mutex) = false;
  uint64_t m_nPasses GUARDED_BY(m_mutex) = 0;
  Clock::time_point m_tStopDeadline GUARDED_BY(m_mutex);  // set by BeginStop
  std::thread m_thread GUARDED_BY(m_mutexJoin);
};
