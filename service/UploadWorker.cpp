// The upload worker (see UploadWorker.h).
#include "service/UploadWorker.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"
#include "reporting/SqliteUploadMgr.h"
#include "store/DbFolderFiles.h"
#include "store/PendingUpload.h"

namespace {

// Uses lstat, so a symbolic link, even one pointing at a regular file, does not count. The caller
// relies on this after Open fails, to tell a file that has vanished (its record is forgotten) from
// one that still exists but cannot be opened (retried).
bool IsRegularFile(const std::string& strPath) {
  struct stat st {};
  return lstat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void CUploadWorker::Log(const std::string& strLine) {
  m_context.WriteLog(WideText::FromUtf8(strLine));
}

CUploadWorker::CUploadWorker(IServiceContext& context, Hooks hooks)
    : m_context(context), m_hooks(std::move(hooks)) {
  // The generator is seeded once here and afterwards feeds only the retry jitter drawn on the
  // worker.
  std::random_device device;
  m_random.seed(device());
}

CUploadWorker::~CUploadWorker() { Stop(); }

// m_mutexJoin is held across the launch so that Stop cannot test or join m_thread while it is
// being assigned. m_blnStarted is set under m_mutex before the thread exists, so a second Start,
// or one after BeginStop, returns false.
bool CUploadWorker::Start() {
  CMutexLock lockJoin(m_mutexJoin);
  {
    CMutexLock lock(m_mutex);
    if (m_blnStarted || m_blnStopping) return false;
    m_blnStarted = true;
  }
  m_thread = std::thread([this] { Run(); });
  return true;
}

// A path already queued never gets a second item; its due time only moves earlier. For example, a
// file due in 300 s for a retry becomes due now. A new item takes the next nSeq, so files due at
// the same instant keep the order in which they were queued.
void CUploadWorker::Enqueue(const std::string& strDbPath) {
  {
    CMutexLock lock(m_mutex);
    if (m_blnStopping) return;
    const Clock::time_point tNow = Clock::now();
    auto it = std::find_if(m_vecItems.begin(), m_vecItems.end(),
                           [&](const Item& item) { return item.strPath == strDbPath; });
    if (it != m_vecItems.end()) {
      it->tDue = std::min(it->tDue, tNow);
    } else {
      m_vecItems.push_back(Item{strDbPath, tNow, m_nNextSeq++});
    }
  }
  m_cond.SignalAll();
}

void CUploadWorker::Wake() {
  {
    CMutexLock lock(m_mutex);
    const Clock::time_point tNow = Clock::now();
    // min never delays an item that is already due; it only pulls later ones forward to now.
    for (Item& item : m_vecItems) item.tDue = std::min(item.tDue, tNow);
  }
  m_cond.SignalAll();
}

// The deadline only moves earlier. BeginStop(10 s) at t0 followed by Stop's default 3 s at t0+1 s
// gives t0+4 s. BeginStop(1 s) followed by Stop keeps t0+1 s. The test reads m_blnStopping before
// it is set, so the first call always sets the deadline.
void CUploadWorker::BeginStop(std::chrono::milliseconds grace) {
  {
    CMutexLock lock(m_mutex);
    const Clock::time_point tDeadline = Clock::now() + grace;
    if (!m_blnStopping || tDeadline < m_tStopDeadline) m_tStopDeadline = tDeadline;
    m_blnStopping = true;
  }
  m_cond.SignalAll();
}

void CUploadWorker::Stop() {
  BeginStop();
  CMutexLock lockJoin(m_mutexJoin);
  // The thread is not joinable when Start never ran or an earlier Stop already joined; this makes
  // a repeated Stop return at once.
  if (!m_thread.joinable()) return;
  {
    CMutexLock lock(m_mutex);
    while (m_blnPassRunning) {
      // WaitUntil returns false at the deadline, and the loop then gives up waiting. m_blnCancel
      // is set only afterwards, so a pass that ends within the grace finishes uncancelled.
      if (!m_condIdle.WaitUntil(m_mutex, m_tStopDeadline)) break;
    }
  }
  // Past the grace (or idle): whatever transfer still runs is abandoned; the pass ends at
  // libcurl's next progress check and leaves its file pending.
  m_blnCancel = true;
  m_thread.join();
}

size_t CUploadWorker::GetQueuedCount() const {
  CMutexLock lock(m_mutex);
  return m_vecItems.size();
}

uint64_t CUploadWorker::GetPassCount() const {
  CMutexLock lock(m_mutex);
  return m_nPasses;
}

void CUploadWorker::Run() {
  // This hook runs on the worker before m_mutex is taken, so it can take as long as it needs
  // without blocking Enqueue or Stop.
  if (m_hooks.fnBeforeFirstPass) m_hooks.fnBeforeFirstPass();
  CMutexLock lock(m_mutex);
  while (!m_blnStopping) {
    // fnUploadAllowed is called with m_mutex held. When nothing is queued or uploading is off, the
    // wait has no timeout and ends only at Enqueue, Wake or BeginStop.
    if (m_vecItems.empty() || (m_hooks.fnUploadAllowed && !m_hooks.fnUploadAllowed())) {
      // Wake comes after the flag changed and takes this lock first: nothing is missed.
      m_cond.Wait(m_mutex);
      continue;
    }
    // The earliest due time wins and ties go to the lower nSeq. Two files both due now with
    // sequences 4 and 7: 4 runs first.
    auto itNext = std::min_element(m_vecItems.begin(), m_vecItems.end(),
                                   [](const Item& a, const Item& b) {
                                     return a.tDue != b.tDue ? a.tDue < b.tDue : a.nSeq < b.nSeq;
                                   });
    if (itNext->tDue > Clock::now()) {
      // A copy: the wait gives up the lock, and an Enqueue may move the items meanwhile.
      const Clock::time_point tDue = itNext->tDue;
      // The wait ends at the due time or at any signal. The loop then starts over, because a stop,
      // a new file or a Wake may have changed which item is next.
      m_cond.WaitUntil(m_mutex, tDue);
      continue;
    }
    // The item is copied before erase, because erase invalidates itNext. m_blnPassRunning is set
    // before the unlock so that a Stop taking the lock sees the pass running.
    const Item item = *itNext;
    m_vecItems.erase(itNext);
    m_blnPassRunning = true;
    // The lock is released for the whole pass so that Enqueue, Wake and BeginStop never wait on a
    // transfer. A file taken for the pass is not in m_vecItems meanwhile.
    m_mutex.Unlock();
    int64_t nRetrySeconds = 0;
    const PassResult result = RunPass(item.strPath, nRetrySeconds);
    m_mutex.Lock();
    m_blnPassRunning = false;
    ++m_nPasses;
    const Clock::time_point tNow = Clock::now();
    if (result == PassResult::kRetry || result == PassResult::kRetryAll) {
      // The failed file goes to the back with a fresh nSeq, due nRetrySeconds from now, so among
      // files due at the same instant it comes after those already waiting.
      const Clock::time_point tRetry = tNow + std::chrono::seconds(nRetrySeconds);
      if (result == PassResult::kRetryAll) {
        // The server cannot be reached: no other file is tried before this one.
        for (Item& other : m_vecItems) other.tDue = std::max(other.tDue, tRetry);
      }
      m_vecItems.push_back(Item{item.strPath, tRetry, m_nNextSeq++});
    } else {
      // Any kDone (delivered, refused, gone or unreadable) makes every waiting file due now,
      // undoing back-off set by earlier failures.
      for (Item& other : m_vecItems) other.tDue = std::min(other.tDue, tNow);
    }
    m_condIdle.SignalAll();
  }
  // These run on the way out, so that a Stop blocked on m_condIdle wakes even when the loop ended
  // between passes.
  m_blnPassRunning = false;
  m_condIdle.SignalAll();
}

CUploadWorker::PassResult CUploadWorker::RunPass(const std::string& strPath,
                                                 int64_t& nRetrySeconds) {
  // Without a shared owner, the folder is the part before the last '/', or "." for a bare name.
  // For example, "/data/Logs/a.db" loads an owner of "/data/Logs".
  if (m_pFiles) return RunPassWith(*m_pFiles, strPath, nRetrySeconds);
  const size_t nSlash = strPath.rfind('/');
  CDbFolderFiles files(nSlash == std::string::npos ? "." : strPath.substr(0, nSlash),
                       [this](const std::string& strLine) { Log(strLine); });
  files.Load();
  return RunPassWith(files, strPath, nRetrySeconds);
}

CUploadWorker::PassResult CUploadWorker::RunPassWith(CDbFolderFiles& files,
                                                     const std::string& strPath,
                                                     int64_t& nRetrySeconds) {
  const size_t nSlash = strPath.rfind('/');
  const std::string strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
  // Claimed before anything is read: retention and the budget leave it until released.
  if (!files.ClaimForPass(strName)) {
    Log("CUploadWorker: " + strPath + " is gone or not pending; nothing to upload");
    return PassResult::kDone;
  }
  // The guard releases the claim on every return below, including those through scheduleRetry. It
  // is declared before upload, so upload is destroyed first and the file is closed before the
  // claim is released.
  struct Release {
    CDbFolderFiles& files;
    const std::string& strName;
    ~Release() { files.ReleaseForPass(strName); }
  } release{files, strName};

  PendingRecord record;
  // A file without a record gets a fresh one stamped with the current wall-clock time as its
  // rotation time. The attempt is counted and saved before any transfer, so a kill during the pass
  // still counts it.
  if (!files.GetRecord(strName, record)) {
    record = PendingRecord();
    record.nRotatedAt = static_cast<int64_t>(std::time(nullptr));
  }
  ++record.nAttempts;
  record.nNextRetryAt = 0;
  files.SaveRecord(strName, record);

  // Each retry multiplies the back-off by a factor drawn from 0.8 to 1.2. A record that cannot be
  // saved is only logged: the in-memory retry time still applies. blnAll is set only by the final
  // interrupted case when the server was unreachable.
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  auto scheduleRetry = [&](const std::string& strError, bool blnAll) {
    nRetrySeconds = PendingBackoffSeconds(record.nAttempts, jitter(m_random));
    record.strLastError = strError;
    record.nNextRetryAt = static_cast<int64_t>(std::time(nullptr)) + nRetrySeconds;
    if (!files.SaveRecord(strName, record)) {
      Log("CUploadWorker: cannot write the pending record of " + strPath);
    }
    if (blnAll) files.NoteAllAttempted();
    Log("CUploadWorker: " + strPath + " stays pending (" + strError + "), retry in " +
        std::to_string(nRetrySeconds) + " s" + (blnAll ? " with every waiting file" : ""));
    if (m_hooks.fnPassEnded) m_hooks.fnPassEnded(false, strError);
    return blnAll ? PassResult::kRetryAll : PassResult::kRetry;
  };

  CSqliteUploadMgr upload(m_context);
  if (!upload.Open(WideText::FromUtf8(strPath))) {
    if (!IsRegularFile(strPath)) {
      files.Forget(strName);
      Log("CUploadWorker: " + strPath + " is gone; nothing to upload");
      return PassResult::kDone;
    }
    return scheduleRetry("cannot open the file", false);
  }
  // The cancel flag is the one Stop sets. Resuming from nJudged skips the sends an earlier pass
  // already had judged.
  upload.SetCancelFlag(&m_blnCancel);
  upload.SetDumpCopyWait(m_hooks.fnWaitForDumpCopy);
  upload.SetResume(record.nJudged);
  upload.SetProgressHandler([&](int64_t nJudged) {
    record.nJudged = nJudged;
    record.strLastError.clear();
    // A kill from here on resumes after this send; a failed write only repeats sends.
    files.SaveRecord(strName, record);
  });
  // This time is taken before Upload runs, so the outcome notes below carry the time the transfer
  // began.
  const int64_t tNow = static_cast<int64_t>(std::time(nullptr));
  switch (upload.Upload()) {
    case CSqliteUploadMgr::PassOutcome::kDelivered:
      if (m_hooks.fnArchived) m_hooks.fnArchived();
      files.NoteArchived(strName, UploadOutcome::kDelivered, 0, tNow);
      if (m_hooks.fnPassEnded) m_hooks.fnPassEnded(true, upload.GetArchiveWarning());
      return PassResult::kDone;
    case CSqliteUploadMgr::PassOutcome::kRefused: {
      if (m_hooks.fnArchived) m_hooks.fnArchived();
      files.NoteArchived(strName, UploadOutcome::kRefused, upload.GetRefusalCode(), tNow);
      const std::string strError = "the collection server refused records of " + strName +
                                   " (code " + std::to_string(upload.GetRefusalCode()) + ")";
      Log("CUploadWorker: " + strError + "; archived");
      if (m_hooks.fnPassEnded) m_hooks.fnPassEnded(false, strError);
      return PassResult::kDone;
    }
    case CSqliteUploadMgr::PassOutcome::kUnreadable: {
      // When the folder owner cannot set the file aside as unreadable, the file stays pending and
      // is retried like any other failure.
      if (!files.NoteUnreadable(strName, tNow)) {
        return scheduleRetry("the file cannot be read", false);
      }
      const std::string strError =
          strName + " cannot be read as a database; kept as " + strName + ".unreadable";
      if (m_hooks.fnPassEnded) m_hooks.fnPassEnded(false, strError);
      return PassResult::kDone;
    }
    case CSqliteUploadMgr::PassOutcome::kArchiveFailed:
      return scheduleRetry(upload.GetInterruptReason().empty()
                               ? std::string("the archive could not be written")
                               : upload.GetInterruptReason(),
                           false);
    case CSqliteUploadMgr::PassOutcome::kNotOpen:
      return scheduleRetry("cannot open the file", false);
    case CSqliteUploadMgr::PassOutcome::kInterrupted:
      // Only the interrupted outcome reaches the final retry below, and it is the only one that
      // can return kRetryAll.
      break;
  }
  return scheduleRetry(upload.GetInterruptReason().empty() ? std::string("interrupted")
                                                           : upload.GetInterruptReason(),
                       upload.IsServerUnreachable());
}
