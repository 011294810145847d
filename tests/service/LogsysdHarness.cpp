// Test support for the real logsysd.
#include "service/LogsysdHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

// Copies the binary and the library named by LOGSYSD_BIN and KXQISVR_LIB into the bin folder,
// writes the configuration, and creates the home, XDG and runtime folders before any child starts.
LogsysdLayout::LogsysdLayout(const std::string& strConfig) {
  m_strBinDir = m_root.Path() + "/app/Contents/MacOS/bin";
  fs::create_directories(m_strBinDir);
  // With default options copy_file throws if the source is missing or the target already exists,
  // so each layout needs a fresh root.
  fs::copy_file(LOGSYSD_BIN, m_strBinDir + "/logsysd");
  fs::copy_file(KXQISVR_LIB, m_strBinDir + "/" + fs::path(KXQISVR_LIB).filename().string());
  const std::string strModules =
      m_root.Path() + "/Resources/plugins/KxExperience.bundle/contents/modules";
  fs::create_directories(strModules);
  std::ofstream(strModules + "/VoLogSys.cfg") << strConfig;
  for (const char* szSub : {"/home/.config", "/home/.local/share", "/home/.cache", "/run"}) {
    fs::create_directories(m_root.Path() + szSub);
  }
  // The XDG base directory specification expects the runtime folder to be owner-only, mode 0700.
  chmod((m_root.Path() + "/run").c_str(), 0700);
}

std::string LogsysdLayout::SettingsFile() const {
  // The settings file sits under XDG_CONFIG_HOME, which Environment sets to Home() + "/.config".
  return Home() + "/.config/Unknown Organization/logsysd.ini";
}

std::vector<std::string> LogsysdLayout::Environment() const {
  // These strings become the child's whole envp in execve, so nothing of the test process's
  // environment reaches it.
  return {"PATH=/usr/local/bin:/usr/bin:/bin",
          "HOME=" + Home(),
          "XDG_CONFIG_HOME=" + Home() + "/.config",
          "XDG_DATA_HOME=" + Home() + "/.local/share",
          "XDG_CACHE_HOME=" + Home() + "/.cache",
          "XDG_RUNTIME_DIR=" + m_root.Path() + "/run",
          "LANG=C.UTF-8",
          // Read only by a sanitizer build of the binary.
          "LSAN_OPTIONS=suppressions=" LOGSYS_SOURCE_DIR "/tests/service/lsan-qt.supp"};
}

// rfind with position 0 matches only at the start of a line: for "LastEndTime=123" and key
// "LastEndTime" the result is "123". Sections are not looked at, so the first match in any section
// wins, and a trailing '\r' or spaces are kept.
std::string IniValue(const std::string& strIni, const std::string& strKey) {
  std::istringstream in(strIni);
  std::string strLine;
  while (std::getline(in, strLine)) {
    if (strLine.rfind(strKey + "=", 0) == 0) return strLine.substr(strKey.size() + 1);
  }
  return "";
}

LogsysdProcess::LogsysdProcess(const std::string& strBinary,
                               const std::vector<std::string>& vecArgs,
                               const std::vector<std::string>& vecEnv) {
  // Both pipes are close-on-exec so the parent's read ends do not leak into the child; dup2 gives
  // the new descriptors 1 and 2 without that flag. If either pipe fails, the object keeps m_pid
  // and both descriptors at -1.
  int fdsOut[2];
  int fdsErr[2];
  if (pipe2(fdsOut, O_CLOEXEC) != 0) return;
  if (pipe2(fdsErr, O_CLOEXEC) != 0) {
    close(fdsOut[0]);
    close(fdsOut[1]);
    return;
  }
  // argv and envp are built before fork, so after fork the child only calls dup2, signal, execve
  // and _exit. The strings must outlive execve, which is why they live in vecArgv and vecEnvCopy.
  std::vector<std::string> vecArgv{strBinary};
  vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
  std::vector<char*> argv;
  for (auto& s : vecArgv) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> vecEnvCopy = vecEnv;
  std::vector<char*> envp;
  for (auto& s : vecEnvCopy) envp.push_back(s.data());
  envp.push_back(nullptr);

  m_pid = fork();
  if (m_pid == 0) {
    dup2(fdsOut[1], STDOUT_FILENO);
    dup2(fdsErr[1], STDERR_FILENO);
    // The child starts with default signal handling whatever the test process set.
    signal(SIGPIPE, SIG_DFL);
    execve(strBinary.c_str(), argv.data(), envp.data());
    // Reached only when execve failed; _exit skips the copied atexit handlers and stdio buffers,
    // and WaitExit then reports 127.
    _exit(127);
  }
  // Closing the parent's write ends leaves the child as the only writer, so the read ends see end
  // of file once it exits.
  close(fdsOut[1]);
  close(fdsErr[1]);
  m_fdOut = fdsOut[0];
  m_fdErr = fdsErr[0];
  if (m_pid < 0) m_pid = -1;
}

// Kills and reaps a child still running so no zombie remains; after WaitExit m_pid is -1 and this
// is skipped.
LogsysdProcess::~LogsysdProcess() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_fdOut >= 0) close(m_fdOut);
  if (m_fdErr >= 0) close(m_fdErr);
}

