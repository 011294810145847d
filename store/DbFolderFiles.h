#pragma once
// The one owner of the database folder's files: it names, lists, moves and deletes them,
// reads and writes their progress records, and keeps their states in memory for the
// status file. Retention, the disk budget, the upload worker, the status file and the
// inspector go through it; no other code parses the folder's names.
//
// The files and their states (a file is the service's when its name matches, whoever wrote
// it; every other name is foreign and never touched by uploads, archiving or the budget):
//
//   "Logsdb.db" (+ "-wal", "-shm", "-journal")  live: written by the store; never moved or
//                                               deleted here except by a rotation
//   "logsysd.lock"                               the folder's lock (service/DbFolder)
//   "status.json" (+ ".tmp")                     the operator's status (service/StatusFile)
//   "LogsBakdb[N].db"                            rotated, never uploaded: rotated while
//                                                uploading was off
//   "LogsBakdb[N].db" + "LogsBakdb[N].db.pending"  pending: rotated for upload, not yet
//                                                  delivered; the record holds the progress
//   "LogsBakdb[N].db.unreadable"                 unreadable: a pass found it is not a
//                                                database or could not read it
//   "LogsBakdb[N].zip", "LogsBakdb[N]_M.zip"     archive of a delivered or refused file
//   "<dump name>.zip"                            a packed crash dump (any other ".zip")
//   "<dump name>.zip.crash"                      its side record: which crash record it was
//                                                packed for, and whether that was sent
//
// N is empty or a decimal number; M a decimal number. A ".pending" beside any other name
// is no record and is ignored (logged once).
//
// Transitions, each under the one lock:
//   live -> pending         BeginRotation(true) writes the record, then the store renames
//                           the file, then FinishRotation; a start finds a record without
//                           its file and rolls it back (the live file stays live)
//   live -> never uploaded  BeginRotation(false), rename, FinishRotation
//   pending -> archive      NoteArchived (delivered or refused) after ArchiveFile
//   pending -> unreadable   NoteUnreadable
//   any but live -> gone    EnforceBudget, RunRetention (never a file in use by a pass)
//
// Threads: any; every member takes m_mutex. File-system calls that change the folder run
// under it too, so a deletion never races a pass's claim on its file.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "store/PendingUpload.h"

// What a name of the folder is, in the budget's deletion order for the counted kinds.
enum class FolderFileKind {
  kUnreadable,     // "LogsBakdb[N].db.unreadable"
  kArchive,        // "LogsBakdb[N].zip" or "LogsBakdb[N]_M.zip"
  kDumpArchive,    // any other ".zip": a packed crash dump
  kNeverUploaded,  // "LogsBakdb[N].db" without a record
  kPending,        // "LogsBakdb[N].db" with its record
  kLive,           // "Logsdb.db" and its "-wal", "-shm", "-journal"
  kJournal,        // "Logsdb.journal.<16 digits>": the intake journal; never deleted here
  kLock,           // "logsysd.lock"
  kStatus,         // "status.json" and "status.json.tmp"
  kCompanion,      // "-wal", "-shm", "-journal", ".pending", ".pending.tmp" of a rotated file
  kForeign,        // anything else: never touched
};
const char* FolderFileKindText(FolderFileKind kind);

// How a pass over a pending file ended.
enum class UploadOutcome {
  kDelivered,   // every send accepted
  kRefused,     // a send refused with a code (after the one session resend); archived
  kUnreadable,  // not a database, or reading it failed; renamed ".unreadable"
};
const char* UploadOutcomeText(UploadOutcome outcome);  // "delivered", "refused", "unreadable"

struct EndedUpload {
  std::string strFile;  // the rotated file's name
  UploadOutcome outcome = UploadOutcome::kDelivered;
  int32_t nCode = 0;  // the server's code when refused
  int64_t tAt = 0;    // unix seconds
};

// The folder as the status file shows it, from memory.
struct FolderStatus {
  std::vector<PendingRecord> vecPending;      // oldest rotation first
  std::vector<EndedUpload> vecRecentUploads;  // newest first, at most kRecentUploads
  int64_t nDiskUsage = 0;                     // counted bytes at the last survey
  int64_t nDiskBudget = 0;                    // bytes; 0 when none
  int64_t nDeletedByBudget = 0;               // files deleted by the budget in this run
  std::vector<std::string> vecUnreadable;     // names, oldest first
};

// One file the budget may delete, with its companions.
struct FolderBudgetEntry {
  std::string strName;
  std::vector<std::string> vecCompanions;  // names that exist
  FolderFileKind kind = FolderFileKind::kForeign;
  int64_t nBytes = 0;     // the file and its companions
  int64_t tModified = 0;  // unix seconds of the file
};

class CDbFolderFiles {
 public:
  using LogFn = std::function<void(const std::string&)>;

