#pragma once
// Reads a whole database folder: the live file, rotated files and their archives together,
// with each file's delivery state, run periods joined across files, crashes with their
// dump archives and command records per hour.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/inspect/InspectReport.h"
#include "tools/inspect/StoreInspector.h"

// What became of a file of the folder.
enum class DeliveryState {
  kLive,           // "Logsdb.db": being written by the service
  kPending,        // rotated, with a ".pending" record: waiting for (more) delivery
  kDelivered,      // "LogsBakdb*.zip": uploaded, judged and archived
  kNeverUploaded,  // rotated without a ".pending" record: uploading was off
  kUnreadable,     // "LogsBakdb*.db.unreadable": a pass could not read it
};
const char* DeliveryStateText(DeliveryState state);

struct FolderFile {
  std::string strName;    // file name in the folder
  int64_t nBytes = 0;     // on disk (an archive: the packed size)
  int64_t tModified = 0;  // unix seconds
  DeliveryState state = DeliveryState::kLive;
  // From the ".pending" record of a pending file.
  int64_t nAttempts = 0;
  std::string strLastError;
  int64_t tNextRetryAt = 0;
  int64_t tRotatedAt = 0;  // 0 when unknown
  bool bRead = false;      // the database could be read
  std::string strError;    // why not
  InspectReport report;    // valid when bRead
};

// One run of an application, its rows possibly spread over several files.
struct JoinedRun {
  int64_t nProcessId = 0;
  std::string strProduct, strVersion;
  std::string strStart;               // empty: the start row is in no file still in the folder
  std::string strEnd;                 // empty: no end row
  bool bRunning = false;              // no end and its last rows are in the live file
  std::vector<std::string> vecFiles;  // names, in file order
};

struct FolderCrash {
  std::string strFile;  // the database that holds the crash row
  CrashRow row;
  std::string strDumpArchive;  // expected archive name ("" when the row names no dump)
  int64_t nArchiveBytes = -1;  // -1: the archive is not in the folder
};

struct FolderReport {
  std::string strFolder;
  std::vector<FolderFile> vecFiles;  // oldest first, the live file last
  std::vector<JoinedRun> vecRuns;
  std::vector<FolderCrash> vecCrashes;
  std::map<std::string, int64_t> mapCommandsPerHour;  // summed over every file
  // Dump archives found in the folder: name -> bytes.
  std::map<std::string, int64_t> mapDumpArchives;
};

// The file name of a crash dump's archive (CDbFolderFiles::DumpArchiveName): the dump's
// name (after the last '/' or '\'), cut at its last dot, followed by ".zip"; "dump-" in
// front when that would be one of the service's own names.
std::string DumpArchiveName(const std::string& strDumpPath);

// True when the file starts with the gzip magic bytes.
bool IsGzipFile(const std::string& strPath);
// Unpacks a gzip file into strOut (created or truncated, mode 0600). False with a reason.
bool GunzipFile(const std::string& strPath, const std::string& strOut, std::string& strError);

// A temporary file removed when the holder goes.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Creates the file (mode 0600) under $TMPDIR or /tmp; false when it cannot.
  bool Create();
  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;
};

class CFolderInspector {
 public:
  explicit CFolderInspector(const CStoreInspector& inspector) : m_inspector(inspector) {}

  // Reads every database of strFolder (not below it). False with a reason only when the
  // folder cannot be listed; a file that cannot be read is listed with its error.
  bool Inspect(const std::string& strFolder, FolderReport& report, std::string& strError) const;

  // Joins the run periods of the files (in their order); exposed for tests.
  static std::vector<JoinedRun> JoinRuns(const std::vector<FolderFile>& vecFiles);

 private:
  const CStoreInspector& m_inspector;  // borrowed; outlives this object
};
