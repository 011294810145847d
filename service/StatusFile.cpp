// status.json: built with RapidJSON's writer, replaced by rename.
#include "service/StatusFile.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <ctime>

#include "foundation/AtomicFile.h"

// Keys follow the order listed in the header, then the four intake-journal members close the
// object. Strings are written with their byte length rather than read up to a terminator.
std::string CStatusFile::ToJson(const StatusSnapshot& s) {
  rapidjson::StringBuffer sb;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
  w.SetIndent(' ', 2);
  auto text = [&](const char* szKey, const std::string& strValue) {
    w.Key(szKey);
    w.String(strValue.c_str(), static_cast<rapidjson::SizeType>(strValue.size()));
  };
  auto number = [&](const char* szKey, int64_t nValue) {
    w.Key(szKey);
    w.Int64(nValue);
  };
  w.StartObject();
  number("pid", s.nPid);
  text("version", s.strVersion);
  number("startedAt", s.tStartedAt);
  text("state", s.strState);
  number("queueLength", s.nQueueLength);
  number("storedMessages", s.nStoredMessages);
  number("heldMessages", s.nHeldMessages);
  w.Key("pendingUploads");
  w.StartArray();
  for (const PendingUpload& p : s.vecPendingUploads) {
    w.StartObject();
    text("file", p.strFile);
    number("attempts", p.nAttempts);
    text("lastError", p.strLastError);
    number("nextRetryAt", p.tNextRetryAt);
    w.EndObject();
  }
  w.EndArray();
  number("lastUploadOk", s.tLastUploadOk);
  text("lastError", s.strLastError);
  w.Key("recentUploads");
  w.StartArray();
  for (const EndedUpload& u : s.vecRecentUploads) {
    w.StartObject();
    text("file", u.strFile);
    text("outcome", UploadOutcomeText(u.outcome));
    // Only a refused outcome carries "code"; every other outcome leaves the member out rather than
    // writing a zero.
    if (u.outcome == UploadOutcome::kRefused) number("code", u.nCode);
    number("at", u.tAt);
    w.EndObject();
  }
  w.EndArray();
  number("diskUsage", s.nDiskUsage);
  number("diskBudget", s.nDiskBudget);
  number("deletedByBudget", s.nDeletedByBudget);
  w.Key("unreadableFiles");
  w.StartArray();
  for (const std::string& strName : s.vecUnreadableFiles) {
    w.String(strName.c_str(), static_cast<rapidjson::SizeType>(strName.size()));
  }
  w.EndArray();
  number("writtenAt", s.tWrittenAt);
  number("refreshSeconds", kRefreshSeconds);
  number("journalBytes", s.nJournalBytes);
  number("journalTexts", s.nJournalTexts);
  number("journalFailures", s.nJournalFailures);
  w.Key("walRefused");
  w.Bool(s.blnWalRefused);
  w.EndObject();
  // A line feed is added so the file ends with one.
  return std::string(sb.GetString(), sb.GetSize()) + "\n";
}

CStatusFile::CStatusFile(std::string strFolder, std::chrono::milliseconds rewritePeriod,
                         std::function<void(const std::string&)> fnLog)
    : m_strFolder(std::move(strFolder)), m_rewritePeriod(rewritePeriod), m_fnLog(std::move(fnLog)) {}

// The thread is moved out under the lock but joined after it is released, because RewriteLoop
// takes m_mutexRewrite on every turn. Setting m_blnStopping under the lock also keeps a racing
// Write from starting a new thread.
CStatusFile::~CStatusFile() {
  std::thread thread;
  {
    CMutexLock lock(m_mutexRewrite);
    m_blnStopping = true;
    thread = std::move(m_thread);
  }
  m_condRewrite.SignalAll();
  if (thread.joinable()) thread.join();
}

// The snapshot is kept even when the write fails, so the thread can retry it. m_tLastTry moves on
// failure too, so a full disk costs one try per period rather than a spin. m_mutexRewrite is taken
// inside m_mutex, which is the documented lock order.
bool CStatusFile::WriteStamped(const StatusSnapshot& snapshot, std::string& strError) {
  m_lastSnapshot = snapshot;
  m_lastSnapshot.tWrittenAt = static_cast<int64_t>(std::time(nullptr));
  m_blnHasSnapshot = true;
  const bool blnOk = WriteFileAtomically(GetPath(), ToJson(m_lastSnapshot), strError);
  CMutexLock lock(m_mutexRewrite);
  m_tLastTry = CCondVar::Clock::now();
  return blnOk;
}

bool CStatusFile::Write(const StatusSnapshot& snapshot, std::string& strError) {
  CMutexLock lock(m_mutex);
  const bool blnOk = WriteStamped(snapshot, strError);
  // Only a "running" snapshot with a nonzero period starts the thread, and only once; later Writes
  // find it joinable.
  if (m_rewritePeriod.count() > 0 && snapshot.strState == "running") {
    CMutexLock lockRewrite(m_mutexRewrite);
    if (!m_blnStopping && !m_thread.joinable()) m_thread = std::thread([this] { RewriteLoop(); });
  }
  return blnOk;
}

uint64_t CStatusFile::GetRewriteCount() const {
  CMutexLock lock(m_mutexRewrite);
  return m_nRewrites;
}

void CStatusFile::RewriteLoop() {
  for (;;) {
    {
      CMutexLock lock(m_mutexRewrite);
      // The deadline is read afresh after every wake: a write in between moves it.
      for (;;) {
        if (m_blnStopping) return;
        // For example, with a 20 s period and the last try at t, the write is due at t+20 s. A
        // Write at t+15 s moves it to t+35 s.
        const CCondVar::Clock::time_point tDue = m_tLastTry + m_rewritePeriod;
        if (CCondVar::Clock::now() >= tDue) break;
        // Write does not signal, so a waiting thread wakes at the old deadline and recomputes it.
        // Only the destructor wakes it early.
        m_condRewrite.WaitUntil(m_mutexRewrite, tDue);
      }
    }
    std::string strError;
    bool blnTried = false, blnOk = true;
    {
      CMutexLock lock(m_mutex);
      // A stopped service's file says so for good: it is not rewritten.
      if (m_blnHasSnapshot && m_lastSnapshot.strState == "running") {
        // WriteStamped assigns its argument to m_lastSnapshot, so a copy is passed rather than the
        // member itself.
        const StatusSnapshot snapshot = m_lastSnapshot;
        blnOk = WriteStamped(snapshot, strError);
        blnTried = true;
      } else {
        // Nothing is written, but the deadline still moves a full period ahead, so the loop sleeps
        // instead of spinning.
        CMutexLock lockRewrite(m_mutexRewrite);
        m_tLastTry = CCondVar::Clock::now();
      }
    }
    if (blnTried) {
      CMutexLock lock(m_mutexRewrite);
      ++m_nRewrites;
    }
    // This runs outside both locks. Failures of the caller's own Write calls are not logged here.
    if (!blnOk && m_fnLog) m_fnLog("CStatusFile: the status could not be rewritten: " + strError);
  }
}

// For example, calls at 5000, 5900 and 6000 ms answer true, false and true. A gap of 900 ms is
// under 1000, and -1 marks "never answered".
bool CStatusFile::IsDue(int64_t nSteadyMillis) {
  CMutexLock lock(m_mutexDue);
  if (m_nLastDueMillis >= 0 && nSteadyMillis - m_nLastDueMillis < 1000) return false;
  m_nLastDueMillis = nSteadyMillis;
  return true;
}
