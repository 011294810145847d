// Upload pass over one rotated telemetry database (see SqliteUploadMgr.h).
#include "reporting/SqliteUploadMgr.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "foundation/ServiceContext.h"
#include "reporting/ServerMgr.h"
#include "store/DbFileMover.h"
#include "store/DbFolderFiles.h"
#include "store/SqliteSaveMgr.h"
#include "store/StatisticalObjMgr.h"

namespace {

// Run periods walked in debug mode, whatever the file holds: 1 to 9.
constexpr int64_t kDebugRunPeriodLimit = 10;

bool PathExists(const std::string& strPath) { return access(strPath.c_str(), F_OK) == 0; }

}  // namespace

CSqliteUploadMgr::CSqliteUploadMgr(IServiceContext& context)
    : CSqliteMgr(context, 0),
      m_pServerMgr(std::make_unique<CServerMgr>(context)),
      m_pStatObjMgr(std::make_unique<CStatisticalObjMgr>()) {}

CSqliteUploadMgr::~CSqliteUploadMgr() {
  Close();
  // m_pServerMgr and m_pStatObjMgr go after the pass that used them has ended.
}

bool CSqliteUploadMgr::Open(const WideText& strPath) {
  if (strPath.empty()) return false;
  // The rows a reader's snapshot kept in the file's log go into the file before it is
  // read, so what is sent is what the archive will hold. When a reader still holds it the
  // pass reads through the log all the same; the archive then waits for the fold.
  std::string strFoldReason;
  if (!CDbFileMover::FoldLogIntoFile(strPath.ToUtf8String(), strFoldReason)) {
    Log(WideText(L"CSqliteUploadMgr: the log of ") + strPath +
        WideText::FromUtf8(" could not be folded into it before the upload (" + strFoldReason +
                           ")"));
  }
  // Never created: a rotated file deleted meanwhile must not come back as an empty one.
  if (!OpenDb(strPath, kOpenExistingFlags)) return false;
  // On failure m_nRunPeriodId stays 0: nothing to walk. A file that is not a database (or
  // cannot be read) is unreadable; the pass says so instead of archiving it.
  m_blnUnreadable = !InitRunPeriodId() && IsUnreadableError(sqlite3_errcode(m_pDb.get()));
  m_strDbPath = strPath;
  m_pServerMgr->InitServerConfig(WideText());
  m_pServerMgr->SetStatObjMgr(m_pStatObjMgr.get());
  return true;
}

void CSqliteUploadMgr::Close() {
  {
    // A pass running on another thread owns the connection until it ends.
    CMutexLock lock(m_mutexBusy);
    while (m_bBusy.load()) m_condBusy.Wait(m_mutexBusy);
  }
  CloseConnection();
}

void CSqliteUploadMgr::SetCancelFlag(const std::atomic<bool>* pCancel) {
  m_pCancel = pCancel;
  m_pServerMgr->SetCancelFlag(pCancel);
}

void CSqliteUploadMgr::SetDumpCopyWait(DumpCopyWait fnWait) {
  m_pServerMgr->SetDumpCopyWait(std::move(fnWait));
}

