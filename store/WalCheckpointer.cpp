#include "store/WalCheckpointer.h"

#include <sys/stat.h>

#include "foundation/WideText.h"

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
    m_nFoldedInlineAt = 0;
    m_nThreadFolded = 0;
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

int CWalCheckpointer::OnWalCommit(void* pArg, sqlite3* pDb, const char*, int nPages) {
  auto* pSelf = static_cast<CWalCheckpointer*>(pArg);
  std::string strFile;
  if (!pSelf->NoteCommit(nPages, strFile)) return SQLITE_OK;
  // The writer starts the log again from its head only when, as its transaction begins,
  // every frame is folded. Commits that keep landing while the checkpoint thread folds
  // never give it that moment, and the log would grow until the file is rotated. Right
  // after the thread's passes (and past the cap, if the thread falls behind) the writer
  // folds what the thread left. PASSIVE never waits: BUSY while the thread holds the log,
  // tried again later.
  const int nResult =
      sqlite3_wal_checkpoint_v2(pDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (nResult != SQLITE_OK && nResult != SQLITE_BUSY) pSelf->LogFailure(strFile, nResult, pDb);
  return SQLITE_OK;
}

bool CWalCheckpointer::NoteCommit(int nPages, std::string& strFile) {
  bool blnSignal = false;
  bool blnFold = false;
  {
    CMutexLock lock(m_mutex);
    // Fewer frames than counted before: the log started again from its head, and what was
    // asked for or folded before says nothing about the new one.
    if (nPages < m_nRequestedAt) m_nRequestedAt = 0;
    if (nPages < m_nFoldedInlineAt) m_nFoldedInlineAt = 0;
    if (nPages < m_nThreadFolded) m_nThreadFolded = 0;
    if (!m_blnAttached) return false;
    if (nPages >= m_nRequestedAt + kCheckpointPages) {
      // Once per kCheckpointPages added: a checkpoint that could not fold everything (a
      // reader's snapshot holds part of the log) is not retried at every commit.
      m_nRequestedAt = nPages;
      m_blnDue = true;
      blnSignal = true;
    } else if (!m_blnRunning && !m_blnDue && m_nThreadFolded > 0 &&
               nPages - m_nThreadFolded <= kInlineFoldPages) {
      // The thread has just folded all but a few frames (and is not about to fold again):
      // the writer folds those few, a short copy and two flushes, and the log starts again
      // near kCheckpointPages.
      m_nThreadFolded = 0;
      blnFold = true;
    } else if (nPages >= kMaxLogPages &&
               (m_nFoldedInlineAt == 0 || nPages >= m_nFoldedInlineAt + kCheckpointPages / 4)) {
      // The cap, for a thread that does not keep up; not at every commit when a reader's
      // snapshot keeps the log from being folded.
      blnFold = true;
    }
    if (blnFold) {
      m_nFoldedInlineAt = nPages;
      strFile = m_strFile;
    }
  }
  if (blnSignal) m_cond.SignalAll();
  return blnFold;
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
    int nFolded = 0;
    const bool blnDone = CheckpointOnce(strFile, nDev, nIno, nFolded);
    m_mutex.Lock();
    m_blnRunning = false;
    m_nThreadFolded = blnDone ? nFolded : 0;
    if (blnDone) ++m_nCheckpoints;
    m_cond.SignalAll();  // a Detach waiting for this checkpoint
  }
}

bool CWalCheckpointer::CheckpointOnce(const std::string& strFile, uint64_t nDev, uint64_t nIno,
                                      int& nFolded) {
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
      LogFailure(strFile, nOpen, m_pDb.get());
      m_pDb.reset();
      return false;
    }
  }
  // PASSIVE: copies what no reader still needs and never waits for the writer, so the
  // loop's commits go on beside it. The frames committed during a pass are folded by the
  // next, each shorter than the one before; once a pass leaves nothing, the writer's next
  // transaction starts the log again from its head. A few passes at most: under a steady
  // stream the writer folds the last few frames itself (see OnWalCommit).
  int nResult = SQLITE_OK;
  for (int nPass = 0; nPass < kCatchUpPasses; ++nPass) {
    int nLog = 0;
    nResult = FoldOnce(nLog, nFolded);
    if (nResult != SQLITE_OK || nFolded >= nLog) break;
  }
  // BUSY: another checkpoint (a rotation's, a reader's) holds the log; the log's next
  // kCheckpointPages ask again.
  if (nResult != SQLITE_OK && nResult != SQLITE_BUSY) LogFailure(strFile, nResult, m_pDb.get());
  return nResult == SQLITE_OK;
}

int CWalCheckpointer::FoldOnce(int& nLog, int& nFolded) {
  // The pragma, unlike sqlite3_wal_checkpoint_v2 on a fresh connection, reads the file's
  // header first and so finds its log. Its row: busy (1 when another checkpoint held the
  // log), frames in the log, frames folded.
  sqlite3_stmt* pRawStmt = nullptr;
  int nResult =
      sqlite3_prepare_v2(m_pDb.get(), "PRAGMA wal_checkpoint(PASSIVE);", -1, &pRawStmt, nullptr);
  SqliteStmt pStmt(pRawStmt);
  if (nResult != SQLITE_OK) return nResult;
  if (sqlite3_step(pStmt.get()) != SQLITE_ROW) return sqlite3_errcode(m_pDb.get());
  if (sqlite3_column_int(pStmt.get(), 0) != 0) return SQLITE_BUSY;
  nLog = sqlite3_column_int(pStmt.get(), 1);
  nFolded = sqlite3_column_int(pStmt.get(), 2);
  return nLog < 0 ? SQLITE_ERROR : SQLITE_OK;  // not in WAL mode: nothing met here
}

void CWalCheckpointer::LogFailure(const std::string& strFile, int nResult, sqlite3* pDb) {
  if (!m_log.IsLogEnabled()) return;
  const char* szWhy =
      pDb && sqlite3_errcode(pDb) != SQLITE_OK ? sqlite3_errmsg(pDb) : sqlite3_errstr(nResult);
  m_log.WriteLog(WideText(L"CWalCheckpointer: checkpoint failed ") + WideText::FromUtf8(strFile) +
                 WideText(L" ") + WideText::FromUtf8(std::string(szWhy)));
}
