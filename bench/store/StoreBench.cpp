// Store throughput: one typical command message through DispatchMessage (decode, backslash
// pass, encrypt, bound insert, grouped commit, rotation at the default limit) into a real
// file, printed beside the bare insert rate of the same settings through the sqlite3
// library. Figures only: nothing here asserts a time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "foundation/ServiceContext.h"
#include "service/MsgDispatcher.h"
#include "store/SqliteMgr.h"
#include "store/SqliteSaveMgr.h"
#include "support/RecordingServiceContext.h"
#include "support/TempDir.h"

namespace {

// A command record as the host sends it (about 300 bytes).
const wchar_t kMessage[] =
    L"{\"MsgType\":3,\"MsgApp\":\"4711\",\"MsgData\":{\"CommandName\":\"LINE\",\"FileName\":"
    L"\"/Users/designer/Projects/Bridge/section-A.dwg\",\"STime\":1700000000123,\"ETime\":"
    L"1700000004567,\"CpuRatio\":23,\"RamRatio\":61,\"DiskRatio\":48,\"DocId\":"
    L"\"7d9f1a2b-33c4-4e5f-9a8b-0c1d2e3f4a5b\",\"Layer\":\"0\",\"Points\":2}}";

// Texts waiting behind the current one: the worker passes "more queued" for all but the
// last of a burst.
constexpr int kBurst = 1000;

void BM_DispatchMessage(benchmark::State& state) {
  testsupport::TempDir dir("logsys-store-bench");
  // The service with its default configuration: log off, debug off, default store key.
  // A rotation moves the closed file with the store's rotation, as the service does, and
  // drops it (no upload here).
  testsupport::RecordingServiceContext context(dir.Path());
  context.m_blnLogEnabled = false;
  context.m_blnKeepLog = false;
  context.m_blnUpload = false;
  context.m_blnDropRotated = true;
  context.m_fnRotate = [&context](const std::string& strFolder, std::string& strRotated) {
    const LiveFileRotation rotation =
        CDbFileMover(context).RotateLiveFile(WideText::FromUtf8(strFolder));
    strRotated = rotation.blnMoved ? rotation.strRotated.ToUtf8String() : std::string();
    return rotation.blnMoved;
  };
  CSqliteSaveMgr saveMgr(context);
  CMsgDispatcher dispatcher(&saveMgr, &context);
  dispatcher.SetMaxCommandCount(static_cast<int32_t>(state.range(0)));
  saveMgr.Open(WideText::FromUtf8(dir.Path()));
  const WideText strMsg(kMessage);
  int64_t n = 0;
  for (auto _ : state) {
    dispatcher.DispatchMessage(strMsg, ++n % kBurst != 0);
  }
  saveMgr.Close();
  state.SetItemsProcessed(state.iterations());
  state.counters["rotations"] = context.m_nInitUpload;
}
// range(0): the message limit; the default (10000) rotates, the second never does.
BENCHMARK(BM_DispatchMessage)->Arg(CMsgDispatcher::kDefaultMaxCommandCount)->Arg(100000000)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

// The same row (the encrypted value of the same message) through the sqlite3 library with
// the store's open flags, WAL and synchronous=NORMAL, rows per transaction = range(0).
void BM_BareInsert(benchmark::State& state) {
  testsupport::TempDir dir("logsys-store-bench");
  const int nRowsPerCommit = static_cast<int>(state.range(0));
  std::string strPath = dir.Path() + "/bare.db";
  sqlite3* pRaw = nullptr;
  sqlite3_open_v2(strPath.c_str(), &pRaw, CSqliteMgr::kOpenFlags, nullptr);
  SqliteDb pDb(pRaw);
  sqlite3_exec(pDb.get(),
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE Operations(id INTEGER PRIMARY KEY AUTOINCREMENT, RunPeriodId INT NOT "
               "NULL, ProcessId INT NOT NULL, CommandFlg INT NOT NULL, MsgValue TEXT DEFAULT '', "
               "DataTime TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime')));",
               nullptr, nullptr, nullptr);
  const std::string strValue =
      CSqliteSaveMgr::EncodeStoreValue(NoServiceContext(), WideText(kMessage));
  sqlite3_stmt* pStmtRaw = nullptr;
  sqlite3_prepare_v2(pDb.get(),
                     "INSERT INTO Operations (RunPeriodId,ProcessId,CommandFlg, MsgValue)  VALUES( "
                     "?,?,?,?);",
                     -1, &pStmtRaw, nullptr);
  SqliteStmt pStmt(pStmtRaw);
  int nInTransaction = 0;
  for (auto _ : state) {
    if (nRowsPerCommit > 1 && nInTransaction == 0)
      sqlite3_exec(pDb.get(), "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(pStmtRaw, 1, 1);
    sqlite3_bind_int64(pStmtRaw, 2, 4711);
    sqlite3_bind_int(pStmtRaw, 3, 0);
    sqlite3_bind_text(pStmtRaw, 4, strValue.data(), static_cast<int>(strValue.size()), SQLITE_STATIC);
    sqlite3_step(pStmtRaw);
    sqlite3_reset(pStmtRaw);
    if (nRowsPerCommit > 1 && ++nInTransaction == nRowsPerCommit) {
      sqlite3_exec(pDb.get(), "COMMIT;", nullptr, nullptr, nullptr);
      nInTransaction = 0;
    }
  }
  if (nInTransaction) sqlite3_exec(pDb.get(), "COMMIT;", nullptr, nullptr, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsert)->Arg(1)->Arg(kBurst)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

// Decode and encryption alone, the per-message cost outside SQLite.
void BM_EncodeStoreValue(benchmark::State& state) {
  const WideText strMsg(kMessage);
  for (auto _ : state)
    benchmark::DoNotOptimize(CSqliteSaveMgr::EncodeStoreValue(NoServiceContext(), strMsg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeStoreValue);

}  // namespace

BENCHMARK_MAIN();
