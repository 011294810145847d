// Peak memory one large text costs the reader: each input is parsed (and, when a tree
// comes back, written again) in a child process of its own, and the child's peak resident
// memory above its resident memory before the parse is printed. Prints figures; asserts
// nothing.
//
//   element_memory_bench
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "document/ElementText.h"

namespace {

// A /proc/self/status field in KiB, or -1.
long StatusKib(const char* szField) {
  std::ifstream in("/proc/self/status");
  std::string strLine;
  const size_t nLen = std::strlen(szField);
  while (std::getline(in, strLine)) {
    if (strLine.compare(0, nLen, szField) == 0 && strLine.size() > nLen && strLine[nLen] == ':')
      return std::atol(strLine.c_str() + nLen + 1);
  }
  return -1;
}

// "[e,e,...]" of at most nBytes bytes.
std::string Fill(const std::string& strElement, size_t nBytes) {
  std::string str = "[";
  while (str.size() + strElement.size() + 2 <= nBytes) {
    if (str.size() > 1) str += ',';
    str += strElement;
  }
  return str + "]";
}

// In a child: the peak growth in KiB over the parse and write, through a pipe.
void Measure(const char* szName, const std::string& strText) {
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const long nBefore = StatusKib("VmRSS");
    ElementTextStatus eStatus = ElementTextStatus::kInvalid;
    const ElementPtr p = ParseElementUtf8(strText.data(), strText.size(), &eStatus);
    const size_t nWritten = p ? ElementToText(p).size() : 0;
    char szLine[160];
    const int n = std::snprintf(szLine, sizeof(szLine), "%ld %zu %s", StatusKib("VmHWM") - nBefore, nWritten,
                                DescribeElementTextStatus(eStatus));
    if (write(fds[1], szLine, static_cast<size_t>(n)) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  char szLine[160] = {0};
  const ssize_t n = read(fds[0], szLine, sizeof(szLine) - 1);
  close(fds[0]);
  int nStatus = 0;
  waitpid(pid, &nStatus, 0);
  long nKib = 0;
  char szStatus[64] = {0};
  size_t nWritten = 0;
  if (n <= 0 || std::sscanf(szLine, "%ld %zu %63[^\n]", &nKib, &nWritten, szStatus) < 3) {
    std::printf("%-40s (child failed)\n", szName);
    return;
  }
  std::printf("%-40s %9zu %12.1f   %s\n", szName, strText.size(), nKib / 1024.0, szStatus);
}

}  // namespace

int main() {
  const size_t kMiB = 1 << 20;
  std::printf("%-40s %9s %12s   %s\n", "input", "bytes", "peak +MiB", "reader says");
  Measure("1 MiB [{},{},...]", Fill("{}", kMiB));
  Measure("1 MiB [1,1,...]", Fill("1", kMiB));
  Measure("1 MiB [{\"k\":1},...]", Fill("{\"k\":1}", kMiB));
  Measure("65,536 values [1,1,...] (the bound)", Fill("1", 65535 * 2 + 1));
  Measure("65,536 values [{},{},...] (the bound)", Fill("{}", 65535 * 3 + 1));
  return 0;
}
