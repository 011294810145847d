#pragma once
// Writer of the live telemetry database "Logsdb.db": schema and version, one row per
// stored message with its value encrypted (or plain in debug mode), the per-process
// command counts written as Reports rows at close, and the crash context added to crash
// records. Inserts may be grouped into one transaction while more texts are queued.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "document/ElementPtr.h"
#include "foundation/WideText.h"
#include "store/DbFileMover.h"
#include "store/HeldRows.h"
#include "store/SqliteMgr.h"
#include "store/StoreEvents.h"
#include "store/WalCheckpointer.h"

// What the store shares with whoever counts messages toward the rotation limit (the
// service's dispatcher): the count of the open file, set from its largest Operations id on
// every open, and the last run start, which every new file begins with. The store never
// owns it.
class IDispatchState {
 public:
  virtual ~IDispatchState() = default;
  virtual void SetMsgCount(int32_t nMsgCount) = 0;
  virtual const WideText& GetLastRunStart() const = 0;
  virtual void SetLastRunStart(const WideText& strMsg) = 0;
};

// Threads: the service opens it once on the main thread before the worker starts; after
// that every call comes from the worker thread, except the Close of the shutdown, which
// runs on the shutting-down thread once the worker is idle. No lock of its own.
class CSqliteSaveMgr : public CSqliteMgr {
 public:
  // Names in the database folder: the live file, and the stem of the rotated files
  // ("LogsBakdb.db", "LogsBakdb1.db", ...; their archives end in ".zip").
  static constexpr const wchar_t* kLiveDbName = L"Logsdb.db";
  static constexpr const char* kRotatedDbStem = "LogsBakdb";
  // Largest number of rows that one grouped transaction holds before it is committed.
  static constexpr int kMaxBatchRows = 1000;
  // Only schema version accepted.
  static constexpr int kSchemaVersion = 2;

  // Why an open failed: only a file of another version (or not a database at all) is
  // moved aside; a full disk, a read-only file system or an I/O error keeps the file and
  // makes the manager hold what it cannot write and retry.
  enum class OpenResult {
    kOpened,        // the file is open and ready
    kWrongVersion,  // moved aside; a fresh file is open (or, when the move failed, none)
    kIoError,       // nothing open, nothing moved: retried later (RetryHeld)
  };
  // Bound of the rows held while the file cannot be written, in bytes of stored value
  // text. Beyond it the oldest held rows are dropped (logged, counted).
  static constexpr size_t kMaxHeldBytes = 64u << 20;

  // context: the log, the debug flag, the store key and the folder the service fixed.
  // pEvents hears of rotations, run starts and crash records (null: nobody). Neither is
  // owned; both outlive the store.
  CSqliteSaveMgr(IServiceContext& context, IStoreEvents* pEvents, int64_t nRunPeriodId = 0);
  // A lone 0 would silently mean "no listener": the listener is always named.
  CSqliteSaveMgr(IServiceContext& context, int nRunPeriodId) = delete;
  ~CSqliteSaveMgr() override;  // Close (commits, writes Reports rows)

  // Opens (creating when needed) strFolder + "/Logsdb.db" in WAL mode with
  // synchronous=NORMAL, checks the version, creates the tables, sets the RunPeriodId and
  // hands the largest Operations id to the dispatcher. A stale "-wal"/"-shm" pair beside a
  // missing file is removed first so it can never be applied to a fresh file. A file with
  // the wrong version is moved aside to "Logsdb.db<seconds>" and a fresh one is opened;
  // false is returned then. When the move fails, Open gives up (logged) and returns false.
  // True only for OpenResult::kOpened.
  bool Open(const WideText& strFolder) override;
  OpenResult OpenFolder(const WideText& strFolder);

