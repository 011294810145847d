#pragma once
// Whether a file a crash record names may be taken as its crash dump. A dump is a file the
// host wrote: a regular file with bytes in it, outside the service's own folders, and none
// of the service's own files. Procfs and sysfs files show a size of 0 ("/proc/self/environ"
// holds the service's environment), so a size of 0 refuses them with the empty files.
// The service's copy of a dump and the upload's attachment both ask here.
#include <string>
#include <vector>

// Why a file is refused as a crash dump.
enum class DumpRefusal {
  kNone,             // accepted
  kUnreadable,       // the open file cannot be examined
  kNotRegular,       // a FIFO, device, socket or folder
  kEmpty,            // size 0: empty, or a procfs/sysfs file
  kInServiceFolder,  // below one of the service's own folders (its database or log folder)
  kServiceFile,      // one of the service's own files, under any name (same device and inode)
};
// Words for a log line: "not a regular file", "empty or of unknown size", ...
const char* DumpRefusalText(DumpRefusal refusal);

// The service's own places. Compared by device and inode, never by the text of a path:
// a symlink, a "..", a second mount or a hard link of an own file is found all the same.
struct ServiceFiles {
  std::vector<std::string> vecFolders;  // nothing below them, at any depth, is a dump
  std::vector<std::string> vecFiles;    // none of these is a dump
};

// The service's own places as this process knows them: strDbFolder (live database, its
// log and journal, rotated files, status, lock), the diagnostic log folder "VoSysLog"
// beside the executable, the executable itself and, when a Qt application object exists,
// the user-scope settings file.
ServiceFiles ServiceFilesOf(const std::string& strDbFolder);

// Checks the file open as fd (read-only; opened from strPath, which is used only when the
// open file's own path cannot be read): the check is made on the file that will be read,
// so a name swapped after the open changes nothing. Never blocks, never reads the file.
DumpRefusal CheckDumpFile(int fd, const std::string& strPath, const ServiceFiles& own);
