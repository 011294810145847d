// The service's own copies of crash dumps (see DumpPacker.h).
#include "service/DumpPacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/DumpFileCheck.h"
#include "foundation/SafeOpen.h"
#include "qisvr/KxQiSvr.h"
#include "store/DbFolderFiles.h"

// The service's own files are listed once here from the folder; Enqueue refuses any dump that is
// one of them.
CDumpPacker::CDumpPacker(std::string strFolder, RoomFn fnRoom, LogFn fnLog)
    : m_strFolder(std::move(strFolder)),
      m_fnRoom(std::move(fnRoom)),
      m_fnLog(std::move(fnLog)),
      m_ownFiles(ServiceFilesOf(m_strFolder)) {}

CDumpPacker::~CDumpPacker() { Stop(false); }

void CDumpPacker::Log(const std::string& strLine) const {
  if (m_fnLog) m_fnLog("CDumpPacker: " + strLine);
}

bool CDumpPacker::Start() {
  // m_mutexJoin is taken first, as in Stop, so a Start cannot create the thread while Stop is
  // joining; once stopping, Start refuses for good.
  CMutexLock lockJoin(m_mutexJoin);
  CMutexLock lock(m_mutex);
  if (m_blnStarted || m_blnStopping) return false;
  m_blnStarted = true;
  m_thread = std::thread([this] { Run(); });
  return true;
}