  // ---- holding what cannot be written (worker thread, like every writer) ----
  // While the live file cannot be opened (OpenResult::kIoError) or an insert fails for an
  // I/O reason (IsIoFailure), each row is kept, in order, instead of being written; once
  // one row is held every later row is held behind it, so no row is ever written out of
  // order. RetryHeld reopens when needed and writes the held rows in order (each group of
  // up to kMaxBatchRows in one transaction); rows held for an earlier file take the run
  // period of the file they land in, and a reopened file gets the last run start first
  // when no held row is one. The dispatcher calls it on every message; the service's
  // retry timer makes sure it runs at least once a second while anything is held.
  bool IsHolding() const;
  void RetryHeld();
  // Any thread: held rows now, rows dropped beyond the bound since start, and whether
  // anything is held (or an open is to be retried).
  size_t GetHeldCount() const { return m_nHeldShown.load(std::memory_order_relaxed); }
  uint64_t GetDroppedHeldCount() const { return m_held.GetDroppedTotal(); }
  bool IsHoldingAny() const { return m_blnHoldingShown.load(std::memory_order_relaxed); }
  // Tests only: a smaller bound than kMaxHeldBytes.
  void TEST_SetMaxHeldBytes(size_t nBytes) { m_held.SetMaxBytes(nBytes); }
  uint64_t TEST_GetWalCheckpointCount() const { return m_checkpointer.GetCheckpointCount(); }

  // ---- a live file or folder that went away (worker thread) ----
  // After every commit, before its texts count as stored, the store checks that the live
  // file is still the one it opened (same device and inode under its name) and that the
  // folder is still a folder. When not (the folder was deleted, or replaced by a file),
  // the rows of that commit and every later one are held as after an I/O failure, the
  // folder is made again (fnPrepareFolder: create it private and take its lock; false with
  // a reason when it cannot be), a fresh live file is opened and begins with the last run
  // start, and the held rows follow in order. A folder that cannot be made yet is tried
  // again with every retry. fnPrepareFolder runs on the worker; null: the folder is only
  // opened, never made.
  using FolderPreparer = std::function<bool(const std::string& strFolder, std::string& strReason)>;
  void SetFolderPreparer(FolderPreparer fnPrepareFolder) {
    m_fnPrepareFolder = std::move(fnPrepareFolder);
  }
  // True while the open file is the one named "Logsdb.db" in a folder that is a folder
  // (and when no file is open).
  bool IsLiveFileInPlace() const;

  // ---- a run that a kill left open ----
  // The newest run start of strFolder's live file when no run end follows it (a service
  // killed while its host ran): its text, decoded; empty otherwise or when the file cannot
  // be read. Read-only; run before the start-up rotation. Decoded under context's debug
  // flag and store key.
  static WideText ReadUnendedRunStart(const IServiceContext& context, const WideText& strFolder);
  // The run start to write once before the first telemetry text after the start when that
  // text is no run start (it becomes the last run start for later rotations). Not counted
  // as an application start. Empty: nothing to carry.
  void SetCarriedRunStart(const WideText& strRunStart);
  // An SQLite result code (primary or extended) that says the medium failed, not the data:
  // full, read-only, I/O error, cannot open, busy or locked, out of memory.
  static bool IsIoFailure(int nSqliteCode);
  // Commits any grouped rows, writes the Reports rows of the counts collected since the
  // last open (quietly failing when closed), checkpoints the "-wal" into the file (waiting
  // up to kCheckpointBusyMs for readers), closes the file and clears the counts. A closed
  // file leaves no "-wal" beside it unless another connection still has it open; then
  // MoveDbFile carries the "-wal" along with the file.
  void Close() override;

  // The dispatcher whose message count each Open sets and which remembers the last run
  // start. Non-owning; the dispatcher sets it and must outlive every later Open/SaveMessage.
  void SetMsgDispatcher(IDispatchState* pDispatcher) { m_pDispatcher = pDispatcher; }

  // The one rotation of the live file, for the message limit and for a crash record:
  // commits and closes the file (Close), has the listener move it aside for upload
  // (IStoreEvents::InitUploadDbMgr, which calls RotateLiveFile), reopens the folder and,
  // when a file opened, begins its run period with the last run start (no second
  // AppStart). False when no file opened; the rows that follow are then held.
  bool Rotate();
  // Service start, seconds since 1970 UTC, for "NoBreakDownTime". Defaults to the time of
  // construction.
  void SetStartTime(int64_t nStartTime) { m_nStartTime = nStartTime; }
  int64_t GetStartTime() const { return m_nStartTime; }