  static constexpr const char* kLiveDbName = "Logsdb.db";
  static constexpr const char* kLockName = "logsysd.lock";
  static constexpr const char* kStatusName = "status.json";
  static constexpr const char* kRotatedStem = "LogsBakdb";
  static constexpr const char* kRecordSuffix = ".pending";
  static constexpr const char* kUnreadableSuffix = ".unreadable";
  // The intake journal's segments: the stem, then 16 decimal digits.
  static constexpr const char* kJournalStem = "Logsdb.journal.";
  static constexpr size_t kRecentUploads = 20;

  // fnLog gets one line per deletion, per stray and per failure (may be null).
  explicit CDbFolderFiles(std::string strFolder, LogFn fnLog = LogFn());
  CDbFolderFiles(const CDbFolderFiles&) = delete;
  CDbFolderFiles& operator=(const CDbFolderFiles&) = delete;

  const std::string& GetFolder() const { return m_strFolder; }
  std::string PathOf(const std::string& strName) const { return m_strFolder + "/" + strName; }

  // ---- names ----
  // "Logsdb.journal.<nNumber as 16 decimal digits>".
  static std::string JournalName(uint64_t nNumber);
  // True (and nNumber) for a journal segment's name.
  static bool ParseJournalName(const std::string& strName, uint64_t& nNumber);
  // "LogsBakdb[N].db" exactly (N empty or digits).
  static bool IsRotatedDbName(const std::string& strName);
  // The kind of strName; blnHasRecord says whether a rotated file's record exists.
  static FolderFileKind Classify(const std::string& strName, bool blnHasRecord);
  // A name the service uses for itself: any case of "LogsBakdb*", "Logsdb*", "logsysd.lock*" or
  // "status.json*". A dump's archive never takes one.
  static bool IsReservedName(const std::string& strName);
  // The archive name of a crash dump (its file name after the last '/' or '\', cut at its
  // last dot, plus ".zip"), prefixed with "dump-" when it would be a reserved name.
  static std::string DumpArchiveName(const std::string& strDumpPath);

  // ---- start ----
  // Lists the folder once: rolls back a half-done rotation (a record whose file is missing
  // is removed), logs each stray record once and learns every rotated file's state.
  void Load();
  // Pending files (full paths), oldest rotation first.
  std::vector<std::string> GetPendingPaths() const;

  // ---- rotation ----
  // The first free rotated name (the smallest N, the bare name first, with none of the
  // names that block it in the folder), when the live file exists; its cost does not grow
  // with the files of the folder (one candidate is checked on disk, the rest is known from
  // Load and this owner's own changes). With blnForUpload its record
  // (attempts 0, rotatedAt tNow) is written first. Empty when there is no live file or the
  // record could not be written (the live file then stays live).
  std::string BeginRotation(bool blnForUpload, int64_t tNow);
  // After the rename: blnMoved false removes the record BeginRotation wrote.
  void FinishRotation(const std::string& strName, bool blnForUpload, bool blnMoved);

  // ---- passes ----
  // Claims a pending file for a pass: false when it is not pending (gone, or not the
  // service's). A claimed file is never deleted until ReleaseForPass.
  bool ClaimForPass(const std::string& strName);
  void ReleaseForPass(const std::string& strName);
  bool IsClaimed(const std::string& strName) const;
  // The record of a pending file (from memory); false when the file is not pending.
  bool GetRecord(const std::string& strName, PendingRecord& record) const;
  // Replaces the record on disk and in memory; false when the write failed.
  bool SaveRecord(const std::string& strName, const PendingRecord& record);
  // Every pending file counts as attempted (the server could not be reached at all).
  void NoteAllAttempted();
  // The pass over strName ended with the file archived (delivered or refused) or renamed
  // (unreadable); the record goes, the ended pass joins the recent ones.
  void NoteArchived(const std::string& strName, UploadOutcome outcome, int32_t nCode, int64_t tAt);
  // Renames the file "<name>.unreadable" (its companions are removed) and notes it.
  bool NoteUnreadable(const std::string& strName, int64_t tAt);
  // The file is gone (deleted by someone else): forgets it and its record.
  void Forget(const std::string& strName);

  // ---- archiving (no state; the caller holds the file's claim) ----
  // Compresses strDbPath into a fresh "<stem>.zip" (or "<stem>_M.zip"; never an existing
  // file) through fnCompress(source, destination), flushes the archive to disk, removes the
  // database and its companions and flushes the folder. False (the database kept) when the
  // archive could not be written; a failed folder flush is logged and reported in
  // strError with a true result. Its "-wal" is folded into the database first
  // (CDbFileMover::FoldLogIntoFile, a bounded wait for readers): when that cannot finish,
  // nothing is archived, the database and its "-wal" stay and the result is false. A
  // "-wal" that holds frames is never removed.
  static bool ArchiveFile(
      const std::string& strDbPath,
      const std::function<bool(const std::string&, const std::string&)>& fnCompress,
      std::string& strError);
  // Creates a fresh archive path for strName in strFolder exclusively (O_EXCL): strName
  // itself, else "<stem>_M.zip". Empty when none could be made.
  static std::string ReserveFreshFile(const std::string& strFolder, const std::string& strName);

