#pragma once
// The diagnostic log: one dated text file per local day in a folder beside the executable
// (or, where that folder cannot be written, in the user's state folder), one line per
// call, written only when the configuration switched it on.
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "cipher/Redactor.h"
#include "foundation/Mutex.h"
#include "foundation/WideText.h"

// File "Glimra<date>.txt"; line "<date><time>[<thread>]: <message>\r\n"; date = year,
// month, day and time = hour, minute, second, each plain decimal without leading zeros
// (5 March 2024 -> "202435", 09:05:07 -> "957").
// Threads: Write from any thread; each line is one append of one open/close, serialised
// by a mutex so lines never mix. The folder is fixed at construction.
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

  // Appends one line (message unchanged unless masked, UTF-8). Disabled: returns before any
  // work. When neither the folder's file nor the fallback's can be opened the line goes to
  // standard output after "open log failed:".
  void Write(const WideText& strMessage);

  static std::string FormatDate(const std::tm& tmLocal);
  static std::string FormatTime(const std::tm& tmLocal);
  static std::string FileName(const std::tm& tmLocal);
  // The calling thread's identifier as a pointer value: "0x" and lowercase hexadecimal.
  static std::string ThreadValue();
  static std::string FormatLine(const std::tm& tmLocal, const std::string& strThread,
                                const WideText& strMessage);

 private:
  std::string m_strFolder;          // UTF-8
  std::string m_strFallbackFolder;  // UTF-8; empty: none
  Clock m_fnNow;
  std::atomic<bool> m_blnEnabled{false};
  CMutex m_mutex;  // one line at a time
  CMutex m_mutexRedactor;
  std::shared_ptr<const CRedactor> m_pRedactor GUARDED_BY(m_mutexRedactor);  // null: no masking
};
