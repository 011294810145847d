#pragma once
// Test fixtures for the store and the dispatcher: the recording service context (it rotates
// files the way the service does), a reader that looks at a database through its own
// connection, and telemetry texts. The temporary folder, file and command helpers come from
// tests/support/ and are named here too, as storetest::TempDir and so on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"
#include "store/SqliteSaveMgr.h"
#include "support/FileHelpers.h"
#include "support/RecordingServiceContext.h"
#include "support/TempDir.h"

namespace storetest {

using testsupport::CommandOutput;
using testsupport::Exists;
using testsupport::TempDir;

// The store's own rotation of the live file, as the service manager runs it, telling log
// what went wrong: true with the rotated file's path when "Logsdb.db" moved.
inline bool RotateWithTheStore(ILogSink& log, const std::string& strFolder,
                               std::string& strRotated) {
  const LiveFileRotation rotation = CDbFileMover(log).RotateLiveFile(WideText::FromUtf8(strFolder));
  strRotated = rotation.blnMoved ? rotation.strRotated.ToUtf8String() : std::string();
  return rotation.blnMoved;
}

// The recording fake of the service context; its InitUploadDbMgr moves "Logsdb.db" to the
// next free "LogsBakdb[N].db" with the store's rotation, as the service manager does
// (uploading itself is not part of these tests).
class FakeServiceContext : public testsupport::RecordingServiceContext {
 public:
  explicit FakeServiceContext(std::string strFolder = std::string())
      : RecordingServiceContext(std::move(strFolder)) {
    m_fnRotate = [this](const std::string& strFolder, std::string& strRotated) {
      return RotateWithTheStore(*this, strFolder, strRotated);
    };
  }
};

struct DbClose {
  void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
struct StmtFinalize {
  void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};

using Rows = std::vector<std::vector<std::string>>;

// Every row of strSql through a separate read-only connection; NULL reads as "<null>".
inline Rows ReadRows(const std::string& strDbPath, const std::string& strSql) {
  Rows rows;
  sqlite3* pRaw = nullptr;
  int nOpen = sqlite3_open_v2(strDbPath.c_str(), &pRaw, SQLITE_OPEN_READONLY, nullptr);
  Db pDb(pRaw);
  if (nOpen != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << strDbPath;
    return rows;
  }
  sqlite3_stmt* pStmtRaw = nullptr;
  if (sqlite3_prepare_v2(pDb.get(), strSql.c_str(), -1, &pStmtRaw, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot prepare " << strSql << ": " << sqlite3_errmsg(pDb.get());
    return rows;
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalize> pStmt(pStmtRaw);
  while (sqlite3_step(pStmt.get()) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(pStmt.get()); ++i) {
      const unsigned char* sz = sqlite3_column_text(pStmt.get(), i);
      row.push_back(sz ? reinterpret_cast<const char*>(sz) : "<null>");
    }
    rows.push_back(row);
  }
  return rows;
}

// Runs statements through a separate read-write connection (test set-up only).
inline void ExecOn(const std::string& strDbPath, const std::string& strSql) {
  sqlite3* pRaw = nullptr;
  sqlite3_open_v2(strDbPath.c_str(), &pRaw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db pDb(pRaw);
  char* szError = nullptr;
  if (sqlite3_exec(pDb.get(), strSql.c_str(), nullptr, nullptr, &szError) != SQLITE_OK)
    ADD_FAILURE() << strSql << ": " << (szError ? szError : "?");
  sqlite3_free(szError);
}

// Every table of a database file, rows in id order, DataTime left out (it is the clock).
inline std::string DumpTables(const std::string& strDbPath) {
  static const char* const kQueries[] = {
      "select id, idVersion from Version order by id",
      "select id, RunPeriodId, ProcessId, MsgValue from Users order by id",
      "select id, RunPeriodId, ProcessId, MsgValue, StartEndFlg from RunPeriod order by id",
      "select id, RunPeriodId, ProcessId, CommandFlg, MsgValue from Operations order by id",
      "select id, RunPeriodId, ProcessId, MsgValue from Fault order by id",
      "select id, RunPeriodId, ProcessId, CommandName, MsgValue from Reports order by id",
  };
  std::string strDump;
  for (const char* szQuery : kQueries) {
    strDump += std::string("## ") + szQuery + "\n";
    for (const auto& row : ReadRows(strDbPath, szQuery)) {
      for (const std::string& s : row) strDump += s + "|";
      strDump += "\n";
    }
  }
  return strDump;
}

// Telemetry texts as the host sends them.
inline std::wstring Msg(const std::string& strUtf8) {
  return WideText::FromUtf8(strUtf8).str();
}
inline std::wstring RunStartMsg(int nPid) {
  return Msg("{\"MsgType\":1,\"MsgApp\":\"" + std::to_string(nPid) +
             "\",\"MsgData\":{\"ProductName\":\"Kx\",\"ProductVer\":\"2.1\"}}");
}
inline std::wstring UserMsg(int nPid, const std::string& strName) {
  return Msg("{\"MsgType\":2,\"MsgApp\":\"" + std::to_string(nPid) +
             "\",\"MsgData\":{\"UserId\":7,\"UserName\":\"" + strName + "\"}}");
}
inline std::wstring CommandMsg(int nPid, const std::string& strCommand) {
  return Msg("{\"MsgType\":3,\"MsgApp\":\"" + std::to_string(nPid) +
             "\",\"MsgData\":{\"CommandName\":\"" + strCommand +
             "\",\"STime\":1700000000,\"CpuRatio\":12}}");
}
inline std::wstring OperationMsg(int nPid, const std::string& strCommand) {
  return Msg("{\"MsgType\":5,\"MsgApp\":\"" + std::to_string(nPid) +
             "\",\"MsgData\":{\"CommandName\":\"" + strCommand + "\"}}");
}
inline std::wstring CommandBeginMsg(int nPid, const std::string& strCommand) {
  return Msg("{\"MsgType\":5,\"MsgApp\":\"" + std::to_string(nPid) +
             "\",\"CmdName\":\"" + strCommand +
             "\",\"MsgData\":{\"CommandName\":{\"MsgType\":\"commandBegin\"}}}");
}
inline std::wstring FaultMsg(int nPid) {
  return Msg("{\"MsgType\":4,\"MsgApp\":\"" + std::to_string(nPid) +
             "\",\"MsgData\":{\"DwgFileName\":\"a.dwg\",\"DumpFileName\":\"a.dmp\"}}");
}
inline std::wstring RunEndMsg(int nPid) {
  return Msg("{\"MsgType\": 6,\"MsgApp\": \"" + std::to_string(nPid) + "\"}");
}

}  // namespace storetest
