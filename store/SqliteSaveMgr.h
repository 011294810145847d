#pragma once
// The live file's row store "Logsdb.db": open with the version check, move a bad file
// aside, one row per stored message with its value encrypted (or plain in debug mode),
// grouped commits that carry the intake journal's mark, the per-process command counts
// written as Reports rows at close, the crash context added to crash records, and holding
// what the disk refuses. What a text does (rotations, run starts, crashes) is decided by
// its caller (the service's dispatcher); the store never calls back.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "document/ElementPtr.h"
#include "foundation/WideText.h"
#include "store/DbFileMover.h"
#include "store/HeldRows.h"
#include "store/SqliteMgr.h"

// Threads: the main thread uses it during start-up (open, the journal's replay, close)
// before the worker starts; after that only the worker does, up to the shutdown's Close,
// which runs once the worker has ended (or on the worker itself). The figures marked "any
// thread" are atomics. No lock of its own.
class CSqliteSaveMgr : public CSqliteMgr {
 public:
  // Largest number of texts (and rows) that one grouped transaction holds; the worker
  // takes its batches of this size too.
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

  // context: the log, the debug flag, the store key and the folder the service fixed; not
  // owned, it outlives the store.
  explicit CSqliteSaveMgr(IServiceContext& context, int64_t nRunPeriodId = 0);
  ~CSqliteSaveMgr() override;  // Close (commits, writes Reports rows)

  // Opens (creating when needed) strFolder + "/Logsdb.db" in WAL mode with
  // synchronous=NORMAL (a file system that refuses WAL is logged and shown by IsWalRefused;
  // the store keeps working), checks the version, creates the tables and sets the
  // RunPeriodId. A stale "-wal"/"-shm" pair beside a missing file is removed first so it
  // can never be applied to a fresh file. A file with the wrong version, or an entry under
  // the name that is no regular file (a FIFO, a folder, a link), is moved aside to
  // "Logsdb.db<seconds>" and a fresh one is opened; false is returned then. When the move
  // fails, Open gives up (logged) and returns false. True only for OpenResult::kOpened.
  // Every open carries the journal mark forward (GetCommittedMark) into the file.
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

  // ---- a live file or folder that went away (worker thread) ----
  // After every commit, before its texts count as stored, the store checks that the live
  // file is still the one it opened (same device and inode under its name) and that the
  // folder is still a folder. When not: a file that still has a name somewhere (its folder
  // was moved away) keeps the rows it committed, and only later rows go to a fresh file;
  // a file that was deleted (no name left) lost them, so the rows of that commit and every
  // later one are held as after an I/O failure, the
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

  // ---- runs that a kill left open ----
  // The run starts of strFolder's live file that no run end or crash record of the same
  // process follows (a service killed while its hosts ran), oldest first, decoded; empty
  // when there are none or the file cannot be read. Read-only; run before the start-up
  // rotation. Decoded under context's debug flag and store key.
  static std::vector<WideText> ReadUnendedRunStarts(const IServiceContext& context,
                                                    const WideText& strFolder);
  // The newest of them (empty when none).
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

  // The run start a file the store opens by itself (after the folder or the disk failed)
  // begins with, as a rotation's new file does. The caller (the dispatcher, which keeps
  // the last run start) tells it every new one.
  void SetRunStartForNewFile(const WideText& strRunStart) { m_strRunStartForNewFile = strRunStart; }
  // Successful opens so far: a caller that counts the texts of the open file sees a new
  // file by this number changing.
  uint64_t GetOpenSerial() const { return m_nOpenSerial; }

  // ---- the intake journal's mark ----
  // The rows that follow belong to the text of journal sequence nSeq (0: not journalled).
  void BeginText(uint64_t nSeq) { m_nCurrentSeq = nSeq; }
  // Every row of that text is written (or held, or refused for what it is).
  void EndText(uint64_t nSeq) { m_nDoneSeq = std::max(m_nDoneSeq, nSeq); }
  // The highest sequence whose text is complete and not behind a held row: what a commit
  // records in the file's user_version, in the same transaction as the rows.
  uint64_t GetCommittedMark() const;
  // Any thread: the mark of the last commit.
  uint64_t GetCommittedMarkShown() const { return m_nMarkShown.load(std::memory_order_acquire); }
  // user_version of a database file (0 when it has none or cannot be read). Read-only.
  static uint64_t ReadMark(const std::string& strPath);
  // Any thread: the last open found a file system that refuses WAL.
  bool IsWalRefused() const { return m_blnWalRefused.load(std::memory_order_relaxed); }
  // Service start, seconds since 1970 UTC, for "NoBreakDownTime". Defaults to the time of
  // construction.
  void SetStartTime(int64_t nStartTime) { m_nStartTime = nStartTime; }
  int64_t GetStartTime() const { return m_nStartTime; }

  // The type switch: stores strMsg by its "MsgType" (run start, user, command, crash
  // with its context, operation, run end); other types store nothing. Nothing else
  // happens here: rotations and what a run start or a crash means are the caller's.
  void SaveMessage(const WideText& strMsg);
  // The same for a text the caller has parsed already (pMsg = ParseElementText(strMsg));
  // pUtf8, when given, is strMsg as UTF-8 and spares converting it again. Answers the
  // crash row's text as stored (see InsertFault) for a crash record, else empty.
  std::string SaveParsedMessage(const WideText& strMsg, const ElementPtr& pMsg,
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
  // Removes what SQLite must never open as the live file's companions: a "-wal" or "-shm"
  // that is no regular file. Moves aside a live entry that is no regular file (true then).
  bool ClearNonRegularEntries(const std::string& strFile);
  // One open of the folder's live file. A file that fails the version check is moved aside
  // and a fresh one opened once (blnFreshAfterMoveAside); that one failing too ends it.
  OpenResult OpenLiveFile(bool blnFreshAfterMoveAside);
  std::map<int32_t, CommandCounts> m_mapCommandCount;  // process id -> counts; Open..Close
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
  WideText m_strRunStartForNewFile;     // see SetRunStartForNewFile
  std::string m_strLastPrepareFailure;  // logged once until it changes
  // A descriptor of the open file: after it left its name, its link count tells a file
  // moved away (rows kept there) from one deleted (rows lost).
  struct LiveFileHandle;  // owns the descriptor (defined where it is used)
  std::unique_ptr<LiveFileHandle> m_pLiveFd;
  uint64_t m_nCurrentSeq = 0;  // journal sequence of the text being stored
  uint64_t m_nDoneSeq = 0;     // highest sequence whose text is complete
  std::atomic<uint64_t> m_nMarkShown{0};
  std::atomic<bool> m_blnWalRefused{false};
  // Writes GetCommittedMark into the open file's user_version (inside the open transaction
  // when there is one). False when the file refused it.
  bool WriteMark();
  bool WriteMarkValue(uint64_t nMark);
  // user_version of the open file (0 when unreadable).
  uint64_t ReadOpenMark();
};
