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

// A ".pending" record larger than this is not one.
constexpr uintmax_t kMaxPendingBytes = 64 * 1024;

bool EndsWith(const std::string& s, const char* szTail) {
  const size_t n = std::char_traits<char>::length(szTail);
  return s.size() >= n && s.compare(s.size() - n, n, szTail) == 0;
}
bool StartsWith(const std::string& s, const char* szHead) { return s.rfind(szHead, 0) == 0; }

int64_t Number(const rapidjson::Value& obj, const char* szKey) {
  auto it = obj.FindMember(szKey);
  if (it == obj.MemberEnd() || !it->value.IsNumber()) return 0;
  if (it->value.IsInt64()) return it->value.GetInt64();
  const double d = it->value.GetDouble();
  return d > 9e18 || d < -9e18 ? 0 : static_cast<int64_t>(d);
}

// Fills the pending fields of file from its record; false when the record does not read.
bool ReadPending(const std::string& strPath, FolderFile& file) {
  std::error_code ec;
  const uintmax_t nSize = fs::file_size(strPath, ec);
  if (ec || nSize > kMaxPendingBytes) return false;
  std::ifstream in(strPath, std::ios::binary);
  const std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document doc;
  doc.Parse(strText.c_str(), strText.size());
  if (doc.HasParseError() || !doc.IsObject()) return false;
  file.nAttempts = Number(doc, "attempts");
  file.tNextRetryAt = Number(doc, "nextRetryAt");
  file.tRotatedAt = Number(doc, "rotatedAt");
  auto it = doc.FindMember("lastError");
  if (it != doc.MemberEnd() && it->value.IsString()) {
    file.strLastError.assign(it->value.GetString(), it->value.GetStringLength());
  }
  return true;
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
  }
  return "?";
}

std::string DumpArchiveName(const std::string& strDumpPath) {
  const size_t nSep = strDumpPath.find_last_of("/\\");
  std::string strName = nSep == std::string::npos ? strDumpPath : strDumpPath.substr(nSep + 1);
  const size_t nDot = strName.rfind('.');
  if (nDot != std::string::npos) strName.erase(nDot);
  return strName + ".zip";
}

bool IsGzipFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  unsigned char magic[2] = {0, 0};
  in.read(reinterpret_cast<char*>(magic), 2);
  return in.gcount() == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

bool GunzipFile(const std::string& strPath, const std::string& strOut, std::string& strError) {
  GzFile in(gzopen(strPath.c_str(), "rb"));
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
    struct stat st {};
    if (stat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FolderFile file;
    file.strName = strName;
    file.nBytes = static_cast<int64_t>(st.st_size);
    file.tModified = static_cast<int64_t>(st.st_mtime);
    if (strName == "Logsdb.db") {
      file.state = DeliveryState::kLive;
    } else if (StartsWith(strName, "LogsBakdb") && EndsWith(strName, ".db")) {
      file.state = ReadPending(strPath + ".pending", file) ? DeliveryState::kPending
                                                           : DeliveryState::kNeverUploaded;
      if (file.state == DeliveryState::kNeverUploaded && fs::exists(strPath + ".pending")) {
        file.state = DeliveryState::kPending;  // a record that does not read is still one
        file.strLastError = "(the .pending record does not read)";
      }
    } else if (StartsWith(strName, "LogsBakdb") && EndsWith(strName, ".zip")) {
      file.state = DeliveryState::kDelivered;
    } else if (EndsWith(strName, ".zip")) {
      report.mapDumpArchives[strName] = file.nBytes;
      continue;
    } else {
      continue;  // companions, status, records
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
