#pragma once
// The diagnostic log: one dated text file per local day in a folder beside the executable,
// one line per call, written only when the configuration switched it on.
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cipher/Redactor.h"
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
  // fnNow replaces the system clock (tests).
  explicit CDiagLog(const WideText& strFolder, Clock fnNow = nullptr);

  void SetEnabled(bool blnEnabled) { m_blnEnabled = blnEnabled; }
  bool IsEnabled() const { return m_blnEnabled; }
  const std::string& GetFolder() const { return m_strFolder; }

  // Masks the values the privacy switches cover in every later line (see CRedactor). Any
  // thread; a default CRedactor switches masking off.
  void SetRedactor(const CRedactor& redactor);

  // Appends one line (message unchanged unless masked, UTF-8). Disabled: returns before any work. When
  // the file cannot be opened the line goes to standard output after "open log failed:".
  void Write(const WideText& strMessage);

  static std::string FormatDate(const std::tm& tmLocal);
  static std::string FormatTime(const std::tm& tmLocal);
  static std::string FileName(const std::tm& tmLocal);
  // The calling thread's identifier as a pointer value: "0x" and lowercase hexadecimal.
  static std::string ThreadValue();
  static std::string FormatLine(const std::tm& tmLocal, const std::string& strThread,
                                const WideText& strMessage);

 private:
  std::string m_strFolder;  // UTF-8
  Clock m_fnNow;
  std::atomic<bool> m_blnEnabled{false};
  std::mutex m_mutex;  // one line at a time
  std::shared_ptr<const CRedactor> m_pRedactor;  // null: no masking; guarded by m_mutexRedactor
  std::mutex m_mutexRedactor;
};
