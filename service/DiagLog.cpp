// The diagnostic log.
#include "service/DiagLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "foundation/FileHandles.h"

namespace {

// Opens (creating) the day's file in strFolder for appending; null when the folder cannot
// be made or the file cannot be opened. Created 0600 whatever the umask says; an older,
// wider file is narrowed.
UniqueFile OpenLogFile(const std::string& strFolder, const std::string& strName,
                       bool blnPrivateFolder) {
  // create_directories is true only when it made the last level itself, so only a folder made now
  // is narrowed; an error left in ec surfaces as the open below failing.
  std::error_code ec;
  const bool blnCreated = std::filesystem::create_directories(strFolder, ec);
  // A folder made in the user's home for the log holds only the log: keep it to the user.
  if (blnCreated && blnPrivateFolder) chmod(strFolder.c_str(), 0700);
  const std::string strPath = strFolder + "/" + strName;
  // O_APPEND puts each line at the file's current end; 0600 applies only when the file is created.
  const int fd = open(strPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  UniqueFile hFile;
  if (fd >= 0) {
    struct stat st {};
    // Any group or other bit (077) on an older file narrows it to 0600.
    if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) fchmod(fd, 0600);
    hFile.reset(fdopen(fd, "a+"));  // the stream owns fd now
    // fdopen failed, so fd has no owner yet; the null handle sends WriteNow to the fallback.
    if (!hFile) close(fd);
  }
  return hFile;
}

}  // namespace

CDiagLog::CDiagLog(const WideText& strFolder, Clock fnNow, std::string strFallbackFolder)
    : m_strFolder(strFolder.ToUtf8String()),
      m_strFallbackFolder(std::move(strFallbackFolder)),
      m_fnNow(std::move(fnNow)) {}

std::string CDiagLog::StateFolder() {
  const char* szState = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME such as "state" is skipped in favour of the HOME form.
  if (szState && szState[0] == '/') return std::string(szState) + "/logsysd";
  const char* szHome = std::getenv("HOME");
  if (szHome && szHome[0] != '\0') return std::string(szHome) + "/.local/state/logsysd";
  return std::string();
}

std::string CDiagLog::FormatDate(const std::tm& tmLocal) {
  // tm_year 124, tm_mon 10, tm_mday 14 give "20241114": the year counts from 1900, the month from
  // 0.
  return std::to_string(tmLocal.tm_year + 1900) + std::to_string(tmLocal.tm_mon + 1) +
         std::to_string(tmLocal.tm_mday);
}

std::string CDiagLog::FormatTime(const std::tm& tmLocal) {
  return std::to_string(tmLocal.tm_hour) + std::to_string(tmLocal.tm_min) +
         std::to_string(tmLocal.tm_sec);
}

std::string CDiagLog::FileName(const std::tm& tmLocal) {
  return "Glimra" + FormatDate(tmLocal) + ".txt";
}

std::string CDiagLog::ThreadValue() {
  // snprintf's %x does not depend on the locale, so this is the classic form.
  char szBuffer[32];
  std::snprintf(szBuffer, sizeof(szBuffer), "0x%jx",
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(
                    reinterpret_cast<void*>(pthread_self()))));
  return szBuffer;
}

std::string CDiagLog::FormatLine(const std::tm& tmLocal, const std::string& strThread,
                                 const WideText& strMessage) {
  return FormatDate(tmLocal) + FormatTime(tmLocal) + "[" + strThread + "]: " +
         strMessage.ToUtf8String() + "\r\n";
}

void CDiagLog::SetRedactor(const CRedactor& redactor) {
  std::shared_ptr<const CRedactor> pNew;
  // An inactive redactor becomes null so WriteNow skips Apply; lines already queued keep the
  // redactor they captured.
  if (redactor.IsActive()) pNew = std::make_shared<const CRedactor>(redactor);
  CMutexLock lock(m_mutexRedactor);
  m_pRedactor = std::move(pNew);
}

CDiagLog::~CDiagLog() { Stop(); }