  // The type switch: stores strMsg by its "MsgType" (run start, user, command, crash,
  // operation, run end); other types store nothing.
  void SaveMessage(const WideText& strMsg);
  // The same for a text the caller has parsed already (pMsg = ParseElementText(strMsg));
  // pUtf8, when given, is strMsg as UTF-8 and spares converting it again.
  void SaveParsedMessage(const WideText& strMsg, const ElementPtr& pMsg,
                         const std::string* pUtf8 = nullptr);

  // The folder a rotation reopens: the service's database folder, else the last Open's.
  WideText GetDbFolder() const;

  // Group commit. While held, inserts share one open transaction (begun at the first
  // insert, committed every kMaxBatchRows rows); releasing commits it. Close, a crash
  // record and the crash context commit first. A statement or commit that fails inside
  // a group rolls the group back and redoes it one statement per transaction, so only
  // the failing message is lost, exactly as without grouping.
  void HoldCommits(bool blnHold);
  // Commits the open group, if any. False when a row of it could not be kept.
  bool CommitPending();

  // Schema. CheckVersion: kOpened when the Version row says 2 (or was just written);
  // kWrongVersion for another version or a file that is no database; kIoError when the
  // file could not be read or written.
  OpenResult CheckVersion();
  // Creates the five message tables where missing, each in its own transaction. False when
  // one of them could not be created (*pnCode: the first failure's extended SQLite code).
  bool CreateTables(int* pnCode = nullptr);
  int64_t GetMaxOperationId();  // 0 for an empty table or a failed query

  // Writers. Nothing is written (or logged) for an empty text or a "MsgApp" below 1.
  void InsertRunPeriod(const WideText& strMsg, bool blnStart);
  void InsertUser(const WideText& strMsg);
  void InsertOperation(const WideText& strMsg, int nCommandFlg);  // 0, 1 or 2
  // The crash row's text as stored (UTF-8, before encoding; written or held), empty when
  // nothing was stored.
  std::string InsertFault(const WideText& strMsg);

  // The "MsgValue" form: debug on: the UTF-8 text; off: AES-128-ECB under the store key,
  // Base64 (empty in, empty out). Any thread.
  // The debug flag and the store key are context's as they are now.
  static std::string EncodeStoreValue(const IServiceContext& context, const WideText& strText);
  // The inverse, under the debug flag as it is now; empty when the value does not decrypt.
  static WideText DecodeStoreValue(const IServiceContext& context, const std::string& strValue);

  // Usage statistics and crash context.
  using CommandCounts = std::map<WideText, int32_t>;  // command -> uses, code-point order
  void CountCommand(const WideText& strMsg);
  void WriteReports();
  // UTF-8 command name -> {"MsgData":{"CommandName":..,"UseCount":..,"UseRate":..,
  // "NoBreakDownTime":..}} for one process's counts.
  std::map<std::string, std::string> BuildCommandStats(const CommandCounts& mapCounts) const;
  // Adds "NoBreakDownTime", "BreakDownLastOps" and (when known) "BreakDownLastCmd" to
  // "MsgData" and stores "MsgData" as the text of that object. False for an empty text.
  bool EnrichFaultMessage(WideText& strMsg);
  // Whole hours since the service start, at least 1.
  double GetNoBreakDownTime() const;
  WideText GetBreakDownLastOps(int32_t nProcessId);
  WideText GetBreakDownLastCmd(int32_t nProcessId);
  const std::map<int32_t, CommandCounts>& GetCommandCounts() const { return m_mapCommandCount; }

