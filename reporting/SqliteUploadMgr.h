#pragma once
// Reader of one rotated telemetry database: walks it run period by run period, hands the
// stored user records, crash records and usage statistics to its server manager, then
// archives the file beside itself and deletes it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/WideText.h"
#include "store/SqliteMgr.h"

class CServerMgr;
class CStatisticalObjMgr;

// A pass is a fixed sequence of sends (batches of users, crash records, batches of
// reports, run period by run period). It stops at the first send the server did not judge
// (see SendOutcome), at a cleared upload flag and at the cancel flag; the file then stays
// in place for a later pass, which skips the sends already judged (SetResume). Only a pass
// that saw every send judged archives the file and deletes it.
//
// Threads: the upload worker creates and opens the manager, then runs Upload on its own
// thread. While m_bBusy is true the connection, the server manager and the product
// information belong to the thread running the pass; other threads touch the manager only
// through Close and the destructor, which wait for the pass to end. The manager starts no
// thread of its own.
class CSqliteUploadMgr : public CSqliteMgr {
 public:
  // Largest number of rows read by one query; bigger tables are read in pages.
  static constexpr int64_t kPageRows = 1000;
  // Rows per upload request.
  static constexpr size_t kBatchRows = 5;

  enum class PassOutcome {
    kDelivered,      // every send accepted; archived and deleted
    kRefused,        // every send judged, one or more refused with a code (GetRefusalCode);
                     // archived and deleted like a delivery
    kInterrupted,    // a send was not judged (or uploading off, or cancelled): file stays
    kNotOpen,        // nothing open: nothing done
    kArchiveFailed,  // every send judged, but the archive could not be written (or the
                     // file's log not folded into it): file and log stay
    kUnreadable,     // not a database, or a read failed: nothing archived
  };
  // Told the number of sends judged so far (skipped ones included) after each judged send.
  using ProgressHandler = std::function<void(int64_t nJudged)>;

  // context: the log and the settings of the pass (not owned; it outlives the manager).
  explicit CSqliteUploadMgr(IServiceContext& context);
  ~CSqliteUploadMgr() override;  // waits for a running pass, closes
  CSqliteUploadMgr(const CSqliteUploadMgr&) = delete;
  CSqliteUploadMgr& operator=(const CSqliteUploadMgr&) = delete;

  // strPath is the full path of the rotated file. False for an empty path or a file that
  // cannot be opened (nothing is uploaded then and the file stays). On success the server
  // manager is configured from the service configuration.
  bool Open(const WideText& strPath) override;
  // Waits until no pass runs, then closes the connection. Writes no Reports rows. Any
  // thread except one running a pass.
  void Close() override;

  // One upload pass over the open file; returns at once when none is open. Normally run
  // by the upload worker; tests may call it directly.
  PassOutcome Upload();
  // Before Upload: the first nJudged sends were judged by an earlier pass and are skipped
  // (not even built: a skipped crash record packs no dump).
  void SetResume(int64_t nJudged) { m_nSkipSends = nJudged < 0 ? 0 : nJudged; }
  void SetProgressHandler(ProgressHandler fnProgress) { m_fnProgress = std::move(fnProgress); }
  // Not owned; once true, the running transfer is abandoned and no further send starts.
  void SetCancelFlag(const std::atomic<bool>* pCancel);
  // How a crash's send waits for the service's own copy of its dump (CServerMgr::
  // SetDumpCopyWait); null: it never waits.
  using DumpCopyWait =
      std::function<bool(const std::string& strCrashKey, const std::atomic<bool>* pCancel)>;
  void SetDumpCopyWait(DumpCopyWait fnWait);
  // Sends judged after the last pass (skipped ones included).
  int64_t GetJudgedSends() const { return m_nSendIndex; }
  // Why the last pass stopped early, or why its archive could not be written (a log that
  // could not be folded, say); empty when neither happened.
  const std::string& GetInterruptReason() const { return m_strInterruptReason; }
  // The server's code of the first refused send of the last pass; 0 when none.
  int32_t GetRefusalCode() const { return m_nRefusalCode; }
  // The last pass was interrupted because the server could not be reached at all.
  bool IsServerUnreachable() const { return m_blnUnreachable; }
  // A flush of the folder after the archive failed (the pass still delivered); empty when
  // none.
  const std::string& GetArchiveWarning() const { return m_strArchiveWarning; }
  // True from the start of Upload until the pass has ended.
  bool IsBusy() const { return m_bBusy.load(); }

