// logsys-inspect: shows what the service stored in a live or rotated telemetry database
// (or in the ".zip" archive of an uploaded one), or in a whole database folder, and the
// service's status file; read-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cipher/StoreValueCodec.h"
#include "tools/inspect/FolderInspector.h"
#include "tools/inspect/ReportWriter.h"
#include "tools/inspect/StatusView.h"
#include "tools/inspect/StoreInspector.h"
#include "tools/inspect/StoreKeyConfig.h"

#ifndef LOGSYS_VERSION
// This fallback is used when the build does not define the version.
#define LOGSYS_VERSION "unknown"
#endif

namespace {

// These codes apply to database and folder inspection. With --status, the exit code is the
// StatusVerdict value instead.
constexpr int kExitUsage = 1;
constexpr int kExitUnreadable = 2;

// The report holds user names and drawings: created 0600, and an existing file is
// narrowed to 0600 before it is rewritten.
bool WriteHtml(const std::string& strPath, const std::string& strHtml) {
  // The mode argument of open takes effect only when the file is created. An existing report file
  // keeps its old mode unless fchmod narrows it.
  const int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool bOk = fd >= 0 && fchmod(fd, 0600) == 0;
  size_t nDone = 0;
  while (bOk && nDone < strHtml.size()) {
    const ssize_t n = write(fd, strHtml.data() + nDone, strHtml.size() - nDone);
    // A write interrupted by a signal is retried. A return of 0 counts as a failure, so the loop
    // cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    bOk = n > 0;
    if (bOk) nDone += static_cast<size_t>(n);
  }
  // A failing close also fails the report, since some write errors only appear when the file is
  // closed.
  if (fd >= 0 && close(fd) != 0) bOk = false;
  if (!bOk) {
    fprintf(stderr, "logsys-inspect: cannot write %s\n", strPath.c_str());
    return false;
  }
  fprintf(stderr, "logsys-inspect: HTML report written to %s\n", strPath.c_str());
  return true;
}

void Usage(FILE* f) {
  fputs(
      "usage: logsys-inspect [--key KEY | --config VoLogSys.cfg] [--json] [--html FILE] DB...\n"
      "       logsys-inspect [--key KEY | --config VoLogSys.cfg] [--json] [--html FILE] FOLDER\n"
      "       logsys-inspect --status [--json] FOLDER\n"
      "       logsys-inspect --version\n"
      "  DB        a live Logsdb.db, a rotated LogsBakdb*.db or the .zip archive of one\n"
      "  FOLDER    the database folder: every file in it together, with delivery states,\n"
      "            runs joined across files and the crashes' dump archives\n"
      "  --status  the service's status.json in FOLDER, for people (--json: as it is)\n"
      "  --key     the store key (default: \"StoreKey\" of --config, else the built-in one)\n"
      "  --config  the service's configuration file, to read \"StoreKey\" from\n"
      "  --json    print one JSON document instead of the tables\n"
      "  --html    also write a self-contained HTML report to FILE\n"
      "Files are opened read-only; a live file may be inspected while the service writes.\n"
      "Values that do not decrypt are shown and counted, never fatal.\n"
      "exit status: 0 shown, 1 usage, 2 a file could not be read as a telemetry database;\n"
      "  with --status: 0 running and nothing failing, 1 running but degraded (an upload\n"
      "  failed and waits, messages held in memory, an unreadable file), 2 not running,\n"
      "  3 the folder or its status.json cannot be read\n",
      f);
}

}  // namespace

