/*
 * Builds a SQLite file with the store's table layout and fills it one row at a time. Before it is
 * bound, each message text passes through CSqliteSaveMgr::EncodeStoreValue under the given
 * context, so the code under test reads values encoded as the live store would encode them. The
 * constructor opens or creates the file and runs the whole schema at once. Insert is the single
 * row writer, and each named helper only picks the table, the message JSON and any extra column.
 * Close releases the connection so the file can be read elsewhere.
 */
#pragma once
// A rotated telemetry database written the way the live store writes it, for the upload
// tests: the six tables, each message encoded by the store's own encoder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"
#include "store/SqliteSaveMgr.h"

namespace reportingtest {

// Deleter for the unique_ptr that owns the connection; sqlite3_close_v2 defers the real close
// until any outstanding statements are finalized.
struct DbClose {
  void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
};
// Deleter so the statement prepared in Insert is finalized on every exit, including an ASSERT that
// returns early.
struct StmtFinalize {
  void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};

// Values go through CSqliteSaveMgr::EncodeStoreValue under context's debug flag and store
// key (by default a service with nothing configured), so a pass reads what the service
// would find. Every row belongs to process 9.
class RotatedDb {
 public:
  explicit RotatedDb(const std::string& strPath,
                     const IServiceContext& context = NoServiceContext())
      : m_strPath(strPath), m_context(context) {
    sqlite3* pRaw = nullptr;
    // Read-write with create, so a missing file is made; the raw handle goes straight into m_pDb
    // so the connection closes with the object.
    sqlite3_open_v2(strPath.c_str(), &pRaw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    m_pDb.reset(pRaw);
    // One sqlite3_exec runs every statement in order. Only RunPeriod gives StartEndFlg a default
    // (1), so a start row needs no extra column. A failure here becomes a non-fatal test failure
    // in Exec, not an exception.
    Exec(
        "CREATE TABLE Version(id INTEGER PRIMARY KEY AUTOINCREMENT, idVersion INT NOT NULL);"
        "INSERT INTO Version (idVersion) VALUES (2);"
        "CREATE TABLE Users(id INTEGER PRIMARY KEY AUTOINCREMENT, RunPeriodId INT NOT NULL,"
        " ProcessId INT NOT NULL, MsgValue TEXT DEFAULT '', DataTime TEXT);"
        "CREATE TABLE RunPeriod(id INTEGER PRIMARY KEY AUTOINCREMENT, RunPeriodId INT NOT NULL,"
        " ProcessId INT NOT NULL, MsgValue TEXT DEFAULT '', StartEndFlg INT DEFAULT 1,"
        " DataTime TEXT);"
        "CREATE TABLE Operations(id INTEGER PRIMARY KEY AUTOINCREMENT, RunPeriodId INT NOT NULL,"
        " ProcessId INT NOT NULL, CommandFlg INT NOT NULL, MsgValue TEXT DEFAULT '',"
        " DataTime TEXT);"
        "CREATE TABLE Fault(id INTEGER PRIMARY KEY AUTOINCREMENT, RunPeriodId INT NOT NULL,"
        " ProcessId INT NOT NULL, MsgValue TEXT DEFAULT '', DataTime TEXT);"
        "CREATE TABLE Reports(id INTEGER PRIMARY KEY AUTOINCREMENT, RunPeriodId INT NOT NULL,"
        " ProcessId INT NOT NULL, CommandName CHAR (25) NOT NULL, MsgValue TEXT DEFAULT '',"
        " DataTime TEXT);");
  }
  // On error the SQL text and SQLite's message, or "?" when none came back, are reported through
  // ADD_FAILURE, so the test keeps running.
  void Exec(const std::string& strSql) {
    char* szError = nullptr;
    if (sqlite3_exec(m_pDb.get(), strSql.c_str(), nullptr, nullptr, &szError) != SQLITE_OK) {
      ADD_FAILURE() << strSql << ": " << (szError ? szError : "?");
    }
    // After a successful run szError is still null, and sqlite3_free accepts null.
    sqlite3_free(szError);
  }
  // Inserts one row; the message goes through the store's encoder.
  void Insert(const char* szTable, int nPeriod, const std::string& strMsg,
              const std::string& strExtraColumn = std::string(), const std::string& strExtraValue = std::string()) {
    const std::string strValue =
        CSqliteSaveMgr::EncodeStoreValue(m_context, WideText::FromUtf8(strMsg));
    // Example: Insert("Reports", 3, msg, "CommandName", "LINE") gives INSERT INTO Reports
    // (RunPeriodId, ProcessId, MsgValue, CommandName) VALUES (?, 9, ?, ?), with 3, the encoded msg
    // and LINE bound in that order. Table and column names are pasted into the text, not bound.
    std::string strSql = std::string("INSERT INTO ") + szTable + " (RunPeriodId, ProcessId, MsgValue" +
                         (strExtraColumn.empty() ? "" : ", " + strExtraColumn) + ") VALUES (?, 9, ?" +
                         (strExtraColumn.empty() ? "" : ", ?") + ")";
    sqlite3_stmt* pRaw = nullptr;
    // ASSERT_EQ returns from Insert, not from the calling test, so the caller carries on after the
    // fatal failure is recorded.
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_pDb.get(), strSql.c_str(), -1, &pRaw, nullptr));
    std::unique_ptr<sqlite3_stmt, StmtFinalize> pStmt(pRaw);
    sqlite3_bind_int(pStmt.get(), 1, nPeriod);
    // SQLITE_TRANSIENT makes SQLite copy the text at bind time, so strValue need not outlive the
    // step.
    sqlite3_bind_text(pStmt.get(), 2, strValue.c_str(), -1, SQLITE_TRANSIENT);
    if (!strExtraColumn.empty()) {
      sqlite3_bind_text(pStmt.get(), 3, strExtraValue.c_str(), -1, SQLITE_TRANSIENT);
    }
    ASSERT_EQ(SQLITE_DONE, sqlite3_step(pStmt.get()));
  }
  // strData is pasted in as raw JSON, so it must be a JSON value such as {} or an object text.
  void RunStart(int nPeriod, const std::string& strData) {
    Insert("RunPeriod", nPeriod, "{\"MsgType\":1,\"MsgApp\":\"9\",\"MsgData\":" + strData + "}");
  }
  void RunEnd(int nPeriod) {
    // End rows set StartEndFlg to 0 explicitly and carry no MsgData.
    Insert("RunPeriod", nPeriod, "{\"MsgType\":6,\"MsgApp\":\"9\"}", "StartEndFlg", "0");
  }
  void User(int nPeriod, int nUserId) {
    Insert("Users", nPeriod,
           "{\"MsgType\":2,\"MsgApp\":\"9\",\"MsgData\":{\"UserId\":" + std::to_string(nUserId) + "}}");
  }
  void Fault(int nPeriod, const std::string& strDumpPath) {
    // MsgData is a JSON string holding escaped JSON, not an object. The path goes in unescaped, so
    // it must hold no quote or backslash for the text to stay valid.
    Insert("Fault", nPeriod,
           "{\"MsgType\":4,\"MsgApp\":\"9\",\"MsgData\":\"{\\\"DumpFileName\\\":\\\"" + strDumpPath +
               "\\\",\\\"NoBreakDownTime\\\":2}\"}");
  }
  void Report(int nPeriod, const std::string& strCommand, int nCount) {
    // Report messages carry neither MsgType nor MsgApp. The command name goes both inside MsgData
    // and into the NOT NULL CommandName column.
    Insert("Reports", nPeriod,
           "{\"MsgData\":{\"CommandName\":\"" + strCommand + "\",\"UseCount\":" +
               std::to_string(nCount) + ",\"UseRate\":10,\"NoBreakDownTime\":1}}",
           "CommandName", strCommand);
  }
  void Operation(int nPeriod, const std::string& strCommand) {
    // CommandFlg is NOT NULL with no default, so every Operations row binds it, here always as 1.
    Insert("Operations", nPeriod,
           "{\"MsgType\":5,\"MsgApp\":\"9\",\"MsgData\":{\"CommandName\":\"" + strCommand + "\"}}",
           "CommandFlg", "1");
  }
  // Resetting the unique_ptr closes the connection; Insert and Exec must not be called afterwards.
  void Close() { m_pDb.reset(); }

 private:
  std::string m_strPath;
  const IServiceContext& m_context;  // outlives the writer
  std::unique_ptr<sqlite3, DbClose> m_pDb;
};

}  // namespace reportingtest
