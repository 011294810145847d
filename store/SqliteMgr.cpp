// The SQLite connection shared by the live-database writer and the upload reader.
#include "store/SqliteMgr.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// std::stoi's reading: leading white space, an optional sign, decimal digits up to the
// first other character. False without digits or outside the 32-bit range.
bool ReadInt32Like(const char* szText, int32_t& nOut) {
  // A null text reads as no number.
  if (!szText) return false;
  // strtol sets errno only on overflow, so errno is cleared first to tell ERANGE apart from a
  // stale value.
  errno = 0;
  char* pEnd = nullptr;
  long nValue = std::strtol(szText, &pEnd, 10);
  // pEnd == szText means no digits were read. Trailing text is ignored, so "12abc" gives 12. long
  // may be 64 bits, so the 32-bit range is checked separately.
  if (pEnd == szText || errno == ERANGE || nValue < INT_MIN || nValue > INT_MAX) return false;
  nOut = static_cast<int32_t>(nValue);
  return true;
}

// sqlite3_exec row callback: column 0 of the row into the int64_t at pCtx.
int ReadIntCallback(void* pCtx, int nColumns, char** ppValues, char** /*ppNames*/) {
  auto* pValue = static_cast<int64_t*>(pCtx);
  // A NULL value, such as MAX over an empty table, reads as 0.
  if (nColumns < 1 || ppValues[0] == nullptr) {
    *pValue = 0;
    return 0;
  }
  int32_t n = 0;
  // A nonzero return makes sqlite3_exec stop and report SQLITE_ABORT, so ExecReadInt returns
  // false.
  if (!ReadInt32Like(ppValues[0], n)) return 1;  // aborts the statement
  *pValue = n;
  return 0;
}

}  // namespace

CSqliteMgr::CSqliteMgr(IServiceContext& context, int64_t nRunPeriodId)
    : m_context(context), m_nRunPeriodId(nRunPeriodId) {}

void CSqliteMgr::LogUtf8(const wchar_t* szPrefix, const std::string& strUtf8) const {
  if (!IsLogWanted()) return;  // nobody reads it: skip building the line
  Log(WideText(szPrefix) + WideText::FromUtf8(strUtf8));
}

CSqliteMgr::~CSqliteMgr() { CSqliteMgr::Close(); }

void CSqliteMgr::Close() { CloseDb(); }

void CSqliteMgr::CloseDb() {
  if (!m_pDb) return;
  // The handle is released before closing, so m_pDb is empty whatever the close returns.
  int nResult = sqlite3_close_v2(m_pDb.release());  // the handle is forgotten either way
  if (nResult != SQLITE_OK) Log(L"Close() 数据库关闭失败！！！！！");
}

bool CSqliteMgr::OpenDb(const WideText& strPath, int nFlags) {
  // Any earlier connection is closed first, so a failed open leaves no connection at all.
  CloseDb();
  std::string strUtf8 = strPath.ToUtf8String();
  sqlite3* pDb = nullptr;
  int nResult = sqlite3_open_v2(strUtf8.c_str(), &pDb, nFlags, nullptr);
  // On the failure return, pOwned frees the handle SQLite may have allocated anyway.
  SqliteDb pOwned(pDb);  // released on failure: SQLite may hand back a handle with an error
  Log(strPath);
  if (nResult != SQLITE_OK) {
    Log(L"CDb::Open 打开数据库连接失败!!!!!!");
    return false;
  }
  m_pDb = std::move(pOwned);
  Log(L"CDb::Open 打开数据库连接成功!!!!!!");
  return true;
}

bool CSqliteMgr::execSQL(const std::string& sqlStr) {
  LogUtf8(L"\nCDb::execSQL(string sqlStr) 执行sql语句\n", sqlStr);
  // The statement is logged before the checks, so even a rejected call leaves a line.
  if (sqlStr.empty() || !m_pDb) return false;
  char* szError = nullptr;
  int nResult = sqlite3_exec(m_pDb.get(), sqlStr.c_str(), nullptr, nullptr, &szError);
  if (nResult != SQLITE_OK) {
    std::string strLine = sqlStr;
    // The message from sqlite3_exec is preferred, with the connection's last error as a fallback;
    // sqlite3_free accepts null.
    strLine += szError ? szError : sqlite3_errmsg(m_pDb.get());
    sqlite3_free(szError);
    LogUtf8(L"\nCDb::execSQL(string sqlStr) 执行sql语句失败\n", strLine);
    return false;
  }
  return true;
}

