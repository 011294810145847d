// Memory of a running logsysd while peers stall frames: C connections each announce a body
// of the largest accepted size, send all of it but the last byte and go quiet. Prints the
// service's resident memory before, while the frames stall, its peak, and after the service
// has dropped them (frame time-out), beside the bytes in flight and the in-flight budget.
//
//   intake_stall --pid PID [--port 6868] [--connections 16] [--length 1048576]
//
// PID is the logsysd listening on 127.0.0.1:PORT. Output: one line of key=value pairs, kB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "intake/IntakeBounds.h"

namespace {

long StatusKb(int nPid, const char* szKey) {
  std::ifstream status("/proc/" + std::to_string(nPid) + "/status");
  std::string strLine;
  const std::string strPrefix = std::string(szKey) + ":";
  while (std::getline(status, strLine)) {
    if (strLine.rfind(strPrefix, 0) == 0) return std::atol(strLine.c_str() + strPrefix.size());
  }
  return -1;
}

bool SendAll(int fd, const std::string& str) {
  size_t nDone = 0;
  while (nDone < str.size()) {
    const ssize_t n = send(fd, str.data() + nDone, str.size() - nDone, MSG_NOSIGNAL);
    if (n <= 0) return false;
    nDone += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int nPid = -1, nPort = 6868, nConnections = 16;
  uint32_t nLength = kMaxControlTextBytes;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string strKey = argv[i];
    if (strKey == "--pid")
      nPid = std::atoi(argv[i + 1]);
    else if (strKey == "--port")
      nPort = std::atoi(argv[i + 1]);
    else if (strKey == "--connections")
      nConnections = std::atoi(argv[i + 1]);
    else if (strKey == "--length")
      nLength = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  if (nPid <= 0 || nConnections <= 0 || nLength < 2) {
    std::fprintf(stderr, "usage: %s --pid PID [--port P] [--connections C] [--length N]\n",
                 argv[0]);
    return 1;
  }
  const long nRssBefore = StatusKb(nPid, "VmRSS");
  const char header[4] = {static_cast<char>(nLength >> 24), static_cast<char>(nLength >> 16),
                          static_cast<char>(nLength >> 8), static_cast<char>(nLength)};
  const std::string strBody(nLength - 1, 'x');
  std::vector<int> vecFds;
  int nStalled = 0;
  for (int i = 0; i < nConnections; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (fd >= 0) close(fd);
      continue;
    }
    vecFds.push_back(fd);
    char ack[3];
    if (SendAll(fd, std::string(header, 4)) && recv(fd, ack, 3, MSG_WAITALL) == 3 &&
        SendAll(fd, strBody)) {
      ++nStalled;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long nRssStalled = StatusKb(nPid, "VmRSS");
  const long nHwm = StatusKb(nPid, "VmHWM");
  // Past the frame time-out the service has dropped every stalled frame.
  std::this_thread::sleep_for(kFrameCompletionTimeout + std::chrono::seconds(2));
  const long nRssAfter = StatusKb(nPid, "VmRSS");
  for (int fd : vecFds) close(fd);
  std::printf(
      "connections=%d stalled=%d frame_bytes=%u in_flight_kb=%llu budget_kb=%zu "
      "rss_before_kb=%ld rss_stalled_kb=%ld added_kb=%ld hwm_kb=%ld "
      "rss_after_drop_kb=%ld\n",
      nConnections, nStalled, nLength, static_cast<unsigned long long>(nStalled) * nLength / 1024,
      kInFlightBudgetBytes / 1024, nRssBefore, nRssStalled, nRssStalled - nRssBefore, nHwm,
      nRssAfter);
  return nStalled == nConnections ? 0 : 2;
}