CSqliteUploadMgr::PassOutcome CSqliteUploadMgr::Upload() {
  if (!IsOpen()) {
    FinishPass();
    return PassOutcome::kNotOpen;
  }
  m_bBusy = true;
  m_nSendIndex = 0;
  m_blnInterrupted = false;
  m_blnUnreachable = false;
  m_nRefusalCode = 0;
  m_strInterruptReason.clear();
  m_strArchiveWarning.clear();
  const bool blnDebug = Context().IsDebug();
  if (m_pServerMgr->GetRedactor().RedactsUsers()) NoteFileUsers();
  const auto walk = [&] {
    if (m_blnUnreadable) return;
    for (int64_t i : PeriodsToWalk(blnDebug)) {
      if (m_blnInterrupted || m_blnUnreadable) break;
      UploadRunPeriod(i);
      if (!m_blnInterrupted) UploadUsers(i);
      if (!m_blnInterrupted) UploadFaults(i);
      if (!m_blnInterrupted) UploadReports(i);
    }
  };
  walk();
  if (!m_blnInterrupted && !m_blnUnreadable && m_nSkipSends > m_nSendIndex) {
    // The record claims more judged sends than the file has: it is not this file's. The
    // pass starts over from the first send.
    Log(WideText::FromUtf8("CSqliteUploadMgr: the progress record's count of " +
                           std::to_string(m_nSkipSends) + " judged sends exceeds the " +
                           std::to_string(m_nSendIndex) +
                           " sends of the file; the pass starts from the first send"));
    m_nSkipSends = 0;
    m_nSendIndex = 0;
    walk();
  }
  CloseConnection();
  PassOutcome outcome = PassOutcome::kInterrupted;
  if (m_blnUnreadable) {
    Log(WideText(L"CSqliteUploadMgr: the file cannot be read: ") + m_strDbPath);
    outcome = PassOutcome::kUnreadable;
  } else if (m_blnInterrupted) {
    Log(WideText(L"CSqliteUploadMgr: upload interrupted, the file stays pending: ") +
        WideText::FromUtf8(m_strInterruptReason));
  } else if (!ArchiveDatabase()) {
    outcome = PassOutcome::kArchiveFailed;
  } else {
    outcome = m_nRefusalCode != 0 ? PassOutcome::kRefused : PassOutcome::kDelivered;
  }
  FinishPass();
  return outcome;
}

template <typename Fn>
bool CSqliteUploadMgr::RunSend(Fn fnSend) {
  if (m_blnInterrupted) return false;
  if (m_nSendIndex < m_nSkipSends) {
    ++m_nSendIndex;  // judged by an earlier pass
    return true;
  }
  if (m_pCancel && m_pCancel->load()) {
    m_blnInterrupted = true;
    m_strInterruptReason = "cancelled";
    return false;
  }
  fnSend();
  switch (m_pServerMgr->GetLastOutcome()) {
    case SendOutcome::kRefused:
      if (m_nRefusalCode == 0) m_nRefusalCode = m_pServerMgr->GetLastRefusalCode();
      [[fallthrough]];
    case SendOutcome::kAccepted:
    case SendOutcome::kNothingToSend:
      ++m_nSendIndex;
      if (m_fnProgress) m_fnProgress(m_nSendIndex);
      return true;
    case SendOutcome::kNotSent:
      m_strInterruptReason = "uploading switched off";
      break;
    case SendOutcome::kUnjudged:
      m_strInterruptReason = m_pServerMgr->GetLastFailure();
      m_blnUnreachable = m_pServerMgr->IsServerUnreachable();
      if (m_pCancel && m_pCancel->load()) {
        m_strInterruptReason = "cancelled";
        m_blnUnreachable = false;
      }
      break;
  }
  m_blnInterrupted = true;
  return false;
}

void CSqliteUploadMgr::SendInBatches(const std::vector<std::string>& vecRows,
                                     bool blnApplyCategories) {
  for (size_t nPos = 0; nPos < vecRows.size(); nPos += kBatchRows) {
    const size_t nEnd = std::min(vecRows.size(), nPos + kBatchRows);
    const bool blnGoOn = RunSend([&] {
      const std::vector<std::string> vecBatch(vecRows.begin() + static_cast<ptrdiff_t>(nPos),
                                              vecRows.begin() + static_cast<ptrdiff_t>(nEnd));
      m_pServerMgr->SendRecordBatch(vecBatch, blnApplyCategories);
    });
    if (!blnGoOn) return;
  }
}

void CSqliteUploadMgr::FinishPass() {
  {
    CMutexLock lock(m_mutexBusy);
    m_bBusy = false;
  }
  m_condBusy.SignalAll();
}