bool CSqliteMgr::execSQL(const std::string& sqlStr, std::string& retStr) {
  LogUtf8(L"\nCDb::execSQL(string sqlStr, retStr) 执行sql语句\n", sqlStr);
  if (!m_pDb) return false;
  sqlite3_stmt* pRaw = nullptr;
  // A text holding only white space or comments prepares without error but gives a null statement;
  // this is treated as a failure.
  if (sqlite3_prepare_v2(m_pDb.get(), sqlStr.c_str(), -1, &pRaw, nullptr) != SQLITE_OK || !pRaw) {
    sqlite3_finalize(pRaw);
    Log(L"execSQL(string sqlStr) 数据库输入的语句校验错误!!!!!!");
    return false;
  }
  // Each row overwrites retStr, so the first column of the last row remains, and no rows leave
  // retStr unchanged. A step error ends the loop and is reported by the finalize below.
  while (sqlite3_step(pRaw) == SQLITE_ROW) {
    const unsigned char* szText = sqlite3_column_text(pRaw, 0);
    retStr = szText ? reinterpret_cast<const char*>(szText) : "";
  }
  // sqlite3_finalize returns the error of the last failed step, so a query that broke mid-way
  // returns false here.
  if (sqlite3_finalize(pRaw) != SQLITE_OK) {
    Log(L"execSQL(string sqlStr) 数据库清理语句句柄失败!!!!!!");
    return false;
  }
  return true;
}

bool CSqliteMgr::QueryTable(const std::string& strSql, int nColumn,
                            const std::function<void(const std::string&)>& fnRow) {
  if (!m_pDb) return false;
  sqlite3_stmt* pRaw = nullptr;
  if (sqlite3_prepare_v2(m_pDb.get(), strSql.c_str(), -1, &pRaw, nullptr) != SQLITE_OK || !pRaw) {
    sqlite3_finalize(pRaw);
    Log(L"QueryTable 数据库输入的语句校验错误!!!!!!");
    return false;
  }
  std::string strValue;
  while (sqlite3_step(pRaw) == SQLITE_ROW) {
    const unsigned char* szText = sqlite3_column_text(pRaw, nColumn);
    // The length is read after the text conversion, so it matches the text form; assigning by
    // length keeps embedded NULs.
    int nBytes = sqlite3_column_bytes(pRaw, nColumn);
    if (szText)
      strValue.assign(reinterpret_cast<const char*>(szText), static_cast<size_t>(nBytes));
    else
      strValue.clear();
    fnRow(strValue);
  }
  if (sqlite3_finalize(pRaw) != SQLITE_OK) {
    Log(L"数据库清理语句句柄失败!!!!!!");
    return false;
  }
  return true;
}

bool CSqliteMgr::QueryTable(const std::string& strSql, int nColumn,
                            std::vector<std::string>& vecRows) {
  // The vector is cleared first, so it holds only this query's rows, even when the query fails
  // part-way.
  vecRows.clear();
  return QueryTable(strSql, nColumn, [&vecRows](const std::string& s) { vecRows.push_back(s); });
}

bool CSqliteMgr::ExecReadInt(const char* szSql, int64_t& nValue) {
  if (!m_pDb) return false;
  // The error message is not requested, so a failure leaves only the result code.
  return sqlite3_exec(m_pDb.get(), szSql, ReadIntCallback, &nValue, nullptr) == SQLITE_OK;
}

bool CSqliteMgr::InitRunPeriodId() {
  int64_t nValue = m_nRunPeriodId;
  // On failure m_nRunPeriodId stays as it was. On success the callback overwrites nValue: MAX 7
  // gives 8, and an empty table (NULL, read as 0) gives 1.
  if (!ExecReadInt("SELECT MAX(RunPeriodId)  FROM RunPeriod;", nValue)) return false;
  m_nRunPeriodId = nValue + 1;
  return true;
}