bool LogsysdProcess::Pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{m_fdOut, POLLIN, 0}, {m_fdErr, POLLIN, 0}};
  if (m_fdOut < 0 && m_fdErr < 0) return false;
  // poll skips entries whose fd is negative, so a pipe already at its end is not polled again; a
  // time-out or a poll error returns true, meaning "keep going".
  const int nReady = poll(fds, 2, static_cast<int>(timeout.count()));
  if (nReady <= 0) return true;
  std::string* outs[2] = {&m_strOut, &m_strErr};
  int* fdPtrs[2] = {&m_fdOut, &m_fdErr};
  for (int i = 0; i < 2; ++i) {
    // POLLHUP and POLLERR are included so the end of a pipe is seen even when no data is waiting.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char szBuffer[4096];
    const ssize_t n = read(fds[i].fd, szBuffer, sizeof(szBuffer));
    if (n > 0) {
      outs[i]->append(szBuffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*fdPtrs[i]);
      *fdPtrs[i] = -1;
    }
  }
  return m_fdOut >= 0 || m_fdErr >= 0;
}

// Only standard output is searched; the remaining time is recomputed each round, and once both
// pipes ended one last search decides.
bool LogsysdProcess::WaitForOutput(const std::string& strText,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (m_strOut.find(strText) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!Pump(left)) return m_strOut.find(strText) != std::string::npos;
  }
  return true;
}

// Drains both pipes to their end first so a child blocked on a full pipe can still exit. For
// example, a death by SIGKILL (9) gives 137.
int LogsysdProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (m_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both pipes reach their end when the child exits (nothing else holds them).
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
      return -1;
    }
    if (!Pump(left)) break;
  }
  int nStatus = 0;
  waitpid(m_pid, &nStatus, 0);
  m_pid = -1;
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
  return -1;
}

// SigIgn is a hex mask where signal n is bit n-1: SIGPIPE (13) is 0x1000. With m_pid -1 the file
// cannot be opened and 0 is returned.
unsigned long long LogsysdProcess::IgnoredSignals() const {
  std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
  std::string strLine;
  while (std::getline(status, strLine)) {
    if (strLine.rfind("SigIgn:", 0) == 0) return std::stoull(strLine.substr(7), nullptr, 16);
  }
  return 0;
}

void LogsysdProcess::Signal(int nSignal) {
  if (m_pid > 0) kill(m_pid, nSignal);
}

// A failed socket or connect leaves m_fd at -1, and every other member then does nothing or
// returns false or "".
FramingClient::FramingClient(int nPort) {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return;
  timeval tv{10, 0};
  setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(nPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Close();
}

FramingClient::~FramingClient() { Close(); }

void FramingClient::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

void FramingClient::Reset() {
  if (m_fd < 0) return;
  // Linger on with a zero time makes close discard unsent data and send a reset.
  linger lin{1, 0};
  setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
  Close();
}

bool FramingClient::WaitReadable() {
  if (m_fd < 0) return false;
  pollfd pfd{m_fd, POLLIN, 0};
  // Ready data, a hangup or an error within 10000 ms all make poll return 1.
  return poll(&pfd, 1, 10000) == 1;
}

void FramingClient::ShutdownWrite() {
  if (m_fd >= 0) shutdown(m_fd, SHUT_WR);
}

// For 6 the bytes are 00 00 00 06; for 64 MiB + 1 they are 04 00 00 01.
std::string FramingClient::Header(uint32_t nLength) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(nLength >> 24),
                                  static_cast<unsigned char>(nLength >> 16),
                                  static_cast<unsigned char>(nLength >> 8),
                                  static_cast<unsigned char>(nLength)};
  return std::string(reinterpret_cast<const char*>(bytes), 4);
}

bool FramingClient::SendBytes(const std::string& strBytes) {
  size_t nSent = 0;
  while (m_fd >= 0 && nSent < strBytes.size()) {
    // send may take only part of the buffer, hence the loop; MSG_NOSIGNAL keeps a broken peer from
    // killing the test process with SIGPIPE, and a send time-out ends with false.
    const ssize_t n = send(m_fd, strBytes.data() + nSent, strBytes.size() - nSent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    nSent += static_cast<size_t>(n);
  }
  return m_fd >= 0;
}

std::string FramingClient::Receive(size_t nBytes) {
  std::string str;
  while (m_fd >= 0 && str.size() < nBytes) {
    char szBuffer[256];
    // Capping each recv at the bytes still wanted leaves any following "ACK" in the socket for the
    // next call.
    const size_t nWant = std::min(sizeof(szBuffer), nBytes - str.size());
    const ssize_t n = recv(m_fd, szBuffer, nWant, 0);
    if (n <= 0) break;
    str.append(szBuffer, static_cast<size_t>(n));
  }
  return str;
}

std::string FramingClient::ReceiveAll() {
  std::string str;
  while (m_fd >= 0) {
    char szBuffer[256];
    const ssize_t n = recv(m_fd, szBuffer, sizeof(szBuffer), 0);
    if (n <= 0) break;
    str.append(szBuffer, static_cast<size_t>(n));
  }
  return str;
}

// An empty body sends only the header, yet two acknowledgements are still awaited, as with a
// zero-length header the service writes "ACKACK".
bool FramingClient::SendMessage(const std::string& strBody) {
  if (!SendBytes(Header(static_cast<uint32_t>(strBody.size())))) return false;
  if (Receive(3) != "ACK") return false;
  if (!strBody.empty() && !SendBytes(strBody)) return false;
  return Receive(3) == "ACK";
}

bool IsolateNetwork() {
  // Needs privilege or a user namespace; a new network namespace has only a loopback interface,
  // and it starts down. Children forked later inherit the namespace.
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  // ifr is zero-filled, so copying at most IFNAMSIZ - 1 characters keeps the name terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool blnUp = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (blnUp) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    blnUp = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return blnUp;
}
