// logsys-inspect: shows what the service stored in a live or rotated telemetry database
// (or in the ".zip" archive of an uploaded one), read-only.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tools/inspect/ReportWriter.h"
#include "tools/inspect/StoreInspector.h"
#include "tools/inspect/StoreValueCodec.h"

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitUnreadable = 2;

struct GzClose {
  void operator()(gzFile_s* p) const { gzclose(p); }
};
using GzFile = std::unique_ptr<gzFile_s, GzClose>;
struct FileClose {
  void operator()(FILE* p) const { fclose(p); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// A temporary file removed when the holder goes.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (!m_strPath.empty()) unlink(m_strPath.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Creates the file; its descriptor is closed at once (the name is what is used).
  bool Create() {
    const char* szDir = getenv("TMPDIR");
    std::string strTemplate = std::string(szDir && *szDir ? szDir : "/tmp") +
                              "/logsys-inspect-XXXXXX";
    int fd = mkstemp(&strTemplate[0]);
    if (fd < 0) return false;
    close(fd);
    m_strPath = strTemplate;
    return true;
  }
  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;
};

bool IsGzip(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  unsigned char magic[2] = {0, 0};
  in.read(reinterpret_cast<char*>(magic), 2);
  return in.gcount() == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// Unpacks a gzip archive of a database into strOut.
bool Gunzip(const std::string& strPath, const std::string& strOut, std::string& strError) {
  GzFile in(gzopen(strPath.c_str(), "rb"));
  FilePtr out(fopen(strOut.c_str(), "wb"));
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
  return true;
}

void Usage(FILE* f) {
  fputs(
      "usage: logsys-inspect [--key KEY | --config VoLogSys.cfg] [--json] [--html FILE] DB...\n"
      "  DB        a live Logsdb.db, a rotated LogsBakdb*.db or the .zip archive of one\n"
      "  --key     the store key (default: \"StoreKey\" of --config, else the built-in one)\n"
      "  --config  the service's configuration file, to read \"StoreKey\" from\n"
      "  --json    print one JSON document instead of the tables\n"
      "  --html    also write a self-contained HTML report to FILE\n"
      "Files are opened read-only; a live file may be inspected while the service writes.\n"
      "Values that do not decrypt are shown and counted, never fatal.\n"
      "exit status: 0 shown, 1 usage, 2 a file could not be read as a telemetry database\n",
      f);
}

}  // namespace

int main(int argc, char** argv) {
  std::string strKey, strConfig, strHtml;
  bool bJson = false, bKeyGiven = false;
  std::vector<std::string> vecFiles;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--help" || s == "-h") {
      Usage(stdout);
      return 0;
    } else if (s == "--json") {
      bJson = true;
    } else if ((s == "--key" || s == "--config" || s == "--html") && i + 1 < argc) {
      std::string v = argv[++i];
      if (s == "--key") {
        strKey = v;
        bKeyGiven = true;
      } else if (s == "--config") {
        strConfig = v;
      } else {
        strHtml = v;
      }
    } else if (s.rfind("--", 0) == 0) {
      fprintf(stderr, "logsys-inspect: unknown or incomplete option %s\n", s.c_str());
      Usage(stderr);
      return kExitUsage;
    } else {
      vecFiles.push_back(s);
    }
  }
  if (vecFiles.empty()) {
    Usage(stderr);
    return kExitUsage;
  }
  if (!bKeyGiven) {
    strKey = kDefaultStoreKey;
    std::string strError;
    if (!strConfig.empty() && !ReadStoreKeyFromConfig(strConfig, strKey, strError)) {
      fprintf(stderr, "logsys-inspect: %s\n", strError.c_str());
      return kExitUsage;
    }
  }
  CStoreValueCodec codec(strKey);
  if (!codec.IsUsable()) {
    fputs("logsys-inspect: the store key must be at least 16 bytes\n", stderr);
    return kExitUsage;
  }

  CStoreInspector inspector(codec);
  std::vector<InspectReport> vecReports;
  int nExit = 0;
  for (const std::string& strFile : vecFiles) {
    InspectReport report;
    std::string strError;
    TempFile unpacked;
    std::string strOpen = strFile;
    if (IsGzip(strFile)) {
      if (!unpacked.Create() || !Gunzip(strFile, unpacked.Path(), strError)) {
        fprintf(stderr, "logsys-inspect: %s\n",
                strError.empty() ? "cannot create a temporary file" : strError.c_str());
        nExit = kExitUnreadable;
        continue;
      }
      strOpen = unpacked.Path();
    }
    if (!inspector.Inspect(strOpen, report, strError)) {
      fprintf(stderr, "logsys-inspect: %s\n", strError.c_str());
      nExit = kExitUnreadable;
      continue;
    }
    report.strPath = strFile;
    if (!bJson) {
      if (!vecReports.empty()) fputs("\n", stdout);
      fputs(RenderText(report).c_str(), stdout);
    }
    vecReports.push_back(std::move(report));
  }
  if (bJson) fputs(RenderJson(vecReports).c_str(), stdout);
  fflush(stdout);  // the tables come before the note on standard error
  if (!strHtml.empty()) {
    std::ofstream out(strHtml, std::ios::binary | std::ios::trunc);
    out << RenderHtml(vecReports);
    out.close();
    if (!out) {
      fprintf(stderr, "logsys-inspect: cannot write %s\n", strHtml.c_str());
      return kExitUnreadable;
    }
    fprintf(stderr, "logsys-inspect: HTML report written to %s\n", strHtml.c_str());
  }
  return nExit;
}
