// The whole-folder view of the inspector.
#include "tools/inspect/FolderInspector.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "foundation/FileHandles.h"
#include "store/DbFolderFiles.h"
#include "store/PendingUpload.h"

namespace {

namespace fs = std::filesystem;

struct GzClose {
  void operator()(gzFile_s* p) const { gzclose(p); }
};
using GzFile = std::unique_ptr<gzFile_s, GzClose>;
struct FileClose {
  void operator()(FILE* p) const { fclose(p); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// A file named on the command line or found in a folder, opened for reading: a FIFO or a
// device under the name is refused by its type and never waited on. Links are followed (a
// user may name one); the folder's own listing skips them before anything is opened.
int OpenForReading(const std::string& strPath) {
  const int fd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  const int nFlags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || nFlags < 0 ||
      fcntl(fd, F_SETFL, nFlags & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

const char* DeliveryStateText(DeliveryState state) {
  switch (state) {
    case DeliveryState::kLive:
      return "live";
    case DeliveryState::kPending:
      return "pending";
    case DeliveryState::kDelivered:
      return "delivered";
    case DeliveryState::kNeverUploaded:
      return "never uploaded";
    case DeliveryState::kUnreadable:
      return "unreadable";
  }
  return "?";
}

std::string DumpArchiveName(const std::string& strDumpPath) {
  return CDbFolderFiles::DumpArchiveName(strDumpPath);
}

bool IsGzipFile(const std::string& strPath) {
  UniqueFd fd(OpenForReading(strPath));
  unsigned char magic[2] = {0, 0};
  return fd.Get() >= 0 && read(fd.Get(), magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

bool GunzipFile(const std::string& strPath, const std::string& strOut, std::string& strError) {
  const int fdIn = OpenForReading(strPath);
  GzFile in(fdIn >= 0 ? gzdopen(fdIn, "rb") : nullptr);  // the gzip stream owns fdIn now
  if (fdIn >= 0 && !in) close(fdIn);
  const int fd = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FilePtr out(fd >= 0 ? fdopen(fd, "wb") : nullptr);  // the stream owns fd now
  if (fd >= 0 && !out) close(fd);
  if (!in || !out) {
    strError = strPath + ": cannot unpack the archive";
    return false;
  }
  char buf[1 << 16];
  int n;
  while ((n = gzread(in.get(), buf, sizeof(buf))) > 0) {
    if (fwrite(buf, 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
      strError = strOut + ": write failed";
      return false;
    }
  }
  if (n < 0) {
    strError = strPath + ": damaged archive";
    return false;
  }
  if (fflush(out.get()) != 0) {
    strError = strOut + ": write failed";
    return false;
  }
  return true;
}

TempFile::~TempFile() {
  if (!m_strPath.empty()) unlink(m_strPath.c_str());
}

bool TempFile::Create() {
  const char* szDir = getenv("TMPDIR");
  std::string strTemplate =
      std::string(szDir && *szDir ? szDir : "/tmp") + "/logsys-inspect-XXXXXX";
  const int fd = mkstemp(&strTemplate[0]);  // mode 0600
  if (fd < 0) return false;
  close(fd);
  m_strPath = strTemplate;
  return true;
}

bool CFolderInspector::Inspect(const std::string& strFolder, FolderReport& report,
                               std::string& strError) const {
  report = FolderReport();
  report.strFolder = strFolder;
  std::error_code ec;
  fs::directory_iterator it(strFolder, ec);
  if (ec) {
    strError = strFolder + ": cannot list the folder: " + ec.message();
    return false;
  }
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string strName = it->path().filename().string();
    const std::string strPath = it->path().string();
    // The service writes regular files only: a link (never followed out of the folder),
    // a FIFO (never waited on), a folder or a device under one of its names is not shown.
    struct stat st {};
    if (lstat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FolderFile file;
    file.strName = strName;
    file.nBytes = static_cast<int64_t>(st.st_size);
    file.tModified = static_cast<int64_t>(st.st_mtime);
    // The folder's owner names the states; a record counts only beside a rotated file.
    std::error_code ecRecord;
    const bool blnHasRecord = fs::exists(fs::symlink_status(PendingPathFor(strPath), ecRecord));
    switch (CDbFolderFiles::Classify(strName, blnHasRecord)) {
      case FolderFileKind::kLive:
        if (strName != CDbFolderFiles::kLiveDbName) continue;  // its companions
        file.state = DeliveryState::kLive;
        break;
      case FolderFileKind::kPending: {
        file.state = DeliveryState::kPending;
        PendingRecord record;
        if (ReadPendingRecord(strPath, record)) {
          file.nAttempts = record.nAttempts;
          file.tNextRetryAt = record.nNextRetryAt;
          file.tRotatedAt = record.nRotatedAt;
          file.strLastError = record.strLastError;
        } else {
          file.strLastError = "(the .pending record does not read)";  // still one
        }
        break;
      }
      case FolderFileKind::kNeverUploaded:
        file.state = DeliveryState::kNeverUploaded;
        break;
      case FolderFileKind::kArchive:
        file.state = DeliveryState::kDelivered;
        break;
      case FolderFileKind::kUnreadable:
        file.state = DeliveryState::kUnreadable;
        file.strError = "a pass found it unreadable";
        break;
      case FolderFileKind::kDumpArchive:
        report.mapDumpArchives[strName] = file.nBytes;
        continue;
      default:
        continue;  // companions, status, the lock, foreign files
    }
    report.vecFiles.push_back(std::move(file));
  }
  // Oldest first by rotation (or last change); the live file is the newest of all.
  std::sort(report.vecFiles.begin(), report.vecFiles.end(),
            [](const FolderFile& a, const FolderFile& b) {
              const bool aLive = a.state == DeliveryState::kLive;
              const bool bLive = b.state == DeliveryState::kLive;
              if (aLive != bLive) return bLive;
              const int64_t ta = a.tRotatedAt ? a.tRotatedAt : a.tModified;
              const int64_t tb = b.tRotatedAt ? b.tRotatedAt : b.tModified;
              return ta != tb ? ta < tb : a.strName < b.strName;
            });

  for (FolderFile& file : report.vecFiles) {
    if (file.state == DeliveryState::kUnreadable) continue;  // never opened again
    const std::string strPath = strFolder + "/" + file.strName;
    TempFile unpacked;
    std::string strOpen = strPath;
    if (IsGzipFile(strPath)) {
      if (!unpacked.Create()) {
        file.strError = "cannot create a temporary file";
        continue;
      }
      if (!GunzipFile(strPath, unpacked.Path(), file.strError)) continue;
      strOpen = unpacked.Path();
    }
    std::string strFileError;
    if (!m_inspector.Inspect(strOpen, file.report, strFileError)) {
      file.strError = strFileError;
      continue;
    }
    file.report.strPath = strPath;
    file.bRead = true;
    for (const auto& [hour, n] : file.report.mapCommandsPerHour)
      report.mapCommandsPerHour[hour] += n;
    for (const CrashRow& row : file.report.vecCrashes) {
      FolderCrash crash;
      crash.strFile = file.strName;
      crash.row = row;
      if (!row.strDumpFile.empty()) {
        crash.strDumpArchive = DumpArchiveName(row.strDumpFile);
        auto found = report.mapDumpArchives.find(crash.strDumpArchive);
        if (found != report.mapDumpArchives.end()) crash.nArchiveBytes = found->second;
      }
      report.vecCrashes.push_back(std::move(crash));
    }
  }
  report.vecRuns = JoinRuns(report.vecFiles);
  return true;
}

std::vector<JoinedRun> CFolderInspector::JoinRuns(const std::vector<FolderFile>& vecFiles) {
  std::vector<JoinedRun> vecRuns;
  // Index of the open run (no end yet) of each process.
  std::map<int64_t, size_t> mapOpen;
  auto addFile = [](JoinedRun& run, const std::string& strName) {
    if (run.vecFiles.empty() || run.vecFiles.back() != strName) run.vecFiles.push_back(strName);
  };
  for (const FolderFile& file : vecFiles) {
    if (!file.bRead) continue;
    for (const RunPeriodRow& row : file.report.vecRuns) {
      auto open = mapOpen.find(row.nProcessId);
      JoinedRun* pRun = nullptr;
      if (open != mapOpen.end()) {
        // A start row of a process whose run is open is the copy the service writes into
        // each fresh file after a rotation: the same run goes on.
        pRun = &vecRuns[open->second];
      } else {
        JoinedRun run;
        run.nProcessId = row.nProcessId;
        run.strStart = row.strStartTime;
        vecRuns.push_back(std::move(run));
        pRun = &vecRuns.back();
        mapOpen[row.nProcessId] = vecRuns.size() - 1;
      }
      if (pRun->strProduct.empty()) pRun->strProduct = row.strProductName;
      if (pRun->strVersion.empty()) pRun->strVersion = row.strProductVer;
      if (pRun->strStart.empty()) pRun->strStart = row.strStartTime;
      addFile(*pRun, file.strName);
      if (!row.strEndTime.empty()) {
        pRun->strEnd = row.strEndTime;
        mapOpen.erase(row.nProcessId);
      }
    }
  }
  for (const auto& [pid, nIndex] : mapOpen) {
    JoinedRun& run = vecRuns[nIndex];
    (void)pid;
    for (const FolderFile& file : vecFiles) {
      if (file.state == DeliveryState::kLive && !run.vecFiles.empty() &&
          run.vecFiles.back() == file.strName) {
        run.bRunning = true;
      }
    }
  }
  return vecRuns;
}
