#pragma once
// The service's own copies of crash dumps: when a crash record is stored (uploading allowed,
// dumps allowed), its dump is opened at once, so the host may delete it as soon as it hears
// the record is stored, and packed by this object's one thread into a gzip archive of the
// database folder, linked to its crash by a side record (CDbFolderFiles). An upload pass
// that reaches the crash waits for that copy (WaitFor) and attaches it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "foundation/DumpFileCheck.h"
#include "foundation/FileHandles.h"
#include "foundation/Mutex.h"

// Threads: Enqueue from the store's worker; WaitFor from upload passes; Start and Stop
// from the owner (the service manager), which stops and joins the packer before the
// folder's files or the log it uses go. Packing runs on the packer thread only.
class CDumpPacker {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // Bytes the folder's counted files may still grow by before the disk budget is exceeded;
  // negative: no budget. Packer thread.
  using RoomFn = std::function<int64_t()>;

  // Copies queued or being made at most; a crash beyond it is packed by its pass (if its
  // dump is still there).
  static constexpr size_t kMaxQueued = 8;
  // Longest wait of a pass for a copy (a copy is bounded by "MaxDumpSize").
  static constexpr std::chrono::seconds kMaxWait{120};

  CDumpPacker(std::string strFolder, RoomFn fnRoom, LogFn fnLog);
  ~CDumpPacker();  // Stop(false)
  CDumpPacker(const CDumpPacker&) = delete;
  CDumpPacker& operator=(const CDumpPacker&) = delete;

  // Starts the thread once; false when it ran before or a stop began.
  bool Start();
  // Opens strDumpPath now and queues its copy for the crash strKey. Not queued (one log
  // line "dump not copied (<why>): <path>", false): a dump that cannot be opened, is
  // refused by CheckDumpFile (no regular file, empty or procfs, inside the database or log
  // folder, one of the service's own files) or holds more than nMaxBytes bytes, a full
  // queue, a stop begun.
  bool Enqueue(const std::string& strDumpPath, const std::string& strKey, int64_t nMaxBytes);
  // Waits until no copy for strKey is queued or being made: true then; false after
  // timeout, when *pCancel (if given) became true, or when the packer stops with it undone.
  bool WaitFor(const std::string& strKey, const std::atomic<bool>* pCancel,
               std::chrono::milliseconds timeout = kMaxWait);
  // Ends the thread and joins it. blnFinishQueued: copies already queued are made first
  // (a shutdown: a host whose last application crashed deletes its dump once the service
  // has ended); otherwise the copy being made is cancelled and the rest dropped.
  // Idempotent; no Enqueue is taken afterwards.
  void Stop(bool blnFinishQueued);

  // Copies made since the start (archives linked to their crash).
  uint64_t GetCopiedCount() const;

 private:
  struct Job {
    std::unique_ptr<UniqueFd> pFd;  // the dump, opened when its crash was stored
    std::string strDumpPath;
    std::string strKey;
    int64_t nMaxBytes = 0;
  };
  void Run();                 // the packer thread
  void Pack(const Job& job);  // the packer thread
  void Log(const std::string& strLine) const;

  const std::string m_strFolder;
  const RoomFn m_fnRoom;
  const LogFn m_fnLog;
  const ServiceFiles m_ownFiles;  // what is never a dump: the folder, the log, the settings
  std::atomic<bool> m_blnCancel{false};  // read by the copy being made

  // Lock order: m_mutexJoin, then m_mutex (Start, Stop).
  CMutex m_mutexJoin;  // serialises Start's launch and Stop's join
  mutable CMutex m_mutex ACQUIRED_AFTER(m_mutexJoin);
  CCondVar m_cond;                                // a job queued, a stop
  CCondVar m_condDone;                            // a job ended, a stop
  std::deque<Job> m_deqJobs GUARDED_BY(m_mutex);  // oldest first
  // Key -> copies queued or being made.
  std::map<std::string, int> m_mapOpenKeys GUARDED_BY(m_mutex);
  bool m_blnStarted GUARDED_BY(m_mutex) = false;
  bool m_blnStopping GUARDED_BY(m_mutex) = false;
  bool m_blnFinishQueued GUARDED_BY(m_mutex) = false;  // set by Stop
  uint64_t m_nCopied GUARDED_BY(m_mutex) = 0;
  std::thread m_thread GUARDED_BY(m_mutexJoin);
};
