// The live telemetry database: schema, version check, the per-type writers with bound
// values, grouped commits, and the type switch of SaveMessage.
#include "store/SqliteSaveMgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "cipher/StoreValueCodec.h"
#include "cipher/TextCipher.h"
#include "document/ElementText.h"
#include "foundation/FileHandles.h"
#include "foundation/FileSystem.h"
#include "foundation/ServiceContext.h"
#include "message/MsgDecoder.h"
#include "store/DbFolderFiles.h"

namespace {

const wchar_t kExecLine[] = L"\nCDb::execSQL(string sqlStr) 执行sql语句\n";
const wchar_t kExecFailedLine[] = L"\nCDb::execSQL(string sqlStr) 执行sql语句失败\n";

// Insert statements as the log shows them; each "?" is bound, never pasted.
const char kInsertRunStart[] =
    "INSERT INTO RunPeriod (RunPeriodId,ProcessId, MsgValue)  VALUES( ?,?,?);";
const char kInsertRunEnd[] =
    "INSERT INTO RunPeriod (RunPeriodId,ProcessId, MsgValue, StartEndFlg)  VALUES( ?,?,?,0);";
const char kInsertUser[] = "INSERT INTO Users (RunPeriodId,ProcessId, MsgValue)  VALUES( ?,?,?);";
const char kInsertOperation[] =
    "INSERT INTO Operations (RunPeriodId,ProcessId,CommandFlg, MsgValue)  VALUES( ?,?,?,?);";
const char kInsertFault[] = "INSERT INTO Fault (RunPeriodId,ProcessId, MsgValue)  VALUES( ?,?,?);";

const char kCreateVersion[] =
    "CREATE TABLE IF NOT EXISTS Version(\t\tid                      INTEGER       PRIMARY KEY "
    "AUTOINCREMENT,    idVersion               INT NOT NULL\t\t);";
const char* const kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS Users(\t\tid                      INTEGER       PRIMARY KEY "
    "AUTOINCREMENT,    RunPeriodId            INT NOT NULL ,    ProcessId              INT NOT "
    "NULL ,    MsgValue               TEXT DEFAULT '',    DataTime               TEXT DEFAULT "
    "(strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime'))\t\t);",
    "CREATE TABLE IF NOT EXISTS RunPeriod(\t\tid                     INTEGER       PRIMARY KEY "
    "AUTOINCREMENT,    RunPeriodId            INT NOT NULL,    ProcessId              INT NOT "
    "NULL,    MsgValue               TEXT DEFAULT '',    StartEndFlg            INT DEFAULT 1,  "
    "  DataTime               TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%S', 'now', "
    "'localtime'))\t\t);",
    "CREATE TABLE IF NOT EXISTS Operations(\t\tid                      INTEGER       PRIMARY KEY "
    "AUTOINCREMENT,    RunPeriodId             INT NOT NULL,    ProcessId               INT NOT "
    "NULL,    CommandFlg              INT NOT NULL,    MsgValue                TEXT DEFAULT '',  "
    "  DataTime                TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%S', 'now', "
    "'localtime'))\t\t);",
    "CREATE TABLE IF NOT EXISTS Fault(    id                      INTEGER       PRIMARY KEY "
    "AUTOINCREMENT,    RunPeriodId             INT NOT NULL,    ProcessId               INT NOT "
    "NULL ,    MsgValue                TEXT DEFAULT '',    DataTime                TEXT DEFAULT "
    "(strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime'))\t\t);",
    "CREATE TABLE IF NOT EXISTS Reports(    id                      INTEGER       PRIMARY KEY "
    "AUTOINCREMENT,    RunPeriodId             INT NOT NULL,    ProcessId               INT NOT "
    "NULL,    CommandName             CHAR (25)  NOT NULL,    MsgValue                TEXT "
    "DEFAULT '',    DataTime                TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%S', 'now', "
    "'localtime'))\t\t);",
};

// The configured store key, or the default one when none is configured.
std::wstring StoreKey(const IServiceContext& context) {
  WideText strKey = context.GetStoreKey();
  if (!strKey.empty()) return strKey.str();
  return kDefaultStoreKeyWide;
}

// A statement text as sqlite3_expanded_sql renders it, for the log of a statement that
// never reached SQLite (no file open): each "?" replaced by the next value, integers in
// decimal, texts in single quotes with inner quotes doubled.
struct LogValue {
  bool blnText;
  int64_t nValue;
  const std::string* pText;
};
std::string ExpandForLog(const std::string& strSql, const std::vector<LogValue>& vecValues) {
  std::string strOut;
  size_t nNext = 0;
  for (char ch : strSql) {
    if (ch != '?' || nNext >= vecValues.size()) {
      strOut += ch;
      continue;
    }
    const LogValue& v = vecValues[nNext++];
    if (!v.blnText) {
      strOut += std::to_string(v.nValue);
      continue;
    }
    strOut += '\'';
    for (char c : *v.pText) {
      strOut += c;
      if (c == '\'') strOut += '\'';
    }
    strOut += '\'';
  }
  return strOut;
}

}  // namespace

struct CSqliteSaveMgr::LiveFileHandle {
  explicit LiveFileHandle(int fd) : fd(fd) {}
  int Get() const { return fd.Get(); }
  UniqueFd fd;
};

CSqliteSaveMgr::CSqliteSaveMgr(IServiceContext& context, int64_t nRunPeriodId)
    : CSqliteMgr(context, nRunPeriodId),
      m_nStartTime(static_cast<int64_t>(std::time(nullptr))) {}

CSqliteSaveMgr::~CSqliteSaveMgr() { CSqliteSaveMgr::Close(); }

WideText CSqliteSaveMgr::GetDbFolder() const {
  WideText strFolder = Context().GetDbFolder();
  if (!strFolder.empty()) return strFolder;
  return m_strFolder;
}

