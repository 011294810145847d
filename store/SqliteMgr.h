#pragma once
// One connection to a telemetry SQLite file: open and close, statements without result
// rows, and the one-column query pattern that the writers, the statistics and the upload
// reader share. Every failure is a result plus a diagnostic log line, never a throw.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"

struct SqliteClose {
  void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;

struct SqliteFinalize {
  void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// Threads: the connection is opened without SQLite's own mutex, so one manager is used by
// one thread at a time (the save manager by the worker, an upload manager by its upload
// thread).
class CSqliteMgr {
 public:
  // The open flags: read-write, create, no mutex, shared cache (0x28006).
  static constexpr int kOpenFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_SHAREDCACHE;
  // The same without SQLITE_OPEN_CREATE: a rotated file that is gone stays gone.
  static constexpr int kOpenExistingFlags = kOpenFlags & ~SQLITE_OPEN_CREATE;

  // context: the log and the settings (debug, store key, folder) for the manager's life.
  CSqliteMgr(IServiceContext& context, int64_t nRunPeriodId);
  virtual ~CSqliteMgr();  // runs CSqliteMgr::Close
  CSqliteMgr(const CSqliteMgr&) = delete;
  CSqliteMgr& operator=(const CSqliteMgr&) = delete;

  // The derived class decides what the location is (a folder, a full path) and calls
  // OpenDb.
  virtual bool Open(const WideText& strLocation) = 0;
  // Closes the file when one is open; a failed close is logged and the handle is
  // forgotten anyway. Nothing when closed.
  virtual void Close();

  // Opens or creates the file; logs the path and then the success or failure line.
  // A failed open leaves the manager closed.
  // nFlags: kOpenFlags, or kOpenExistingFlags for a file that must not be created.
  bool OpenDb(const WideText& strPath, int nFlags = kOpenFlags);

  // Runs one or more statements without result rows; logs the statement first. False for
  // an empty statement, a closed manager or an SQLite error (logged with its message).
  bool execSQL(const std::string& sqlStr);
  // Runs one statement and keeps column 0 of its last row (NULL reads as "").
  bool execSQL(const std::string& sqlStr, std::string& retStr);

  // Runs one query and hands column nColumn of every row (NULL reads as "") to fnRow in
  // row order. False when closed, when the statement does not prepare, or when the
  // finalize reports an error; a step error simply ends the rows.
  bool QueryTable(const std::string& strSql, int nColumn,
                  const std::function<void(const std::string&)>& fnRow);
  // The same, collecting the raw texts; vecRows is emptied first.
  bool QueryTable(const std::string& strSql, int nColumn, std::vector<std::string>& vecRows);

  // m_nRunPeriodId = largest RunPeriodId in the file + 1 (1 for an empty table). False
  // (field unchanged) when the query fails: no RunPeriod table, a value that is no number,
  // or a file that cannot be read (sqlite3_errcode tells which).
  bool InitRunPeriodId();

  bool IsOpen() const { return m_pDb != nullptr; }
  // The log and settings the manager was made with.
  IServiceContext& Context() const { return m_context; }
  int64_t GetRunPeriodId() const { return m_nRunPeriodId; }

 protected:
  // sqlite3_exec of szSql with the integer-reading callback: column 0 of each row, NULL as
  // 0, otherwise read like std::stoi (a failed conversion aborts the statement). False
  // when the statement fails; nValue is then whatever earlier rows stored.
  bool ExecReadInt(const char* szSql, int64_t& nValue);
  // Closes the connection; logs "Close() 数据库关闭失败！！！！！" on a non-zero result.
  void CloseDb();
  // The context keeps log lines: only then are statement lines built.
  bool IsLogWanted() const { return m_context.IsLogEnabled(); }
  // One log line.
  void Log(const WideText& strLine) const { m_context.WriteLog(strLine); }
  // szPrefix and a UTF-8 text as one log line, built only when the log keeps lines.
  void LogUtf8(const wchar_t* szPrefix, const std::string& strUtf8) const;

  IServiceContext& m_context;
  SqliteDb m_pDb;          // null while no file is open
  int64_t m_nRunPeriodId;  // run period of the rows written to / read from the open file
};
