#pragma once
// The disk budget of the database folder: rotated databases, their archives and crash-dump
// archives together may take at most "MaxDiskUsage" bytes; over it, the oldest go first.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a file of the folder is to the budget, in the order the budget deletes them.
enum class BudgetClass {
  kDeliveredArchive,  // "LogsBakdb*.zip": the gzip of a delivered rotated database
  kDumpArchive,       // any other ".zip": a packed crash dump
  kNeverUploaded,     // "LogsBakdb*.db" without ".pending": rotated with uploading off
  kPending,           // "LogsBakdb*.db" with ".pending": waiting for delivery
  kNotCounted,        // the live database, its companions, status and other files
};

// One unit the budget may delete: a file with its companions ("-wal", "-shm", "-journal"
// and ".pending" of a rotated database), which go together.
struct BudgetEntry {
  std::string strPath;                // the main file, full path
  std::vector<std::string> vecExtra;  // companions that exist, full paths
  BudgetClass cls = BudgetClass::kNotCounted;
  int64_t nBytes = 0;     // the main file and its companions
  int64_t tModified = 0;  // unix seconds of the main file's last change
};

// Stateless; one pass runs on the thread that calls it. Deleting passes of the same folder
// must not run at the same time (the service calls it from one thread at a time); upload
// passes may run meanwhile: a leased file (CFileLease) is never deleted.
class CDiskBudget {
 public:
  using LogFn = std::function<void(const std::string&)>;

  struct Result {
    int64_t nBytesBefore = 0;             // counted bytes found
    int64_t nBytesAfter = 0;              // counted bytes left
    std::vector<std::string> vecDeleted;  // main files deleted, in order
  };

  // The counted files of strFolder (not below it), in deletion order: by class, then
  // oldest first (last change), then by name. The live "Logsdb.db" and its companions are
  // never listed; leased files are listed (Enforce skips them).
  static std::vector<BudgetEntry> Survey(const std::string& strFolder);
  static BudgetClass Classify(const std::string& strName, bool blnHasPending);
  static const char* ClassText(BudgetClass cls);

  // Deletes entries in Survey order until the counted bytes are at most nMaxBytes (a value
  // of 0 or below deletes nothing). Leased files are skipped and still count. Each
  // deletion, and each one that failed, is one fnLog line.
  static Result Enforce(const std::string& strFolder, int64_t nMaxBytes, const LogFn& fnLog);
};
