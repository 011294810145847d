#include "store/WalCheckpointer.h"

#include <sys/stat.h>

#include <memory>

#include "foundation/WideText.h"
#include "store/SqliteMgr.h"

CWalCheckpointer::CWalCheckpointer(ILogSink& log) : m_log(log) {}

CWalCheckpointer::~CWalCheckpointer() {
  Detach();
  {
    CMutexLock lock(m_mutex);
    m_blnStop = true;
  }
  m_cond.SignalAll();
  if (m_hThread.joinable()) m_hThread.join();
}

void CWalCheckpointer::Attach(sqlite3* pDb, const std::string& strFile, uint64_t nDev,
                              uint64_t nIno) {
  Detach();
  if (!pDb) return;
  {
    CMutexLock lock(m_mutex);
    m_blnAttached = true;
    m_blnDue = false;
    m_nRequestedAt = 0;
    m_strFile = strFile;
    m_nDev = nDev;
    m_nIno = nIno;
  }
  // Replaces the automatic checkpoint (itself a commit hook) for this connection.
  sqlite3_wal_hook(pDb, &CWalCheckpointer::OnWalCommit, this);
  if (!m_hThread.joinable()) m_hThread = std::thread([this] { Run(); });
}

void CWalCheckpointer::Detach() {
  // The hook stays on the connection (it may be closed already, so it is not touched) and
  // does nothing from now on: the connection is about to close, and its close folds the log.
  CMutexLock lock(m_mutex);
  m_blnAttached = false;
  m_blnDue = false;
  while (m_blnRunning) m_cond.Wait(m_mutex);
  // No checkpoint runs and none starts: the thread's connection is free to close here.
  m_pDb.reset();
}

uint64_t CWalCheckpointer::GetCheckpointCount() const {
  CMutexLock lock(m_mutex);
  return m_nCheckpoints;
}

int CWalCheckpointer::OnWalCommit(void* pArg, sqlite3*, const char*, int nPages) {
  static_cast<CWalCheckpointer*>(pArg)->RequestCheckpoint(nPages);
  return SQLITE_OK;
}

void CWalCheckpointer::RequestCheckpoint(int nPages) {
  {
    CMutexLock lock(m_mutex);
    // Fewer pages than at the last request: the writer started the log again from its
    // head after a checkpoint had folded all of it.
    if (nPages < m_nRequestedAt) m_nRequestedAt = 0;
    // Once per kCheckpointPages added: a checkpoint that could not fold everything (a
    // reader's snapshot holds part of the log) is not retried at every commit.
    if (!m_blnAttached || nPages < m_nRequestedAt + kCheckpointPages) return;
    m_nRequestedAt = nPages;
    m_blnDue = true;
  }
  m_cond.SignalAll();
}

void CWalCheckpointer::Run() {
  CMutexLock lock(m_mutex);
  for (;;) {
    while (!m_blnStop && !(m_blnAttached && m_blnDue)) m_cond.Wait(m_mutex);
    if (m_blnStop) return;
    m_blnDue = false;
    m_blnRunning = true;
    const std::string strFile = m_strFile;
    const uint64_t nDev = m_nDev;
    const uint64_t nIno = m_nIno;
    m_mutex.Unlock();
    const bool blnDone = CheckpointOnce(strFile, nDev, nIno);
    m_mutex.Lock();
    m_blnRunning = false;
    if (blnDone) ++m_nCheckpoints;
    m_cond.SignalAll();  // a Detach waiting for this checkpoint
  }
}

bool CWalCheckpointer::CheckpointOnce(const std::string& strFile, uint64_t nDev, uint64_t nIno) {
  if (!m_pDb) {
    // The name must still lead to the attached file: after an unlink or a replacement
    // under the name, the open would reach another file (or, with a stale "-wal", apply
    // that log to it). Without SQLITE_OPEN_CREATE a name that leads nowhere makes no file.
    // Once open, the connection stays with the file it opened until the Detach.
    struct stat st {};
    if (::stat(strFile.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != nDev ||
        static_cast<uint64_t>(st.st_ino) != nIno) {
      return false;
    }
    sqlite3* pRaw = nullptr;
    const int nOpen = sqlite3_open_v2(strFile.c_str(), &pRaw,
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    m_pDb.reset(pRaw);
    if (nOpen != SQLITE_OK) {
      LogFailure(strFile, nOpen);
      m_pDb.reset();
      return false;
    }
  }
  // PASSIVE: copies what no reader still needs and never waits for the writer, so the
  // loop's commits go on beside it. The pragma, unlike sqlite3_wal_checkpoint_v2 on a
  // fresh connection, reads the file's header first and so finds its log. Its row: busy
  // (1 when another checkpoint held the log), frames in the log, frames folded.
  sqlite3_stmt* pRawStmt = nullptr;
  int nResult =
      sqlite3_prepare_v2(m_pDb.get(), "PRAGMA wal_checkpoint(PASSIVE);", -1, &pRawStmt, nullptr);
  SqliteStmt pStmt(pRawStmt);
  if (nResult == SQLITE_OK) {
    const int nStep = sqlite3_step(pStmt.get());
    if (nStep != SQLITE_ROW) {
      nResult = sqlite3_errcode(m_pDb.get());
    } else if (sqlite3_column_int(pStmt.get(), 0) != 0) {
      nResult = SQLITE_BUSY;
    } else if (sqlite3_column_int(pStmt.get(), 1) < 0) {
      nResult = SQLITE_ERROR;  // not in WAL mode: nothing this object should meet
    }
  }
  // BUSY: another checkpoint (a rotation's, a reader's) holds the log; the log's next
  // kCheckpointPages ask again.
  if (nResult != SQLITE_OK && nResult != SQLITE_BUSY) LogFailure(strFile, nResult);
  return nResult == SQLITE_OK;
}

void CWalCheckpointer::LogFailure(const std::string& strFile, int nResult) {
  if (!m_log.IsLogEnabled()) return;
  const char* szWhy = m_pDb && sqlite3_errcode(m_pDb.get()) != SQLITE_OK
                          ? sqlite3_errmsg(m_pDb.get())
                          : sqlite3_errstr(nResult);
  m_log.WriteLog(WideText(L"CWalCheckpointer: checkpoint failed ") + WideText::FromUtf8(strFile) +
                 WideText(L" ") + WideText::FromUtf8(std::string(szWhy)));
}
