#pragma once
// Process-wide registry of files that a pass is reading or writing right now, so that a
// deleting pass (retention by age, the disk budget) never removes a file under a reader.
// A path is leased while at least one CFileLease names it. Paths are compared as given
// after '\' becomes '/' and repeated '/' collapse; callers pass the full paths they use.
//
// Threads: any thread; the registry is guarded by one mutex, held only for a map update.
#include <string>

#include "foundation/WideText.h"

class CFileLease {
 public:
  // Leases strPath until destruction. An empty path leases nothing.
  explicit CFileLease(const WideText& strPath);
  ~CFileLease();
  CFileLease(const CFileLease&) = delete;
  CFileLease& operator=(const CFileLease&) = delete;

  const std::string& GetPath() const { return m_strKey; }

  // True while some CFileLease names strPath.
  static bool IsLeased(const WideText& strPath);

 private:
  std::string m_strKey;  // normalised UTF-8 path; empty when nothing is leased
};