int main(int argc, char** argv) {
  std::string strKey, strConfig, strHtml;
  bool bJson = false, bKeyGiven = false, bStatus = false;
  std::vector<std::string> vecFiles;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--help" || s == "-h") {
      Usage(stdout);
      return 0;
    } else if (s == "--version") {
      printf("logsys-inspect %s\n", LOGSYS_VERSION);
      return 0;
    } else if (s == "--json") {
      bJson = true;
    } else if (s == "--status") {
      bStatus = true;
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
  // --status is handled before any key work, so --key, --config and --html have no effect in this
  // mode.
  if (bStatus) {
    if (vecFiles.size() != 1) {
      Usage(stderr);
      return kExitUsage;
    }
    // This is the verdict code for a folder or status.json that cannot be read; the usage text
    // gives it as 3.
    constexpr int kStatusUnreadable = static_cast<int>(StatusVerdict::kUnreadable);
    std::string strText, strOut, strError;
    if (!ReadStatusFile(vecFiles[0], strText, strError)) {
      fprintf(stderr, "logsys-inspect: %s\n", strError.c_str());
      return kStatusUnreadable;
    }
    // The unreadable files found in the folder affect both the verdict and the text, which is why
    // they are listed once and passed to both.
    const std::vector<std::string> vecUnreadable = ListUnreadableFiles(vecFiles[0]);
    const StatusJudgement judgement = JudgeStatus(strText, vecUnreadable);
    if (bJson) {
      // The document as the service wrote it; the exit status still says the verdict.
      fputs(strText.c_str(), stdout);
      return static_cast<int>(judgement.verdict);
    }
    if (!RenderStatusText(strText, strOut, strError, nullptr, vecUnreadable)) {
      fprintf(stderr, "logsys-inspect: %s\n", strError.c_str());
      return kStatusUnreadable;
    }
    fputs(strOut.c_str(), stdout);
    return static_cast<int>(judgement.verdict);
  }
  // The key comes from --key first, then from the "StoreKey" of --config, then from the built-in
  // key. A --config file that cannot be read ends with status 1.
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
  struct stat stFirst {};
  // Folder mode needs exactly one path that stat reports as a directory, following links. Two
  // folders are each opened as a database and fail.
  if (vecFiles.size() == 1 && stat(vecFiles[0].c_str(), &stFirst) == 0 && S_ISDIR(stFirst.st_mode)) {
    FolderReport folder;
    std::string strError;
    if (!CFolderInspector(inspector).Inspect(vecFiles[0], folder, strError)) {
      fprintf(stderr, "logsys-inspect: %s\n", strError.c_str());
      return kExitUnreadable;
    }
    fputs((bJson ? RenderFolderJson(folder) : RenderFolderText(folder)).c_str(), stdout);
    // The output is flushed so the tables appear before the HTML note that WriteHtml prints on
    // standard error.
    fflush(stdout);
    if (!strHtml.empty()) {
      FolderHtmlOptions options;
      // The status file is optional for the HTML report. When it cannot be read, the text is
      // cleared and the reason stays in strStatusError.
      if (!ReadStatusFile(vecFiles[0], options.strStatusJson, options.strStatusError)) {
        options.strStatusJson.clear();
      }
      options.vecUnreadableFiles = ListUnreadableFiles(vecFiles[0]);
      // The disk budget and the user-token setting come only from a configuration file. The salt
      // is read only when user tokens are on.
      if (!strConfig.empty()) {
        std::string strConfigError;
        if (ReadReportKeysFromConfig(strConfig, options.nDiskBudget, options.bUserTokens,
                                     strConfigError) &&
            options.bUserTokens) {
          options.strSalt = ReadRedactSalt(DefaultSettingsPath());
        }
      }
      if (!WriteHtml(strHtml, RenderFolderHtml(folder, options))) return kExitUnreadable;
    }
    int nExit = 0;
    // Any file in the folder that could not be read makes the exit status 2, even though the whole
    // report was printed.
    for (const FolderFile& f : folder.vecFiles) {
      if (!f.bRead) nExit = kExitUnreadable;
    }
    return nExit;
  }
  std::vector<InspectReport> vecReports;
  int nExit = 0;
  for (const std::string& strFile : vecFiles) {
    InspectReport report;
    std::string strError;
    // The temporary copy is removed at the end of each pass of the loop, after the database has
    // been inspected.
    TempFile unpacked;
    std::string strOpen = strFile;
    if (IsGzipFile(strFile)) {
      // An empty strError means Create failed and GunzipFile never ran, because the || stopped
      // early. GunzipFile always sets a reason when it fails.
      if (!unpacked.Create() || !GunzipFile(strFile, unpacked.Path(), strError)) {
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
    // The report names the path the user gave, not the temporary copy of an archive.
    report.strPath = strFile;
    if (!bJson) {
      // A blank line separates the tables of consecutive files.
      if (!vecReports.empty()) fputs("\n", stdout);
      fputs(RenderText(report).c_str(), stdout);
    }
    vecReports.push_back(std::move(report));
  }
  // With --json, a single document holds the reports of every file that could be read and is
  // printed after the loop.
  if (bJson) fputs(RenderJson(vecReports).c_str(), stdout);
  fflush(stdout);  // the tables come before the note on standard error
  // The HTML report is still written when some files failed, covering the ones that could be read;
  // the exit status stays 2.
  if (!strHtml.empty() && !WriteHtml(strHtml, RenderHtml(vecReports))) return kExitUnreadable;
  return nExit;
}
