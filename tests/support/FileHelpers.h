#pragma once
// Whole-file reads and writes and shell commands for tests that check results against
// files on disk and against command-line tools (sqlite3, openssl, gunzip, curl).
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace testsupport {

// Something (file, folder, anything stat can see) is at strPath.
inline bool Exists(const std::string& strPath) {
  struct stat st;
  return ::stat(strPath.c_str(), &st) == 0;
}

// Replaces the file's content with strData, bytes unchanged; false when it cannot be written.
inline bool WriteFile(const std::string& strPath, const std::string& strData) {
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(strData.data(), static_cast<std::streamsize>(strData.size()));
  return static_cast<bool>(out);
}

// The file's bytes; "" when it is missing or unreadable.
inline std::string ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PipeClose {
  void operator()(FILE* p) const { ::pclose(p); }
};

// Runs a shell command and collects its standard output (standard error only when the
// command redirects it) into *pOut when given. The exit status; -1 when the command could
// not be started or did not exit normally.
inline int RunCommand(const std::string& strCommand, std::string* pOut = nullptr) {
  std::unique_ptr<FILE, PipeClose> pPipe(::popen(strCommand.c_str(), "r"));
  if (!pPipe) return -1;
  std::string strOut;
  char szBuffer[4096];
  size_t n = 0;
  while ((n = ::fread(szBuffer, 1, sizeof(szBuffer), pPipe.get())) > 0) strOut.append(szBuffer, n);
  const int nStatus = ::pclose(pPipe.release());
  if (pOut) *pOut = strOut;
  return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// The standard output of a shell command, whatever its exit status ("" when it cannot be
// started). For checks that compare the output itself.
inline std::string CommandOutput(const std::string& strCommand) {
  std::string strOut;
  RunCommand(strCommand, &strOut);
  return strOut;
}

}  // namespace testsupport
