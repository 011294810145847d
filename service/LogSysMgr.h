#pragma once
// The service manager: owns every other manager, runs the start-up sequence, rotates the
// live database for upload, counts the applications and shuts the service down.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <memory>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"
#include "host/HostInfo.h"
#include "intake/AckGate.h"
#include "intake/ControlTarget.h"
#include "service/ServiceConfig.h"
#include "service/MsgDispatcher.h"
#include "service/ThreadMgr.h"

class CDbFolderFiles;
class CDbFolderLock;
class CIntakeJournal;
class CDiagLog;
class CDumpPacker;
class CStatusFile;
class CHeartbeatMgr;
class CRetentionMgr;
class CSqliteMgr;
class CSqliteSaveMgr;
class CStoreRetryMgr;
class CSysRunMgr;
class CUploadWorker;
class KxCommunicationServer;
class KxCoreApplication;

// Threads. The main thread constructs, runs Init (the journal's replay included) and the
// event loop (control texts, signals, the intake journal's appends) and destroys. The
// worker thread is the only one that touches SQLite after start-up: it stores queued texts
// in batches, may rotate the database, counts run starts and reports crash exits. The
// watchdog thread may run Shutdown and stop the loop. The one upload worker runs the
// upload passes of rotated files, one at a time, and reads the flags, folders and
// configuration. Every one of these threads is owned by a member and is stopped and joined
// by the destructor before anything it touches is destroyed.
//
// As the intake's ack gate: a ticket is the text's journal sequence. The loop gathers the
// texts of one turn, appends them to the journal with one write at the turn's end, lets
// their "ACK"s go, and only then hands them to the worker. A text that may be a crash
// record waits for the worker instead (the service's copy of the dump comes first); the
// worker wakes the loop only for those.
class CLogSysMgr : public IServiceContext,
                   public IAckGate,
                   public IControlTarget,
                   public IDispatchTarget {
 public:
  struct Options {
    int nPort = 6868;
    const char* szAddress = "127.0.0.1";  // the intake has no authentication: local only
    std::chrono::milliseconds heartbeatPeriod = std::chrono::seconds(60);
  };

  // Construction order: save manager, worker queue, dispatcher, host information, upload
  // worker (its thread starts in Init), bookkeeping, retention, watchdog (its thread starts
  // and may run Shutdown, so it comes after everything Shutdown touches), event server
  // (binds at once).
  // pCore is not owned and must outlive the manager. When the server cannot bind,
  // IsServerReady() is false and the manager must not be started.
  explicit CLogSysMgr(KxCoreApplication* pCore);
  CLogSysMgr(KxCoreApplication* pCore, const Options& options);
  ~CLogSysMgr() override;
  CLogSysMgr(const CLogSysMgr&) = delete;
  CLogSysMgr& operator=(const CLogSysMgr&) = delete;

  bool IsServerReady() const;

  // The start-up sequence; false only for an empty argument string. Runs once.
  bool Init(const WideText& strArgs);
  // Runs the event loop on this thread until something stops it (start()).
  int Run();

  // Configuration. ReadCfgFile: the file's text (see ServiceConfig.h). InitSysConfig:
  // applies the keys; a text that does not parse changes nothing.
  WideText ReadCfgFile(const WideText& strPath);
  void InitSysConfig(const WideText& strText);

  // IServiceContext.
  void WriteLog(const WideText& strLine) override;

  // IAckGate (see intake/AckGate.h).
  uint64_t LastQueuedTicket() const override { return m_nLastQueuedTicket; }
  uint64_t StoredTicket() const override;
  bool IsAckAfterStore() const override { return m_blnAckAfterStore.load(); }
  bool IsQueueFull() const override;
  void SettleTurn() override;
  bool HasTurnTexts() const override { return !m_vecTurn.empty(); }
  void AfterTurnAcks() override;
  bool IsLogEnabled() const override { return m_blnOutPutLogFlg.load(); }
  bool IsDebug() const override { return m_blnDebugFlg.load(); }
  bool IsUploadAllowed() const override { return m_blnUploadFlg.load(); }
  WideText GetDbFolder() const override { return m_strDbFolder; }
  WideText GetStoreKey() const override { return m_strStoreKey; }
  WideText GetConfigText() const override { return m_strConfigText; }
  const HostInfo* GetHostInfo() const override { return m_pHostInfo.get(); }
  // The configuration file read afresh; a "CaFile" it names takes effect for the next
  // transfers. The upload worker, when it opens a file.
  WideText ReloadConfigText() override;
  std::string GetRedactionSalt() const override { return m_strRedactionSalt; }
  std::shared_ptr<CRedactionMemory> GetRedactionMemory() const override {
    return m_pRedactionMemory;
  }
  // Renames the closed live database to the first free "LogsBakdb[N].db" and, with
  // uploading allowed, writes its pending record and queues it for the upload worker. True
  // only when it was queued. Main thread during Init, then the worker only.
  bool InitUploadDbMgr() override;
  // IDispatchTarget: a run start counts an application, unless it is one the restart
  // carried over (already counted); a crash ends its application, and the service after
  // the last one.
  void AppStart(int32_t nProcessId) override;
  void AppCrashExit(int32_t nProcessId) override;
  // Stores "LastUploadTime" (now); the upload worker, after a pass archived its file.
  void SaveUploadTime();
  // With uploading allowed and dumps allowed to leave ("AttachDumpsWhenRedacted" under a
  // privacy switch), opens the record's dump and makes its copy (CDumpPacker), bounded by
  // "MaxDumpSize" and the disk budget, and waits for the copy: the record's "ACK" lets the
  // host delete its dump. A replayed record whose copy exists is not copied again. The
  // worker thread (the main thread during the replay).
  void OnCrashStored(const std::string& strStored, bool blnReplay) override;
  // Upload worker: waits while the service's copy of the dump of the crash strCrashKey is
  // queued or being made (see CServerMgr::DumpCopyWait).
  bool WaitForDumpCopy(const std::string& strCrashKey, const std::atomic<bool>* pCancel);
  void PushMessage(const WideText& strText) override;
  bool AppExit(const WideText& strApp) override;
  void SetUploadFlag(int nValue) override;
  void Heartbeat() override;

  // The final drain-and-close sequence, at most once per process: tell the upload worker
  // to stop (a running pass has kStopGrace, then its transfer is cancelled and its file
  // stays pending; the destructor joins it), wait until every queued text is handled,
  // stop the worker, close the live database, store "LastStartTime" and "LastEndTime". A later call
  // (or one racing it) returns once the first has finished. On the worker itself (a crash exit) the
  // sequence is finished by the worker after the texts still queued, and the call returns at once.
  // Always true. Does not stop the event loop; the caller does (the worker does itself after a
  // crash record's shutdown: the service then ends as after a last exit).
  void Shutdown();
  bool IsShutdownStarted() const;
  bool IsShutdownDone() const;

  int32_t GetAppCount() const;
  // Any thread: messages the store holds because the database cannot be written now
  // ("heldMessages"), and those dropped beyond the hold's bound since start.
  size_t GetHeldMessages() const;
  uint64_t GetDroppedHeldMessages() const;
  int32_t GetLogKeepTime() const { return m_nLogKeepTime; }
  const WideText& GetAppTag() const { return m_strAppTag; }
  const WideText& GetUploadDbPath() const { return m_strUploadDbPath; }
  CSqliteSaveMgr* GetSaveMgr() const { return m_pSaveMgr.get(); }
  CThreadMgr* GetThreadMgr() const { return m_pThreadMgr.get(); }
  CMsgDispatcher* GetMsgDispatcher() const { return m_pMsgDispatcher.get(); }
  CSysRunMgr* GetSysRunMgr() const { return m_pSysRunMgr.get(); }
  KxCommunicationServer* GetServer() const { return m_pServer.get(); }
  CDiagLog* GetDiagLog() const { return m_pDiagLog.get(); }
  CUploadWorker* GetUploadWorker() const { return m_pUploadWorker.get(); }
  CIntakeJournal* GetJournal() const { return m_pJournal.get(); }

  // ---- operator view ----
  // Writes "status.json" now (blnStopped: state "stopped"). Any thread; a failure is one
  // log line. Nothing before Init has fixed the folder.
  void WriteStatus(bool blnStopped = false);
  // Runs the disk budget over the database folder ("MaxDiskUsage"). Any thread; passes are
  // serialised. Called at start, after each rotation and after each upload pass.
  void RunDiskBudget();
  // Queues the pending files an earlier run left (with their record), oldest first.
  void QueueEarlierPendingFiles();
  // An upload pass or retry decision ended (the upload worker); blnOk: the file was
  // delivered. Updates "lastUploadOk" / "lastError", runs the budget and writes the status.
  void NoteUploadResult(bool blnOk, const std::string& strError);
  int64_t GetMaxDiskUsage() const { return m_nMaxDiskUsage; }

  // Where the configuration file lies for an executable in strAppDir (the place looked at
  // first; see ChooseConfigPath for the system-wide one).
  static WideText ConfigPathFor(const WideText& strAppDir);

 private:
  enum class ShutdownState {
    kNone,             // serving
    kPendingOnWorker,  // asked on the worker: it finishes after the texts still queued
    kRunning,          // another thread is draining and closing
    kDone,             // databases closed, worker stopped, times stored
  };

  // Worker: stores a batch of texts, commits it with the journal's mark, trims the journal,
  // and finishes a shutdown a crash started.
  void HandleBatch(std::vector<QueuedText>& vecBatch);
  // Worker, once the batch counts as handled: wakes the loop for the "ACK"s that wait for
  // the worker, and finishes a shutdown a crash started.
  void AfterBatch();
  // Event-loop thread: the turn's texts into the journal and on to the worker at once (an
  // exit must find every earlier text queued).
  void FlushTurn();
  // The highest journal mark of the folder's databases (the live file and rotated files
  // not yet uploaded). Init, before the replay.
  uint64_t ReadFolderMark() const;
  // Replays the journal's records above the folder's mark into the live file, which stays
  // open; the run a kill left open begins them unless they start with a run start. Init.
  void ReplayJournal();
  // Makes the database folder again (private, locked) after it was deleted or replaced.
  // Any thread (the worker's store, the loop's journal); one at a time.
  bool MakeFolderAgain(std::string& strReason);
  // Worker, after each batch: the folder's lock file is still the one held (one fstat and
  // one lstat); a deleted or replaced one is taken again, or the loss is logged once.
  void CheckFolderLock();
  void FinishShutdown();     // closes, stores the times, marks kDone
  void OnWatchdogExpired();  // watchdog thread
  void OnStopSignal();       // event-loop thread
  // Applies "CaFile" (relative to the folder of strConfigPath, the file it came from;
  // empty: the system trust store) to the HTTP client.
  void ApplyCaFile(const WideText& strCaFile, const WideText& strConfigPath);
  // The per-installation salt, made and stored when the settings hold none. Init only.
  std::string LoadRedactionSalt();

  KxCoreApplication* m_pCore;  // not owned
  // The database folder's lock: declared first, so it is released after everything that
  // writes the folder. Init takes it; the worker replaces it when it makes a deleted folder
  // again (the store's folder preparer), never while Init runs.
  std::unique_ptr<CDbFolderLock> m_pDbFolderLock GUARDED_BY(m_mutexFolder);
  CMutex m_mutexFolder;  // making the folder again, from the worker or the loop
  bool m_blnLockLost GUARDED_BY(m_mutexFolder) = false;  // its line is written
  // The folder's files: created by Init, destroyed after every thread that uses it (the
  // upload worker, the retention pass, the store's worker through InitUploadDbMgr).
  std::unique_ptr<CDbFolderFiles> m_pFolderFiles;
  std::unique_ptr<CDiagLog> m_pDiagLog;
  std::unique_ptr<CSqliteSaveMgr> m_pSaveMgr;
  std::unique_ptr<CThreadMgr> m_pThreadMgr;
  std::unique_ptr<CMsgDispatcher> m_pMsgDispatcher;
  std::unique_ptr<HostInfo> m_pHostInfo;
  std::unique_ptr<CHeartbeatMgr> m_pHeartbeat;
  std::unique_ptr<CSysRunMgr> m_pSysRunMgr;
  std::unique_ptr<CRetentionMgr> m_pRetention;
  std::unique_ptr<CUploadWorker> m_pUploadWorker;
  // Copies of crash dumps: made by Init, started there; stopped (finishing what is queued)
  // by the shutdown, and by the destructor before the upload worker, whose pass may wait.
  std::unique_ptr<CDumpPacker> m_pDumpPacker;
  std::unique_ptr<KxCommunicationServer> m_pServer;
  std::unique_ptr<CStoreRetryMgr> m_pStoreRetry;  // made by Init; stopped first by ~
  std::atomic<bool> m_blnRetryQueued{false};      // a retry turn waits in the queue
  // The intake journal: made by Init; appended by the loop, trimmed by the worker.
  std::unique_ptr<CIntakeJournal> m_pJournal;
  bool m_blnJournalSync = false;                  // "JournalSync"; set by Init
  // Event-loop thread only: the texts of this turn, not yet in the journal.
  std::vector<QueuedText> m_vecTurn;
  std::vector<std::string> m_vecTurnUtf8;  // their UTF-8 forms, for the journal
  uint64_t m_nLastQueuedTicket = 0;        // of the last PushMessage
  uint64_t m_nJournaled = 0;               // every text up to it is in the journal (or held)
  // Texts that may be crash records, not yet handled by the worker (their "ACK" waits).
  mutable std::deque<uint64_t> m_deqWorkerTickets;
  std::atomic<uint64_t> m_nJournalFailures{0};  // texts acknowledged while the journal failed
  std::atomic<uint64_t> m_nStoredMark{0};  // the journal mark of the last commit
  uint64_t m_nStopSeq = 0;
  bool m_blnWakeLoop = false;  // worker: the batch held a text whose "ACK" waits for it  // worker: the last text a shutdown begun on the worker stores
  std::atomic<bool> m_blnAckAfterStore{true};                     // "AckAfterStore"; set by Init
  std::atomic<KxCommunicationServer*> m_pServerForStop{nullptr};  // for the watchdog

  WideText m_strAppTag = L"KxQi";
  std::atomic<bool> m_blnOutPutLogFlg{false};
  std::atomic<bool> m_blnUploadFlg{false};
  WideText m_strProductKey;
  WideText m_strRootFolder;
  WideText m_strSubFolder1;
  WideText m_strSubFolder2;
  WideText m_strDbFolder;      // written by Init before any reader starts
  WideText m_strUploadDbPath;  // the rotating thread only
  std::atomic<bool> m_blnDebugFlg{false};
  mutable CMutex m_mutexAppCount;
  int32_t m_nAppCount GUARDED_BY(m_mutexAppCount) = 0;
  // Processes whose run a restart carried over (counted in m_nAppCount already).
  std::set<int32_t> m_setCarriedApps GUARDED_BY(m_mutexAppCount);
  int32_t m_nLogKeepTime = 24;
  WideText m_strStoreKey = kDefaultStoreKeyWide;  // written by Init before any reader starts
  WideText m_strConfigText;                       // likewise
  WideText m_strConfigPath;  // the seed's place beside the executable; fixed by the constructor
  // Setting "RedactSalt": made once per installation when a privacy switch is first on;
  // written by Init before any reader starts.
  std::string m_strRedactionSalt;
  // The privacy filter's memory (names seen, the local user, the host name, tokens made):
  // made by the constructor, shared with the dispatcher, the log and every upload.
  std::shared_ptr<CRedactionMemory> m_pRedactionMemory;
  int64_t m_nMaxDiskUsage = kDefaultMaxDiskUsage;  // written by Init before any reader starts
  std::unique_ptr<CStatusFile> m_pStatusFile;      // made by Init; null before
  std::atomic<int64_t> m_nStoredMessages{0};       // texts the worker handled this run
  std::atomic<int64_t> m_tLastUploadOk{0};
  // Taken inside m_mutexStatus by WriteStatus (the two members agree).
  CMutex m_mutexLastError;
  std::string m_strLastUploadError GUARDED_BY(m_mutexLastError);
  CMutex m_mutexBudget;  // one budget pass at a time
  CMutex m_mutexStatus;  // one status snapshot and write at a time
  bool m_blnStatusStopped GUARDED_BY(m_mutexStatus) = false;  // the shutdown wrote "stopped"

  // Serialises the settings writes of the upload worker and of the shutdown: the settings
  // store (and the C library's time-zone state under it) is not safe for concurrent use.
  CMutex m_mutexSettings;
  CMutex m_mutexInit;  // held by Init and by Shutdown's closing steps: they never overlap
  mutable CMutex m_mutexShutdown;
  ShutdownState m_shutdownState GUARDED_BY(m_mutexShutdown) = ShutdownState::kNone;
  CCondVar m_condShutdown;  // signalled when the state becomes kDone
};
