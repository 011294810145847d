#pragma once
// The diagnostic log: one dated text file per local day in a folder beside the executable
// (or, where that folder cannot be written, in the user's state folder), one line per
// call, written only when the configuration switched it on.
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cipher/Redactor.h"
#include "foundation/Mutex.h"
#include "foundation/WideText.h"

// File "Glimra<date>.txt"; line "<date><time>[<thread>]: <message>\r\n"; date = year,
// month, day and time = hour, minute, second, each plain decimal without leading zeros
// (5 March 2024 -> "202435", 09:05:07 -> "957").
// Threads: Write from any thread only queues the line (its time and the caller's thread
// taken then); the log's own writer thread masks it (the privacy filter's cost is never the
// caller's: the event loop logs every text it receives in debug mode) and appends it, one
// open/close per line, in the order Write was called. The log owns the writer: started at
// the first line, stopped and joined by Stop or the destructor, after every queued line is
// written. The queue is bounded (kMaxQueuedLines, kMaxQueuedChars): past it a line is
// dropped and counted, and the writer says how many before its next line. The folder is
// fixed at construction.
// Files are created with mode 0600 (they may quote whole messages); an older file found
// with wider permissions is narrowed when it is next written.
class CDiagLog {
 public:
  using Clock = std::function<std::time_t()>;

  // strFolder: where the files go (created with its parents when a line is written).
  // fnNow replaces the system clock (tests). strFallbackFolder (UTF-8; empty: none): where
  // a line goes when strFolder cannot be created or its file cannot be opened (a service
  // installed in a folder its user cannot write); each line tries strFolder first.
  explicit CDiagLog(const WideText& strFolder, Clock fnNow = nullptr,
                    std::string strFallbackFolder = std::string());
  ~CDiagLog();  // Stop()
  CDiagLog(const CDiagLog&) = delete;
  CDiagLog& operator=(const CDiagLog&) = delete;

  static constexpr size_t kMaxQueuedLines = 65536;
  static constexpr size_t kMaxQueuedChars = 16u << 20;  // 64 MB of wide text

  void SetEnabled(bool blnEnabled) { m_blnEnabled = blnEnabled; }
  bool IsEnabled() const { return m_blnEnabled; }
  const std::string& GetFolder() const { return m_strFolder; }
  const std::string& GetFallbackFolder() const { return m_strFallbackFolder; }

  // The user's state folder for the log: "$XDG_STATE_HOME/logsysd" when that variable
  // holds an absolute path, else "$HOME/.local/state/logsysd"; empty when neither is set.
  static std::string StateFolder();

  // Masks the values the privacy switches cover in every later line (see CRedactor). Any
  // thread; a default CRedactor switches masking off.
  void SetRedactor(const CRedactor& redactor);

  // Queues one line (message unchanged unless masked, UTF-8) for the writer. Disabled:
  // returns before any work. When neither the folder's file nor the fallback's can be
  // opened the line goes to standard output after "open log failed:". After Stop the line
  // is written by the caller.
  void Write(const WideText& strMessage);
  // Waits until every line queued before the call is written; false when tTimeout passed
  // first. Not from the writer (a redactor's log line never comes back here).
  bool Flush(std::chrono::milliseconds tTimeout = std::chrono::seconds(30));
  // Writes every queued line, then stops and joins the writer. Any thread; idempotent.
  void Stop();

  static std::string FormatDate(const std::tm& tmLocal);
  static std::string FormatTime(const std::tm& tmLocal);
  static std::string FileName(const std::tm& tmLocal);
  // The calling thread's identifier as a pointer value: "0x" and lowercase hexadecimal.
  static std::string ThreadValue();
  static std::string FormatLine(const std::tm& tmLocal, const std::string& strThread,
                                const WideText& strMessage);

 private:
  // One queued line: what Write saw when it was called.
  struct Pending {
    std::tm tmLocal;
    std::string strThread;
    WideText strMessage;
    std::shared_ptr<const CRedactor> pRedactor;  // null: no masking
  };
  void WriterLoop();
  void WriteNow(const Pending& line);

  std::string m_strFolder;          // UTF-8
  std::string m_strFallbackFolder;  // UTF-8; empty: none
  Clock m_fnNow;
  std::atomic<bool> m_blnEnabled{false};
  CMutex m_mutex;  // one file append at a time
  CMutex m_mutexQueue ACQUIRED_BEFORE(m_mutex);
  CCondVar m_condQueue;  // signalled on a queued line and on Stop
  CCondVar m_condDone;   // signalled when lines were written
  std::deque<Pending> m_queue GUARDED_BY(m_mutexQueue);
  size_t m_nQueuedChars GUARDED_BY(m_mutexQueue) = 0;
  uint64_t m_nQueued GUARDED_BY(m_mutexQueue) = 0;   // lines accepted (dropped ones too)
  uint64_t m_nWritten GUARDED_BY(m_mutexQueue) = 0;  // lines done (dropped ones too)
  uint64_t m_nDropped GUARDED_BY(m_mutexQueue) = 0;  // not yet reported
  bool m_blnStopped GUARDED_BY(m_mutexQueue) = false;
  std::thread m_hWriter GUARDED_BY(m_mutexQueue);  // started by the first Write; joined by Stop
  CMutex m_mutexRedactor;
  std::shared_ptr<const CRedactor> m_pRedactor GUARDED_BY(m_mutexRedactor);  // null: no masking
};