bool CDumpPacker::Enqueue(const std::string& strDumpPath, const std::string& strKey,
                          int64_t nMaxBytes) {
  {
    CMutexLock lock(m_mutex);
    // First check under the lock; the open and file checks below run without it, so both
    // conditions are checked again before the job is queued.
    if (!m_blnStarted || m_blnStopping) return false;
    if (m_deqJobs.size() >= kMaxQueued) {
      Log("dump not copied (" + std::to_string(kMaxQueued) +
          " copies waiting already): " + strDumpPath);
      return false;
    }
  }
  // O_NONBLOCK: a FIFO without a writer must not hold the store's thread; its type refuses
  // it next. The open descriptor keeps the dump readable after the host deletes its name.
  auto pFd =
      std::make_unique<UniqueFd>(::open(strDumpPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (pFd->Get() < 0) {
    Log("dump not copied (cannot be opened: " + std::string(std::strerror(errno)) +
        "): " + strDumpPath);
    return false;
  }
  // A dump is a file the host wrote: no procfs view, nothing of the service's own.
  const DumpRefusal refusal = CheckDumpFile(pFd->Get(), strDumpPath, m_ownFiles);
  if (refusal != DumpRefusal::kNone) {
    Log("dump not copied (" + std::string(DumpRefusalText(refusal)) + "): " + strDumpPath);
    return false;
  }
  struct stat st {};
  ::fstat(pFd->Get(), &st);  // succeeded in the check
  // A negative limit refuses every dump; with a limit of 10485760, a 12582912-byte dump is refused
  // here.
  if (nMaxBytes < 0 || static_cast<int64_t>(st.st_size) > nMaxBytes) {
    Log("dump not copied (" + std::to_string(static_cast<int64_t>(st.st_size)) +
        " bytes, over \"MaxDumpSize\" " + std::to_string(nMaxBytes) + "): " + strDumpPath);
    return false;
  }
  {
    CMutexLock lock(m_mutex);
    if (m_blnStopping || m_deqJobs.size() >= kMaxQueued) return false;
    // One count per queued job of this key, so WaitFor waits until each of them has been packed or
    // dropped.
    ++m_mapOpenKeys[strKey];
    m_deqJobs.push_back(Job{std::move(pFd), strDumpPath, strKey, nMaxBytes});
  }
  m_cond.Signal();
  return true;
}

bool CDumpPacker::WaitFor(const std::string& strKey, const std::atomic<bool>* pCancel,
                          std::chrono::milliseconds timeout) {
  const auto tEnd = std::chrono::steady_clock::now() + timeout;
  CMutexLock lock(m_mutex);
  for (;;) {
    // True as soon as no job with this key is queued or running; a draining stop keeps waiting, a
    // hard stop returns false.
    if (m_mapOpenKeys.count(strKey) == 0) return true;
    if (pCancel && pCancel->load()) return false;
    if (m_blnStopping && !m_blnFinishQueued) return false;
    const auto tNow = std::chrono::steady_clock::now();
    if (tNow >= tEnd) return false;
    // The cancel flag has no signal of its own: it is looked at every 100 ms.
    m_condDone.WaitUntil(m_mutex, std::min(tEnd, tNow + std::chrono::milliseconds(100)));
  }
}

void CDumpPacker::Stop(bool blnFinishQueued) {
  CMutexLock lockJoin(m_mutexJoin);
  {
    CMutexLock lock(m_mutex);
    // The first Stop chooses drain or hard; a later hard Stop turns a drain into a hard one, a
    // later drain never softens a hard one.
    if (!m_blnStopping) m_blnFinishQueued = blnFinishQueued;
    if (!blnFinishQueued) m_blnFinishQueued = false;  // a later hard stop overrides a drain
    m_blnStopping = true;
    // m_blnCancel is the flag Pack hands to gzipFdBounded for a copy in progress.
    if (!m_blnFinishQueued) m_blnCancel = true;
  }
  m_cond.SignalAll();
  m_condDone.SignalAll();
  if (m_thread.joinable()) m_thread.join();
  CMutexLock lock(m_mutex);
  m_deqJobs.clear();  // never started: their descriptors close here
  m_mapOpenKeys.clear();
  // Waiters woken now find their key gone and return true.
  m_condDone.SignalAll();
}

uint64_t CDumpPacker::GetCopiedCount() const {
  CMutexLock lock(m_mutex);
  return m_nCopied;
}

void CDumpPacker::Run() {
  CMutexLock lock(m_mutex);
  for (;;) {
    while (!m_blnStopping && m_deqJobs.empty()) m_cond.Wait(m_mutex);
    // The queue is empty here only when stopping; a hard stop leaves the remaining jobs for Stop
    // to discard.
    if (m_deqJobs.empty() || (m_blnStopping && !m_blnFinishQueued)) return;
    Job job = std::move(m_deqJobs.front());
    m_deqJobs.pop_front();
    m_mutex.Unlock();
    Pack(job);
    // The dump's descriptor is closed before the key count drops, so a waiter released by it never
    // sees the dump still held open.
    job.pFd.reset();
    m_mutex.Lock();
    auto it = m_mapOpenKeys.find(job.strKey);
    if (it != m_mapOpenKeys.end() && --it->second <= 0) m_mapOpenKeys.erase(it);
    m_condDone.SignalAll();
  }
}

void CDumpPacker::Pack(const Job& job) {
  // -1 (no room function) skips both room checks; 0 refuses at once; a positive value bounds the
  // finished archive below.
  const int64_t nRoom = m_fnRoom ? m_fnRoom() : -1;
  if (nRoom == 0) {
    Log("dump not copied (the folder is at its \"MaxDiskUsage\"): " + job.strDumpPath);
    return;
  }
  const std::string strArchive = CDbFolderFiles::ReserveFreshFile(
      m_strFolder, CDbFolderFiles::DumpArchiveName(job.strDumpPath));
  if (strArchive.empty()) {
    Log("dump not copied (no archive name could be reserved): " + job.strDumpPath);
    return;
  }
  const int nPacked =
      gzipFdBounded(job.pFd->Get(), strArchive, static_cast<uint64_t>(job.nMaxBytes), &m_blnCancel);
  // Any nonzero result removes the reserved name; the message picks its reason from the result.
  if (nPacked != 0) {
    ::unlink(strArchive.c_str());  // the empty or partial reservation
    Log("dump not copied (" +
        std::string(nPacked == 4   ? "grew over \"MaxDumpSize\""
                    : nPacked == 5 ? "the service stops"
                                   : "read or write failed") +
        "): " + job.strDumpPath);
    return;
  }
  struct stat st {};
  // With 1000000 bytes left, a 1200000-byte archive is removed; if stat fails, st stays zeroed and
  // the line reports 0 bytes.
  if (nRoom > 0 && (::stat(strArchive.c_str(), &st) != 0 || st.st_size > nRoom)) {
    ::unlink(strArchive.c_str());
    Log("dump not copied (its archive of " + std::to_string(static_cast<int64_t>(st.st_size)) +
        " bytes would exceed \"MaxDiskUsage\", " + std::to_string(nRoom) +
        " bytes left): " + job.strDumpPath);
    return;
  }
  {
    // On disk before it is linked: the host may have deleted the only other copy.
    UniqueFd fd(OpenRegularFile(strArchive, O_RDONLY));  // no link, no FIFO
    if (fd.Get() < 0 || ::fsync(fd.Get()) != 0) {
      Log("the dump's archive could not be flushed to disk: " + strArchive);
    }
  }
  // Only a linked archive counts as copied; on failure the archive is removed so no unrecorded
  // file stays in the folder.
  if (!CDbFolderFiles::LinkDumpArchive(strArchive, job.strKey, false)) {
    ::unlink(strArchive.c_str());
    Log("dump not copied (its side record could not be written): " + job.strDumpPath);
    return;
  }
  Log("dump copied: " + job.strDumpPath + " -> " + strArchive);
  CMutexLock lock(m_mutex);
  ++m_nCopied;
}
