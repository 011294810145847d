#pragma once
// Helpers shared by the library and cipher tests: a private temporary folder, files,
// the openssl command-line tool as a reference, a test certificate authority, and a
// local HTTPS server process on a loopback port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string strTemplate = (std::filesystem::temp_directory_path() / "kxqisvr.XXXXXX").string();
    if (mkdtemp(&strTemplate[0])) m_path = strTemplate;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !m_path.empty(); }
  std::string operator/(const std::string& strName) const { return (m_path / strName).string(); }
  std::string str() const { return m_path.string(); }

 private:
  std::filesystem::path m_path;
};

inline bool WriteFile(const std::string& strPath, const std::string& strData) {
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(strData.data(), static_cast<std::streamsize>(strData.size()));
  return static_cast<bool>(out);
}

inline std::string ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PipeClose {
  void operator()(FILE* p) const { pclose(p); }
};

// Runs a shell command, collecting its standard output; the exit status, -1 on failure.
inline int RunCommand(const std::string& strCommand, std::string* pOut = nullptr) {
  FILE* pRaw = popen(strCommand.c_str(), "r");
  if (!pRaw) return -1;
  std::array<char, 4096> buffer;
  size_t n = 0;
  std::string strOut;
  while ((n = fread(buffer.data(), 1, buffer.size(), pRaw)) > 0) strOut.append(buffer.data(), n);
  const int nStatus = pclose(pRaw);
  if (pOut) *pOut = strOut;
  return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

inline std::string Hex(const std::string& strBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string strOut;
  for (unsigned char ch : strBytes) {
    strOut += kDigits[ch >> 4];
    strOut += kDigits[ch & 15];
  }
  return strOut;
}

inline std::string Unhex(const std::string& strHex) {
  std::string strOut;
  for (size_t i = 0; i + 1 < strHex.size(); i += 2) {
    strOut += static_cast<char>(std::stoi(strHex.substr(i, 2), nullptr, 16));
  }
  return strOut;
}

// A certificate authority and one server certificate it signed for the name "localhost"
// only (no address), made with the openssl tool in dir. Empty paths on failure.
struct TestPki {
  std::string strCaCert, strServerCert, strServerKey, strOtherCaCert;
};

inline TestPki MakeTestPki(const TempDir& dir) {
  const std::string strEc = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string strExt = dir / "server.ext";
  WriteFile(strExt,
            "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  const std::string strQuiet = " 2>/dev/null";
  const std::string cmds[] = {
      "openssl req -x509" + strEc + "-keyout " + (dir / "ca.key") + " -out " + (dir / "ca.pem") +
          " -days 2 -subj '/CN=logsys test CA' -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign" + strQuiet,
      "openssl req -x509" + strEc + "-keyout " + (dir / "other.key") + " -out " +
          (dir / "other.pem") + " -days 2 -subj '/CN=unrelated CA'"
          " -addext basicConstraints=critical,CA:TRUE" + strQuiet,
      "openssl req" + strEc + "-keyout " + (dir / "server.key") + " -out " +
          (dir / "server.csr") + " -subj /CN=localhost" + strQuiet,
      "openssl x509 -req -in " + (dir / "server.csr") + " -CA " + (dir / "ca.pem") +
          " -CAkey " + (dir / "ca.key") + " -set_serial 2 -days 2 -out " +
          (dir / "server.pem") + " -extfile " + strExt + strQuiet,
  };
  for (const std::string& strCmd : cmds) {
    if (RunCommand(strCmd) != 0) return TestPki();
  }
  return TestPki{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "other.pem"};
}

// The HTTPS echo server (https_echo_server.py) as a child process; stopped and reaped by
// the destructor. port() is 0 when it did not come up within the bound.
class HttpsServerProcess {
 public:
  HttpsServerProcess(const std::string& strCert, const std::string& strKey) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string strScript = std::string(LOGSYS_SOURCE_DIR) + "/tests/qisvr/https_echo_server.py";
    std::vector<std::string> args = {"python3", strScript, strCert, strKey};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    if (posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // The first line is the port; wait for it at most 30 seconds.
    std::string strLine;
    pollfd pfd{fds[0], POLLIN, 0};
    while (m_pid > 0 && strLine.find('\n') == std::string::npos && poll(&pfd, 1, 30000) > 0) {
      char buf[64];
      const ssize_t n = read(fds[0], buf, sizeof(buf));
      if (n <= 0) break;
      strLine.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (strLine.find('\n') != std::string::npos) m_nPort = std::atoi(strLine.c_str());
  }
  ~HttpsServerProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int nStatus = 0;
      waitpid(m_pid, &nStatus, 0);
    }
  }
  HttpsServerProcess(const HttpsServerProcess&) = delete;
  HttpsServerProcess& operator=(const HttpsServerProcess&) = delete;

  int port() const { return m_nPort; }
  std::string Url(const std::string& strHost, const std::string& strPath) const {
    return "https://" + strHost + ":" + std::to_string(m_nPort) + strPath;
  }

 private:
  pid_t m_pid = -1;
  int m_nPort = 0;
};

// A loopback port that nothing listens on: bound, read back, then released.
inline int UnusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLen = sizeof(addr);
  int nPort = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0) {
    nPort = ntohs(addr.sin_port);
  }
  close(fd);
  return nPort;
}

// A loopback listener that accepts every connection, counts it and closes it at once,
// so each client attempt fails quickly and is counted. The accepting thread is owned
// here and joined by the destructor.
class ClosingListener {
 public:
  ClosingListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(addr);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
      return;
    }
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~ClosingListener() {
    m_blnStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
  }
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  int port() const { return m_nPort; }
  // Connections accepted so far; each is counted before it is closed.
  int accepted() const { return m_nAccepted; }

 private:
  void Run() {
    while (!m_blnStop) {
      pollfd pfd{m_fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;  // short slices so the stop flag is seen
      const int nClient = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (nClient < 0) continue;
      ++m_nAccepted;
      close(nClient);
    }
  }

  int m_fd = -1;
  int m_nPort = 0;
  std::atomic<int> m_nAccepted{0};
  std::atomic<bool> m_blnStop{false};
  std::thread m_thread;  // joined by the destructor
};

}  // namespace testsupport