 protected:
  // Keeps a row behind the held ones, dropping the oldest beyond the bound.
  void HoldRow(PendingRow&& row);
  // Writes the held rows in order while the file takes them; false when some remain.
  bool FlushHeld();
  void PublishHoldState();
  // Runs one insert (inside the open group when commits are held) and logs it as the
  // expanded statement. False when SQLite refused it.
  bool RunInsert(PendingRow&& row);
  // Runs szSql (a literal: "BEGIN;", "COMMIT;") from a statement prepared once per open
  // file, as the inserts are: each turn of the loop begins and commits one transaction, so
  // the two texts would otherwise be parsed anew every turn. SQLITE_OK or the failure's
  // code.
  int ExecCached(const char* szSql);
  // pNotRun: the row is not stepped but logged as failed with this SQLite message.
  bool StepInsert(const PendingRow& row, bool blnLogStatement, bool blnLogFailure,
                  const std::string* pNotRun = nullptr);
  // Rolls the group back and redoes its rows one per transaction. The first row that fails
  // for an I/O reason (IsIoFailure: a full disk) is held, and every row after it.
  void RedoBatchAlone();
  void FinalizeStatements();
  // Commits (or a group of held rows) just went into a file that is no longer in place:
  // drops the connection and holds vecRows ahead of what is held, then tries to reopen.
  void HoldLostRows(std::vector<PendingRow>&& vecRows);
  // After a commit of vecRows: true when the file is in place; otherwise HoldLostRows.
  bool CheckAfterCommit(std::vector<PendingRow>& vecRows);
  // Writes the carried run start before a text that is not one; clears it either way.
  void CarryRunStart(bool blnTextIsRunStart);
  // Writers over an already decoded process id (nothing below 1 is written).
  // pUtf8: strMsg as UTF-8 when the caller has it, else null.
  void InsertRow(const char* szSql, const WideText& strMsg, int32_t nProcessId, int32_t nCommandFlg,
                 const std::string* pUtf8 = nullptr);
  std::string EncodeStoreUtf8(const std::string& strUtf8) const;
  // Logs the statement, then steps it; a failure is logged when blnLogFailure.
  bool ExecStatement(sqlite3_stmt* pStmt, const std::string& strClosedText, bool blnLogStatement,
                     bool blnLogFailure);

 private:
  // One open of the folder's live file. A file that fails the version check is moved aside
  // and a fresh one opened once (blnFreshAfterMoveAside); that one failing too ends it.
  OpenResult OpenLiveFile(bool blnFreshAfterMoveAside);
  std::map<int32_t, CommandCounts> m_mapCommandCount;  // process id -> counts; Open..Close
  IDispatchState* m_pDispatcher = nullptr;             // non-owning
  IStoreEvents* const m_pEvents;                       // non-owning; may be null
  int64_t m_nStartTime;                                // seconds since 1970 UTC
  WideText m_strFolder;                                // folder of the last Open
  bool m_blnHoldCommits = false;
  bool m_blnInBatch = false;                     // a transaction of grouped rows is open
  std::vector<PendingRow> m_vecBatch;            // rows of the open group, in order
  std::map<const char*, SqliteStmt> m_mapStmts;  // prepared inserts of the open file
  // Holding (worker thread only, but for the atomics read by status and the retry timer).
  CHeldRows m_held{kMaxHeldBytes};
  bool m_blnOpenFailed = false;  // the last open met an I/O failure: retry it
  uint64_t m_nOpenSerial = 0;    // successful opens so far; tells files apart
  int64_t m_nLastDropLog = 0;    // seconds; drop lines at most once a second
  uint64_t m_nDropsUnlogged = 0;
  std::atomic<size_t> m_nHeldShown{0};
  std::atomic<bool> m_blnHoldingShown{false};
  FolderPreparer m_fnPrepareFolder;  // set before the worker starts
  bool m_blnHasLiveId = false;       // m_nLiveDev/m_nLiveIno name the open file
  uint64_t m_nLiveDev = 0;
  uint64_t m_nLiveIno = 0;
  bool m_blnRecovering = false;         // HoldLostRows runs: no nested recovery
  WideText m_strCarriedRunStart;        // see SetCarriedRunStart
  std::string m_strLastPrepareFailure;  // logged once until it changes
  // Checkpoints the open file off the committing thread; detached before every close.
  CWalCheckpointer m_checkpointer{Context()};
};