bool CSqliteSaveMgr::Open(const WideText& strFolder) {
  return OpenFolder(strFolder) == OpenResult::kOpened;
}

CSqliteSaveMgr::OpenResult CSqliteSaveMgr::OpenFolder(const WideText& strFolder) {
  m_strFolder = strFolder;
  return OpenLiveFile(false);
}

bool CSqliteSaveMgr::ClearNonRegularEntries(const std::string& strFile) {
  for (const char* szTail : {"-wal", "-shm"}) {
    struct stat st {};
    const std::string strCompanion = strFile + szTail;
    if (::lstat(strCompanion.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      // SQLite would follow it, block on it or fail on it for ever.
      Log(WideText(L"CSqliteSaveMgr::Open: not a regular file, removed ") +
          WideText::FromUtf8(strCompanion));
      if (::unlink(strCompanion.c_str()) != 0) ::rmdir(strCompanion.c_str());
    }
  }
  struct stat st {};
  if (::lstat(strFile.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
  // A FIFO, a folder or a link under the live file's name: never written through; it is
  // moved aside like a file of another version and a fresh file takes the texts.
  const std::string strAside = strFile + std::to_string(static_cast<long long>(std::time(nullptr)));
  Log(WideText(L"CSqliteSaveMgr::Open: not a regular file, moved aside ") +
      WideText::FromUtf8(strFile));
  if (StatFinds(strAside) || std::rename(strFile.c_str(), strAside.c_str()) != 0) {
    Log(WideText(L"CSqliteSaveMgr::Open: cannot move aside ") + WideText::FromUtf8(strFile));
  }
  return true;
}

CSqliteSaveMgr::OpenResult CSqliteSaveMgr::OpenLiveFile(bool blnFreshAfterMoveAside) {
  WideText strPath = m_strFolder + WideText(L"/") + WideText::FromUtf8(CDbFolderFiles::kLiveDbName);
  std::string strFile = strPath.ToUtf8String();
  ClearNonRegularEntries(strFile);
  if (!StatFinds(strFile)) {
    // A stale "-wal" (its file was rotated away or lost) would be applied to the fresh
    // file as if it belonged to it.
    ::unlink((strFile + "-wal").c_str());
    ::unlink((strFile + "-shm").c_str());
  }
  if (!OpenDb(strPath)) {
    // No folder, no permission, no space for the file: keep trying, move nothing.
    m_blnOpenFailed = true;
    PublishHoldState();
    return OpenResult::kIoError;
  }
  // WAL with synchronous=NORMAL: a killed process loses no committed row and leaves a
  // sound file; commits no longer wait for several flushes each.
  std::string strMode;
  {
    sqlite3_stmt* pModeRaw = nullptr;
    if (sqlite3_prepare_v2(m_pDb.get(), "PRAGMA journal_mode=WAL;", -1, &pModeRaw, nullptr) ==
        SQLITE_OK) {
      SqliteStmt pMode(pModeRaw);
      if (sqlite3_step(pMode.get()) == SQLITE_ROW) {
        const unsigned char* pText = sqlite3_column_text(pMode.get(), 0);
        if (pText) strMode = reinterpret_cast<const char*>(pText);
      }
    } else {
      sqlite3_finalize(pModeRaw);
    }
  }
  if (strMode != "wal") {
    // Rollback mode still stores every row (each commit then waits for more flushes).
    if (!m_blnWalRefused.exchange(true)) {
      Log(WideText(L"CSqliteSaveMgr::Open: WAL refused, journal mode ") +
          WideText::FromUtf8(strMode.empty() ? std::string("unknown") : strMode) +
          WideText(L" ") + strPath);
    }
  } else {
    m_blnWalRefused = false;
  }
  // Failing only on a broken connection, which the version check below meets and reports.
  (void)sqlite3_exec(m_pDb.get(), "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  OpenResult result = CheckVersion();
  if (result == OpenResult::kOpened) {
    // A table that could not be created (full disk) would refuse every insert: the file
    // is not ready, so it is treated like a failed open and retried.
    int nCreateCode = SQLITE_OK;
    if (!CreateTables(&nCreateCode) && IsIoFailure(nCreateCode)) result = OpenResult::kIoError;
    int64_t nValue = m_nRunPeriodId;
    if (result == OpenResult::kOpened &&
        (!ExecReadInt("SELECT MAX(RunPeriodId)  FROM RunPeriod;", nValue) ||
         !ExecReadInt("SELECT MAX(id)  FROM Operations;", nValue))) {
      // A missing table (SQLITE_ERROR) is what a refused CREATE leaves behind. A value
      // that does not read as a number is not a reason to stop: as before, ignored.
      const int nCode = sqlite3_errcode(m_pDb.get());
      if (IsIoFailure(nCode) || nCode == SQLITE_ERROR) result = OpenResult::kIoError;
    }
  }
  if (result == OpenResult::kOpened) {
    // The file as opened: a later check tells it from a file made under its name after
    // it was unlinked.
    struct stat st {};
    m_pLiveFd = std::make_unique<LiveFileHandle>(
        ::open(strFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    m_blnHasLiveId = m_pLiveFd->Get() >= 0 && ::fstat(m_pLiveFd->Get(), &st) == 0;
    m_nLiveDev = static_cast<uint64_t>(st.st_dev);
    m_nLiveIno = static_cast<uint64_t>(st.st_ino);
    InitRunPeriodId();
    // The journal's mark: a file written before knows how far it got (start-up); a fresh
    // one (a rotation, a file moved aside, a folder made again) carries the mark on, so a
    // kill right after it replays nothing twice.
    const uint64_t nFileMark = ReadOpenMark();
    if (nFileMark > m_nDoneSeq && m_nOpenSerial == 0) m_nDoneSeq = nFileMark;
    if (nFileMark != GetCommittedMark()) WriteMark();
    m_nMarkShown.store(GetCommittedMark(), std::memory_order_release);
    ++m_nOpenSerial;
    m_blnOpenFailed = false;
    PublishHoldState();
    return OpenResult::kOpened;
  }
  if (result == OpenResult::kIoError) {
    // The counts of the stretch stay for the Reports of the file that opens next.
    FinalizeStatements();
    CloseDb();
    Log(WideText(L"CSqliteSaveMgr::Open: cannot write, kept and retried ") + strPath);
    m_blnOpenFailed = true;
    PublishHoldState();
    return OpenResult::kIoError;
  }
  Close();
  m_blnOpenFailed = false;
  PublishHoldState();
  if (blnFreshAfterMoveAside) {
    // The fresh file failed its check too: stop here rather than move files forever.
    Log(WideText(L"CSqliteSaveMgr::Open: version check failed again ") + strPath);
    return OpenResult::kWrongVersion;
  }
  std::string strAside = strFile + std::to_string(static_cast<long long>(std::time(nullptr)));
  if (StatFinds(strAside) || std::rename(strFile.c_str(), strAside.c_str()) != 0) {
    // The same file would meet the same check again: give up instead of looping.
    Log(WideText(L"CSqliteSaveMgr::Open: cannot move aside ") + strPath);
    return OpenResult::kWrongVersion;
  }
  // Committed pages of the moved file must travel with it, not land in the fresh one.
  std::rename((strFile + "-wal").c_str(), (strAside + "-wal").c_str());
  ::unlink((strFile + "-shm").c_str());
  // A fresh file; reported as a wrong version whatever this open gives, so nothing is
  // replayed into it, but an I/O failure of the fresh file is still retried.
  if (OpenLiveFile(true) == OpenResult::kIoError) return OpenResult::kIoError;
  return OpenResult::kWrongVersion;
}

bool CSqliteSaveMgr::IsIoFailure(int nSqliteCode) {
  switch (nSqliteCode & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_PERM:
    case SQLITE_NOLFS:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

void CSqliteSaveMgr::FinalizeStatements() { m_mapStmts.clear(); }

void CSqliteSaveMgr::Close() {
  CommitPending();
  WriteReports();
  FinalizeStatements();  // an unfinalized statement would keep the file (and its -wal) open
  m_blnInBatch = false;
  m_vecBatch.clear();
  if (m_pDb) {
    // Folds the log into the file now: the close alone checkpoints only when no other
    // connection has the file open. A reader's snapshot may still hold it back (bounded
    // wait); MoveDbFile then carries the "-wal" along.
    sqlite3_busy_timeout(m_pDb.get(), CDbFileMover::kCheckpointBusyMs);
    const int nFold = sqlite3_wal_checkpoint_v2(m_pDb.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                                nullptr, nullptr);
    if (nFold != SQLITE_OK && nFold != SQLITE_BUSY) {
      // BUSY: a reader holds the log; it travels with the file (MoveDbFile).
      LogUtf8(L"CSqliteSaveMgr::Close: checkpoint failed: ", sqlite3_errmsg(m_pDb.get()));
    }
  }
  CloseDb();
  m_pLiveFd.reset();
  m_mapCommandCount.clear();
}

CSqliteSaveMgr::OpenResult CSqliteSaveMgr::CheckVersion() {
  if (!m_pDb) return OpenResult::kIoError;
  sqlite3_exec(m_pDb.get(), "begin;", nullptr, nullptr, nullptr);
  const int nCreate = sqlite3_exec(m_pDb.get(), kCreateVersion, nullptr, nullptr, nullptr);
  int nCreateCode = sqlite3_extended_errcode(m_pDb.get());  // before "commit;" resets it
  // In WAL mode the new table's pages are written by the commit: a full disk fails there.
  if (sqlite3_exec(m_pDb.get(), "commit;", nullptr, nullptr, nullptr) != SQLITE_OK &&
      nCreate == SQLITE_OK) {
    nCreateCode = sqlite3_extended_errcode(m_pDb.get());
  }
  // A full disk or a read-only file system refuses the table before anything is read: not
  // a question of the version.
  if (IsIoFailure(nCreateCode)) {
    if (!sqlite3_get_autocommit(m_pDb.get()))
      sqlite3_exec(m_pDb.get(), "rollback;", nullptr, nullptr, nullptr);
    return OpenResult::kIoError;
  }
  sqlite3_stmt* pRaw = nullptr;
  if (sqlite3_prepare_v2(m_pDb.get(), "select idVersion from Version where id = 1", -1, &pRaw,
                         nullptr) != SQLITE_OK ||
      !pRaw) {
    const int nCode = sqlite3_extended_errcode(m_pDb.get());
    sqlite3_finalize(pRaw);
    Log(L"QueryTable 数据库输入的语句校验错误!!!!!!");
    return IsIoFailure(nCode) ? OpenResult::kIoError : OpenResult::kWrongVersion;
  }
  OpenResult result = OpenResult::kWrongVersion;
  int nStep = sqlite3_step(pRaw);
  if (nStep == SQLITE_ROW) {
    result = sqlite3_column_int(pRaw, 0) == kSchemaVersion ? OpenResult::kOpened
                                                           : OpenResult::kWrongVersion;
  } else if (nStep == SQLITE_DONE) {
    const bool blnWritten =
        execSQL("INSERT INTO Version (idVersion)  VALUES(" + std::to_string(kSchemaVersion) + ");");
    result = !blnWritten && IsIoFailure(sqlite3_extended_errcode(m_pDb.get()))
                 ? OpenResult::kIoError
                 : OpenResult::kOpened;
  } else if (IsIoFailure(nStep)) {
    result = OpenResult::kIoError;
  }
  if (sqlite3_finalize(pRaw) != SQLITE_OK && result != OpenResult::kIoError) {
    Log(L"数据库清理语句句柄失败!!!!!!");
    return IsIoFailure(sqlite3_extended_errcode(m_pDb.get())) ? OpenResult::kIoError
                                                              : OpenResult::kWrongVersion;
  }
  return result;
}

bool CSqliteSaveMgr::CreateTables(int* pnCode) {
  if (!m_pDb) {
    if (pnCode) *pnCode = SQLITE_MISUSE;
    return false;
  }
  bool blnAll = true;
  for (const char* szCreate : kCreateTables) {
    sqlite3_exec(m_pDb.get(), "begin;", nullptr, nullptr, nullptr);
    bool blnCreated = sqlite3_exec(m_pDb.get(), szCreate, nullptr, nullptr, nullptr) == SQLITE_OK;
    int nCode = sqlite3_extended_errcode(m_pDb.get());  // before "commit;" resets it
    // In WAL mode the table's pages are written by the commit: a full disk fails there, and
    // a table that never came would refuse every insert of its type for the file's life.
    if (sqlite3_exec(m_pDb.get(), "commit;", nullptr, nullptr, nullptr) != SQLITE_OK &&
        blnCreated) {
      blnCreated = false;
      nCode = sqlite3_extended_errcode(m_pDb.get());
      if (!sqlite3_get_autocommit(m_pDb.get()))
        sqlite3_exec(m_pDb.get(), "rollback;", nullptr, nullptr, nullptr);
    }
    if (!blnCreated && blnAll) {
      blnAll = false;
      if (pnCode) *pnCode = nCode;
    }
    // The next table is still tried: an existing file may lack only one of them.
  }
  return blnAll;
}

int64_t CSqliteSaveMgr::GetMaxOperationId() {
  int64_t nMaxId = 0;
  if (!ExecReadInt("SELECT MAX(id)  FROM Operations;", nMaxId)) return 0;
  return nMaxId;
}

namespace {
std::string EncodeUtf8(const IServiceContext& context, const std::string& strUtf8) {
  if (strUtf8.empty()) return std::string();
  if (context.IsDebug()) return strUtf8;
  return EncryptText(strUtf8, StoreKey(context));
}
}  // namespace

std::string CSqliteSaveMgr::EncodeStoreValue(const IServiceContext& context,
                                             const WideText& strText) {
  if (strText.empty()) return std::string();
  return EncodeUtf8(context, strText.ToUtf8String());
}

std::string CSqliteSaveMgr::EncodeStoreUtf8(const std::string& strUtf8) const {
  return EncodeUtf8(Context(), strUtf8);
}

WideText CSqliteSaveMgr::DecodeStoreValue(const IServiceContext& context,
                                          const std::string& strValue) {
  if (context.IsDebug()) return WideText::FromUtf8(strValue);
  if (strValue.empty()) return WideText();
  return WideText(DecryptText(WideText::FromUtf8(strValue).str(), StoreKey(context)));
}

// ---- writers --------------------------------------------------------------------------

void CSqliteSaveMgr::InsertRow(const char* szSql, const WideText& strMsg, int32_t nProcessId,
                               int32_t nCommandFlg, const std::string* pUtf8) {
  if (strMsg.empty() || nProcessId < 1) return;
  if (Context().IsDebug()) Log(strMsg);
  RunInsert(PendingRow{szSql, m_nRunPeriodId, nProcessId, nCommandFlg,
                       pUtf8 ? EncodeStoreUtf8(*pUtf8) : EncodeStoreValue(Context(), strMsg)});
}

void CSqliteSaveMgr::InsertRunPeriod(const WideText& strMsg, bool blnStart) {
  if (strMsg.empty()) return;
  InsertRow(blnStart ? kInsertRunStart : kInsertRunEnd, strMsg, GetMsgApp(strMsg), 0);
}

void CSqliteSaveMgr::InsertUser(const WideText& strMsg) {
  if (strMsg.empty()) return;
  InsertRow(kInsertUser, strMsg, GetMsgApp(strMsg), 0);
}

void CSqliteSaveMgr::InsertOperation(const WideText& strMsg, int nCommandFlg) {
  if (strMsg.empty()) return;
  InsertRow(kInsertOperation, strMsg, GetMsgApp(strMsg), nCommandFlg);
}

std::string CSqliteSaveMgr::InsertFault(const WideText& strMsg) {
  if (strMsg.empty() || GetMsgApp(strMsg) < 1) return std::string();
  InsertRow(kInsertFault, strMsg, GetMsgApp(strMsg), 0);
  return strMsg.ToUtf8String();  // what InsertRow encoded into the row's value
}

bool CSqliteSaveMgr::ExecStatement(sqlite3_stmt* pStmt, const std::string& strClosedText,
                                   bool blnLogStatement, bool blnLogFailure) {
  const bool blnLogging = IsLogWanted();
  std::string strShown;
  if (blnLogging && (blnLogStatement || blnLogFailure)) {
    if (pStmt) {
      char* szExpanded = sqlite3_expanded_sql(pStmt);
      strShown = szExpanded ? szExpanded : sqlite3_sql(pStmt);
      sqlite3_free(szExpanded);
    } else {
      strShown = strClosedText;
    }
  }
  if (blnLogStatement && blnLogging) LogUtf8(kExecLine, strShown);
  if (!pStmt) return false;  // no file open: the statement fails quietly
  int nResult = sqlite3_step(pStmt);
  bool blnOk = nResult == SQLITE_DONE || nResult == SQLITE_ROW;
  // Inside a group, a failure that left the group open is final; one that rolled the group
  // back is retried alone and logged there.
  if (!blnOk && blnLogging && (blnLogFailure || !sqlite3_get_autocommit(m_pDb.get())))
    LogUtf8(kExecFailedLine, strShown + sqlite3_errmsg(m_pDb.get()));
  sqlite3_reset(pStmt);
  return blnOk;
}

int CSqliteSaveMgr::ExecCached(const char* szSql) {
  if (!m_pDb) return SQLITE_MISUSE;
  SqliteStmt& pCached = m_mapStmts[szSql];
  if (!pCached) {
    sqlite3_stmt* pRaw = nullptr;
    const int nPrepare = sqlite3_prepare_v2(m_pDb.get(), szSql, -1, &pRaw, nullptr);
    pCached.reset(pRaw);
    if (nPrepare != SQLITE_OK || !pCached) return nPrepare != SQLITE_OK ? nPrepare : SQLITE_ERROR;
  }
  const int nStep = sqlite3_step(pCached.get());
  sqlite3_reset(pCached.get());
  return nStep == SQLITE_DONE || nStep == SQLITE_ROW ? SQLITE_OK : nStep;
}

bool CSqliteSaveMgr::StepInsert(const PendingRow& row, bool blnLogStatement, bool blnLogFailure,
                                const std::string* pNotRun) {
  sqlite3_stmt* pStmt = nullptr;
  if (m_pDb) {
    SqliteStmt& pCached = m_mapStmts[row.szSql];
    if (!pCached) {
      sqlite3_stmt* pRaw = nullptr;
      if (sqlite3_prepare_v2(m_pDb.get(), row.szSql, -1, &pRaw, nullptr) == SQLITE_OK)
        pCached.reset(pRaw);
      else
        sqlite3_finalize(pRaw);
    }
    pStmt = pCached.get();
  }
  const bool blnOperation = row.szSql == kInsertOperation;
  if (!pStmt) {
    // Not open (or the statement does not prepare): log it as it would have run.
    std::string strShown;
    if (IsLogWanted()) {
      std::vector<LogValue> vecValues{{false, row.nRunPeriodId, nullptr},
                                      {false, row.nProcessId, nullptr}};
      if (blnOperation) vecValues.push_back({false, row.nCommandFlg, nullptr});
      vecValues.push_back({true, 0, &row.strValue});
      strShown = ExpandForLog(row.szSql, vecValues);
      if (blnLogStatement) LogUtf8(kExecLine, strShown);
      if (m_pDb && blnLogFailure) LogUtf8(kExecFailedLine, strShown + sqlite3_errmsg(m_pDb.get()));
    }
    return false;
  }
  int nIndex = 1;
  sqlite3_bind_int64(pStmt, nIndex++, row.nRunPeriodId);
  sqlite3_bind_int64(pStmt, nIndex++, row.nProcessId);
  if (blnOperation) sqlite3_bind_int(pStmt, nIndex++, row.nCommandFlg);
  sqlite3_bind_text(pStmt, nIndex, row.strValue.data(), static_cast<int>(row.strValue.size()),
                    SQLITE_STATIC);
  if (pNotRun) {
    if (IsLogWanted()) {
      char* szExpanded = sqlite3_expanded_sql(pStmt);
      std::string strShown = szExpanded ? szExpanded : sqlite3_sql(pStmt);
      sqlite3_free(szExpanded);
      LogUtf8(kExecFailedLine, strShown + *pNotRun);
    }
    sqlite3_clear_bindings(pStmt);
    return false;
  }
  bool blnOk = ExecStatement(pStmt, std::string(), blnLogStatement, blnLogFailure);
  sqlite3_clear_bindings(pStmt);  // the value's buffer belongs to the caller
  return blnOk;
}

bool CSqliteSaveMgr::RunInsert(PendingRow&& rowIn) {
  rowIn.nOpenSerial = m_nOpenSerial;
  rowIn.nSeq = m_nCurrentSeq;
  if (IsHolding()) {
    // Behind the held rows: written only after them.
    HoldRow(std::move(rowIn));
    return false;
  }
  if (m_blnHoldCommits && m_pDb && !m_blnInBatch) {
    if (ExecCached("BEGIN;") == SQLITE_OK) m_blnInBatch = true;
  }
  if (!m_blnInBatch) {
    if (StepInsert(rowIn, true, true)) {
      if (m_nDoneSeq > 0) WriteMark();  // its own transaction, right behind the row's
      if (!IsLiveFileInPlace()) {
        std::vector<PendingRow> vecLost;
        vecLost.push_back(std::move(rowIn));
        HoldLostRows(std::move(vecLost));
      }
      return true;
    }
    if (m_pDb && IsIoFailure(sqlite3_extended_errcode(m_pDb.get()))) HoldRow(std::move(rowIn));
    return false;
  }

  m_vecBatch.push_back(std::move(rowIn));
  const PendingRow& row = m_vecBatch.back();
  // A failure that leaves the group open undid only this statement, as it would alone:
  // logged at once. One that rolled the group back is logged by the redo. An I/O failure
  // redoes the group too, so its rows are held in order rather than committed around a gap.
  bool blnOk = StepInsert(row, true, false);
  if (!blnOk) {
    if (sqlite3_get_autocommit(m_pDb.get()) || IsIoFailure(sqlite3_extended_errcode(m_pDb.get()))) {
      m_blnInBatch = false;
      RedoBatchAlone();  // the failing row is the last one redone
      return false;
    }
    m_vecBatch.pop_back();
  }
  if (m_vecBatch.size() >= static_cast<size_t>(kMaxBatchRows)) CommitPending();
  return blnOk;
}

void CSqliteSaveMgr::RedoBatchAlone() {
  if (m_pDb && !sqlite3_get_autocommit(m_pDb.get()))
    sqlite3_exec(m_pDb.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
  m_blnInBatch = false;
  std::vector<PendingRow> vecRows;
  vecRows.swap(m_vecBatch);
  // Each row commits on its own now; their statements were logged when first run. The
  // first row that fails for an I/O reason (a full disk) is held, and every row after it.
  std::vector<PendingRow> vecCommitted;
  for (PendingRow& row : vecRows) {
    if (IsHolding()) {
      HoldRow(std::move(row));
      continue;
    }
    if (StepInsert(row, false, true)) {
      vecCommitted.push_back(std::move(row));
    } else if (m_pDb && IsIoFailure(sqlite3_extended_errcode(m_pDb.get()))) {
      HoldRow(std::move(row));
    }
  }
  if (!vecCommitted.empty()) {
    WriteMark();
    CheckAfterCommit(vecCommitted);
  }
}

bool CSqliteSaveMgr::IsHolding() const { return !m_held.IsEmpty() || (m_blnOpenFailed && !m_pDb); }

void CSqliteSaveMgr::PublishHoldState() {
  m_nHeldShown.store(m_held.GetCount(), std::memory_order_relaxed);
  m_blnHoldingShown.store(IsHolding(), std::memory_order_relaxed);
}

void CSqliteSaveMgr::HoldRow(PendingRow&& row) {
  if (m_held.IsEmpty()) Log(L"CSqliteSaveMgr: the database cannot be written; messages are held");
  const uint64_t nDropped = m_held.PushBack(std::move(row));
  if (nDropped > 0) {
    m_nDropsUnlogged += nDropped;
    // One line a second at most: a full disk under a steady stream drops a row per row.
    const int64_t nNow = static_cast<int64_t>(std::time(nullptr));
    if (nNow != m_nLastDropLog) {
      m_nLastDropLog = nNow;
      Log(WideText(L"CSqliteSaveMgr: held messages over ") +
          WideText(std::to_wstring(m_held.GetMaxBytes())) + WideText(L" bytes, oldest dropped: ") +
          WideText(std::to_wstring(m_nDropsUnlogged)) + WideText(L" now, ") +
          WideText(std::to_wstring(GetDroppedHeldCount())) + WideText(L" in all"));
      m_nDropsUnlogged = 0;
    }
  }
  PublishHoldState();
}

bool CSqliteSaveMgr::FlushHeld() {
  while (!m_held.IsEmpty()) {
    if (!m_pDb) return false;
    if (sqlite3_exec(m_pDb.get(), "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    const size_t nGroup = std::min(m_held.GetCount(), static_cast<size_t>(kMaxBatchRows));
    bool blnStopped = false;
    for (size_t i = 0; i < nGroup; ++i) {
      PendingRow& row = m_held.At(i);
      if (row.nOpenSerial != m_nOpenSerial) {
        // Held for an earlier file: it joins the run period of the file it lands in.
        row.nRunPeriodId = m_nRunPeriodId;
        row.nOpenSerial = m_nOpenSerial;
      }
      if (StepInsert(row, true, false)) continue;
      const int nCode = sqlite3_extended_errcode(m_pDb.get());
      if (IsIoFailure(nCode) || sqlite3_get_autocommit(m_pDb.get())) {
        blnStopped = true;
        break;
      }
      // Refused for what it is, not for space: logged and left out of the commit.
      LogUtf8(kExecFailedLine, std::string("held row refused: ") + sqlite3_errmsg(m_pDb.get()));
    }
    if (!blnStopped) {
      // The mark goes with the rows: up to the text of the first row still held after
      // this group, or every text when none is.
      const uint64_t nMark = m_held.GetCount() > nGroup
                                 ? std::min(m_nDoneSeq, m_held.At(nGroup).nSeq - 1)
                                 : m_nDoneSeq;
      blnStopped = !WriteMarkValue(nMark);
    }
    if (blnStopped ||
        sqlite3_exec(m_pDb.get(), "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      if (!sqlite3_get_autocommit(m_pDb.get()))
        sqlite3_exec(m_pDb.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
      PublishHoldState();
      return false;  // all of the group stays, in order, for the next try
    }
    std::vector<PendingRow> vecCommitted = m_held.TakeFront(nGroup);
    if (!CheckAfterCommit(vecCommitted)) return false;
  }
  Log(L"CSqliteSaveMgr: held messages stored");
  m_nMarkShown.store(GetCommittedMark(), std::memory_order_release);
  PublishHoldState();
  return true;
}

void CSqliteSaveMgr::RetryHeld() {
  if (!IsHolding()) return;
  CommitPending();
  if (!m_pDb) {
    if (!m_blnOpenFailed) return;  // closed on purpose: nothing to retry into
    const WideText strFolder = GetDbFolder();
    struct stat st {};
    const std::string strFolderUtf8 = strFolder.ToUtf8String();
    if (m_fnPrepareFolder && (::stat(strFolderUtf8.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      // The folder went away (or is no folder now): made again, private and locked.
      std::string strReason;
      if (!m_fnPrepareFolder(strFolderUtf8, strReason)) {
        if (strReason != m_strLastPrepareFailure) {
          Log(WideText(L"CSqliteSaveMgr: the database folder cannot be made again, "
                       L"messages stay held: ") +
              WideText::FromUtf8(strReason));
          m_strLastPrepareFailure = strReason;
        }
        return;
      }
      m_strLastPrepareFailure.clear();
      Log(WideText(L"CSqliteSaveMgr: the database folder was made again ") + strFolder);
    }
    if (OpenFolder(strFolder) == OpenResult::kIoError || !m_pDb) return;
    // A file opened after a failure starts a run period: it gets the last run start first,
    // as a rotation would give it, unless a held row is a run start.
    const WideText strRunStart = m_strRunStartForNewFile;
    const bool blnHasRunStart = m_held.HoldsStatement(kInsertRunStart);
    const int32_t nProcessId = strRunStart.empty() ? 0 : GetMsgApp(strRunStart);
    if (!blnHasRunStart && nProcessId >= 1) {
      PendingRow row{kInsertRunStart, m_nRunPeriodId, nProcessId, 0,
                     EncodeStoreValue(Context(), strRunStart), m_nOpenSerial};
      // Belongs to no text of its own: it never holds the mark back.
      row.nSeq = m_held.At(0).nSeq;
      m_held.PutFirst(std::move(row));
    }
  }
  FlushHeld();
}

bool CSqliteSaveMgr::CommitPending() {
  if (!m_blnInBatch) return true;
  m_blnInBatch = false;
  if (m_pDb && WriteMark() && ExecCached("COMMIT;") == SQLITE_OK) {
    m_nMarkShown.store(GetCommittedMark(), std::memory_order_release);
    std::vector<PendingRow> vecCommitted;
    vecCommitted.swap(m_vecBatch);
    CheckAfterCommit(vecCommitted);  // rows of a file gone are held, not lost
    return true;
  }
  size_t nRows = m_vecBatch.size();
  RedoBatchAlone();
  return nRows == 0;
}

void CSqliteSaveMgr::HoldCommits(bool blnHold) {
  m_blnHoldCommits = blnHold;
  if (!blnHold) CommitPending();
}

// ---- a live file or folder that went away ----------------------------------------------

bool CSqliteSaveMgr::IsLiveFileInPlace() const {
  if (!m_pDb || !m_blnHasLiveId) return true;
  // One stat a commit: a folder that is gone or is no folder any more fails the file's
  // lookup with ENOENT or ENOTDIR as well.
  const std::string strFile = m_strFolder.ToUtf8String() + "/" + CDbFolderFiles::kLiveDbName;
  struct stat st {};
  if (::stat(strFile.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  // Another file under the name: the one written to was unlinked (its link count is 0).
  return static_cast<uint64_t>(st.st_dev) == m_nLiveDev &&
         static_cast<uint64_t>(st.st_ino) == m_nLiveIno;
}

bool CSqliteSaveMgr::CheckAfterCommit(std::vector<PendingRow>& vecRows) {
  if (IsLiveFileInPlace()) return true;
  struct stat st {};
  if (m_pLiveFd && m_pLiveFd->Get() >= 0 && ::fstat(m_pLiveFd->Get(), &st) == 0 &&
      st.st_nlink > 0) {
    // Moved away with its folder, not deleted: what it committed is stored there, once.
    // Only the rows that follow go to a fresh file under the name.
    Log(L"CSqliteSaveMgr: the live database was moved away; a new file is begun");
    vecRows.clear();
  }
  HoldLostRows(std::move(vecRows));
  return false;
}

void CSqliteSaveMgr::HoldLostRows(std::vector<PendingRow>&& vecRows) {
  Log(L"CSqliteSaveMgr: the live database or its folder is gone; messages are held "
      L"and stored in a new file");
  // The counts of the stretch stay for the Reports of the file that opens next.
  FinalizeStatements();
  m_blnInBatch = false;
  m_vecBatch.clear();
  CloseDb();
  m_pLiveFd.reset();
  m_blnHasLiveId = false;
  m_blnOpenFailed = true;
  if (m_held.IsEmpty() && !vecRows.empty())
    Log(L"CSqliteSaveMgr: the database cannot be written; messages are held");
  // Committed before anything now held: they go first.
  const uint64_t nDropped = m_held.PushFront(std::move(vecRows));
  if (nDropped > 0) {
    Log(WideText(L"CSqliteSaveMgr: held messages over ") +
        WideText(std::to_wstring(m_held.GetMaxBytes())) + WideText(L" bytes, oldest dropped: ") +
        WideText(std::to_wstring(nDropped)));
  }
  PublishHoldState();
  if (m_blnRecovering) return;
  m_blnRecovering = true;
  RetryHeld();  // at once: the folder is usually made again in the same turn
  m_blnRecovering = false;
}

WideText CSqliteSaveMgr::ReadUnendedRunStart(const IServiceContext& context,
                                             const WideText& strFolder) {
  const std::vector<WideText> vecRuns = ReadUnendedRunStarts(context, strFolder);
  return vecRuns.empty() ? WideText() : vecRuns.back();
}

std::vector<WideText> CSqliteSaveMgr::ReadUnendedRunStarts(const IServiceContext& context,
                                                           const WideText& strFolder) {
  std::vector<WideText> vecRuns;
  const std::string strFile = strFolder.ToUtf8String() + "/" + CDbFolderFiles::kLiveDbName;
  struct stat stFile {};
  if (::lstat(strFile.c_str(), &stFile) != 0 || !S_ISREG(stFile.st_mode)) return vecRuns;
  sqlite3* pRaw = nullptr;
  const int nOpen = sqlite3_open_v2(strFile.c_str(), &pRaw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteDb pDb(pRaw);
  if (nOpen != SQLITE_OK) return vecRuns;
  sqlite3_busy_timeout(pDb.get(), CDbFileMover::kCheckpointBusyMs);
  // Per process: its newest run start, unless a run end or a crash of that process follows.
  sqlite3_stmt* pStmtRaw = nullptr;
  if (sqlite3_prepare_v2(
          pDb.get(),
          "SELECT s.MsgValue FROM RunPeriod AS s WHERE s.StartEndFlg = 1 AND s.id = (SELECT "
          "MAX(id) FROM RunPeriod AS l WHERE l.StartEndFlg = 1 AND l.ProcessId = s.ProcessId) "
          "AND NOT EXISTS (SELECT 1 FROM RunPeriod AS e WHERE e.StartEndFlg = 0 AND e.ProcessId "
          "= s.ProcessId AND e.id > s.id) AND NOT EXISTS (SELECT 1 FROM Fault AS f WHERE "
          "f.ProcessId = s.ProcessId AND f.DataTime >= s.DataTime AND f.RunPeriodId >= "
          "s.RunPeriodId) ORDER BY s.id;",
          -1, &pStmtRaw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(pStmtRaw);
    return vecRuns;
  }
  SqliteStmt pStmt(pStmtRaw);
  while (sqlite3_step(pStmt.get()) == SQLITE_ROW) {
    const unsigned char* pValue = sqlite3_column_text(pStmt.get(), 0);
    if (!pValue) continue;
    WideText strRun = DecodeStoreValue(context, reinterpret_cast<const char*>(pValue));
    if (!strRun.empty()) vecRuns.push_back(std::move(strRun));
  }
  return vecRuns;
}

void CSqliteSaveMgr::SetCarriedRunStart(const WideText& strRunStart) {
  m_strCarriedRunStart = strRunStart;
}

void CSqliteSaveMgr::CarryRunStart(bool blnTextIsRunStart) {
  const WideText strRunStart = m_strCarriedRunStart;
  m_strCarriedRunStart = WideText();
  if (blnTextIsRunStart || strRunStart.empty()) return;
  // As a message-limit rotation replays the last run start: the rows that follow belong to
  // this run. No AppStart: the application started before the service did.
  Log(L"CSqliteSaveMgr: the last run has no end; its run start is carried");
  InsertRow(kInsertRunStart, strRunStart, GetMsgApp(strRunStart), 0);
}

// ---- the type switch --------------------------------------------------------------------

void CSqliteSaveMgr::SaveMessage(const WideText& strMsg) {
  SaveParsedMessage(strMsg, ParseElementText(strMsg));
}

std::string CSqliteSaveMgr::SaveParsedMessage(const WideText& strMsg, const ElementPtr& pMsg,
                                              const std::string* pUtf8) {
  if (!m_strCarriedRunStart.empty()) CarryRunStart(GetMsgType(pMsg, Context()) == kMsgRunStart);
  switch (GetMsgType(pMsg, Context())) {
    case kMsgRunStart:
      InsertRow(kInsertRunStart, strMsg, GetMsgApp(pMsg), 0, pUtf8);
      break;
    case kMsgUser:
      InsertRow(kInsertUser, strMsg, GetMsgApp(pMsg), 0, pUtf8);
      break;
    case kMsgCommand: {
      int32_t nProcessId = GetMsgApp(pMsg);
      ++m_mapCommandCount[nProcessId][GetCommandName(pMsg)];
      InsertRow(kInsertOperation, strMsg, nProcessId, 0, pUtf8);
      break;
    }
    case kMsgFault: {
      WideText strFault = strMsg;
      EnrichFaultMessage(strFault);  // commits the open group before reading Operations
      return InsertFault(strFault);
    }
    case kMsgOperation:
      InsertRow(kInsertOperation, strMsg, GetMsgApp(pMsg), IsCommandBegin(pMsg) ? 2 : 1, pUtf8);
      break;
    case kMsgRunEnd:
      InsertRow(kInsertRunEnd, strMsg, GetMsgApp(pMsg), 0, pUtf8);
      break;
    default:
      break;  // unknown or unreadable: nothing is stored
  }
  return std::string();
}

// ---- the intake journal's mark --------------------------------------------------------

uint64_t CSqliteSaveMgr::GetCommittedMark() const {
  // A held row's text is not stored yet: the mark stays below it, so a kill replays it.
  if (!m_held.IsEmpty()) {
    const uint64_t nHeld = m_held.FrontSeq();
    if (nHeld > 0) return std::min(m_nDoneSeq, nHeld - 1);
  }
  return m_nDoneSeq;
}

bool CSqliteSaveMgr::WriteMarkValue(uint64_t nMark) {
  if (!m_pDb) return false;
  // user_version is a signed 32-bit field of the header: the mark holds 2^31 texts (a text
  // a second for 68 years). Past that it would wrap and the next start would replay texts
  // stored already; nothing guards that horizon.
  const std::string strSql =
      "PRAGMA user_version=" + std::to_string(static_cast<int32_t>(nMark & 0x7fffffff)) + ";";
  return sqlite3_exec(m_pDb.get(), strSql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool CSqliteSaveMgr::WriteMark() { return WriteMarkValue(GetCommittedMark()); }

uint64_t CSqliteSaveMgr::ReadOpenMark() {
  int64_t nMark = 0;
  if (!ExecReadInt("PRAGMA user_version;", nMark) || nMark < 0) return 0;
  return static_cast<uint64_t>(nMark);
}

uint64_t CSqliteSaveMgr::ReadMark(const std::string& strPath) {
  struct stat st {};
  if (::lstat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  sqlite3* pRaw = nullptr;
  // Read-write without create: a "-wal" a kill left behind is read with the file.
  const int nOpen = sqlite3_open_v2(strPath.c_str(), &pRaw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteDb pDb(pRaw);
  if (nOpen != SQLITE_OK) return 0;
  sqlite3_busy_timeout(pDb.get(), CDbFileMover::kCheckpointBusyMs);
  sqlite3_stmt* pStmtRaw = nullptr;
  if (sqlite3_prepare_v2(pDb.get(), "PRAGMA user_version;", -1, &pStmtRaw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(pStmtRaw);
    return 0;
  }
  SqliteStmt pStmt(pStmtRaw);
  if (sqlite3_step(pStmt.get()) != SQLITE_ROW) return 0;
  const int64_t nMark = sqlite3_column_int64(pStmt.get(), 0);
  return nMark > 0 ? static_cast<uint64_t>(nMark) : 0;
}