void CDiagLog::Write(const WideText& strMessage) {
  if (!m_blnEnabled) return;
  std::shared_ptr<const CRedactor> pRedactor;
  {
    CMutexLock lock(m_mutexRedactor);
    pRedactor = m_pRedactor;
  }
  const std::time_t tNow = m_fnNow ? m_fnNow() : std::time(nullptr);
  Pending line{};
  localtime_r(&tNow, &line.tmLocal);
  line.strThread = ThreadValue();
  line.strMessage = strMessage;
  line.pRedactor = std::move(pRedactor);
  {
    CMutexLock lock(m_mutexQueue);
    if (!m_blnStopped) {
      // Counted before the bound check, and a dropped line counts as written at once, so Flush
      // never waits on a line that will not reach the file.
      ++m_nQueued;
      if (m_queue.size() >= kMaxQueuedLines ||
          m_nQueuedChars + line.strMessage.size() > kMaxQueuedChars) {
        ++m_nDropped;  // reported by the writer before its next line
        ++m_nWritten;
        return;
      }
      m_nQueuedChars += line.strMessage.size();
      m_queue.push_back(std::move(line));
      // The writer starts only while m_blnStopped is false under this lock, which Stop also holds
      // when it takes the thread, so no writer starts after Stop.
      if (!m_hWriter.joinable()) m_hWriter = std::thread([this] { WriterLoop(); });
      m_condQueue.Signal();
      return;
    }
  }
  WriteNow(line);  // stopped: the caller writes
}

bool CDiagLog::Flush(std::chrono::milliseconds tTimeout) {
  const auto tDeadline = CCondVar::Clock::now() + tTimeout;
  CMutexLock lock(m_mutexQueue);
  const uint64_t nTarget = m_nQueued;
  while (m_nWritten < nTarget) {
    // Only a wait past the deadline ends the loop; an earlier wake rechecks m_nWritten.
    if (!m_condDone.WaitUntil(m_mutexQueue, tDeadline) && CCondVar::Clock::now() >= tDeadline) {
      return m_nWritten >= nTarget;
    }
  }
  return true;
}

void CDiagLog::Stop() {
  std::thread hWriter;
  {
    CMutexLock lock(m_mutexQueue);
    m_blnStopped = true;  // from now on no Write touches m_hWriter
    hWriter.swap(m_hWriter);
  }
  m_condQueue.SignalAll();
  // Joined outside m_mutexQueue, which the writer needs to finish; a second Stop finds no thread.
  if (hWriter.joinable()) hWriter.join();  // it writes what is queued first
}

void CDiagLog::WriterLoop() {
  CMutexLock lock(m_mutexQueue);
  for (;;) {
    while (m_queue.empty() && m_nDropped == 0 && !m_blnStopped) m_condQueue.Wait(m_mutexQueue);
    if (m_queue.empty() && m_nDropped == 0) break;  // stopped, and everything is written
    const uint64_t nDropped = m_nDropped;
    m_nDropped = 0;
    std::deque<Pending> batch;
    // The whole queue is taken and the lock dropped while writing, so Write never waits on file
    // I/O.
    batch.swap(m_queue);
    m_nQueuedChars = 0;
    m_mutexQueue.Unlock();
    if (nDropped != 0) {
      Pending note{};
      const std::time_t tNow = m_fnNow ? m_fnNow() : std::time(nullptr);
      localtime_r(&tNow, &note.tmLocal);
      note.strThread = ThreadValue();
      note.strMessage = WideText::FromUtf8("CDiagLog: " + std::to_string(nDropped) +
                                           " lines dropped, the log's queue was full");
      WriteNow(note);
    }
    for (const Pending& line : batch) WriteNow(line);
    m_mutexQueue.Lock();
    // Counted only after the batch is written, then each Flush waiter rechecks its target.
    m_nWritten += batch.size();
    m_condDone.SignalAll();
  }
}

void CDiagLog::WriteNow(const Pending& line) {
  const std::string strLine =
      FormatLine(line.tmLocal, line.strThread,
                 line.pRedactor ? line.pRedactor->Apply(line.strMessage) : line.strMessage);
  CMutexLock lock(m_mutex);
  // The file's day is the line's queued time, so a line queued before midnight goes to that day's
  // file; the primary folder is retried for every line.
  UniqueFile hFile = OpenLogFile(m_strFolder, FileName(line.tmLocal), false);
  if (!hFile && !m_strFallbackFolder.empty()) {
    hFile = OpenLogFile(m_strFallbackFolder, FileName(line.tmLocal), true);
  }
  if (!hFile) {
    std::printf("open log failed:%s  \n", strLine.c_str());
    std::fflush(stdout);
    return;
  }
  fwrite(strLine.data(), 1, strLine.size(), hFile.get());
}
