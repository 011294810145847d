#pragma once
// Files a crash record may name as its dump, made in a test's folders: those the service
// must refuse, with the words CheckDumpFile gives for each, and one good dump. The service's
// copy of a dump and the upload's attachment are both tried against the same table.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/FileHelpers.h"

namespace testsupport {

struct DumpCase {
  const char* szName;
  std::string strPath;
  const char* szRefusal;  // the reason's words; nullptr: a good dump, taken
};

// The bytes of the good dump.
inline std::string GoodDumpBytes() { return "MDMP" + std::string(5000, '\x11'); }

// strDbFolder: the service's database folder (its "Logsdb.db" is written there when
// missing); strDumps: a folder of the host's, on the same file system (for the hard link).
inline std::vector<DumpCase> MakeDumpCases(const std::string& strDbFolder,
                                           const std::string& strDumps) {
  const std::string strLive = strDbFolder + "/Logsdb.db";
  if (!Exists(strLive)) WriteFile(strLive, "SQLite format 3" + std::string(100, '\0'));
  WriteFile(strDbFolder + "/host.dmp", GoodDumpBytes());
  symlink(strLive.c_str(), (strDumps + "/link.dmp").c_str());
  link(strLive.c_str(), (strDumps + "/hard.dmp").c_str());
  mkfifo((strDumps + "/fifo.dmp").c_str(), 0600);
  WriteFile(strDumps + "/empty.dmp", "");
  WriteFile(strDumps + "/good.dmp", GoodDumpBytes());
  return {
      {"a procfs file (the service's environment)", "/proc/self/environ",
       "empty or of unknown size"},
      {"the service's live database", strLive, "inside the service's own folder"},
      {"another file in the database folder", strDbFolder + "/host.dmp",
       "inside the service's own folder"},
      {"a symlink into the folder", strDumps + "/link.dmp", "inside the service's own folder"},
      {"a hard link of the live database", strDumps + "/hard.dmp",
       "one of the service's own files"},
      {"a FIFO", strDumps + "/fifo.dmp", "not a regular file"},
      {"an empty file", strDumps + "/empty.dmp", "empty or of unknown size"},
      {"a good dump", strDumps + "/good.dmp", nullptr},
  };
}

}  // namespace testsupport