  // ---- crash dumps ----
  // The side record's key of a stored crash text (64-bit FNV-1a, 16 hex digits).
  static std::string CrashKeyOf(const std::string& strCrashText);
  // Writes "<archive>.crash" for the archive the service packed for the crash strKey.
  static bool LinkDumpArchive(const std::string& strArchivePath, const std::string& strKey,
                              bool blnSent);
  // The archive of strFolder, named strBaseName or "<stem>_M.zip", whose side record names
  // strKey; empty when there is none.
  static std::string FindDumpArchive(const std::string& strFolder, const std::string& strBaseName,
                                     const std::string& strKey);

  // ---- deletion ----
  struct BudgetResult {
    int64_t nBytesBefore = 0;
    int64_t nBytesAfter = 0;
    std::vector<std::string> vecDeleted;  // names, in order
  };
  // The counted files in deletion order: by kind, oldest first, then by name.
  std::vector<FolderBudgetEntry> Survey() const;
  // Deletes in Survey order until the counted bytes are at most nMaxBytes (0 or less:
  // nothing). Never deleted: a pending file before its first attempt, the newest pending
  // file, a claimed file. A dump archive whose crash was not sent yet counts with the
  // pending files (after them in the order). Every deletion is one log line and is counted.
  BudgetResult EnforceBudget(int64_t nMaxBytes);
  // Retention by age: every "*.db" (any case) in the folder or below it, other than
  // "Logsdb.db" (any case) and claimed files, whose last change is at least nKeepMonths
  // calendar months before tNow, with its companions. The number deleted.
  int RunRetention(int32_t nKeepMonths, int64_t tNow);

  // ---- status ----
  FolderStatus GetStatus() const;

 private:
  struct Rotated {
    bool blnPending = false;    // has its record
    PendingRecord record;       // valid when blnPending
    bool blnAttempted = false;  // had a pass, or was deferred with every other file
  };

  // The rotated names' numbers: 0 stands for "LogsBakdb.db", N for "LogsBakdbN.db". A
  // number is taken while its file or one of the names that block it ("-wal", "-shm",
  // "-journal", ".pending", ".unreadable") is known to lie in the folder. Taken numbers
  // are kept as runs, so the first free one costs O(log runs) and a rotation checks only
  // that candidate on disk, whatever the folder holds. A name freed behind the owner's
  // back is reused only after the next Load; one taken behind its back is found by the
  // candidate's check and learnt.
  static bool RotatedNumberOf(const std::string& strName, int64_t& nNumber);
  static std::string RotatedNameOf(int64_t nNumber);
  void LearnNumbersLocked(const std::vector<std::string>& vecNames) REQUIRES(m_mutex);
  void TakeNumber(int64_t nNumber) REQUIRES(m_mutex);
  void FreeNumberOf(const std::string& strName) REQUIRES(m_mutex);
  int64_t FirstFreeNumber() const REQUIRES(m_mutex);

  void LogLine(const std::string& strLine) const;
  void LogOnce(const std::string& strKey, const std::string& strLine) REQUIRES(m_mutex);
  void AddRecent(const EndedUpload& ended) REQUIRES(m_mutex);
  // Under the lock: no deletion here or in a pass changes the folder meanwhile.
  std::vector<FolderBudgetEntry> SurveyLocked() const REQUIRES(m_mutex);
  bool RemoveWithCompanions(const std::string& strName) REQUIRES(m_mutex);

  const std::string m_strFolder;
  const LogFn m_fnLog;
  mutable CMutex m_mutex;
  std::map<std::string, Rotated> m_mapRotated GUARDED_BY(m_mutex);  // by name
  std::map<std::string, int> m_mapClaims GUARDED_BY(m_mutex);       // name -> passes holding it
  std::vector<EndedUpload> m_vecRecent GUARDED_BY(m_mutex);         // newest first
  std::vector<std::string> m_vecUnreadable GUARDED_BY(m_mutex);
  std::set<std::string> m_setLogged GUARDED_BY(m_mutex);  // strays already logged
  int64_t m_nDiskUsage GUARDED_BY(m_mutex) = 0;
  int64_t m_nDiskBudget GUARDED_BY(m_mutex) = 0;
  int64_t m_nDeletedByBudget GUARDED_BY(m_mutex) = 0;
  // Taken rotated numbers as runs: first -> one past the last. Learnt from the listing
  // once (Load, or the first rotation of an owner that never loaded).
  std::map<int64_t, int64_t> m_mapTakenRuns GUARDED_BY(m_mutex);
  bool m_blnNumbersLearnt GUARDED_BY(m_mutex) = false;
};
