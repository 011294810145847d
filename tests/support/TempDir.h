#pragma once
// A private temporary folder per test (or per benchmark run): made fresh with mkdtemp,
// removed with everything in it when the owner goes out of scope.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// "/tmp/<prefix>-XXXXXX", made by the constructor and removed recursively by the
// destructor. When mkdtemp fails Path() is empty and Ok() false: tests assert Ok() before
// they write anything, so a failure never spills files into the current folder's parent.
// Threads: made and destroyed by one thread; Path() and File() are safe from any thread
// while the object lives.
class TempDir {
 public:
  explicit TempDir(const std::string& strPrefix = "logsys-test") {
    std::string strTemplate = "/tmp/" + strPrefix + "-XXXXXX";
    if (const char* szPath = ::mkdtemp(&strTemplate[0])) m_strPath = szPath;
  }
  ~TempDir() {
    std::error_code ec;  // removal is best effort: a test's result never hangs on it
    if (!m_strPath.empty()) std::filesystem::remove_all(m_strPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool Ok() const { return !m_strPath.empty(); }
  // The folder's absolute path, without a trailing '/'.
  const std::string& Path() const { return m_strPath; }
  // The path of strName (a name or a relative path) inside the folder; nothing is made.
  std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }

 private:
  std::string m_strPath;  // empty when mkdtemp failed
};

}  // namespace testsupport