  // The archive path for a rotated file: the file's name with its last extension
  // replaced by ".zip", in the same folder; when that name is taken, the smallest free
  // "<stem>_N.zip" (N = 1, 2, ...), so no archive is ever overwritten.
  static WideText MakeArchivePath(const WideText& strDbPath);
  // A failed query on a file that is not a database, is damaged or cannot be read.
  static bool IsUnreadableError(int nSqliteCode);

 protected:
  // Steps of one pass; upload thread only.
  // The run periods a pass walks, ascending: 1 up to the last run start's period, as the
  // file's RunPeriod rows count them (1 to 9 in debug mode), and then every later period
  // that holds rows of any table (rows stored after a restart without a run start). A
  // period without its run start keeps the product information of the nearest earlier
  // one (empty when there is none).
  std::vector<int64_t> PeriodsToWalk(bool blnDebug);
  // Before the first send: the user names and accounts of every Users row of the file go
  // to the privacy filter, so a name is replaced wherever it appears in this file.
  void NoteFileUsers();
  void UploadRunPeriod(int64_t nRunPeriodId);
  void UploadUsers(int64_t nRunPeriodId);
  void UploadFaults(int64_t nRunPeriodId);
  void UploadReports(int64_t nRunPeriodId);
  // Runs strSql and keeps the decoded, non-empty UTF-8 values of column nColumn in query
  // order. True when the query ran.
  bool SelectColumn(const std::string& strSql, int nColumn, std::vector<std::string>& vecRows);
  // Rows of strTable in run period nRunPeriodId (all rows when it is 0 or less); -1 when
  // the count fails.
  int64_t GetRowCount(const std::string& strTable, int64_t nRunPeriodId);
  // Reads strSql (a statement without LIMIT) in pages of kPageRows when nCount exceeds
  // one page, calling fnPage with each page's values in order.
  template <typename Fn>
  void ForEachPage(const std::string& strSql, int64_t nCount, Fn fnPage);
  // Compresses the file beside itself (CDbFolderFiles::ArchiveFile: a fresh name, flushed
  // to disk) and, when the archive was written, deletes it. True when both happened.
  bool ArchiveDatabase();
  // Runs one send of the pass in order: skipped when an earlier pass had it judged; not
  // run once the pass is interrupted. False when the pass is (now) interrupted.
  template <typename Fn>
  bool RunSend(Fn fnSend);
  // Sends vecRows in consecutive groups of kBatchRows, in order; the last may be smaller.
  void SendInBatches(const std::vector<std::string>& vecRows, bool blnApplyCategories);

 private:
  void CloseConnection();  // closes without waiting; logs a failed close
  void FinishPass();       // clears m_bBusy and wakes a waiting Close

  std::unique_ptr<CServerMgr> m_pServerMgr;
  std::unique_ptr<CStatisticalObjMgr> m_pStatObjMgr;
  WideText m_strDbPath;              // empty until Open
  std::atomic<bool> m_bBusy{false};  // true while a pass is pending or running
  CMutex m_mutexBusy;                // guards the wait on m_condBusy
  CCondVar m_condBusy;               // signalled when m_bBusy falls

  // The pass's progress; the thread running Upload only.
  int64_t m_nSkipSends = 0;
  int64_t m_nSendIndex = 0;  // sends of this pass reached (judged or skipped)
  bool m_blnInterrupted = false;
  bool m_blnUnreadable = false;   // the file is not a database or a read failed
  bool m_blnUnreachable = false;  // the interrupting send did not reach the server
  int32_t m_nRefusalCode = 0;     // first refusal of the pass
  std::string m_strInterruptReason;
  std::string m_strArchiveWarning;
  ProgressHandler m_fnProgress;
  const std::atomic<bool>* m_pCancel = nullptr;  // not owned
};
