#include "foundation/FileLease.h"

#include <map>
#include <mutex>

namespace {

std::mutex& LeaseMutex() {
  static std::mutex mutex;
  return mutex;
}

// Path -> number of live leases; guarded by LeaseMutex().
std::map<std::string, int>& LeaseCounts() {
  static std::map<std::string, int> counts;
  return counts;
}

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
  std::lock_guard<std::mutex> lock(LeaseMutex());
  ++LeaseCounts()[m_strKey];
}

CFileLease::~CFileLease() {
  if (m_strKey.empty()) return;
  std::lock_guard<std::mutex> lock(LeaseMutex());
  auto& counts = LeaseCounts();
  const auto it = counts.find(m_strKey);
  if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

bool CFileLease::IsLeased(const WideText& strPath) {
  const std::string strKey = NormaliseKey(strPath);
  if (strKey.empty()) return false;
  std::lock_guard<std::mutex> lock(LeaseMutex());
  return LeaseCounts().count(strKey) != 0;
}
