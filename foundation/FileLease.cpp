/*
 * Counts the live leases of each normalised path in one process-wide map behind a mutex. The
 * constructor raises its path's count, the destructor lowers it and erases the entry at zero, and
 * IsLeased reports whether any entry exists. An empty key touches nothing.
 */
#include "foundation/FileLease.h"

#include <map>

#include "foundation/Mutex.h"

namespace {

struct LeaseRegistry {
  CMutex mutex;
  std::map<std::string, int> mapCounts GUARDED_BY(mutex);  // path -> number of live leases
};

LeaseRegistry& Registry() {
  static LeaseRegistry registry;
  return registry;
}

// Turns '\' into '/' and collapses runs of '/', so "a\\\\b//c" becomes "a/b/c". Case, "." and ".."
// are kept as given.
std::string NormaliseKey(const WideText& strPath) {
  const std::string strIn = strPath.ToUtf8String();
  std::string strOut;
  strOut.reserve(strIn.size());
  for (char c : strIn) {
    if (c == '\\') c = '/';
    if (c == '/' && !strOut.empty() && strOut.back() == '/') continue;
    strOut.push_back(c);
  }
  return strOut;
}

}  // namespace

CFileLease::CFileLease(const WideText& strPath) : m_strKey(NormaliseKey(strPath)) {
  if (m_strKey.empty()) return;
  LeaseRegistry& registry = Registry();
  CMutexLock lock(registry.mutex);
  ++registry.mapCounts[m_strKey];
}

CFileLease::~CFileLease() {
  if (m_strKey.empty()) return;
  LeaseRegistry& registry = Registry();
  CMutexLock lock(registry.mutex);
  const auto it = registry.mapCounts.find(m_strKey);
  if (it != registry.mapCounts.end() && --it->second <= 0) registry.mapCounts.erase(it);
}

bool CFileLease::IsLeased(const WideText& strPath) {
  const std::string strKey = NormaliseKey(strPath);
  if (strKey.empty()) return false;
  LeaseRegistry& registry = Registry();
  CMutexLock lock(registry.mutex);
  return registry.mapCounts.count(strKey) != 0;
}