void CSqliteUploadMgr::CloseConnection() {
  if (m_pDb) CloseDb();
}

bool CSqliteUploadMgr::SelectColumn(const std::string& strSql, int nColumn,
                                    std::vector<std::string>& vecRows) {
  vecRows.clear();
  const bool blnDebug = Context().IsDebug();
  const bool blnRan = QueryTable(strSql, nColumn, [&](const std::string& strRaw) {
    std::string strValue =
        blnDebug ? strRaw : CSqliteSaveMgr::DecodeStoreValue(Context(), strRaw).ToUtf8String();
    if (!strValue.empty()) vecRows.push_back(std::move(strValue));
  });
  if (!blnRan && m_pDb && IsUnreadableError(sqlite3_errcode(m_pDb.get()))) m_blnUnreadable = true;
  return blnRan;
}

bool CSqliteUploadMgr::IsUnreadableError(int nSqliteCode) {
  switch (nSqliteCode & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

int64_t CSqliteUploadMgr::GetRowCount(const std::string& strTable, int64_t nRunPeriodId) {
  std::string strSql = "select count(*) from " + strTable;
  if (nRunPeriodId > 0) strSql += " where RunPeriodId = " + std::to_string(nRunPeriodId);
  int64_t nCount = 0;
  if (!ExecReadInt(strSql.c_str(), nCount)) {
    if (m_pDb && IsUnreadableError(sqlite3_errcode(m_pDb.get()))) m_blnUnreadable = true;
    return -1;
  }
  return nCount;
}

template <typename Fn>
void CSqliteUploadMgr::ForEachPage(const std::string& strSql, int64_t nCount, Fn fnPage) {
  std::vector<std::string> vecRows;
  if (nCount <= kPageRows) {
    if (SelectColumn(strSql, 3, vecRows)) fnPage(vecRows);
    return;
  }
  for (int64_t nOffset = 0; nOffset < nCount && !m_blnInterrupted; nOffset += kPageRows) {
    const std::string strPage =
        strSql + " LIMIT " + std::to_string(kPageRows) + " OFFSET " + std::to_string(nOffset);
    if (SelectColumn(strPage, 3, vecRows)) fnPage(vecRows);
  }
}

std::vector<int64_t> CSqliteUploadMgr::PeriodsToWalk(bool blnDebug) {
  // The first period past the run starts (the file's largest RunPeriodId plus 1).
  const int64_t nLimit = blnDebug ? kDebugRunPeriodLimit : std::max<int64_t>(m_nRunPeriodId, 1);
  std::vector<int64_t> vecPeriods;
  for (int64_t i = 1; i < nLimit; ++i) vecPeriods.push_back(i);
  // Only periods that hold rows are added past it: a stray huge id costs one period, not
  // a walk through every number below it.
  const std::string strSql =
      "SELECT DISTINCT RunPeriodId FROM (SELECT RunPeriodId FROM Users UNION ALL SELECT "
      "RunPeriodId FROM Fault UNION ALL SELECT RunPeriodId FROM Reports UNION ALL SELECT "
      "RunPeriodId FROM Operations UNION ALL SELECT RunPeriodId FROM RunPeriod) WHERE "
      "RunPeriodId >= " +
      std::to_string(nLimit) + " ORDER BY RunPeriodId;";
  QueryTable(strSql, 0, [&](const std::string& strValue) {
    char* pEnd = nullptr;
    const long long nValue = std::strtoll(strValue.c_str(), &pEnd, 10);
    if (pEnd && *pEnd == '\0' && !strValue.empty()) vecPeriods.push_back(nValue);
  });
  return vecPeriods;
}

void CSqliteUploadMgr::NoteFileUsers() {
  const int64_t nCount = GetRowCount("Users", 0);
  if (nCount <= 0) return;
  ForEachPage("select * from Users", nCount, [this](const std::vector<std::string>& vecRows) {
    m_pServerMgr->NoteUserValues(vecRows);
  });
}

void CSqliteUploadMgr::UploadRunPeriod(int64_t nRunPeriodId) {
  std::vector<std::string> vecRows;
  const std::string strSql = "select * from RunPeriod where StartEndFlg =1 and RunPeriodId = " +
                             std::to_string(nRunPeriodId);
  if (!SelectColumn(strSql, 3, vecRows) || vecRows.empty()) {
    Log(L"RunPeriod查询失败!!!!!!");
    return;  // the product information keeps what it had
  }
  m_pStatObjMgr->SetProductInfo(WideText::FromUtf8(vecRows.front()));
}

void CSqliteUploadMgr::UploadUsers(int64_t nRunPeriodId) {
  const int64_t nCount = GetRowCount("Users", nRunPeriodId);
  if (nCount <= 0) return;
  ForEachPage("select * from Users where RunPeriodId = " + std::to_string(nRunPeriodId), nCount,
              [this](const std::vector<std::string>& vecRows) { SendInBatches(vecRows, false); });
}

void CSqliteUploadMgr::UploadFaults(int64_t nRunPeriodId) {
  const int64_t nCount = GetRowCount("Fault", nRunPeriodId);
  if (nCount <= 0) return;
  ForEachPage("select * from Fault where RunPeriodId = " + std::to_string(nRunPeriodId), nCount,
              [this](const std::vector<std::string>& vecRows) {
                for (const std::string& strRow : vecRows) {
                  if (!RunSend([&] { m_pServerMgr->SendCrashRecord(strRow); })) return;
                }
              });
}

void CSqliteUploadMgr::UploadReports(int64_t nRunPeriodId) {
  std::vector<std::string> vecRows;
  const std::string strSql =
      "select * from Reports where RunPeriodId = " + std::to_string(nRunPeriodId);
  if (!SelectColumn(strSql, 4, vecRows) || vecRows.empty()) {
    Log(L"Reports查询失败!!!!!!");
    return;
  }
  SendInBatches(vecRows, true);
}

WideText CSqliteUploadMgr::MakeArchivePath(const WideText& strDbPath) {
  const std::wstring& strPath = strDbPath.str();
  const size_t nSlash = strPath.rfind(L'/');
  const size_t nNameStart = nSlash == std::wstring::npos ? 0 : nSlash + 1;
  const size_t nDot = strPath.rfind(L'.');
  // Only a dot inside the file name starts its extension (not one in a folder name, and
  // not a leading dot of a hidden file).
  const size_t nStemEnd = (nDot != std::wstring::npos && nDot > nNameStart) ? nDot : strPath.size();
  const std::wstring strStem = strPath.substr(0, nStemEnd);
  const WideText strFirst(strStem + L".zip");
  if (!PathExists(strFirst.ToUtf8String())) return strFirst;
  for (int n = 1;; ++n) {
    const WideText strNext(strStem + L"_" + std::to_wstring(n) + L".zip");
    if (!PathExists(strNext.ToUtf8String())) return strNext;
  }
}

bool CSqliteUploadMgr::ArchiveDatabase() {
  std::string strError;
  const bool blnArchived = CDbFolderFiles::ArchiveFile(
      m_strDbPath.ToUtf8String(),
      [this](const std::string& strSource, const std::string& strDest) {
        return m_pServerMgr->CompressFileToZip(WideText::FromUtf8(strSource),
                                               WideText::FromUtf8(strDest));
      },
      strError);
  if (!blnArchived) {
    Log(WideText::FromUtf8("CSqliteUploadMgr: " + strError));
    m_strInterruptReason = strError;
    return false;
  }
  if (!strError.empty()) {
    m_strArchiveWarning = strError;
    Log(WideText::FromUtf8("CSqliteUploadMgr: " + strError));
  }
  return true;
}
